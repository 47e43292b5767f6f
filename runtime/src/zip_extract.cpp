// Unpacking a whole archive into a folder, as the updaters do with engine and virus-data
// packages. The member names come from a download, so every file is created by walking the
// folder one level at a time relative to the target, never following a symbolic link, and any
// member that is refused or fails makes the whole extraction count as failed: a partial package
// must never be published as a new engine version.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "fileio.h"
#include "platform/system.h"
#include "runtime/log.h"
#include "runtime/zip.h"

using qf::runtime::UniqueFd;

namespace {

// Size of the copy buffer. copy_member asks minizip for at most this many bytes per read, so the
// buffer it is given must hold kChunk bytes.
constexpr size_t kChunk = 8192;
constexpr size_t kMaxMemberName = 255;
constexpr size_t kMaxArchiveName = 255;
constexpr int kNoMemory = -104;

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

// The member's DOS date and time read as local time.
time_t dos_date_to_time(uLong dosDateTime) {
  // The high half holds the date: year since the DOS base in bits 9-15, month 1-12 in bits 5-8,
  // day in bits 0-4. tm_year counts from 80 years earlier, hence the +80, and tm_mon is
  // zero-based.
  uLong date = dosDateTime >> 16;
  struct tm t {};
  t.tm_year = static_cast<int>((date >> 9) & 0x7f) + 80;
  t.tm_mon = static_cast<int>((date >> 5) & 0xf) - 1;
  t.tm_mday = static_cast<int>(date & 0x1f);
  t.tm_hour = static_cast<int>((dosDateTime >> 11) & 0x1f);
  t.tm_min = static_cast<int>((dosDateTime >> 5) & 0x3f);
  // Seconds are stored halved in five bits, so a field of 29 gives 58.
  t.tm_sec = static_cast<int>((dosDateTime & 0x1f) * 2);
  t.tm_isdst = -1;
  return mktime(&t);
}

// Last-write time only: Linux keeps no settable creation time, and the access time stays.
void set_times(int dirFd, const char* path, int fd, uLong dosDateTime) {
  // Zero-filled, so the modification time gets zero nanoseconds. times[0] is the access time.
  struct timespec times[2] {};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = dos_date_to_time(dosDateTime);
  // An open descriptor is stamped directly. A path is resolved under dirFd without following a
  // final link.
  if (fd >= 0)
    futimens(fd, times);
  else
    utimensat(dirFd, path, times, AT_SYMLINK_NOFOLLOW);
}

// Copies the open member into fd; 0, -1 for a failed write, or minizip's read error.
int copy_member(unzFile archive, int fd, char* buffer) {
  for (;;) {
    // n is the number of bytes decompressed, 0 at the member's end, or negative for a minizip
    // error. Each chunk is written fully before the next read.
    int n = unzReadCurrentFile(archive, buffer, kChunk);
    if (n < 0) {
      QFTrcLog(QF_TRC_ERROR, "do_extract_currentfile: error %d with zipfile in unzReadCurrentFile\n", n);
      return n;
    }
    if (n == 0) return 0;
    if (!qf::runtime::write_all(fd, buffer, static_cast<size_t>(n))) {
      QFTrcLog(QF_TRC_ERROR, "do_extract_currentfile: error in writing extracted file\n");
      return -1;
    }
  }
}

}  // namespace

// A name passes only if it is relative, holds no backslash or colon, and no slash-separated
// component is exactly '..'. So 'a/..b' passes and 'a/../b' does not.
bool HlpZipMemberNameIsSafe(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find_first_of("\\:") != std::string_view::npos) return false;
  size_t start = 0;
  // Running up to size inclusive also examines the empty component after a trailing slash. start
  // then reaches size+1 and the loop ends.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Returns a descriptor for the last level, or an invalid one on any failure. An empty relative
