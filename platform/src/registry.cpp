// The registry stand-in: an INI file with one section per key. Read on every call; the values
// are few and read at start-up only.
#include "platform/registry.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/names.h"

namespace qf::platform {
namespace {

std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string registry_path() {
  const char* env = std::getenv(names::kRegistryEnv);
  return (env && *env) ? env : names::kDefaultRegistryFile;
}

RegistryResult registry_read(const std::string& key, const std::string& value, std::string* out) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(registry_path().c_str(), "re"), &std::fclose);
  if (!f) return RegistryResult::kKeyMissing;
  bool in_key = false, key_seen = false;
  char line[4096];
  while (std::fgets(line, sizeof line, f.get())) {
    const std::string text = trim(line);
    if (text.empty() || text[0] == '#' || text[0] == ';') continue;
    if (text.front() == '[' && text.back() == ']') {
      in_key = strcasecmp(trim(text.substr(1, text.size() - 2)).c_str(), key.c_str()) == 0;
      key_seen = key_seen || in_key;
      continue;
    }
    if (!in_key) continue;
    const size_t eq = text.find('=');
    if (eq == std::string::npos) continue;
    if (strcasecmp(trim(text.substr(0, eq)).c_str(), value.c_str()) == 0) {
      if (out) *out = trim(text.substr(eq + 1));
      return RegistryResult::kOk;
    }
  }
  return key_seen ? RegistryResult::kValueMissing : RegistryResult::kKeyMissing;
}

}  // namespace qf::platform

namespace qf::platform {
namespace {

// The registry file as lines, without their line ends. False when it exists but cannot be read;
// a missing file reads as empty.
bool read_lines(const std::string& path, std::vector<std::string>* lines) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!f) return errno == ENOENT;
  std::string line;
  for (int c; (c = std::fgetc(f.get())) != EOF;) {
    if (c == '\n') {
      lines->push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  if (!line.empty()) lines->push_back(line);
  return std::ferror(f.get()) == 0;
}

// Index of the section line of `key`, or -1.
long find_section(const std::vector<std::string>& lines, const std::string& key) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string text = trim(lines[i]);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']' &&
        strcasecmp(trim(text.substr(1, text.size() - 2)).c_str(), key.c_str()) == 0)
      return static_cast<long>(i);
  }
  return -1;
}

// Replaces the file as a whole (a temporary file beside it, renamed over it), so a reader never
// sees half of it. The file keeps its permissions; a new one is 0644 (readable by every program).
bool write_lines(const std::string& path, const std::vector<std::string>& lines) {
  struct stat st;
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  const std::string temp = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  bool ok = ::fchmod(fd, mode) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  const int saved = errno;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  const int err = ok ? errno : saved;
  ::unlink(temp.c_str());
  errno = err;
  return false;
}

}  // namespace

bool registry_key_exists(const std::string& key) {
  std::vector<std::string> lines;
  return read_lines(registry_path(), &lines) && find_section(lines, key) >= 0;
}

bool registry_create_key(const std::string& key) {
  const std::string path = registry_path();
  std::vector<std::string> lines;
  if (!read_lines(path, &lines)) return false;
  if (find_section(lines, key) >= 0) return true;
  lines.push_back("[" + key + "]");
  return write_lines(path, lines);
}

bool registry_write(const std::string& key, const std::string& value, const std::string& data) {
  const std::string path = registry_path();
  std::vector<std::string> lines;
  if (!read_lines(path, &lines)) return false;
  const long section = find_section(lines, key);
  if (section < 0) {
    errno = ENOENT;
    return false;
  }
  size_t end = static_cast<size_t>(section) + 1;
  for (; end < lines.size(); ++end) {
    const std::string text = trim(lines[end]);
    if (!text.empty() && text.front() == '[') break;
    const size_t eq = text.find('=');
    if (text.empty() || text[0] == '#' || text[0] == ';' || eq == std::string::npos) continue;
    if (strcasecmp(trim(text.substr(0, eq)).c_str(), value.c_str()) == 0) {
      lines[end] = value + "=" + data;
      return write_lines(path, lines);
    }
  }
  // After the key's last value line, so that the key's blank lines keep separating sections.
  size_t at = end;
  while (at > static_cast<size_t>(section) + 1 && trim(lines[at - 1]).empty()) --at;
  lines.insert(lines.begin() + static_cast<long>(at), value + "=" + data);
  return write_lines(path, lines);
}

std::string registry_qword_text(unsigned long long value) {
  char text[32];
  std::snprintf(text, sizeof text, "qword:%016llx", value);
  return text;
}

}  // namespace qf::platform
