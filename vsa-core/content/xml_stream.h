// XML text read a piece at a time, as a ZIP member inflates, for the Office checks: start and end
// tags are handed over whole, character data in pieces, comments, processing instructions and
// declarations passed over. Memory holds one tag at most, so a part of any length is read once,
// at a cost linear in its bytes, and never has to be refused for its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The longest single tag the Office checks hold in memory while they read a part: no tag Office
// writes comes near it, and a part made of one larger tag is refused as too large to read.
inline constexpr size_t VSA_XML_TAG_LIMIT = size_t{64} << 20;

// What a reader of the stream is told, in document order.
class VsaXmlHandler {
 public:
  virtual ~VsaXmlHandler() = default;
  // A start tag, from its "<" up to and with the ">" that ends it outside a quoted value (at the
  // end of the text, up to the end).
  virtual void startTag(std::string_view tag) { (void)tag; }
  // The text of an end tag between "</" and its ">".
  virtual void endTag(std::string_view name) { (void)name; }
  // Character data as UTF-8: text between tags with its references decoded, and the content of
  // CDATA sections as written. A piece never ends inside a UTF-8 sequence that goes on.
  virtual void text(std::string_view chars) { (void)chars; }
  // True once the handler has what it wants; the reader may then stop feeding.
  virtual bool done() const { return false; }
};

// The tokenizer. Markup is told apart as the Office readers of this system always have: "<!--"
// to "-->", "<![CDATA[" to "]]>", "<?" to "?>", "<!" to ">", "</" to ">", and a start tag to the
// first ">" outside a value quoted after "=" (VsaXmlNextAttribute's reading). Each byte is looked
// at a bounded number of times.
class VsaXmlStream {
 public:
  // A tag longer than `tagLimit` bytes is passed over unread and makes overlong() true.
  VsaXmlStream(VsaXmlHandler* handler, size_t tagLimit);

  // The next piece of the text.
  void feed(std::string_view piece);
  // The end of the text: what is still open is handed over as it stands.
  void finish();

  bool overlong() const { return overlong_; }

 private:
  enum class State : uint8_t {
    kText,
    kReference,   // after "&" in text
    kMarkup,      // after "<", what follows decides
    kBang,        // after "<!", not yet told apart
    kComment,
    kCdata,
    kInstruction,
    kDeclaration,
    kEndTag,
    kTagName,
    kBetween,     // start tag states, as VsaXmlNextAttribute walks attributes
    kAttrName,
    kAfterName,
    kAfterEquals,
    kQuoted,
    kUnquoted,
  };

  void step(char c);
  void appendTag(char c);
  void endStartTag();
  void bang(char c);
  void reference(char c);
  void referenceAbandoned();
  void flushText(bool all);

  VsaXmlHandler* handler_;
  size_t tagLimit_;
  State state_ = State::kText;
  std::string chars_;  // character data not yet handed over
  std::string tag_;    // the start or end tag being read
  std::string bang_;   // what follows "<!" while it is being told apart
  std::string ref_;    // the reference after "&", leading zeros of a number left out
  size_t refZeros_ = 0;
  int matched_ = 0;    // characters of the closing "-->", "]]>" or "?>" met
  char quote_ = 0;
  bool tagTooLong_ = false;  // the tag being read is past the limit
  bool overlong_ = false;
};

// The bytes of an XML part as one XML reader reads them: UTF-16 (by its byte-order mark or the
// layout of its declaration) converted to UTF-8 a piece at a time, anything else as written. The
// decision waits for the first four bytes.
class VsaXmlPartDecoder {
 public:
  // Hands the decoded text on to `sink`, piece by piece.
  template <typename Sink>
  void feed(std::string_view piece, Sink&& sink) {
    decodePiece(piece, false);
    if (!out_.empty()) sink(std::string_view(out_));
  }
  template <typename Sink>
  void finish(Sink&& sink) {
    decodePiece({}, true);
    if (!out_.empty()) sink(std::string_view(out_));
  }

 private:
  void decodePiece(std::string_view piece, bool last);

  enum class Mode : uint8_t { kUndecided, kAsWritten, kLittle, kBig };
  Mode mode_ = Mode::kUndecided;
  bool first_ = true;   // no UTF-16 unit converted yet: a byte-order mark there is dropped
  std::string held_;    // bytes waiting for the rest of their unit, pair or decision
  std::string out_;
};
