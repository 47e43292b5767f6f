// Fuzz target: the embedded-payload decoders. The first byte chooses the decoder: uudecode into an
// output of exactly the input's size, the data-URL percent decoding with the base64 mark and the
// data URLs of one tag, base64 decoding, or the data URL walk over markup with a scripted buffer
// scan that reads every byte it is handed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "content/embedded.h"
#include "records.h"

namespace {
volatile uint8_t gSink;
}  // namespace

int VsaScanBuffer(int, VSA_SCANPARAM* sp, VSA_SCANINFO*, VsaScanOptions*, char*, std::string*, SeaRequest*,
                  SeaReply*, bool, const char*, bool, const char*) {
  if (!sp->p_data) abort();
  uint8_t x = 0;
  for (uint64_t i = 0; i < sp->ObjectLength; ++i) x ^= sp->p_data[i];
  gSink = x;
  return sp->ObjectLength > 0 && sp->p_data[0] == 'V' ? -2 : 0;
}

// The definition above replaces the library's only while it has the declared signature; with
// another one it would be a second overload, and taking the address below would not compile.
static_assert(sizeof(&VsaScanBuffer) != 0);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int which = data[0] % 4;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (which) {
    case 0: {
      // Exactly as long as the text: a write past it is caught.
      std::unique_ptr<uint8_t[]> out(new uint8_t[text.size() + 0]);
      std::string name;
      const int64_t n = uudecode(text.c_str(), out.get(), &name, text.size());
      if (n > static_cast<int64_t>(text.size())) abort();
      break;
    }
    case 1: {
      // The text without a terminator, so a step past its end is caught.
      std::unique_ptr<char[]> copy(new char[text.size()]);
      if (!text.empty()) std::memcpy(copy.get(), text.data(), text.size());
      if (DataUrlPercentDecode(copy.get(), text.size()).size() > text.size()) abort();
      // The same bytes as a media-type part and as one tag's attribute values.
      DataUrlMarkedBase64(std::string_view(copy.get(), text.size()));
      for (const std::string& url : DataUrlsOfTag(text)) {
        if (url.size() > text.size()) abort();
      }
      break;
    }
    case 2: {
      std::unique_ptr<uint8_t[]> out(new uint8_t[text.size() + 1]);
      if (EmbeddedBase64Decode(text.data(), text.size(), out.get()) > text.size()) abort();
      break;
    }
    default: {
      VsaScanOptions options{};
      std::unique_ptr<uint8_t[]> copy(new uint8_t[text.size() + 1]);
      if (!text.empty()) std::memcpy(copy.get(), text.data(), text.size());
      // Read as HTML, both ways or as XML, as the selector byte's two high bits say.
      const VsaMarkupReading readings[] = {VsaMarkupReading::kHtml, VsaMarkupReading::kHtmlAndXml,
                                           VsaMarkupReading::kXml};
      const int r = findDataURL(1, copy.get(), text.size(), &options, readings[(data[0] >> 6) % 3]);
      if (r != 0 && r != -2 && r != 1) abort();
      break;
    }
  }
  return 0;
}
