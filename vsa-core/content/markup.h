// The markup scanner shared by the script, event-handler and data-URL checks: a tag-by-tag walk
// over HTML, SVG or XML that never parses the document, the test for a keyword that stands apart
// from its neighbours, removal of double-quoted values and decoding of character references.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Blank, tab, line feed, form feed, carriage return and "/". The zero byte is not a delimiter.
bool VsaIsMarkupDelimiter(unsigned char c);

// How a markup object is read: as the HTML a browser makes of it, as XML, or both ways. Both ways
// is for a page that is XML by its type alone (one that begins with "<?xml" and is named .html):
// a browser given it as a page reads HTML, and the XML reading sees names that begin beyond ASCII.
enum class VsaMarkupReading : uint8_t { kHtml, kXml, kHtmlAndXml };

inline bool VsaReadsHtml(VsaMarkupReading r) { return r != VsaMarkupReading::kXml; }
inline bool VsaReadsXml(VsaMarkupReading r) { return r != VsaMarkupReading::kHtml; }

// The elements a browser's tree builder holds open, as far as the reading of "<![CDATA[" depends
// on them: it opens a CDATA section only where the current element is an SVG or MathML element
// (an svg desc or a foreignObject itself included), and a bogus comment wherever it is an HTML
// element, also one inside svg or math (below a foreignObject, an mtext, an annotation-xml that
// holds HTML). Start tags push, end tags pop as the tree builder's general rules do, HTML start
// tags leave foreign content as browsers leave it, and void elements push nothing. Where the
// builder does more (implied end tags, tables, formatting elements) the model keeps HTML elements
// open longer than a browser, which only ever reads a CDATA opening as the bogus comment that hides
// less. Memory is bounded: past kMaxOpen elements the model gives up and every opening is a bogus
// comment from then on. Each tag costs constant work besides the elements it pops.
class MarkupOpenElements {
 public:
  static constexpr size_t kMaxOpen = 4096;

  // A complete start tag, its name as written, the stored tag for its attributes.
  void start(std::string_view name, std::string_view tag, bool selfClosing);
  // A complete end tag.
  void end(std::string_view name);
  // Whether "<![CDATA[" opens a CDATA section here.
  bool foreignCurrent() const;

 private:
  enum class Space : uint8_t { kHtml, kSvg, kMath };
  struct Element {
    std::string name;  // in lower case
    Space space;
    bool htmlIntegration;  // svg foreignObject, desc, title; MathML annotation-xml holding HTML
    bool textIntegration;  // MathML mi, mo, mn, ms, mtext
    bool annotationXml;
    uint32_t specialBelow;  // 1-based index of the nearest special element at or below, 0 none
    uint32_t htmlBelow;     // 1-based index of the nearest HTML element at or below, 0 none
  };
  void push(std::string name, Space space, std::string_view tag);
  void popTo(uint32_t index);
  void leaveForeignContent();
  uint32_t topmost(const std::string& name) const;

  std::vector<Element> open_;
  std::unordered_map<std::string, std::vector<uint32_t>> positions_;  // name -> 1-based indices
  bool lost_ = false;
};

// Where a walk of the tag scanner read a text's bytes for what they are: every "<" it met outside
// a tag with the byte after it, every tag, and every comment, bogus comment, CDATA section and
// raw-text content it passed over (each span holds every byte the tests of its opening look at).
// Everywhere else the walk only looked for the next "<". Another text of the same length (another
// reading of the page, where only the bytes an encoding takes into its characters differ) is
// walked alike, state for state, where it holds the same bytes in every span and no "<" elsewhere:
// it yields the same tags. Where it differs only inside tags that keep their place, their element's
// name and what the walk's state takes from them, its walk is the recorded one with those tags
// changed: only they need reading. Three bits per byte of the text; throws std::bad_alloc when
// memory runs out.
class VsaMarkupSpans {
 public:
  // What differences() answers when the other text needs a walk of its own.
  static constexpr int kOwnWalk = -2;
  // One tag of the other text that differs from the walked text's tag at the same place, both as
  // getNextTag stores them; 0 to go on, anything else ends differences() with that result.
  using ChangedTag = std::function<int(std::string_view otherTag, std::string_view walkedTag)>;

  explicit VsaMarkupSpans(uint64_t length) : length_(length), read_((length + 63) / 64), tags_(read_.size()),
                                             starts_(read_.size()) {}
  // Bytes from..to (both included, within the text) were read; a tag when `tag`.
  void add(uint64_t from, uint64_t to, bool tag = false);
  // The walk read the text to its end: no finding stopped it and no error cut it short.
  void finish() { complete_ = true; }
  bool complete() const { return complete_; }
  // Whether `other` (as long as `text`, the text walked) reads alike to the walk.
  bool readsAlike(const uint8_t* text, const uint8_t* other, uint64_t length) const;
  // kOwnWalk when `other` needs a walk of its own (or the walk is not complete, or the lengths
  // differ); otherwise every tag of `other` that differs goes to `changed` in the walk's order,
  // and the first result other than 0 is returned (0 when none). Tags are read as HTML: for the
  // walk of an XML document only a `changed` that answers kOwnWalk (readsAlike) holds.
  int differences(const uint8_t* text, const uint8_t* other, uint64_t length, const ChangedTag& changed) const;

