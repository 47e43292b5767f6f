// Reading latest_timestamp. Its content names a folder the worker loads a library from, so it is
// checked before it is passed on: nothing but ten digits or "default" can reach a path.
#include "latest_timestamp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/names.h"
#include "platform/paths.h"
#include "runtime/log.h"

namespace {

constexpr size_t kTimestampBytes = 10;

// The text with every byte outside printable ASCII shown as '?', for the trace.
std::string s_printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
      c = '?';
    }
  }
  return out;
}

}  // namespace

bool CtlIsVersionFolderName(std::string_view name) {
  if (name == "default") {
    return true;
  }
  if (name.size() != kTimestampBytes) {
    return false;
  }
  for (char c : name) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

int CtlReadLatestTimestamp(const std::string& basedir, const char* engine_dir, std::string* known) {
  std::string path = qf::platform::path_join(qf::platform::path_join(basedir, engine_dir),
                                             qf::names::kLatestTimestampFile);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  char buffer[kTimestampBytes] = {};
  size_t got = 0;
  while (got < sizeof buffer) {
    ssize_t n = read(fd, buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  close(fd);
  // A shorter file leaves the rest empty: the value ends at the first NUL.
  std::string value(buffer, got);
  value = value.substr(0, value.find('\0'));
  if (value == *known) {
    return 0;
  }
  if (!CtlIsVersionFolderName(value)) {
    QFTrcLog(3, "CtlReadLatestTimestamp(): Ignoring a timestamp that names no version folder: %s",
             s_printable(value).c_str());
    return 0;
  }
  if (!known->empty()) {
    QFTrcLog(7, "CtlReadLatestTimestamp(): The timestamp has changed");
    QFTrcLog(7, "CtlReadLatestTimestamp(): Old timestamp: %s", known->c_str());
    QFTrcLog(7, "CtlReadLatestTimestamp(): New timestamp: %s", value.c_str());
  } else {
    QFTrcLog(7, "CtlReadLatestTimestamp(): Read timestamp: %s", value.c_str());
  }
  *known = value;
  return 1;
}
