// One state machine over the bytes, whatever the pieces they arrive in: what a construct needs to
// be told apart or ended (the "<!" lookahead, a reference, the closing "]]>") is carried from one
// piece to the next in a few bytes of state, and only a tag is held whole.
#include "content/xml_stream.h"

#include "content/text_encoding.h"
#include "content/xml_attributes.h"

namespace {

// Character data handed over at most this many bytes at a time.
constexpr size_t kTextPiece = 65536;

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The length of the longest prefix of text that ends on a whole UTF-8 sequence: a lead byte among
// the last three whose sequence is not complete yet is held back.
size_t completeUtf8(const std::string& text) {
  const size_t n = text.size();
  for (size_t k = 1; k <= 3 && k <= n; ++k) {
    const auto b = static_cast<unsigned char>(text[n - k]);
    if ((b & 0xC0) == 0x80) continue;
    if (b < 0xC0) return n;
    const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    return need > k ? n - k : n;
  }
  return n;
}

}  // namespace

VsaXmlStream::VsaXmlStream(VsaXmlHandler* handler, size_t tagLimit) : handler_(handler), tagLimit_(tagLimit) {}

void VsaXmlStream::feed(std::string_view piece) {
  size_t i = 0;
  while (i < piece.size()) {
    if (state_ == State::kText) {
      // Character data runs to the next markup or reference.
      size_t j = i;
      while (j < piece.size() && piece[j] != '<' && piece[j] != '&') ++j;
      chars_.append(piece.data() + i, j - i);
      i = j;
      if (chars_.size() >= kTextPiece) flushText(false);
      if (i == piece.size()) break;
    }
    step(piece[i++]);
    if (chars_.size() >= kTextPiece) flushText(false);
  }
  flushText(false);
}

void VsaXmlStream::finish() {
  switch (state_) {
    case State::kReference:
      referenceAbandoned();
      break;
    case State::kCdata:
      chars_.append(static_cast<size_t>(matched_), ']');
      break;
    case State::kMarkup:
      handler_->startTag("<");
      break;
    case State::kEndTag:
      if (!tagTooLong_) handler_->endTag(tag_);
      break;
    case State::kTagName:
    case State::kBetween:
    case State::kAttrName:
    case State::kAfterName:
    case State::kAfterEquals:
    case State::kQuoted:
    case State::kUnquoted:
      if (!tagTooLong_) handler_->startTag(tag_);
      break;
    default:
      break;
  }
  flushText(true);
  tag_.clear();
  state_ = State::kText;
}

void VsaXmlStream::flushText(bool all) {
  if (chars_.empty()) return;
  const size_t n = all ? chars_.size() : completeUtf8(chars_);
  if (n == 0) return;
  handler_->text(std::string_view(chars_.data(), n));
  chars_.erase(0, n);
}

void VsaXmlStream::appendTag(char c) {
  if (tag_.size() < tagLimit_) {
    tag_ += c;
  } else {
    tagTooLong_ = true;
    overlong_ = true;
  }
}

void VsaXmlStream::endStartTag() {
  if (!tagTooLong_) handler_->startTag(tag_);
  tag_.clear();
  state_ = State::kText;
}

void VsaXmlStream::step(char c) {
  switch (state_) {
    case State::kText:
      if (c == '<') {
        flushText(true);
        state_ = State::kMarkup;
      } else if (c == '&') {
        ref_.clear();
        refZeros_ = 0;
        state_ = State::kReference;
      } else {
        chars_ += c;
      }
      break;
    case State::kReference:
      reference(c);
      break;
    case State::kMarkup:
      tag_.clear();
      tagTooLong_ = false;
      if (c == '!') {
        bang_.clear();
        state_ = State::kBang;
      } else if (c == '?') {
        matched_ = 0;
        state_ = State::kInstruction;
      } else if (c == '/') {
        state_ = State::kEndTag;
      } else {
        appendTag('<');
        state_ = State::kTagName;
        step(c);
      }
      break;
    case State::kBang:
      bang(c);
      break;
    case State::kComment:  // ends at "-->"
      if (c == '-') {
        if (matched_ < 2) ++matched_;
      } else {
        if (c == '>' && matched_ == 2) state_ = State::kText;
        matched_ = 0;
      }
      break;
    case State::kInstruction:  // ends at "?>"
      if (c == '>' && matched_ == 1) state_ = State::kText;
      matched_ = c == '?' ? 1 : 0;
      break;
    case State::kCdata:  // ends at "]]>"; a "]" that turns out to be content is content
      if (c == ']') {
        if (matched_ < 2) {
          ++matched_;
        } else {
          chars_ += ']';
        }
      } else if (c == '>' && matched_ == 2) {
        matched_ = 0;
        flushText(true);
        state_ = State::kText;
      } else {
        chars_.append(static_cast<size_t>(matched_), ']');
        matched_ = 0;
        chars_ += c;
      }
      break;
    case State::kDeclaration:
      if (c == '>') state_ = State::kText;
      break;
    case State::kEndTag:
      if (c == '>') {
        if (!tagTooLong_) handler_->endTag(tag_);
        tag_.clear();
        state_ = State::kText;
      } else {
        appendTag(c);
      }
      break;
    // A start tag: the element name to a blank, "/" or ">", then attributes as
    // VsaXmlNextAttribute reads them, so that the tag handed over is the one its readers walk.
    case State::kTagName:
      appendTag(c);
      if (c == '>') {
        endStartTag();
      } else if (VsaXmlBlank(c) || c == '/') {
        state_ = State::kBetween;
      }
      break;
    case State::kBetween:
      appendTag(c);
      if (c == '>') {
        endStartTag();
      } else if (!VsaXmlBlank(c) && c != '/') {
        state_ = State::kAttrName;
      }
      break;
    case State::kAttrName:
      appendTag(c);
      if (c == '=') {
        state_ = State::kAfterEquals;
      } else if (c == '>') {
        endStartTag();
      } else if (c == '/') {
        state_ = State::kBetween;
      } else if (VsaXmlBlank(c)) {
        state_ = State::kAfterName;
      }
      break;
    case State::kAfterName:  // a name without "=" is skipped: what follows is read anew
      appendTag(c);
      if (c == '=') {
        state_ = State::kAfterEquals;
      } else if (c == '>') {
        endStartTag();
      } else if (c == '/') {
        state_ = State::kBetween;
      } else if (!VsaXmlBlank(c)) {
        state_ = State::kAttrName;
      }
      break;
    case State::kAfterEquals:
      appendTag(c);
      if (c == '"' || c == '\'') {
        quote_ = c;
        state_ = State::kQuoted;
      } else if (c == '>') {
        endStartTag();
      } else if (!VsaXmlBlank(c)) {
        state_ = State::kUnquoted;
      }
      break;
    case State::kQuoted:
      appendTag(c);
      if (c == quote_) state_ = State::kBetween;
      break;
    case State::kUnquoted:
      appendTag(c);
      if (c == '>') {
        endStartTag();
      } else if (VsaXmlBlank(c)) {
        state_ = State::kBetween;
      }
      break;
  }
}

