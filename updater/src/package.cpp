// Unpacking an update package. The package comes from the network and the workers load the
// engine it carries, so its member list is checked as a whole before a byte is written: every name
// must stay below the target, no member may be a link or a special file, and the member count and
// the declared total size are capped. While writing, the actual bytes are counted against the
// declared sizes and the cap (a member may lie about its size). Files are created relative to a
// descriptor of the fresh target folder, one level at a time, never through a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <minizip/unzip.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/system.h"
#include "runtime/log.h"
#include "runtime/zip.h"
#include "updater.h"

using qf::runtime::UniqueFd;

namespace {

constexpr size_t kChunk = 8192;
constexpr size_t kMaxMemberName = 255;
constexpr uLong kUnixHost = 3;

struct Member {
  std::string name;
  bool directory = false;
  uint64_t size = 0;
};

// The file type a Unix-made archive records in the high half of the external attributes; 0 when
// the archive was made elsewhere (then only the trailing '/' tells a directory).
unsigned unix_type(const unz_file_info64& info) {
  if ((info.version >> 8) != kUnixHost) return 0;
  return static_cast<unsigned>(info.external_fa >> 16) & S_IFMT;
}

// Reads and checks the whole member list. Empty string when the list is acceptable, else why not.
std::string check_members(unzFile archive, const UpdPackageLimits& limits, std::vector<Member>* members) {
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(archive, &global) != UNZ_OK) return "cannot read the archive's directory";
  if (global.number_entry > limits.max_members) {
    return "it has " + std::to_string(global.number_entry) + " members, more than " +
           std::to_string(limits.max_members);
  }
  uint64_t total = 0;
  int err = unzGoToFirstFile(archive);
  for (uint64_t i = 0; i < global.number_entry; ++i) {
    if (err != UNZ_OK) return "cannot walk the archive's directory (" + std::to_string(err) + ")";
    unz_file_info64 info{};
    char name[kMaxMemberName + 2] = {};
    if (unzGetCurrentFileInfo64(archive, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) {
      return "cannot read a member's header";
    }
    if (info.size_filename > kMaxMemberName || strlen(name) != info.size_filename) {
      return "a member name is too long or holds a NUL";
    }
    Member m;
    m.name = name;
    if (!UpdMemberNameIsSafe(m.name)) return "member " + m.name + " leaves the target folder";
    unsigned type = unix_type(info);
    m.directory = m.name.back() == '/';
    if (type == S_IFLNK) return "member " + m.name + " is a link";
    if (type != 0 && type != S_IFREG && type != S_IFDIR) return "member " + m.name + " is a special file";
    if (type == S_IFDIR && !m.directory) return "member " + m.name + " is a directory without a '/'";
    if ((info.flag & 1) != 0) return "member " + m.name + " is encrypted";
    m.size = info.uncompressed_size;
    if (m.size > limits.max_total_bytes || total + m.size > limits.max_total_bytes) {
      return "member " + m.name + " declares " + std::to_string(m.size) + " bytes, beyond the limit of " +
             std::to_string(limits.max_total_bytes);
    }
    total += m.size;
    members->push_back(std::move(m));
    if (i + 1 < global.number_entry) err = unzGoToNextFile(archive);
  }
  return "";
}

// Writes the current member; empty string on success, else why it failed.
std::string extract_current(unzFile archive, int root, const Member& m, uint64_t* total,
                            const UpdPackageLimits& limits) {
  if (m.directory) {
    return HlpOpenFolderBelow(root, m.name).valid() ? "" : "cannot create folder " + m.name;
  }
  size_t slash = m.name.rfind('/');
  std::string folder = slash == std::string::npos ? "" : m.name.substr(0, slash);
  std::string base = slash == std::string::npos ? m.name : m.name.substr(slash + 1);
  UniqueFd dir = HlpOpenFolderBelow(root, folder);
  if (!dir.valid()) return "cannot create the folder of " + m.name;
  // O_EXCL: a second member of the same name would silently replace the first.
  UniqueFd out(openat(dir.get(), base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) return "cannot create " + m.name + ": " + qf::platform::error_text(errno);
  if (unzOpenCurrentFile(archive) != UNZ_OK) return "cannot open member " + m.name;
  std::vector<char> buffer(kChunk);
  uint64_t written = 0;
  std::string why;
  for (;;) {
    int n = unzReadCurrentFile(archive, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (n < 0) {
      why = "cannot read member " + m.name + " (" + std::to_string(n) + ")";
      break;
    }
    if (n == 0) break;
    written += static_cast<uint64_t>(n);
    *total += static_cast<uint64_t>(n);
    if (written > m.size || *total > limits.max_total_bytes) {
      why = "member " + m.name + " holds more bytes than it declares or than the limit";
      break;
    }
    if (!qf::runtime::write_all(out.get(), buffer.data(), static_cast<size_t>(n))) {
      why = "cannot write " + m.name + ": " + qf::platform::error_text(errno);
      break;
    }
  }
  int closeErr = unzCloseCurrentFile(archive);  // checks the CRC of a fully read member
  if (why.empty() && closeErr != UNZ_OK) why = "member " + m.name + " is damaged (" + std::to_string(closeErr) + ")";
  if (why.empty() && written != m.size) why = "member " + m.name + " is shorter than it declares";
  if (!out.close_checked() && why.empty()) why = "cannot write " + m.name;
  return why;
}

}  // namespace

bool UpdMemberNameIsSafe(const std::string& name) { return HlpZipMemberNameIsSafe(name); }

int UpdExtractOpenArchive(void* unzArchive, const char* target, const UpdPackageLimits& limits) {
  unzFile archive = static_cast<unzFile>(unzArchive);
  std::vector<Member> members;
  std::string why = check_members(archive, limits, &members);
  if (!why.empty()) {
    QFTrcLog(3, "UpdExtractPackage(): Package refused: %s", why.c_str());
    return UPD_UNZ_REFUSED;
  }
  if (mkdir(target, 0755) != 0) {
    QFTrcLog(3, "UpdExtractPackage(): Cannot create %s: %s", target, qf::platform::error_text(errno).c_str());
    return UPD_UNZ_NO_TARGET;
  }
  UniqueFd root(open(target, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) {
    QFTrcLog(3, "UpdExtractPackage(): Cannot open %s: %s", target, qf::platform::error_text(errno).c_str());
    return UPD_UNZ_NO_TARGET;
  }
  uint64_t total = 0;
  int err = unzGoToFirstFile(archive);
  for (size_t i = 0; i < members.size(); ++i) {
    if (err != UNZ_OK) {
      QFTrcLog(3, "UpdExtractPackage(): Cannot walk the archive (%d)", err);
      return UPD_UNZ_REFUSED;
    }
    why = extract_current(archive, root.get(), members[i], &total, limits);
    if (!why.empty()) {
      QFTrcLog(3, "UpdExtractPackage(): Package refused: %s", why.c_str());
      return UPD_UNZ_REFUSED;
    }
    if (i + 1 < members.size()) err = unzGoToNextFile(archive);
  }
  QFTrcLog(7, "UpdExtractPackage(): Extracted %zu members, %llu bytes", members.size(),
           static_cast<unsigned long long>(total));
  return UPD_UNZ_OK;
}

int UpdExtractPackage(const char* zipPath, const char* target, const UpdPackageLimits& limits) {
  unzFile archive = HlpUnzOpenFile(zipPath);
  if (archive == nullptr) {
    QFTrcLog(3, "UpdExtractPackage(): Unable to open ZIP file %s", zipPath);
    return UPD_UNZ_CANNOT_OPEN;
  }
  QFTrcLog(7, "UpdExtractPackage(): Extracting all files from %s", zipPath);
  int result = UpdExtractOpenArchive(archive, target, limits);
  unzClose(archive);
  return result;
}
