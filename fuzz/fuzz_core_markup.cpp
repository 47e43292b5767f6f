// Fuzz target: markup from outside through the tag scanner, reference decoding, the tag-word
// probe, script detection and event-handler detection. Traps when decoding grows a text or a
// check reports something other than its documented results.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "content/html_detect.h"
#include "content/markup.h"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without scan options a srcdoc value is reported as not scanned rather than scanned through
  // the buffer scan, so the fuzzer stays in the markup code.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  for (int mode = 0; mode <= 4; ++mode) {
    const int r = DetectHTML(bytes, text.size(), mode);
    require(r == 0 || r == 1);
  }
  const int js = findJSTags(1, bytes, text.size(), nullptr);
  require(js >= -1 && js <= 1);
  for (int level : {1, 2, 4, 7}) {
    const int r = DetectEventHandlers(bytes, text.size(), level);
    require(r >= -1 && r <= 1);
  }
  const std::string terminated(text.c_str());
  std::string decoded = terminated;
  require(DecodeHtmlEntities(decoded.data(), nullptr) <= terminated.size());
  std::string out(terminated.size() + 1, '\0');
  require(removeQuotedText(terminated.data(), terminated.size(), out.data()) <= terminated.size());
  return 0;
}
