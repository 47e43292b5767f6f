// Packing files and folders into ZIP archives: one rotated scan log per archive, or a whole
// extraction folder flattened to base names. Members are deflated at the default level with
// zeroed dates, no password, comment or extra fields.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/system.h"
#include "runtime/log.h"
#include "runtime/zip.h"

namespace {

constexpr size_t kCopyChunk = 16384;
constexpr size_t kMaxName = 259;

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

// Base name of a path; both separators count, since names may come from Windows-style data.
const char* member_name(const char* path) {
  const char* name = path;
  for (const char* c = path; *c != '\0'; ++c) {
    if (*c == '/' || *c == '\\') name = c + 1;
  }
  return name;
}

// Copies the open file into the open member; false after tracing the failure.
bool copy_into_member(zipFile archive, FILE* in, const char* path, char* buffer) {
  for (;;) {
    size_t n = fread(buffer, 1, kCopyChunk, in);
    if (n < kCopyChunk && ferror(in)) {
      QFTrcLog(QF_TRC_ERROR, "HlpAddFileToZipFile(): Could not read from %s.", path);
      return false;
    }
    if (n > 0 && zipWriteInFileInZip(archive, buffer, static_cast<unsigned>(n)) < 0) {
      QFTrcLog(QF_TRC_ERROR,
               "HlpAddFileToZipFile(): Could not store %s in ZIP file.  Error in zipWriteInFileInZip().",
               path);
      return false;
    }
    if (n < kCopyChunk) return true;
  }
}

using AddFunction = int (*)(zipFile, const char*);

// Creates the archive, runs the add and closes it; removes the archive unless all succeeded.
int zip_into(const char* what, const char* zipPath, AddFunction add, const char* caller) {
  zlib_filefunc64_def files;
  fill_cloexec_filefunc64(&files);
  zipFile archive = zipOpen2_64(zipPath, APPEND_STATUS_CREATE, nullptr, &files);
  if (archive == nullptr) {
    fprintf(stderr, "%s: %s could not be compressed. Error in zipOpen2().\r\n", caller, what);
    unlink(zipPath);
    return -1;
  }
  int result = add(archive, what);
  // A failed add may leave a member open that zipClose would complete with the data read so far:
  // a truncated member that looks whole. Such an archive is removed below.
  if (zipClose(archive, nullptr) != ZIP_OK) result = -1;
  if (result != 0) unlink(zipPath);
  return result;
}

}  // namespace

int HlpAddFileToZipFile(zipFile archive, const char* path) {
  QFTrcLog(QF_TRC_DEBUG, "HlpAddFileToZipFile(): Adding %s to ZIP archive", path);
  std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(malloc(kCopyChunk)));
  if (!buffer) {
    QFTrcLog(QF_TRC_ERROR, "HlpAddFileToZipFile(): Failed to allocate write buffer");
    return -1;
  }
  const char* name = member_name(path);
  if (strlen(name) > kMaxName) {
    QFTrcLog(QF_TRC_ERROR, "HlpAddFileToZipFile(): Could not add %s to ZIP: name too long", path);
    return -1;
  }
  QFTrcLog(QF_TRC_ERROR, "HlpAddFileToZipFile(): Filename in the ZIP file: %s", name);

  // The file is opened before the member: minizip cannot drop a member once it is open, and an
  // unreadable file must not leave an empty member behind.
  std::unique_ptr<FILE, FileCloser> in(fopen(path, "rbe"));
  if (!in) {
    QFTrcLog(QF_TRC_ERROR, "HlpAddFileToZipFile(): %s could not be opened for reading Error in FOPEN_FUNC().",
             path);
    return -1;
  }
  struct stat st {};
  int zip64 = (fstat(fileno(in.get()), &st) == 0 && st.st_size >= 0xFFFFFFFFLL) ? 1 : 0;
  zip_fileinfo info{};
  if (zipOpenNewFileInZip64(archive, name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                            Z_DEFAULT_COMPRESSION, zip64) != ZIP_OK) {
    QFTrcLog(QF_TRC_ERROR, "HlpAddFileToZipFile(): Could not add %s to ZIP Error in zipOpenNewFileInZip().", path);
    return -1;
  }
  bool copied = copy_into_member(archive, in.get(), path, buffer.get());
  in.reset();
  if (!copied) return -1;
  if (zipCloseFileInZip(archive) != ZIP_OK) {
    QFTrcLog(QF_TRC_ERROR, "HlpAddFileToZipFile():  Error in zipCloseFileInZip().");
    return -1;
  }
  return 0;
}

int HlpAddFolderToZipFile(zipFile archive, const char* folder) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder));
  if (!dir) {
    QFTrcLog(QF_TRC_ERROR, "HlpAddFolderToZipFile(): Could not list %s: %s", folder,
             qf::platform::error_text(errno).c_str());
    return -1;
  }
  std::string prefix(folder);
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  for (;;) {
    errno = 0;
    dirent* entry = readdir(dir.get());
    if (entry == nullptr) break;
    // Skipped by name: the listing's order is not defined, so its first entry may be a file.
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    std::string path = prefix + entry->d_name;
    if (path.size() > kMaxName) {
      QFTrcLog(QF_TRC_ERROR, "HlpAddFolderToZipFile(): path %s is too long", path.c_str());
      return -1;
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      QFTrcLog(QF_TRC_ERROR, "Could not store to ZIP File%s", path.c_str());
      return -1;
    }
    if (S_ISREG(st.st_mode)) {
      // A read-only file is made writable, so that whoever removes the folder afterwards can.
      if ((st.st_mode & S_IWUSR) == 0) chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
      if (HlpAddFileToZipFile(archive, path.c_str()) != 0) {
        QFTrcLog(QF_TRC_ERROR, "Could not store to ZIP File%s", path.c_str());
        return -1;
      }
    } else if (S_ISDIR(st.st_mode)) {
      if (HlpAddFolderToZipFile(archive, path.c_str()) != 0) {
        QFTrcLog(QF_TRC_ERROR, "Directory Could not stored %s", path.c_str());
        return -1;
      }
    } else {
      // A link could pull in a file from outside the folder, and a FIFO would block the read.
      QFTrcLog(QF_TRC_DEBUG, "HlpAddFolderToZipFile(): %s is not a regular file, left out", path.c_str());
    }
  }
  if (errno != 0) {
    QFTrcLog(QF_TRC_ERROR, "HlpAddFolderToZipFile(): Listing %s failed: %s", folder,
             qf::platform::error_text(errno).c_str());
    return -1;
  }
  return 0;
}

int HlpZipFile(const char* file, const char* zipPath) {
  return zip_into(file, zipPath, HlpAddFileToZipFile, "HlpZipFile");
}

int HlpZipFolder(const char* folder, const char* zipPath) {
  return zip_into(folder, zipPath, HlpAddFolderToZipFile, "HlpZipFolder");
}
