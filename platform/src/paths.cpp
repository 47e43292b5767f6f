// Path helpers.
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace qf::platform {

std::string path_join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/' && !b.empty() && b.front() != '/') out += '/';
  if (!out.empty() && out.back() == '/' && !b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

// Only the exact, lower-case "default" passes; "0123456789" passes, while "012345678" or
// "01234x6789" fail on length or digit.
bool is_version_folder_name(std::string_view name) {
  if (name == "default") return true;
  if (name.size() != 10) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string_view base_name(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  // A path that ends in a separator yields "", and "C:\\dir\\f.txt" yields "f.txt".
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string_view dir_name(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? std::string_view{} : path.substr(0, cut);
}

std::string base_name_without_extension(std::string_view path) {
  std::string_view base = base_name(path);
  // The last dot wins: "a.tar.gz" gives "a.tar", and ".profile" gives "".
  const size_t dot = base.find_last_of('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  return std::string(base);
}

bool is_directory(const char* path) {
  struct stat st {};
  return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const char* path) {
  struct stat st {};
  return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool path_exists(const char* path) {
  struct stat st {};
  return path && stat(path, &st) == 0;
}

std::string unusable_directory(std::string_view dir, bool absolute) {
  if (dir.empty()) return "is empty";
  if (absolute && dir.front() != '/') return "is not an absolute path";
  const std::string path(dir);
  struct stat st {};
  // stat follows links, so a link to a directory is accepted like the directory itself.
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "does not exist";
    return std::string("cannot be read: ") + std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  // Any spelling of it: "/", "//", "/.", "/tmp/..".
  struct stat root {};
  // When "/" itself cannot be read, the root test is skipped and the directory is accepted.
  if (stat("/", &root) == 0 && root.st_dev == st.st_dev && root.st_ino == st.st_ino) return "is the root directory";
  return {};
}

std::string executable_dir() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so one byte is kept free for it; on failure the result is
  // "".
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return std::string(dir_name(buf));
}

}  // namespace qf::platform
