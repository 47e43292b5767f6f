// One pass over the part's bytes, tag by tag, with no tree: the open complex fields are a stack,
// and of each field's instruction only its first word is followed, a character at a time, so a
// field costs the same few bytes whatever the length of its instruction.
#include "content/word_fields.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "content/xml_attributes.h"

namespace {

constexpr std::string_view kDdeAuto = "DDEAUTO";  // "DDE" is its first three letters

// Before the first word Word skips blanks of any kind; a non-breaking or ideographic space must
// not hide the field's name.
bool isBlank(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isXmlBlank(char c) { return VsaXmlBlank(c); }

// The first word of one instruction as its characters arrive. A field's name is letters only, so
// the first character after them (a blank, a quote, a switch's backslash) ends it.
class FirstWord {
 public:
  // Takes the next character of the instruction; nothing changes once the word is known.
  void add(char32_t c) {
    if (stage_ == Stage::kLeading) {
      if (isBlank(c)) return;
      stage_ = Stage::kWord;
    }
    if (stage_ != Stage::kWord) return;
    const char32_t upper = c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
    if (upper < 'A' || upper > 'Z') {
      finish();
    } else if (matched_ < kDdeAuto.size() && upper == static_cast<char32_t>(kDdeAuto[matched_])) {
      ++matched_;
    } else {
      stage_ = Stage::kOther;
    }
  }
  // The instruction has ended: judges the word as it stands.
  void finish() {
    if (stage_ == Stage::kLeading || stage_ == Stage::kWord) {
      stage_ = matched_ == 3 || matched_ == kDdeAuto.size() ? Stage::kDde : Stage::kOther;
    }
  }
  bool known() const { return stage_ == Stage::kDde || stage_ == Stage::kOther; }
  bool dde() const { return stage_ == Stage::kDde; }

 private:
  enum class Stage : uint8_t { kLeading, kWord, kDde, kOther };
  Stage stage_ = Stage::kLeading;
  uint8_t matched_ = 0;  // letters of "DDEAUTO" the word has begun with
};

struct Field {
  FirstWord word;
  bool inResult = false;  // past its separate: what follows is the shown result, no instruction
};

// The character at text[*at], decoded from UTF-8 (a malformed sequence is one U+FFFD per byte)
// or, where `references`, from a reference; moves past it.
char32_t nextChar(std::string_view text, size_t* at, bool references) {
  const auto lead = static_cast<unsigned char>(text[*at]);
  if (lead < 0x80) {
    char32_t c = lead;
    if (lead != '&' || !references || !VsaXmlReadReference(text, at, &c)) ++*at;
    return c;
  }
  const size_t need = lead >= 0xC2 && lead <= 0xDF   ? 1
                      : lead >= 0xE0 && lead <= 0xEF ? 2
                      : lead >= 0xF0 && lead <= 0xF4 ? 3
                                                     : 0;
  char32_t c = need == 1 ? lead & 0x1F : need == 2 ? lead & 0x0F : lead & 0x07;
  if (need == 0 || text.size() - *at <= need) {
    ++*at;
    return 0xFFFD;
  }
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(text[*at + k]);
    if ((b & 0xC0) != 0x80) {
      ++*at;
      return 0xFFFD;
    }
    c = c << 6 | (b & 0x3F);
  }
  *at += need + 1;
  return c;
}

// Feeds text to the word until the word is known.
void feed(std::string_view text, bool references, FirstWord* word) {
  for (size_t i = 0; i < text.size() && !word->known();) word->add(nextChar(text, &i, references));
}

std::string_view localName(std::string_view name) { return VsaXmlLocalName(name); }

// An attribute value compared as Word's schema reads an enumeration: references decoded, blanks
// around the value dropped.
bool valueIs(std::string_view value, std::string_view want) {
  while (!value.empty() && isXmlBlank(value.front())) value.remove_prefix(1);
  while (!value.empty() && isXmlBlank(value.back())) value.remove_suffix(1);
  size_t i = 0;
  for (const char w : want) {
    if (i >= value.size() || nextChar(value, &i, true) != static_cast<char32_t>(w)) return false;
  }
  return i == value.size();
}

class FieldReader {
 public:
  explicit FieldReader(std::string_view xml) : xml_(xml) {}

  // true when a field's instruction begins with DDE or DDEAUTO.
  bool findsDde() {
    while (at_ < xml_.size() && !found_) {
      const size_t tag = xml_.find('<', at_);
      const size_t end = tag == std::string_view::npos ? xml_.size() : tag;
      if (inInstrText_) text(xml_.substr(at_, end - at_), true);
      at_ = end;
      if (at_ < xml_.size()) markup();
    }
    // A field that the part leaves open is judged on the instruction it has.
    for (Field& f : open_) {
      if (f.inResult) continue;
      f.word.finish();
      found_ = found_ || f.word.dde();
    }
    return found_;
  }

