// SAPCAR archives on disk: listing and extraction of one entry through the buffer operations, and
// the unpacking of a whole archive into a folder. Member names come from outside, so every file
// and folder is created relative to the target's descriptor, one name component at a time,
// without following symbolic links and without replacing anything that exists.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sapcar/sapcar.h"

namespace {

constexpr size_t kErrorSize = 256;
constexpr size_t kNameMax = 1023;

bool ReadFile(const char* path, std::string* bytes) {
  FILE* f = path ? std::fopen(path, "rbe") : nullptr;
  if (!f) return false;
  char chunk[65536];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes->append(chunk, n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

const uint8_t* Data(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

void SetError(char* error, const char* text) {
  if (error) std::snprintf(error, kErrorSize, "%s", text);
}

// Splits a member name at "/" and "\" (both separate folders in SAP's archives); false for a name
// that is absolute, names a drive or a stream, or climbs out with "..".
bool SafeComponents(const std::string& name, std::vector<std::string>* parts) {
  if (name.empty() || name.size() > kNameMax || name[0] == '/' || name[0] == '\\') return false;
  if (name.find(':') != std::string::npos) return false;
  std::string part;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      if (part == "..") return false;
      if (!part.empty() && part != ".") parts->push_back(part);
      part.clear();
    } else {
      part.push_back(name[i]);
    }
  }
  return !parts->empty();
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = other.fd_;
    other.fd_ = -1;
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The folder of the first `count` components below `root`, created as needed.
Fd OpenFolder(int root, const std::vector<std::string>& parts, size_t count) {
  Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; i < count && dir.get() >= 0; ++i) {
    if (::mkdirat(dir.get(), parts[i].c_str(), 0750) != 0 && errno != EEXIST) return Fd();
    Fd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    dir = std::move(next);
  }
  return dir;
}

bool WriteAll(void* context, const uint8_t* bytes, uint64_t count) {
  const int fd = *static_cast<int*>(context);
  while (count > 0) {
    const ssize_t n = ::write(fd, bytes, count);
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

SapcarEntry* SapcarOpenFile(const char* path) {
  std::string bytes;
  if (!ReadFile(path, &bytes)) return nullptr;
  return SapcarOpenBuffer(Data(bytes), bytes.size());
}

uint64_t SapcarExtractFileEntry(const char* path, int index, uint8_t* output, uint64_t capacity) {
  std::string bytes;
  if (!ReadFile(path, &bytes)) return 0;
  struct Sink {
    uint8_t* output;
    uint64_t capacity;
    uint64_t written;
  } sink{output, output ? capacity : 0, 0};
  SapcarStreamBufferEntry(
      Data(bytes), bytes.size(), index,
      [](void* context, const uint8_t* data, uint64_t count) {
        auto* s = static_cast<Sink*>(context);
        if (count > s->capacity - s->written) return false;
        std::memcpy(s->output + s->written, data, count);
        s->written += count;
        return true;
      },
      &sink);
  return sink.written;
}

SapcarEntry* SapcarExtractFile(const char* path, const char* targetDir, char* error) {
  SetError(error, "");
  std::string bytes;
  if (!ReadFile(path, &bytes)) {
    SetError(error, "Failed to open archive");
    return nullptr;
  }
  Fd root(targetDir ? ::open(targetDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
  if (root.get() < 0) {
    SetError(error, "Failed to open target directory");
    return nullptr;
  }
  SapcarEntry* list = SapcarOpenBuffer(Data(bytes), bytes.size());
  SapcarEntry* last = nullptr;  // the last entry extracted; the list is cut after it
  int index = 0;
  for (SapcarEntry* e = list; e; e = e->next, ++index) {
    std::vector<std::string> parts;
    if (!SafeComponents(e->name, &parts)) {
      SetError(error, "Unsafe or over-long entry name");
      break;
    }
    if (e->kind == SAPCAR_KIND_DIRECTORY) {
      if (OpenFolder(root.get(), parts, parts.size()).get() < 0) {
        SetError(error, "Failed to create directory");
        break;
      }
      last = e;
      continue;
    }
    if (e->kind != SAPCAR_KIND_FILE) {
      last = e;  // listed, nothing to write
      continue;
    }
    Fd folder = OpenFolder(root.get(), parts, parts.size() - 1);
    if (folder.get() < 0) {
      SetError(error, "Failed to create directory");
      break;
    }
    const char* leaf = parts.back().c_str();
    Fd file(::openat(folder.get(), leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (file.get() < 0) {
      SetError(error, "Failed to create file");
      break;
    }
    int fd = file.get();
    if (!SapcarStreamBufferEntry(Data(bytes), bytes.size(), index, WriteAll, &fd)) {
      ::unlinkat(folder.get(), leaf, 0);
      SetError(error, "Failed to extract entry");
      break;
    }
    last = e;
  }
  if (!last) {
    SapcarFreeEntries(list);
    return nullptr;
  }
  SapcarFreeEntries(last->next);
  last->next = nullptr;
  return list;
}
