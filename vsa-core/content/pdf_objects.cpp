#include "content/pdf_objects.h"

#include <utility>

namespace qf::pdf {

namespace {

bool isRegular(unsigned char c) { return !isPdfWhiteSpace(c) && !isPdfDelimiter(c); }

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// White space after which a sign or point alone is the number 0 (the lexers' own list).
bool endsLoneSign(std::string_view d, size_t p) {
  return p >= d.size() || d[p] == ' ' || d[p] == '\t' || d[p] == '\r' || d[p] == '\n';
}

Object parseNumber(std::string_view d, size_t* pos) {
  Object o;
  const Number n = readNumber(d, *pos);
  *pos = n.end;
  if (!n.valid) return o;  // a sign or point before anything but a digit or white space
  o.kind = n.real ? Object::Kind::kReal : Object::Kind::kInteger;
  o.integer = n.integer;
  o.whole = n.whole;
  if (!o.whole) return o;
  // "5 0 R" is a reference (comments may stand between its parts, as anywhere), with its numbers
  // spelt in any way the lexer reads ("+5 -0 R", "5 --0 R", "5 - R", "5 0R"); one with a negative
  // number or generation names no object.
  size_t q = *pos;
  skipWhiteSpace(d, &q);
  if (q >= d.size() || !startsNumber(static_cast<unsigned char>(d[q]))) return o;
  const Number generation = readNumber(d, q);
  if (!generation.valid || !generation.whole) return o;
  q = generation.end;
  skipWhiteSpace(d, &q);
  if (q < d.size() && d[q] == 'R' && (q + 1 == d.size() || !isRegular(static_cast<unsigned char>(d[q + 1])))) {
    o.kind = Object::Kind::kRef;
    o.generation = generation.integer;
    *pos = q + 1;
  }
  return o;
}

// A name: its bytes up to white space (a zero byte among it) or a delimiter, # escapes decoded.
size_t readName(std::string_view d, size_t p, std::string* text) {
  ++p;  // the "/"
  while (p < d.size()) {
    const auto c = static_cast<unsigned char>(d[p]);
    if (!isRegular(c)) break;
    if (c == '#' && p + 2 < d.size() && hexValue(static_cast<unsigned char>(d[p + 1])) >= 0 &&
        hexValue(static_cast<unsigned char>(d[p + 2])) >= 0) {
      text->push_back(static_cast<char>(hexValue(static_cast<unsigned char>(d[p + 1])) * 16 +
                                        hexValue(static_cast<unsigned char>(d[p + 2]))));
      p += 3;
    } else {
      text->push_back(static_cast<char>(c));
      ++p;
    }
  }
  return p;
}

void keep(std::string* text, char c, bool* truncated) {
  if (text->size() < kMaxStringBytes) {
    text->push_back(c);
  } else {
    *truncated = true;
  }
}

// A literal string: balanced parentheses and backslash escapes. `text` null: only its end.
size_t readLiteralString(std::string_view d, size_t p, std::string* text, bool* truncated) {
  ++p;
  int64_t depth = 1;
  while (p < d.size()) {
    const char c = d[p++];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) break;
    } else if (c == '\\') {
      if (p >= d.size()) break;
      const char e = d[p++];
      if (text == nullptr) continue;
      switch (e) {
        case 'n': keep(text, '\n', truncated); continue;
        case 'r': keep(text, '\r', truncated); continue;
        case 't': keep(text, '\t', truncated); continue;
        case 'b': keep(text, '\b', truncated); continue;
        case 'f': keep(text, '\f', truncated); continue;
        case '\r':  // a line continuation
          if (p < d.size() && d[p] == '\n') ++p;
          continue;
        case '\n':
          continue;
        default:
          break;
      }
      if (e >= '0' && e <= '7') {
        int v = e - '0';
        for (int k = 0; k < 2 && p < d.size() && d[p] >= '0' && d[p] <= '7'; ++k) v = v * 8 + (d[p++] - '0');
        keep(text, static_cast<char>(v & 0xff), truncated);
      } else {
        keep(text, e, truncated);
      }
      continue;
    }
    if (text != nullptr) keep(text, c, truncated);
  }
  return p;
}

// A hex string up to its ">"; an odd last digit counts as followed by 0.
size_t readHexString(std::string_view d, size_t p, std::string* text, bool* truncated) {
  ++p;
  int high = -1;
  for (; p < d.size() && d[p] != '>'; ++p) {
    if (text == nullptr) continue;
    const int v = hexValue(static_cast<unsigned char>(d[p]));
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      keep(text, static_cast<char>(high * 16 + v), truncated);
      high = -1;
    }
  }
  if (text != nullptr && high >= 0) keep(text, static_cast<char>(high * 16), truncated);
  return p < d.size() ? p + 1 : p;
}

// One object read with an explicit stack, so that nesting costs no call depth. Containers are
// kept up to kMaxObjectDepth and kMaxObjectNodes; deeper or later ones are read on (their names
// reach the sink) and dropped. A dictionary closes only at ">>" and an array only at "]", as
// readers take them: a "]" in a dictionary or a ">>" in an array is passed over.
class Reader {
 public:
  Reader(std::string_view data, NameSink* names, bool keep) : d_(data), names_(names), keep_(keep) {}