// yields a descriptor for root itself.
qf::runtime::UniqueFd HlpOpenFolderBelow(int root, std::string_view relative) {
  UniqueFd dir(openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  size_t start = 0;
  while (dir.valid() && start < relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string level(relative.substr(start, end - start));
    start = end + 1;
    // Empty and '.' components are skipped, so './a//b' opens a/b. '..' is not filtered here, so
    // callers pass only names that HlpZipMemberNameIsSafe accepted.
    if (level.empty() || level == ".") continue;
    // An existing level is accepted. The O_NOFOLLOW open after it then refuses a level that is a
    // symbolic link, which ends the loop with an invalid descriptor.
    if (mkdirat(dir.get(), level.c_str(), 0755) != 0 && errno != EEXIST) return UniqueFd();
    dir = UniqueFd(openat(dir.get(), level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return dir;
}

void HlpSetFileTime(const char* path, uLong dosDateTime, tm_unz) {
  set_times(AT_FDCWD, path, -1, dosDateTime);
}

// Returns 1 on success, 0 for a null or empty path or a level that cannot be made, and kNoMemory
// when the copy fails. Both separators split levels.
int makedir(const char* path) {
  if (path == nullptr || *path == '\0') return 0;
  std::unique_ptr<char, FreeDeleter> copy(strdup(path));
  if (!copy) {
    QFTrcLog(QF_TRC_ERROR, "makedir(): Error allocating memory\n");
    return kNoMemory;
  }
  char* text = copy.get();
  size_t length = strlen(text);
  // One trailing slash is dropped, so '/' becomes empty and counts as made.
  if (length > 0 && text[length - 1] == '/') text[--length] = '\0';
  if (length == 0 || mkdir(text, 0755) == 0) return 1;
  // If the direct mkdir failed, each prefix up to a separator is created, then the whole path.
  // Errors other than ENOENT and ENOTDIR, such as EEXIST, let the walk go on. Starting at text+1
  // keeps a leading '/' from giving an empty prefix.
  for (char* p = text + 1;; ++p) {
    if (*p != '\\' && *p != '/' && *p != '\0') continue;
    char saved = *p;
    *p = '\0';
    // A level under a plain file fails like one under a missing folder.
    if (mkdir(text, 0755) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      QFTrcLog(QF_TRC_ERROR, "makedir(): couldn't create directory %s\n", text);
      return 0;
    }
    if (saved == '\0') return 1;
    *p = saved;
  }
}

// Returns 0 on success, QF_UNZ_MEMBER_SKIPPED for a refused name or a folder or file that cannot
// be created, kNoMemory, -1 for a failed write or close, or a minizip error.
int do_extract_currentfile(unzFile archive, int* withoutPath, int* overwrite, const char* password) {
  unz_file_info info{};
  char name[kMaxMemberName + 2];
  int err = unzGetCurrentFileInfo(archive, &info, name, sizeof name, nullptr, 0, nullptr, 0);
  if (err != UNZ_OK) {
    QFTrcLog(QF_TRC_ERROR, "do_extract_currentfile: error %d with zipfile in unzGetCurrentFileInfo\n", err);
    return err;
  }
  // A longer name would be cut, and a cut name (or one with a NUL inside) names another file.
  if (info.size_filename > kMaxMemberName || strlen(name) != info.size_filename) {
    QFTrcLog(QF_TRC_ERROR, "do_extract_currentfile: refusing a member whose name is too long or malformed\n");
    return QF_UNZ_MEMBER_SKIPPED;
  }
  if (!HlpZipMemberNameIsSafe(name)) {
    QFTrcLog(QF_TRC_ERROR, "do_extract_currentfile: refusing member %s: its name leaves the target folder\n", name);
    return QF_UNZ_MEMBER_SKIPPED;
  }
  std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(malloc(kChunk)));
  if (!buffer) {
    QFTrcLog(QF_TRC_ERROR, "do_extract_currentfile:Error allocating memory\n");
    return kNoMemory;
  }

  const char* baseName = strrchr(name, '/');
  baseName = baseName ? baseName + 1 : name;
  // An empty base name marks a directory member such as 'data/'. With withoutPath set, such a
  // member produces nothing.
  if (*baseName == '\0') {
    if (*withoutPath) return 0;
    if (!HlpOpenFolderBelow(AT_FDCWD, name).valid()) {
      QFTrcLog(QF_TRC_ERROR, "do_extract_currentfile:error creating directory %s\n", name);
      return QF_UNZ_MEMBER_SKIPPED;
    }
    return 0;
  }

  const char* writeName = *withoutPath ? baseName : name;
  err = unzOpenCurrentFilePassword(archive, password);
  if (err != UNZ_OK) {
    QFTrcLog(QF_TRC_ERROR, "do_extract_currentfile:error %d with zipfile in unzOpenCurrentFilePassword\n", err);
    return err;
  }
  if (*overwrite == 0) *overwrite = 1;

  // The folder part runs up to the base name, so 'bin/x.dat' gives 'bin/'. With withoutPath set,
  // writeName is the base name, so the folder is empty and the file lands in the current
  // directory.
  std::string_view folder(writeName, static_cast<size_t>(baseName - writeName));
  UniqueFd dir = HlpOpenFolderBelow(AT_FDCWD, folder);
  // O_NOFOLLOW refuses a link at the final name, and O_TRUNC replaces an existing file's content.
  UniqueFd out(dir.valid() ? openat(dir.get(), baseName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644)
                           : -1);
  if (!out.valid()) {
    QFTrcLog(QF_TRC_ERROR, "do_extract_currentfile:error opening %s\n", writeName);
    unzCloseCurrentFile(archive);
    return QF_UNZ_MEMBER_SKIPPED;
  }
  err = copy_member(archive, out.get(), buffer.get());
  // Times are set through the open descriptor, and only after a complete copy.
  if (err == 0) set_times(dir.get(), baseName, out.get(), info.dosDate);
  // A failed close can mean lost writes. It turns a success into -1 but never replaces an earlier
  // error.
  if (!out.close_checked() && err == 0) {
    QFTrcLog(QF_TRC_ERROR, "do_extract_currentfile: error in writing extracted file\n");
    err = -1;
  }
  int closeErr = unzCloseCurrentFile(archive);
  if (err == 0 && closeErr != UNZ_OK) {
    QFTrcLog(QF_TRC_ERROR, "do_extract_currentfile: error %d with zipfile in unzCloseCurrentFile\n", closeErr);
    err = closeErr;
  }
  return err;
}

// Returns 0 or the first failure. Refused members are passed over so the rest still land, but any
// other error stops at once.
int do_extract(unzFile archive, int withoutPath, int overwrite, const char* password) {
  unz_global_info global{};
  int err = unzGetGlobalInfo(archive, &global);
  if (err != UNZ_OK) {
    QFTrcLog(QF_TRC_ERROR, "do_extract: error %d with zipfile in unzGetGlobalInfo \n", err);
    return err;
  }
  int firstFailure = 0;
  for (uLong i = 0; i < global.number_entry; ++i) {
    int result = do_extract_currentfile(archive, &withoutPath, &overwrite, password);
    if (result != 0 && firstFailure == 0) firstFailure = result;
    if (result != 0 && result != QF_UNZ_MEMBER_SKIPPED) return result;
    // Not called after the last member, where minizip answers with its end-of-list code.
    if (i + 1 < global.number_entry) {
      err = unzGoToNextFile(archive);
      if (err != UNZ_OK) {
        QFTrcLog(QF_TRC_ERROR, "do_extract: error %d with zipfile in unzGoToNextFile\n", err);
        return firstFailure != 0 ? firstFailure : err;
      }
    }
  }
  return firstFailure;
}

// Returns 2 when the name is absent, 1 for any failure and 0 on success.
int do_extract_onefile(unzFile archive, const char* name, int withoutPath, int overwrite,
                       const char* password) {
  if (unzLocateFile(archive, name, 0) != UNZ_OK) {
    QFTrcLog(QF_TRC_ERROR, "do_extract_onefile(): file %s not found in the zipfile\n", name);
    return 2;
  }
  return do_extract_currentfile(archive, &withoutPath, &overwrite, password) == 0 ? 0 : 1;
}

int zipDecompress(const char* zipPath, const char* targetDir) {
  // Nothing extracted is not a success: the caller would publish an empty folder.
  if (zipPath == nullptr || strlen(zipPath) > kMaxArchiveName) {
    QFTrcLog(QF_TRC_ERROR, "zipDecompress(): Unable to open ZIP file %s", zipPath ? zipPath : "(null)");
    return 1;
  }
  unzFile archive = HlpUnzOpenFile(zipPath);
  // If the path opens nothing, it is retried with '.zip' appended, as long as that still fits
  // kMaxArchiveName.
  if (archive == nullptr && strlen(zipPath) + 4 <= kMaxArchiveName) {
    std::string withSuffix = std::string(zipPath) + ".zip";
    archive = HlpUnzOpenFile(withSuffix.c_str());
  }
  if (archive == nullptr) {
    QFTrcLog(QF_TRC_ERROR, "zipDecompress(): Unable to open ZIP file %s", zipPath);
    return 1;
  }
  // chdir moves the whole process, and every relative open in the extraction resolves against this
  // directory. It is not restored afterwards.
  if (targetDir == nullptr || chdir(targetDir) != 0) {
    QFTrcLog(QF_TRC_ERROR, "zipDecompress(): Error changing into %s: %s", targetDir ? targetDir : "(null)",
             qf::platform::error_text(errno).c_str());
    unzClose(archive);
    return -1;
  }
  QFTrcLog(QF_TRC_DEBUG, "zipDecompress(): Extracting all files from %s", zipPath);
  int result = do_extract(archive, 0, 1, nullptr);
  QFTrcLog(QF_TRC_DEBUG, "zipDecompress(): Extract_all returns%d", result);
  unzClose(archive);
  // Any nonzero result, even one from skipped members only, becomes QF_UNZ_INCOMPLETE.
  return result == 0 ? 0 : QF_UNZ_INCOMPLETE;
}