// After "<!": "--" opens a comment, "[CDATA[" a CDATA section, anything else is a declaration
// that ends at the first ">" after the "<!".
void VsaXmlStream::bang(char c) {
  static constexpr std::string_view kComment = "--";
  static constexpr std::string_view kCdata = "[CDATA[";
  bang_ += c;
  if (bang_ == kComment) {
    matched_ = 0;
    state_ = State::kComment;
  } else if (bang_ == kCdata) {
    matched_ = 0;
    state_ = State::kCdata;
  } else if (!kComment.starts_with(bang_) && !kCdata.starts_with(bang_)) {
    state_ = bang_.find('>') != std::string::npos ? State::kText : State::kDeclaration;
  }
}

// A reference is gathered up to its ";" in a few bytes (the leading zeros of a number are only
// counted) and decoded as VsaXmlReadReference decodes it; one that cannot be a reference stands
// for itself, as written.
void VsaXmlStream::reference(char c) {
  const bool numeric = !ref_.empty() && ref_[0] == '#';
  const bool hex = numeric && ref_.size() >= 2 && ref_[1] == 'x';
  const size_t prefix = hex ? 2 : 1;
  if (c == ';') {
    std::string whole = "&" + ref_;
    if (numeric && ref_.size() == prefix && refZeros_ > 0) whole += '0';
    whole += ';';
    size_t at = 0;
    char32_t decoded = 0;
    if (VsaXmlReadReference(whole, &at, &decoded) && at == whole.size()) {
      chars_ += VsaXmlDecodeValue(whole);
      state_ = State::kText;
    } else {
      referenceAbandoned();
      chars_ += ';';
    }
    return;
  }
  bool accept = false;
  if (ref_.empty()) {
    accept = c == '#' || isLetter(c);
  } else if (numeric) {
    if (ref_.size() == 1 && refZeros_ == 0 && c == 'x') {
      accept = true;
    } else if (c == '0' && ref_.size() == prefix) {
      ++refZeros_;
      return;
    } else {
      // Past a dozen digits no number is a character any more; the reference is abandoned as written.
      accept = ref_.size() < 12 && (hex ? isHexDigit(c) : isDigit(c));
    }
  } else {
    accept = ref_.size() < 8 && isLetter(c);
  }
  if (accept) {
    ref_ += c;
    return;
  }
  referenceAbandoned();
  step(c);
}

void VsaXmlStream::referenceAbandoned() {
  chars_ += '&';
  const bool numeric = !ref_.empty() && ref_[0] == '#';
  const size_t prefix = numeric && ref_.size() >= 2 && ref_[1] == 'x' ? 2 : 1;
  if (numeric) {
    chars_.append(ref_, 0, prefix);
    chars_.append(refZeros_, '0');
    chars_.append(ref_, prefix);
  } else {
    chars_ += ref_;
  }
  ref_.clear();
  refZeros_ = 0;
  state_ = State::kText;
}

void VsaXmlPartDecoder::decodePiece(std::string_view piece, bool last) {
  out_.clear();
  held_.append(piece);
  if (mode_ == Mode::kUndecided) {
    if (held_.size() < 4 && !last) return;
    const VsaTextEncoding encoding = VsaDetectTextEncoding(held_);
    mode_ = encoding == VsaTextEncoding::kUtf16LE   ? Mode::kLittle
            : encoding == VsaTextEncoding::kUtf16BE ? Mode::kBig
                                                    : Mode::kAsWritten;
  }
  if (mode_ == Mode::kAsWritten) {
    out_.swap(held_);
    held_.clear();
    return;
  }
  const bool big = mode_ == Mode::kBig;
  size_t n = held_.size();
  if (!last) {
    // Whole units only, and a high surrogate waits for the unit that may complete it.
    n &= ~static_cast<size_t>(1);
    if (n >= 2) {
      const auto a = static_cast<unsigned char>(held_[n - 2]);
      const auto b = static_cast<unsigned char>(held_[n - 1]);
      const unsigned unit = big ? (a << 8 | b) : (b << 8 | a);
      if (unit >= 0xD800 && unit <= 0xDBFF) n -= 2;
    }
  }
  if (n == 0) return;
  out_ = VsaUtf16ToUtf8(std::string_view(held_.data(), n), big, first_);
  first_ = false;
  held_.erase(0, n);
}