 private:
  static bool bit(const std::vector<uint64_t>& bits, uint64_t i) { return ((bits[i / 64] >> (i % 64)) & 1) != 0; }
  uint64_t length_;
  std::vector<uint64_t> read_;    // every span
  std::vector<uint64_t> tags_;    // the bytes of tags
  std::vector<uint64_t> starts_;  // the "<" of each tag
  bool complete_ = false;
};

// The texts of one page in the order a markup check walks them (the first reading, then the
// others): a later text is compared with one walked in full before it (VsaMarkupSpans) and walked
// itself only where that cannot tell its tags. Only HTML walks are compared (`fold`); an XML
// reading also reads its internal subset, which the spans do not cover.
class VsaWalkedTexts {
 public:
  explicit VsaWalkedTexts(bool fold) : fold_(fold) {}
  // VsaMarkupSpans::differences against a text walked in full before; kOwnWalk without one.
  int differences(const uint8_t* data, uint64_t length, const VsaMarkupSpans::ChangedTag& changed) const;
  // Where the walk of the text records its spans: null when a text of its length is recorded
  // already (a text of another length reads alike to none of it) or memory for the record runs
  // out (the text is then walked as every other).
  VsaMarkupSpans* record(const uint8_t* data, uint64_t length);

 private:
  struct Walked {
    const uint8_t* data;
    uint64_t length;
    VsaMarkupSpans spans;
  };
  static constexpr size_t kMostWalked = 2;  // the first reading, and a decoded one's other length
  bool fold_;
  std::vector<std::unique_ptr<Walked>> walked_;
};

// What the tag scanner carries from one call to the next over the same text. A walk starts from
// a value-initialised object; only tagsInRawText, noscriptHoldsMarkup, plaintextEndsMarkup and
// xmlDocument are the caller's to set.
struct MarkupWalk {
  // Read the tags inside raw-text elements as everywhere else (for checks that look for
  // payloads wherever they stand).
  bool tagsInRawText = false;
  // Read the content of noscript as markup, as a browser's search for a <meta> naming the page's
  // encoding reads it (the tree builder with scripting on keeps it as text).
  bool noscriptHoldsMarkup = false;
  // A <plaintext> start tag makes the rest of the text text, wherever it stands (in svg and math
  // too), as a browser's search for a <meta> naming the page's encoding reads it. The checks
  // that look for script leave it unset and read on: inside svg or math the tree builder keeps
  // the tag an ordinary element, and the markup after it runs.
  bool plaintextEndsMarkup = false;
  // The text is read as an XML document: a "<" before a byte of 0x80 or above opens a tag, as an
  // XML name may begin with a letter beyond ASCII, no element holds raw text, and "<![CDATA["
  // always opens a CDATA section.
  bool xmlDocument = false;
  // Kept by the scanner: the svg and math elements open (inside them no element holds raw text),
  // whether the text declared itself XML ("<?xml ...?>"), which knows no raw-text elements, and
  // the open elements that decide where a CDATA section opens.
  uint32_t foreign = 0;
  bool xml = false;
  MarkupOpenElements open;
  // Where the walk read the text's bytes for what they are; none recorded when null.
  VsaMarkupSpans* spans = nullptr;
  // Set by the scanner for the tag it returns: a "/" before its ">" closes it, a zero byte stood
  // in its element name.
  bool selfClosing = false;
  bool nameHasZero = false;
};

