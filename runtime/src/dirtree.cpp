// Directory helpers: tree copies, wildcard copy and delete, creation of a directory path and
// removal of a whole tree. The walks build full paths instead of changing the working directory
// while they run (a relative path would otherwise resolve against the wrong place); the tree
// copies and the wildcard delete still end in gBaseDir, where their callers expect to be.
#include <fcntl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fileio.h"
#include "runtime/environment.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/semaphore.h"
#include "runtime/strings.h"
#include "platform/names.h"
#include "platform/paths.h"

using qf::runtime::DirEntry;
using qf::runtime::EntryKind;

namespace {

constexpr mode_t kTreeDirMode = 0755;
// Longest prefix HlpMakeDirs looks at for one directory level.
constexpr size_t kMakeDirsPrefixMax = 1023;

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Ends a tree walk where the callers expect the process to be. -1 when that fails.
int change_to_base_dir(const char* name) {
  if (::chdir(gBaseDir) == 0) return 0;
  QFTrcLog(QF_TRC_ERROR, "%s(): Failed to CHDIR into %s, %s", name, gBaseDir, LastErrorText());
  return -1;
}

struct TreeCopy {
  const char* name;    // "HlpRecursiveDirCopy" or "HlpRecursiveDirCopyChown"
  bool chown_variant;  // exclusive file copies, no mode changes
  uid_t owner;
  gid_t group;
};

int make_tree_dir(const TreeCopy& how, const std::string& dir) {
  if (::mkdir(dir.c_str(), kTreeDirMode) != 0 && errno != EEXIST) {
    QFTrcLog(QF_TRC_ERROR, "%s(): Failed to create directory %s, %s", how.name, dir.c_str(), LastErrorText());
    return -1;
  }
  if (!how.chown_variant && ::chmod(dir.c_str(), kTreeDirMode) != 0) {
    QFTrcLog(QF_TRC_ERROR, "%s(): Failed to CHMOD %s, %s", how.name, dir.c_str(), LastErrorText());
    return -1;
  }
  return 0;
}

// Copies the entries of `source` into the existing directory `target`. The first failure ends
// the walk and fails every level above it: an updater publishes what this copy built, and half an
// engine folder must never pass for a whole one.
int copy_tree_entries(const TreeCopy& how, const std::string& source, const std::string& target) {
  std::vector<DirEntry> entries;
  if (!qf::runtime::list_directory(source, &entries)) {
    QFTrcLog(QF_TRC_ERROR, "%s(): Failed to CHDIR into %s, %s", how.name, source.c_str(), LastErrorText());
    return -1;
  }
  for (const DirEntry& e : entries) {
    std::string from = join(source, e.name);
    std::string to = join(target, e.name);
    if (e.kind == EntryKind::kFile) {
      int rc = how.chown_variant ? HlpCopyFileChown(from.c_str(), to.c_str(), how.owner, how.group)
                                 : HlpCopyFile(from.c_str(), to.c_str());
      if (rc != 0) {
        QFTrcLog(QF_TRC_ERROR, "%s(): Failed to copy %s to %s, %s", how.name, from.c_str(), to.c_str(),
                 LastErrorText());
        return -1;
      }
      continue;
    }
    if (e.kind != EntryKind::kDirectory) {
      // Links to directories could make the walk loop; devices and pipes are no part of a tree we ship.
      QFTrcLog(QF_TRC_DEBUG, "%s(): skipping %s, neither a file nor a directory", how.name, from.c_str());
      continue;
    }
    if (make_tree_dir(how, to) != 0) return -1;
    QFTrcLog(QF_TRC_DEBUG, "%s():created directory %s", how.name, to.c_str());
    QFTrcLog(QF_TRC_DEBUG, "%s(): Recursively copying %s to %s", how.name, from.c_str(), to.c_str());
    if (copy_tree_entries(how, from, to) != 0) return -1;
  }
  return 0;
}

int copy_tree(const TreeCopy& how, const char* source, const char* target) {
  if (!source || !target) return -1;
  QFTrcLog(QF_TRC_DEBUG, "%s(): copying %s to %s", how.name, source, target);
  int result = 0;
  struct stat st;
  if (!qf::platform::is_directory(source)) {
    if (!how.chown_variant)
      QFTrcLog(QF_TRC_ERROR, "%s(): Failed to CHDIR into %s, %s", how.name, source, std::strerror(ENOTDIR));
    result = -1;
  } else if (::stat(target, &st) != 0 && make_tree_dir(how, target) != 0) {
    result = -1;
  } else {
    result = copy_tree_entries(how, source, target);
  }
  if (change_to_base_dir(how.name) != 0) result = -1;
  return result;
}

bool matches(const std::string& name, const char* pattern, int caseSensitive) {
  return WildcardMatch(name.c_str(), pattern, caseSensitive, '\0');
}

// Removes everything below the open directory `dfd`, never following a link. 0, or -1 with errno.
int remove_below(int dfd) {
  // Windows clears the read-only attribute first; here the owner needs write and search
  // permission on a directory to empty it. Nobody else gains anything.
  struct stat st;
  if (::fstat(dfd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(dfd, st.st_mode | S_IRWXU);
  int dup = ::fcntl(dfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return -1;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return -1;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  int result = 0;
  for (const std::string& name : names) {
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int child = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0 || remove_below(child) != 0) result = -1;
      if (child >= 0) ::close(child);
      if (result == 0 && ::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) != 0) result = -1;
    } else if (::unlinkat(dfd, name.c_str(), 0) != 0) {
      result = -1;
    }
    if (result != 0) return -1;
  }
  return result;
}

}  // namespace

