// Entities and attribute defaults of an internal DTD subset, read in one pass.
#include "content/xml_dtd.h"

#include <unordered_set>

#include "content/text_encoding.h"

namespace {

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A byte of an XML name: ASCII letters, digits, ".", "-", "_", ":" and every byte of a name
// character beyond ASCII.
bool isNameByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  const auto folded = static_cast<unsigned char>(u | 0x20);
  return (folded >= 'a' && folded <= 'z') || (u >= '0' && u <= '9') || u == '.' || u == '-' || u == '_' || u == ':' ||
         u >= 0x80;
}

class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  bool at(std::string_view s) const { return t_.substr(i_, s.size()) == s; }
  bool done() const { return i_ >= t_.size(); }
  char peek() const { return done() ? '\0' : t_[i_]; }
  void skip(size_t n) { i_ = i_ + n > t_.size() ? t_.size() : i_ + n; }
  size_t position() const { return i_; }

  void skipSpace() {
    while (!done() && isXmlSpace(t_[i_])) ++i_;
  }
  std::string_view name() {
    const size_t start = i_;
    while (!done() && isNameByte(t_[i_])) ++i_;
    return t_.substr(start, i_ - start);
  }
  // A quoted literal; false (and nothing read) when none stands here or it is not closed.
  bool literal(std::string_view* value) {
    const char q = peek();
    if (q != '"' && q != '\'') return false;
    const size_t close = t_.find(q, i_ + 1);
    if (close == std::string_view::npos) return false;
    *value = t_.substr(i_ + 1, close - i_ - 1);
    i_ = close + 1;
    return true;
  }
  // Past the next occurrence of s, or to the end.
  void past(std::string_view s) {
    const size_t at = t_.find(s, i_);
    i_ = at == std::string_view::npos ? t_.size() : at + s.size();
  }
  // Past the ">" that ends a declaration, quoted literals passed over whole.
  void pastDeclaration() {
    while (!done()) {
      const char c = t_[i_];
      if (c == '>') {
        ++i_;
        return;
      }
      std::string_view ignored;
      if ((c == '"' || c == '\'') && literal(&ignored)) continue;
      ++i_;
    }
  }

 private:
  std::string_view t_;
  size_t i_ = 0;
};

// An entity's literal with its character references decoded, as the declaration decodes them
// ("&#60;script&#62;" declares markup); entity references stay as written.
std::string replacementText(std::string_view literal) {
  std::string out;
  out.reserve(literal.size());
  for (size_t i = 0; i < literal.size(); ++i) {
    if (literal[i] == '&' && i + 2 < literal.size() && literal[i + 1] == '#') {
      const bool hex = literal[i + 2] == 'x';
      size_t j = i + (hex ? 3 : 2);
      uint32_t v = 0;
      const size_t digits = j;
      for (; j < literal.size(); ++j) {
        const char c = literal[j];
        uint32_t d = 0;
        if (c >= '0' && c <= '9') {
          d = static_cast<uint32_t>(c - '0');
        } else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
          d = static_cast<uint32_t>((c | 0x20) - 'a' + 10);
        } else {
          break;
        }
        v = v * (hex ? 16 : 10) + d;
        if (v > 0x10FFFF) v = 0x110000;
      }
      if (j > digits && j < literal.size() && literal[j] == ';' && v != 0 && v <= 0x10FFFF) {
        VsaAppendUtf8(&out, v);
        i = j;
        continue;
      }
    }
    out.push_back(literal[i]);
  }
  return out;
}

// The attribute text of one default: ` name="value"`, the value in the quote it does not hold.
void appendDefault(std::string* out, std::string_view name, std::string_view value) {
  out->push_back(' ');
  out->append(name);
  out->push_back('=');
  const bool hasDouble = value.find('"') != std::string_view::npos;
  const char quote = hasDouble && value.find('\'') == std::string_view::npos ? '\'' : '"';
  out->push_back(quote);
  for (char c : value) {
    if (c == quote) {
      out->append("&quot;");
    } else {
      out->push_back(c);
    }
  }
  out->push_back(quote);
}

}  // namespace

