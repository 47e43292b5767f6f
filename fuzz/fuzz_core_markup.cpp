// Fuzz target: markup from outside through the tag scanner (walked as the checks walk it, as HTML
// and as an XML document, bogus comments, raw-text and foreign elements included), reference
// decoding, the tag-word probe (PDF dictionaries included), script detection and event-handler
// detection (also of XML documents, with their namespace declarations). Traps when decoding
// grows a text or decodes differently in place and into a second buffer, a walk yields something
// that is no tag or does not end, another reading that reads alike to a walk yields other tags, a
// check reports something other than its documented results, or a form's action or formaction
// attribute changes whether a tag holds a handler. The text is
// also read in the encoding it declares (and in a few labels a container could name), decoded
// to UTF-8 no longer than three times its bytes and a few, in the encoding a <meta> its parser
// meets names where nothing declared one before, and its internal DTD subset read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "content/encoding_decoders.h"
#include "content/html_detect.h"
#include "content/markup.h"
#include "content/text_encoding.h"
#include "content/xml_dtd.h"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

// Whether the byte after a tag's "<" is one before which a browser's tokenizer opens a tag: an
// ASCII letter, "/", "!" or "?", and in an XML document also a byte of 0x80 or above.
bool opensTag(unsigned char next, bool xmlDocument) {
  const unsigned char folded = next | 0x20;
  return (folded >= 'a' && folded <= 'z') || next == '/' || next == '!' || next == '?' || (xmlDocument && next >= 0x80);
}

// Walks the text tag by tag as the checks do, in both raw-text modes and read as HTML or as an XML
// document: every tag starts with "<" and a byte that opens one, ends with ">", holds no zero
// byte, and the walk ends within a call per byte.
std::vector<std::string> walkTags(const std::string& text, bool tagsInRawText, bool xmlDocument,
                                  VsaMarkupSpans* spans = nullptr) {
  constexpr uint64_t kCapacity = 4095;
  char* tag = static_cast<char*>(std::malloc(kCapacity + 1));
  require(tag != nullptr);
  MarkupWalk walk;
  walk.tagsInRawText = tagsInRawText;
  walk.xmlDocument = xmlDocument;
  walk.spans = spans;
  std::vector<std::string> tags;
  uint64_t position = 0, count = 0, calls = 0;
  while (position < text.size()) {
    const uint64_t before = position;
    const int r = getNextTag(text.data(), text.size(), &position, &tag, &count, kCapacity, &walk);
    require(r >= -1 && r <= 1);
    require(++calls <= text.size() + 1);
    if (r != 1) break;
    require(position >= before && position <= text.size());
    require(count >= 2 && tag[0] == '<' && tag[count - 1] == '>' && std::strlen(tag) == count);
    require(opensTag(static_cast<unsigned char>(tag[1]), xmlDocument));
    tags.emplace_back(tag, count);
  }
  std::free(tag);
  return tags;
}

// Another reading of the text (every eighth byte but "<" set apart as an encoding would take it)
// that reads alike to the walk by its recorded spans yields the same tags; one whose differences
// lie in tags that keep their place yields the same tags with exactly those handed over changed.
void readsAlikeYieldsTheSameTags(const std::string& text, bool tagsInRawText, bool xmlDocument) {
  VsaMarkupSpans spans(text.size());
  const std::vector<std::string> tags = walkTags(text, tagsInRawText, xmlDocument, &spans);
  spans.finish();
  std::string other = text;
  for (size_t i = 3; i < other.size(); i += 8) {
    if (other[i] != '<') other[i] = '\x80';
  }
  const auto* walked = reinterpret_cast<const uint8_t*>(text.data());
  const auto* read = reinterpret_cast<const uint8_t*>(other.data());
  std::vector<std::pair<std::string, std::string>> changed;
  const int r = spans.differences(walked, read, other.size(), [&](std::string_view tag, std::string_view was) {
    changed.emplace_back(tag, was);
    return 0;
  });
  require(r == 0 || r == VsaMarkupSpans::kOwnWalk);
  if (spans.readsAlike(walked, read, other.size())) require(r == 0 && changed.empty());
  if (r != 0 || xmlDocument) return;  // tags are handed over from HTML walks only
  const std::vector<std::string> otherTags = walkTags(other, tagsInRawText, xmlDocument);
  require(otherTags.size() == tags.size());
  size_t next = 0;
  for (size_t k = 0; k < tags.size(); ++k) {
    if (otherTags[k] == tags[k]) continue;
    while (next < changed.size() && changed[next].first == changed[next].second) ++next;
    require(next < changed.size() && changed[next].first == otherTags[k] && changed[next].second == tags[k]);
    ++next;
  }
  while (next < changed.size() && changed[next].first == changed[next].second) ++next;
  require(next == changed.size());
}