  Object read(size_t* pos) {
    size_t p = *pos;
    for (;;) {
      skipWhiteSpace(d_, &p);
      if (p >= d_.size()) break;
      const char c = d_[p];
      const bool open = !kept_.empty() || !dropped_.empty();
      if (c == '[' || (c == '<' && p + 1 < d_.size() && d_[p + 1] == '<')) {
        const bool dict = c == '<';
        p += dict ? 2 : 1;
        push(dict);
        continue;
      }
      if (c == ']' || (c == '>' && p + 1 < d_.size() && d_[p + 1] == '>')) {
        const bool dict = c == '>';
        p += dict ? 2 : 1;
        if (!open) break;  // a stray close where an object should start
        if (topIsDict() != dict) continue;  // the close of the other kind: passed over
        Object closed = pop();
        if (deliver(std::move(closed))) {
          *pos = p;
          return std::move(result_);
        }
        continue;
      }
      Object atom;
      const bool keeping = keep_ && dropped_.empty() && nodes_ < kMaxObjectNodes;
      if (c == '/') {
        std::string text;
        p = readName(d_, p, &text);
        if (names_ != nullptr) names_->name(text, p >= d_.size());
        atom.kind = Object::Kind::kName;
        if (keeping) atom.text = std::move(text);
      } else if (c == '(') {
        atom.kind = Object::Kind::kString;
        p = readLiteralString(d_, p, keeping ? &atom.text : nullptr, &atom.truncated);
      } else if (c == '<') {
        atom.kind = Object::Kind::kString;
        p = readHexString(d_, p, keeping ? &atom.text : nullptr, &atom.truncated);
      } else if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
        atom = parseNumber(d_, &p);
      } else if (isRegular(static_cast<unsigned char>(c))) {
        size_t e = p;
        while (e < d_.size() && isRegular(static_cast<unsigned char>(d_[e]))) ++e;
        const std::string_view word = d_.substr(p, e - p);
        p = e;
        if (word == "true" || word == "false") {
          atom.kind = Object::Kind::kBool;
          atom.integer = word == "true" ? 1 : 0;
        } else if (word == "null") {
          atom.kind = Object::Kind::kNull;
        }
      } else {
        ++p;  // ")", "{", "}" or a lone ">": no object
        if (!open) break;
        continue;
      }
      if (deliver(std::move(atom))) {
        *pos = p;
        return std::move(result_);
      }
    }
    // The end of the data (or a stray close at the top): what is open is returned as it goes.
    *pos = p;
    dropped_.clear();
    while (kept_.size() > 1) {
      Object closed = pop();
      deliver(std::move(closed));
    }
    if (!kept_.empty()) return pop();
    return {};
  }

 private:
  struct Frame {
    Object container;
    bool hasKey = false;
    std::string key;
  };

  bool topIsDict() const {
    if (!dropped_.empty()) return dropped_.back();
    return kept_.back().container.kind == Object::Kind::kDict;
  }

  void push(bool dict) {
    if (keep_ && dropped_.empty() && kept_.size() < static_cast<size_t>(kMaxObjectDepth) && nodes_ < kMaxObjectNodes) {
      ++nodes_;
      Frame f;
      f.container.kind = dict ? Object::Kind::kDict : Object::Kind::kArray;
      kept_.push_back(std::move(f));
    } else {
      if (dropped_.empty() && !kept_.empty()) kept_.back().container.truncated = true;
      dropped_.push_back(dict);
    }
  }

  Object pop() {
    if (!dropped_.empty()) {
      dropped_.pop_back();
      return {};
    }
    Object o = std::move(kept_.back().container);
    kept_.pop_back();
    return o;
  }

  // Hands a finished value to the container it stands in; true when it is the whole object.
  bool deliver(Object v) {
    if (!dropped_.empty()) return false;
    if (kept_.empty()) {
      result_ = std::move(v);
      return true;
    }
    if (v.kind != Object::Kind::kArray && v.kind != Object::Kind::kDict) ++nodes_;
    Frame& f = kept_.back();
    Object& c = f.container;
    if (c.kind == Object::Kind::kArray) {
      if (c.items.size() < kMaxObjectItems && nodes_ < kMaxObjectNodes) {
        c.items.push_back(std::move(v));
      } else {
        c.truncated = true;
      }
      return false;
    }
    if (!f.hasKey) {
      // A key must be a name; anything else in its place is passed over.
      if (v.kind == Object::Kind::kName) {
        f.key = std::move(v.text);
        f.hasKey = true;
      }
      return false;
    }
    f.hasKey = false;
    if (c.keys.size() < kMaxObjectItems && nodes_ < kMaxObjectNodes) {
      c.keys.push_back(std::move(f.key));
      c.values.push_back(std::move(v));
    } else {
      c.truncated = true;
    }
    return false;
  }

  std::string_view d_;
  NameSink* names_;
  bool keep_;
  size_t nodes_ = 0;
  std::vector<Frame> kept_;
  std::vector<bool> dropped_;  // the containers read but not kept: true for a dictionary
  Object result_;
};

}  // namespace

