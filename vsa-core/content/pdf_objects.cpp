#include "content/pdf_objects.h"

namespace qf::pdf {

namespace {

bool isDelimiter(unsigned char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '[': case ']': case '{': case '}': case '/': case '%':
      return true;
    default:
      return false;
  }
}

bool isRegular(unsigned char c) { return !isPdfWhiteSpace(c) && !isDelimiter(c); }

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void skipSpace(std::string_view d, size_t* pos) {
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

// An unsigned integer at *pos without sign or point; false (and *pos unchanged) when none.
bool plainInteger(std::string_view d, size_t* pos, int64_t* value) {
  size_t p = *pos;
  int64_t v = 0;
  size_t digits = 0;
  while (p < d.size() && d[p] >= '0' && d[p] <= '9') {
    if (digits < 18) v = v * 10 + (d[p] - '0');
    ++digits;
    ++p;
  }
  if (digits == 0 || (p < d.size() && isRegular(static_cast<unsigned char>(d[p])))) return false;
  *pos = p;
  *value = v;
  return true;
}

Object parseAt(std::string_view d, size_t* pos, int depth);

Object parseNumber(std::string_view d, size_t* pos) {
  Object o;
  const size_t begin = *pos;
  size_t p = begin;
  bool negative = false;
  if (d[p] == '+' || d[p] == '-') negative = d[p++] == '-';
  int64_t v = 0;
  size_t digits = 0;
  bool point = false;
  for (; p < d.size(); ++p) {
    const char c = d[p];
    if (c >= '0' && c <= '9') {
      if (!point && digits < 18) v = v * 10 + (c - '0');
      ++digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  *pos = p;
  if (digits == 0) return o;  // a lone sign or point
  o.kind = point ? Object::Kind::kReal : Object::Kind::kInteger;
  o.integer = negative ? -v : v;
  if (point || negative) return o;
  // "5 0 R" is a reference.
  size_t q = p;
  skipSpace(d, &q);
  int64_t generation = 0;
  if (!plainInteger(d, &q, &generation)) return o;
  skipSpace(d, &q);
  if (q < d.size() && d[q] == 'R' && (q + 1 == d.size() || !isRegular(static_cast<unsigned char>(d[q + 1])))) {
    o.kind = Object::Kind::kRef;
    o.generation = generation;
    *pos = q + 1;
  }
  return o;
}

Object parseName(std::string_view d, size_t* pos) {
  Object o;
  o.kind = Object::Kind::kName;
  size_t p = *pos + 1;
  while (p < d.size() && isRegular(static_cast<unsigned char>(d[p]))) {
    const char c = d[p];
    if (c == '#' && p + 2 < d.size() && hexValue(static_cast<unsigned char>(d[p + 1])) >= 0 &&
        hexValue(static_cast<unsigned char>(d[p + 2])) >= 0) {
      o.text.push_back(static_cast<char>(hexValue(static_cast<unsigned char>(d[p + 1])) * 16 +
                                         hexValue(static_cast<unsigned char>(d[p + 2]))));
      p += 3;
    } else {
      o.text.push_back(c);
      ++p;
    }
  }
  *pos = p;
  return o;
}

Object parseLiteralString(std::string_view d, size_t* pos) {
  Object o;
  o.kind = Object::Kind::kString;
  size_t p = *pos + 1;
  int depth = 1;
  while (p < d.size()) {
    const char c = d[p++];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) break;
    } else if (c == '\\') {
      if (p >= d.size()) break;
      const char e = d[p++];
      switch (e) {
        case 'n': o.text.push_back('\n'); continue;
        case 'r': o.text.push_back('\r'); continue;
        case 't': o.text.push_back('\t'); continue;
        case 'b': o.text.push_back('\b'); continue;
        case 'f': o.text.push_back('\f'); continue;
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
        o.text.push_back(static_cast<char>(v & 0xff));
      } else {
        o.text.push_back(e);
      }
      continue;
    }
    o.text.push_back(c);
  }
  *pos = p;
  return o;
}

Object parseHexString(std::string_view d, size_t* pos) {
  Object o;
  o.kind = Object::Kind::kString;
  size_t p = *pos + 1;
  int high = -1;
  for (; p < d.size() && d[p] != '>'; ++p) {
    const int v = hexValue(static_cast<unsigned char>(d[p]));
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      o.text.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) o.text.push_back(static_cast<char>(high * 16));  // an odd digit counts as followed by 0
  *pos = p < d.size() ? p + 1 : p;
  return o;
}

// Array (close "]") or dictionary (close ">>") items, until the close or the end of the data.
Object parseContainer(std::string_view d, size_t* pos, int depth, bool dictionary) {
  Object o;
  o.kind = dictionary ? Object::Kind::kDict : Object::Kind::kArray;
  size_t p = *pos + (dictionary ? 2 : 1);
  for (;;) {
    skipSpace(d, &p);
    if (p >= d.size()) break;
    if (!dictionary && d[p] == ']') {
      ++p;
      break;
    }
    if (dictionary && d[p] == '>' && p + 1 < d.size() && d[p + 1] == '>') {
      p += 2;
      break;
    }
    const size_t before = p;
    Object item = parseAt(d, &p, depth + 1);
    if (p == before) {
      ++p;  // a byte that starts no object
      continue;
    }
    if (!dictionary) {
      if (o.items.size() < kMaxObjectItems) {
        o.items.push_back(std::move(item));
      } else {
        o.truncated = true;
      }
      continue;
    }
    if (!item.is(Object::Kind::kName)) continue;
    skipSpace(d, &p);
    const size_t valueAt = p;
    Object value = parseAt(d, &p, depth + 1);
    if (p == valueAt) continue;  // no value: the close or a stray byte comes next
    if (o.keys.size() < kMaxObjectItems) {
      o.keys.push_back(std::move(item.text));
      o.values.push_back(std::move(value));
    } else {
      o.truncated = true;
    }
  }
  *pos = p;
  return o;
}

Object parseAt(std::string_view d, size_t* pos, int depth) {
  skipSpace(d, pos);
  if (*pos >= d.size() || depth > kMaxObjectDepth) return Object();
  const char c = d[*pos];
  if (c == '/') return parseName(d, pos);
  if (c == '(') return parseLiteralString(d, pos);
  if (c == '<') {
    if (*pos + 1 < d.size() && d[*pos + 1] == '<') return parseContainer(d, pos, depth, true);
    return parseHexString(d, pos);
  }
  if (c == '[') return parseContainer(d, pos, depth, false);
  if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') return parseNumber(d, pos);
  if (isRegular(static_cast<unsigned char>(c))) {
    size_t p = *pos;
    while (p < d.size() && isRegular(static_cast<unsigned char>(d[p]))) ++p;
    const std::string_view word = d.substr(*pos, p - *pos);
    *pos = p;
    Object o;
    if (word == "true" || word == "false") {
      o.kind = Object::Kind::kBool;
      o.integer = word == "true" ? 1 : 0;
    } else if (word == "null") {
      o.kind = Object::Kind::kNull;
    }
    return o;
  }
  return Object();
}

}  // namespace

bool isPdfWhiteSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\0';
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

Object parseObject(std::string_view data, size_t* pos) { return parseAt(data, pos, 0); }

}  // namespace qf::pdf