int HlpRecursiveDirCopy(const char* source, const char* target) {
  return copy_tree({"HlpRecursiveDirCopy", false, 0, 0}, source, target);
}

int HlpRecursiveDirCopyChown(const char* source, const char* target, uid_t owner, gid_t group) {
  return copy_tree({"HlpRecursiveDirCopyChown", true, owner, group}, source, target);
}

int HlpWildcardCopy(const char* sourceDir, const char* targetDir, const char* pattern, int caseSensitive) {
  int result = 0;
  std::vector<DirEntry> entries;
  if (!sourceDir || !targetDir || !pattern || !qf::runtime::list_directory(sourceDir, &entries)) {
    result = -1;
  } else if (!qf::platform::is_directory(targetDir)) {
    QFTrcLog(QF_TRC_ERROR, "HlpWildcardCopy(): Destination directory %s does not exist: %s", targetDir,
             std::strerror(ENOENT));
    result = -1;
  } else {
    for (const DirEntry& e : entries) {
      if (e.kind != EntryKind::kFile || !matches(e.name, pattern, caseSensitive)) continue;
      std::string to = join(targetDir, e.name);
      if (HlpCopyFile(join(sourceDir, e.name).c_str(), to.c_str()) != 0) {
        QFTrcLog(QF_TRC_ERROR, "HlpWildcardCopy(): error copying %s, %s", to.c_str(), LastErrorText());
        result = -1;
        break;
      }
    }
  }
  QFTrcLog(QF_TRC_DEBUG, "HlpWildcardCopy(): exiting, rc= %d", result);
  return result;
}

int HlpWildcardUnlink(const char* dir, const char* pattern, int caseSensitive) {
  int result = 0;
  std::vector<DirEntry> entries;
  if (!dir || !pattern || !qf::runtime::list_directory(dir, &entries)) {
    result = -1;
  } else {
    for (const DirEntry& e : entries) {
      if (e.kind == EntryKind::kDirectory || !matches(e.name, pattern, caseSensitive)) continue;
      std::string path = join(dir, e.name);
      if (::unlink(path.c_str()) != 0) {
        QFTrcLog(QF_TRC_ERROR, "HlpWildcardUnlink(): error deleting %s, %s", path.c_str(), LastErrorText());
        result = -1;
        break;
      }
    }
  }
  if (change_to_base_dir("HlpWildcardUnlink") != 0) result = -1;
  return result;
}

int HlpMakeDirs(const char* path) {
  if (!path || !*path) return -1;
  std::string p(path);
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/' && p[i] != '\\') continue;
    if (i == 0 || i > kMakeDirsPrefixMax) continue;
    std::string prefix = p.substr(0, i);
    struct stat st;
    // A level that cannot be created shows up as the failure of the full path below.
    if (::stat(prefix.c_str(), &st) != 0) ::mkdir(prefix.c_str(), qf::names::kSharedDirMode);
  }
  return ::mkdir(path, qf::names::kSharedDirMode) == 0 ? 0 : -1;
}

const char* HlpFindPathSeparator(const char* s) {
  if (!s) return nullptr;
  for (; *s; ++s) {
    if (*s == '/' || *s == '\\') return s;
  }
  return nullptr;
}

int HlpRemoveDir(const char* dir) {
  if (!dir || !*dir) return -1;
  struct stat st;
  int result = -1;
  if (::lstat(dir, &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      result = ::unlink(dir);  // a link in place of the directory: remove the link, not its target
    } else {
      int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        result = remove_below(fd);
        ::close(fd);
        if (result == 0) result = ::rmdir(dir);
      }
    }
  }
  if (result != 0) {
    QFTrcLog(QF_TRC_ERROR, "%s(): Failed to remove %s, %s", "HlpRemoveDir", dir, LastErrorText());
    return -1;
  }
  return 0;
}