bool isPdfWhiteSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\0';
}

bool isPdfDelimiter(unsigned char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '[': case ']': case '{': case '}': case '/': case '%':
      return true;
    default:
      return false;
  }
}

void skipWhiteSpace(std::string_view d, size_t* pos) {
  while (*pos < d.size()) {
    const auto c = static_cast<unsigned char>(d[*pos]);
    if (isPdfWhiteSpace(c)) {
      ++*pos;
    } else if (c == '%') {
      while (*pos < d.size() && d[*pos] != '\r' && d[*pos] != '\n') ++*pos;
    } else {
      return;
    }
  }
}

bool keywordAt(std::string_view d, size_t pos, std::string_view word) {
  if (pos > d.size() || d.size() - pos < word.size() || d.compare(pos, word.size(), word) != 0) return false;
  const size_t after = pos + word.size();
  return after == d.size() || !isRegular(static_cast<unsigned char>(d[after]));
}

const Object* Object::get(std::string_view key) const {
  if (kind != Kind::kDict) return nullptr;
  // A key given twice: the last one counts, as for the readers.
  const Object* found = nullptr;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) found = &values[i];
  }
  return found;
}

Number readNumber(std::string_view d, size_t pos) {
  Number n;
  size_t p = pos;
  bool negative = false;
  if (p < d.size() && d[p] == '-') {
    negative = true;
    ++p;
    if (p < d.size() && d[p] == '-') ++p;
  } else if (p < d.size() && d[p] == '+') {
    ++p;
  }
  while (p < d.size() && (d[p] == '\r' || d[p] == '\n')) ++p;
  bool point = false;      // a point was read
  bool inFraction = false;  // the digits that follow count after the point
  if (p < d.size() && d[p] == '.') {
    point = inFraction = true;
    ++p;
  }
  if (p >= d.size() || d[p] < '0' || d[p] > '9') {
    n.end = p;
    n.valid = endsLoneSign(d, p);
    n.whole = n.valid;
    return n;
  }
  // The digits as one integer M (leading zeros dropped, trailing zeros counted apart), the number
  // of them after the point, and the exponent: the value is M * 10^(exponent - fraction).
  int64_t mantissa = 0;
  size_t significant = 0;  // digits of M without its trailing zeros
  int64_t zeros = 0;       // trailing zeros of M so far
  int64_t fraction = 0;
  bool exponent = false;
  int exponentSign = 1;
  int64_t power = 0;
  bool overflow = false;
  auto digit = [&](int v) {
    if (exponent) {
      if (power < 100000) power = power * 10 + v;
      return;
    }
    if (inFraction) ++fraction;
    if (v == 0) {
      if (significant > 0) ++zeros;
      return;
    }
    for (; zeros > 0; --zeros) {
      if (++significant > kMaxSignificantDigits) overflow = true;
      if (!overflow) mantissa *= 10;
    }
    if (++significant > kMaxSignificantDigits) overflow = true;
    if (!overflow) mantissa = mantissa * 10 + v;
  };
  while (p < d.size()) {
    const char c = d[p];
    if (c >= '0' && c <= '9') {
      digit(c - '0');
      ++p;
    } else if (c == '.') {
      if (point) break;  // a second point starts the next token
      point = inFraction = true;
      ++p;
    } else if (c == '-') {
      ++p;  // a minus among the digits counts for nothing
    } else if (c == 'e' || c == 'E') {
      const char after = p + 1 < d.size() ? d[p + 1] : '\0';
      if (after == '+' || after == '-') {
        exponentSign = after == '-' ? -1 : 1;
        p += 2;
      } else if (after >= '0' && after <= '9') {
        ++p;
      } else {
        break;  // the letter starts the next token
      }
      exponent = true;
    } else {
      break;
    }
  }
  n.end = p;
  n.valid = true;
  n.real = point || exponent;
  const int64_t scale = exponentSign * power - fraction + zeros;
  if (significant == 0) {
    n.whole = true;  // zero, however written
  } else if (!overflow && scale >= 0 && static_cast<int64_t>(significant) + scale <= static_cast<int64_t>(kMaxSignificantDigits)) {
    int64_t v = mantissa;
    for (int64_t k = 0; k < scale; ++k) v *= 10;
    n.whole = true;
    n.integer = negative ? -v : v;
  } else if (!overflow && scale < 0) {
    int64_t v = mantissa;
    for (int64_t k = 0; k < -scale && v != 0; ++k) v /= 10;
    n.integer = negative ? -v : v;  // the integer part of a fraction
  }
  return n;
}

Object parseObject(std::string_view data, size_t* pos, NameSink* names) { return Reader(data, names, true).read(pos); }

void skipObject(std::string_view data, size_t* pos, NameSink* names) { Reader(data, names, false).read(pos); }

}  // namespace qf::pdf