VsaXmlDtd VsaXmlDtd::Read(std::string_view text, uint64_t expansionBudget) {
  VsaXmlDtd dtd;
  dtd.budget_ = expansionBudget;
  Reader r(text);
  if (r.at("\xEF\xBB\xBF")) r.skip(3);
  // The prolog: the document type declaration comes before the root element.
  for (;;) {
    r.skipSpace();
    if (r.at("<?")) {
      r.past("?>");
    } else if (r.at("<!--")) {
      r.past("-->");
    } else {
      break;
    }
  }
  if (!r.at("<!DOCTYPE")) return dtd;
  r.skip(9);
  // The name and an external identifier, up to the subset's "[" or the declaration's ">".
  while (!r.done() && r.peek() != '[' && r.peek() != '>') {
    std::string_view ignored;
    if (!r.literal(&ignored)) r.skip(1);
  }
  if (r.peek() != '[') {
    r.skip(1);
    dtd.end_ = r.position();
    return dtd;
  }
  r.skip(1);
  std::unordered_set<std::string> declared;  // "element attribute": the first declaration counts
  for (;;) {
    r.skipSpace();
    if (r.done()) break;
    if (r.peek() == ']') {
      r.skip(1);
      r.pastDeclaration();
      break;
    }
    if (r.peek() == '%') {
      r.past(";");  // a parameter-entity reference: its text is not read
      continue;
    }
    if (r.at("<!--")) {
      r.past("-->");
      continue;
    }
    if (r.at("<?")) {
      r.past("?>");
      continue;
    }
    if (r.at("<!ENTITY")) {
      r.skip(8);
      r.skipSpace();
      const bool parameter = r.peek() == '%';
      if (parameter) {
        r.skip(1);
        r.skipSpace();
      }
      const std::string_view name = r.name();
      r.skipSpace();
      std::string_view literal;
      // An external entity (SYSTEM or PUBLIC) has no literal here and is never loaded.
      if (!name.empty() && !parameter && r.literal(&literal)) {
        dtd.entities_.try_emplace(std::string(name), replacementText(literal));
      }
      r.pastDeclaration();
      continue;
    }
    if (r.at("<!ATTLIST")) {
      r.skip(9);
      r.skipSpace();
      const std::string element(r.name());
      for (;;) {
        r.skipSpace();
        if (r.done() || r.peek() == '>') break;
        const std::string_view attribute = r.name();
        if (attribute.empty()) break;
        r.skipSpace();
        // The type: a keyword, NOTATION and its list, or an enumeration.
        if (r.peek() != '(') r.name();
        r.skipSpace();
        if (r.peek() == '(') r.past(")");
        r.skipSpace();
        if (r.at("#REQUIRED") || r.at("#IMPLIED")) {
          r.skip(1);
          r.name();
          continue;
        }
        if (r.at("#FIXED")) {
          r.skip(6);
          r.skipSpace();
        }
        std::string_view value;
        if (!r.literal(&value)) break;
        if (element.empty()) continue;
        std::string key = element;
        key.push_back(' ');
        key.append(attribute);
        if (!declared.insert(std::move(key)).second) continue;
        appendDefault(&dtd.defaults_[element], attribute, value);
      }
      r.pastDeclaration();
      continue;
    }
    if (r.at("<!")) {
      r.pastDeclaration();  // ELEMENT, NOTATION
      continue;
    }
    break;  // not a declaration: the subset is malformed from here on
  }
  dtd.end_ = r.position();
  return dtd;
}

const std::string* VsaXmlDtd::entity(std::string_view name) const {
  const auto it = entities_.find(std::string(name));
  return it == entities_.end() ? nullptr : &it->second;
}

const std::string* VsaXmlDtd::defaults(std::string_view element) const {
  if (defaults_.empty()) return nullptr;
  const auto it = defaults_.find(std::string(element));
  return it == defaults_.end() ? nullptr : &it->second;
}

namespace {

// The name of the reference "&name;" at `at`, empty when none stands there.
std::string_view referenceAt(std::string_view text, size_t at) {
  size_t j = at + 1;
  while (j < text.size() && isNameByte(text[j])) ++j;
  if (j == at + 1 || j >= text.size() || text[j] != ';') return {};
  return text.substr(at + 1, j - at - 1);
}

}  // namespace

std::string VsaXmlDtd::expand(std::string_view value) {
  std::string out;
  if (entities_.empty() || value.find('&') == std::string_view::npos) return std::string(value);
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '&' && !exhausted_) {
      const std::string_view name = referenceAt(value, i);
      const std::string* text = name.empty() ? nullptr : entity(name);
      if (text != nullptr) {
        if (text->size() > budget_) {
          exhausted_ = true;
        } else {
          budget_ -= text->size();
          out.append(*text);
          i += name.size() + 1;
          continue;
        }
      }
    }
    out.push_back(value[i]);
  }
  return out;
}

std::vector<const std::string*> VsaXmlDtd::referencedIn(std::string_view text) const {
  std::vector<const std::string*> found;
  if (entities_.empty()) return found;
  std::unordered_set<const std::string*> seen;
  for (size_t i = text.find('&'); i != std::string_view::npos; i = text.find('&', i + 1)) {
    const std::string_view name = referenceAt(text, i);
    const std::string* value = name.empty() ? nullptr : entity(name);
    if (value != nullptr && seen.insert(value).second) found.push_back(value);
  }
  return found;
}