// Read as one tag, the text holds a handler or not whatever action and formaction attributes
// stand after its element name: they only say where a form is sent. They go in after the
// delimiter that ends the name, so every byte of the text keeps the neighbours it had.
void actionAttributesChangeNothing(const std::string& tag) {
  size_t i = 0;
  if (i < tag.size() && tag[i] == '<') ++i;
  while (i < tag.size() && VsaIsMarkupDelimiter(static_cast<unsigned char>(tag[i]))) ++i;
  const size_t start = i;
  while (i < tag.size() && !VsaIsMarkupDelimiter(static_cast<unsigned char>(tag[i])) &&
         std::strchr(">=\"'", tag[i]) == nullptr) {
    ++i;
  }
  if (i == start || i == tag.size() || !VsaIsMarkupDelimiter(static_cast<unsigned char>(tag[i]))) return;
  std::string withForm = tag;
  withForm.insert(i + 1, "action=\"/find\" formaction=\"/all\" ");
  const int plain = IsHandler(tag.c_str(), VSA_HANDLERS_ALL);
  require(plain == 0 || plain == 1);
  require(IsHandler(withForm.c_str(), VSA_HANDLERS_ALL) == plain);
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
  for (const VsaMarkupReading reading :
       {VsaMarkupReading::kHtml, VsaMarkupReading::kXml, VsaMarkupReading::kHtmlAndXml}) {
    const int js = findJSTags(1, bytes, text.size(), nullptr, reading);
    require(js >= -1 && js <= 1);
    for (int level : {1, 2, 4, 7}) {
      const int r = DetectEventHandlers(bytes, text.size(), level, reading);
      require(r >= -1 && r <= 1);
    }
  }
  for (const bool xml : {false, true}) {
    readsAlikeYieldsTheSameTags(text, false, xml);
    readsAlikeYieldsTheSameTags(text, true, xml);
  }
  const std::string terminated(text.c_str());
  std::string decoded = terminated;
  const size_t decodedLength = DecodeHtmlEntities(decoded.data(), nullptr);
  require(decodedLength <= terminated.size());
  // From the text into a buffer of exactly its size, where the sanitizer sees a byte written past
  // it: the same result as in place, and no zero byte written.
  std::vector<char> exact(terminated.size() + 1);
  require(DecodeHtmlEntities(exact.data(), terminated.c_str()) == decodedLength);
  require(std::memcmp(exact.data(), decoded.data(), decodedLength) == 0 && std::strlen(exact.data()) == decodedLength);
  // Decoding a tag for the checks leaves its double quotes where the text has them.
  std::string tagDecoded = terminated;
  const size_t tagLength = DecodeTagReferences(tagDecoded.data());
  require(tagLength <= terminated.size() &&
          std::count(tagDecoded.begin(), tagDecoded.begin() + static_cast<std::ptrdiff_t>(tagLength), '"') ==
              std::count(terminated.begin(), terminated.end(), '"'));
  actionAttributesChangeNothing(terminated);
  // Each legacy decoder: its output bounded, and the ASCII it keeps exactly the ASCII bytes its
  // marks leave (the guessed readings group bytes as the decoding does).
  for (const char* encoding : {"Shift_JIS", "EUC-JP", "ISO-2022-JP", "EUC-KR", "Big5", "gb18030", "windows-1258"}) {
    std::string utf8;
    require(VsaLegacyDecode(encoding, text, &utf8) && utf8.size() <= 3 * text.size() + 3);
    std::vector<uint64_t> bits;
    VsaAsciiNotKept(encoding, text, &bits);
    std::string kept, unmarked;
    for (const char c : utf8) {
      if (static_cast<unsigned char>(c) < 0x80) kept += c;
    }
    for (size_t i = 0; i < text.size(); ++i) {
      if (static_cast<unsigned char>(text[i]) < 0x80 && (bits[i / 64] >> (i % 64) & 1) == 0) unmarked += text[i];
    }
    require(kept == unmarked);
  }
  for (const char* label : {"", "iso-2022-jp", "shift_jis", "gb18030", "euc-kr", "big5", "utf-16be", "x-unknown"}) {
    std::string utf8;
    if (!VsaDecodeMarkupText(text, label, &utf8)) continue;
    require(utf8.size() <= 3 * text.size() + 16);
    if (*label == '\0') {
      const auto* u = reinterpret_cast<const uint8_t*>(utf8.data());
      const int js = findJSTags(1, u, utf8.size(), nullptr, VsaMarkupReading::kHtmlAndXml);
      require(js >= -1 && js <= 1);
    }
  }
  // The <meta> a parser meets anywhere in the page names an encoding by its standard name (never
  // UTF-16 nor x-user-defined, which read as others), and only a text with a "<meta" has one; its
  // second reading exists only where nothing else decided the encoding, and stays bounded.
  const std::string_view parserMeta = VsaParserMetaEncoding(text);
  if (!parserMeta.empty()) {
    require(VsaEncodingOfLabel(parserMeta) == parserMeta && parserMeta != "UTF-16LE" && parserMeta != "UTF-16BE" &&
            parserMeta != "x-user-defined");
    std::string folded = text;
    for (char& c : folded) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    require(folded.find("<meta") != std::string::npos);
  }
  // An XML declaration names an encoding by its standard name (UTF-16 reads as UTF-8), only at
  // the very start of the text and only before the text's first ">".
  const std::string_view xmlDeclared = VsaXmlDeclaredEncoding(text);
  if (!xmlDeclared.empty()) {
    require(VsaEncodingOfLabel(xmlDeclared) == xmlDeclared && xmlDeclared != "UTF-16LE" &&
            xmlDeclared != "UTF-16BE" && text.rfind("<?xml", 0) == 0);
    const size_t encodingAt = text.find("encoding");
    require(encodingAt != std::string::npos && encodingAt < text.find('>'));
  }
  // Every other reading a browser may give the page is bounded, counts each encoding once, and
  // a guessed reading keeps the page's length.
  const std::vector<VsaPageReading> readings = VsaOtherPageReadings(text, "");
  require(readings.size() <= 7);
  for (size_t i = 0; i < readings.size(); ++i) {
    const VsaPageReading& r = readings[i];
    for (size_t j = 0; j < i; ++j) {
      require(r.asWritten != readings[j].asWritten || r.encoding != readings[j].encoding);
    }
    if (r.asWritten) continue;
    require(r.text.size() <= 3 * text.size() + 16);
    const auto* u = reinterpret_cast<const uint8_t*>(r.text.data());
    const int js = findJSTags(1, u, r.text.size(), nullptr, VsaMarkupReading::kHtml);
    require(js >= -1 && js <= 1);
  }
  VsaXmlDtd dtd = VsaXmlDtd::Read(text, 4 * text.size());
  require(dtd.end() <= text.size());
  for (const std::string* entity : dtd.referencedIn(text)) require(entity->size() <= text.size());
  require(dtd.expand(text).size() <= 5 * text.size());
  std::string out(terminated.size() + 1, '\0');
  require(removeQuotedText(terminated.data(), terminated.size(), out.data()) <= terminated.size());
  return 0;
}
