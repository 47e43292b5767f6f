// One pass over the part's bytes, tag by tag, with no tree: the open complex fields are a stack,
// and of each field's instruction only its first word is followed, a character at a time, so a
// field costs the same few bytes whatever the length of its instruction.
#include "content/word_fields.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "content/xml_attributes.h"
#include "content/xml_stream.h"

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

}  // namespace

// The state of one part's fields: the open complex fields are a stack, and of each field's
// instruction only its first word is followed.
struct VsaWordFields::Fields {
  std::vector<Field> open;  // complex fields begun and not yet ended, the innermost last
  bool inInstrText = false;
  bool found = false;

  // Text of a w:instrText element continues the instruction of the innermost open field, as long
  // as that field has not reached its result.
  void text(std::string_view t) {
    if (open.empty() || open.back().inResult) return;
    FirstWord& word = open.back().word;
    feed(t, false, &word);
    found = found || word.dde();
  }

  // The end of a field's instruction.
  void endInstruction(Field* f) {
    if (f->inResult) return;
    f->word.finish();
    f->inResult = true;
    found = found || f->word.dde();
  }
};

namespace {

enum class FldChar { kNone, kBegin, kSeparate, kEnd };

FldChar fldCharType(std::string_view value) {
  return valueIs(value, "begin")      ? FldChar::kBegin
         : valueIs(value, "separate") ? FldChar::kSeparate
         : valueIs(value, "end")      ? FldChar::kEnd
                                      : FldChar::kNone;
}

}  // namespace

VsaWordFields::VsaWordFields() : fields_(std::make_unique<Fields>()) {}
VsaWordFields::~VsaWordFields() = default;

bool VsaWordFields::done() const { return fields_->found; }

// A start tag: its name, then its attributes, then what its element does to the fields.
void VsaWordFields::startTag(std::string_view tag) {
  Fields& f = *fields_;
  size_t i = tag.empty() ? 0 : 1;
  const size_t nameStart = i;
  while (i < tag.size() && !isXmlBlank(tag[i]) && tag[i] != '/' && tag[i] != '>') ++i;
  const std::string_view element = localName(tag.substr(nameStart, i - nameStart));
  FldChar type = FldChar::kNone;
  bool empty = false;
  std::string_view attribute, value;
  while (VsaXmlNextAttribute(tag, &i, &empty, &attribute, &value)) {
    if (element == "fldChar" && type == FldChar::kNone && attribute == "fldCharType") {
      type = fldCharType(value);
    } else if (element == "fldSimple" && attribute == "instr") {
      FirstWord word;
      feed(value, true, &word);
      word.finish();
      f.found = f.found || word.dde();
    }
  }
  if (element == "instrText") f.inInstrText = !empty;
  if (type == FldChar::kBegin) {
    f.open.emplace_back();
  } else if (type == FldChar::kSeparate && !f.open.empty()) {
    f.endInstruction(&f.open.back());
  } else if (type == FldChar::kEnd && !f.open.empty()) {
    f.endInstruction(&f.open.back());
    f.open.pop_back();
  }
}

void VsaWordFields::endTag(std::string_view name) {
  while (!name.empty() && isXmlBlank(name.back())) name.remove_suffix(1);
  if (localName(name) == "instrText") fields_->inInstrText = false;
}

void VsaWordFields::text(std::string_view chars) {
  if (fields_->inInstrText) fields_->text(chars);
}

bool VsaWordFields::finish() {
  Fields& f = *fields_;
  // A field that the part leaves open is judged on the instruction it has.
  for (Field& field : f.open) {
    if (field.inResult) continue;
    field.word.finish();
    f.found = f.found || field.word.dde();
  }
  f.open.clear();
  return f.found;
}

int hasDDEField(const char* xml, size_t length) {
  if (xml == nullptr) return 0;
  VsaWordFields fields;
  VsaXmlStream stream(&fields, SIZE_MAX);
  stream.feed(std::string_view(xml, length));
  stream.finish();
  return fields.finish() ? 1 : 0;
}