 private:
  // Text of a w:instrText element continues the instruction of the innermost open field, as long
  // as that field has not reached its result.
  void text(std::string_view t, bool references) {
    if (open_.empty() || open_.back().inResult) return;
    FirstWord& word = open_.back().word;
    feed(t, references, &word);
    found_ = found_ || word.dde();
  }

  // The end of a field's instruction.
  void endInstruction(Field* f) {
    if (f->inResult) return;
    f->word.finish();
    f->inResult = true;
    found_ = found_ || f->word.dde();
  }

  // Moves past what ends with `close`, from `from` on; to the end of the part when it never does.
  // Returns where it ends.
  size_t skipPast(size_t from, std::string_view close) {
    const size_t end = xml_.find(close, from);
    at_ = end == std::string_view::npos ? xml_.size() : end + close.size();
    return end == std::string_view::npos ? xml_.size() : end;
  }

  // The markup at xml_[at_] == '<': a comment, CDATA section, processing instruction, declaration,
  // end tag or start tag. Moves past it.
  void markup() {
    const std::string_view rest = xml_.substr(at_);
    if (rest.starts_with("<!--")) {
      skipPast(at_ + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      const size_t start = at_ + 9;
      const size_t end = skipPast(start, "]]>");
      if (inInstrText_) text(xml_.substr(start, end - start), false);
    } else if (rest.starts_with("<?")) {
      skipPast(at_ + 2, "?>");
    } else if (rest.starts_with("<!")) {
      skipPast(at_ + 2, ">");
    } else if (rest.starts_with("</")) {
      const size_t start = at_ + 2;
      const size_t end = skipPast(start, ">");
      std::string_view name = xml_.substr(start, end - start);
      while (!name.empty() && isXmlBlank(name.back())) name.remove_suffix(1);
      if (localName(name) == "instrText") inInstrText_ = false;
    } else {
      startTag();
    }
  }

  enum class FldChar { kNone, kBegin, kSeparate, kEnd };

  static FldChar fldCharType(std::string_view value) {
    return valueIs(value, "begin")      ? FldChar::kBegin
           : valueIs(value, "separate") ? FldChar::kSeparate
           : valueIs(value, "end")      ? FldChar::kEnd
                                        : FldChar::kNone;
  }

  // Reads the next attribute of a start tag from xml_[*i] on into *name (its local name) and
  // *value (between its quotes, undecoded) and moves past it; false, with *i on the tag's ">" or
  // at the end of the part, when the tag has no more. *empty tells whether a "/" ended the tag.
  bool nextAttribute(size_t* i, bool* empty, std::string_view* name, std::string_view* value) const {
    return VsaXmlNextAttribute(xml_, i, empty, name, value);
  }


  // A start tag: its name, then its attributes, then what its element does to the fields.
  void startTag() {
    size_t i = at_ + 1;
    const size_t nameStart = i;
    while (i < xml_.size() && !isXmlBlank(xml_[i]) && xml_[i] != '/' && xml_[i] != '>') ++i;
    const std::string_view element = localName(xml_.substr(nameStart, i - nameStart));
    FldChar type = FldChar::kNone;
    bool empty = false;
    std::string_view attribute, value;
    while (nextAttribute(&i, &empty, &attribute, &value)) {
      if (element == "fldChar" && type == FldChar::kNone && attribute == "fldCharType") {
        type = fldCharType(value);
      } else if (element == "fldSimple" && attribute == "instr") {
        FirstWord word;
        feed(value, true, &word);
        word.finish();
        found_ = found_ || word.dde();
      }
    }
    at_ = i < xml_.size() ? i + 1 : xml_.size();
    if (element == "instrText") inInstrText_ = !empty;
    if (type == FldChar::kBegin) {
      open_.emplace_back();
    } else if (type == FldChar::kSeparate && !open_.empty()) {
      endInstruction(&open_.back());
    } else if (type == FldChar::kEnd && !open_.empty()) {
      endInstruction(&open_.back());
      open_.pop_back();
    }
  }

  std::string_view xml_;
  size_t at_ = 0;
  std::vector<Field> open_;  // complex fields begun and not yet ended, the innermost last
  bool inInstrText_ = false;
  bool found_ = false;
};

}  // namespace

int hasDDEField(const char* xml, size_t length) {
  if (xml == nullptr) return 0;
  return FieldReader(std::string_view(xml, length)).findsDde() ? 1 : 0;
}