// Reads the next complete start or end tag from text[*position] on into *tag (a malloc'ed buffer
// of at least `capacity` bytes that the scanner may grow with realloc; it always holds a
// terminated string). 1 a tag is in the buffer (*count holds its length) and *position is on its
// ">"; 0 the end of the text was reached (a tag begun but not finished is dropped); -1 a missing
// buffer or a failed resize. Line ends inside a tag become one blank, except inside a quoted value,
// where they are part of the value and kept as written; a zero byte and a "<" outside a value are
// not stored. Every other byte, control bytes, DEL and bytes of 0x80 and above included, is kept in
// the name or value it falls in, as browsers keep it: no byte discards a tag.
//
// A "<" opens a tag only where a browser's tokenizer opens one: before an ASCII letter (a start
// tag), "/" (an end tag), "!" or "?", and in an XML document (walk->xmlDocument) also before a
// byte of 0x80 or above. Any other "<" (before a blank, a digit, "=", a quote, a control byte, a
// byte of 0x80 or above in HTML, or the end of the text) is text: the walk goes on with the next
// byte, so a quote after it opens no value.
//
// Inside a tag, attributes are tokenized as HTML does: a value begins after "=" (blanks allowed);
// one opened by a double quote ends only at the next double quote, one opened by a single quote
// only at the next single quote, whatever they hold (">" and the other quote included), and an
// unquoted one at a blank or ">"; a quote anywhere else is a byte of a name or value.
//
// Comments and bogus comments are skipped whole and never returned, so no tag word is read out of
// them: "<!--" opens a comment that ends at "-->" or "--!>" ("<!-->" and "<!--->" end at once);
// "<!" not followed by "--", "<?" and "</" followed by no letter open a bogus comment that ends at
// its first ">". "<![CDATA[" opens a CDATA section, text up to its first "]]>", in an XML document
// and where the current element is an SVG or MathML element (walk->open); elsewhere it is a bogus
// comment. The text of the raw-text elements of HTML (script, style, textarea, title, xmp, iframe,
// noembed, noframes, noscript) holds no tags: after such a start tag *position moves to the
// element's end tag (or to the end of the text). Inside svg and math, in a text that declared
// itself XML and in an XML document, these names are ordinary elements whose content is markup,
// and their tags are read as all others (so too when walk->tagsInRawText is set). Without `walk`
// each call stands alone and reads HTML.
int getNextTag(const char* text, uint64_t length, uint64_t* position, char** tag, uint64_t* count,
               uint64_t capacity, MarkupWalk* walk = nullptr);

// One attribute of a tag as the HTML tokenizer reads it; views into the tag.
struct MarkupAttribute {
  std::string_view name;
  std::string_view value;  // empty without one
  char quote = '\0';       // the quote that encloses the value, '\0' for an unquoted one or none
  bool hasValue = false;
};

// A start or end tag as getNextTag stores it, read into its parts by the same rules: the element
// name as written (prefix included), whether it is an end tag or closes itself ("/>"), and its
// attributes in order. A quoted value that the tag does not close runs to its end (a final ">"
// excluded).
struct MarkupTagParts {
  std::string_view name;
  bool endTag = false;
  bool selfClosing = false;
  std::vector<MarkupAttribute> attributes;
};
MarkupTagParts VsaReadTag(std::string_view tag);

// The tag the way the script and handler checks read it: its parts read first (VsaReadTag), then
// the character references of the element name, of each attribute name and of each value decoded
// on their own, as a browser finds where a value ends before it decodes it. Written back as
// "<name a=\"value\" b=value c>" with one blank between parts; every value that had quotes gets
// double quotes, and a double quote inside a decoded part becomes "'", so that a check that reads
// double-quoted values finds exactly the values the page holds.
// With `dtd` (an XML document's internal subset), the references to its entities in each value are
// replaced by their text first, as the XML parser does before it reads character references.
class VsaXmlDtd;
std::string VsaDecodedTag(std::string_view tag, VsaXmlDtd* dtd = nullptr);

// 1 when the keyword of `keywordLength` bytes at `position` of text (textLength bytes) stands
// apart: before it the start, a delimiter, "'", a double quote or "="; after it the end, a
// delimiter, "=", a double quote, ":" or "'".
int VsaIsIsolatedKeyword(const char* text, size_t textLength, size_t position, size_t keywordLength);

// Copies text without the contents of its double-quoted values (the quotes stay) into output,
// which has room for length + 1 bytes; a quote at position 0 opens nothing. The output is
// terminated; returns the number of bytes written.
size_t removeQuotedText(const char* text, size_t length, char* output);

// Decodes the character references of the terminated string `source` into text (in place when
// source is NULL) and returns the decoded length, which is never larger than the source's.
// Numeric references with their ";" follow the C conversion rules of a 32-bit unsigned long; a
// reference that would decode to a zero byte or above U+10FFFF stays as text. Without the ";" they
// decode as the HTML tokenizer decodes them: the digits right after "&#" or "&#x", any number of
// leading zeros, zero, surrogates and values past U+10FFFF as U+FFFD, 0x80-0x9F as windows-1252
// reads those bytes. Named references are those browsers
// know, written with their ";" (content/html_entities.h); names are case-sensitive.
size_t DecodeHtmlEntities(char* text, const char* source);

// Decodes the character references of a whole tag in place for the checks that read its
// double-quoted values afterwards: as DecodeHtmlEntities, except that a reference to a double
// quote becomes "'". A browser finds where a value ends before it decodes the value, so a
// "&quot;" never ends one, and a decoded quote must not end or open one here either.
size_t DecodeTagReferences(char* tag);
