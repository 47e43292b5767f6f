// Writing the engine details file in the bytes a text-mode stream produces.
#include "worker/details.h"

#include <cerrno>
#include <cstdio>

#include "platform/system.h"
#include "runtime/log.h"

// Turns each "\n" into "\r\n" and keeps every other byte as it is, so "a\nb" becomes the four
// bytes "a\r\nb". The reserve allows for one line break per 16 characters; more only costs a
// regrowth.
std::string SeaTextModeBytes(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') {
      out += '\r';
    }
    out += c;
  }
  return out;
}

// Returns 0, or -1 after tracing the cause. With glibc, "we" opens for writing, truncates the file
// and sets close-on-exec.
int SeaWriteEngineDetails(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "we");
  if (file == nullptr) {
    QFTrcLog(3, "main(): Failed to open %s for writing: %s", path.c_str(), qf::platform::error_text(errno).c_str());
    return -1;
  }
  std::string bytes = SeaTextModeBytes(text);
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // The close always runs, even after a short write. Its failure counts as well, since buffered
  // bytes are flushed then.
  ok = std::fclose(file) == 0 && ok;
  if (!ok) {
    QFTrcLog(3, "main(): Failed to write %s: %s", path.c_str(), qf::platform::error_text(errno).c_str());
    return -1;
  }
  return 0;
}
