// Text helpers shared by the whole system: case-insensitive comparison and search, the wildcard
// matcher, header and quoted-text extraction, the strided byte search and name conversions.
// Nothing here depends on the process locale: the SAP host may have set one, and the same list
// must match the same names in every process.
#include "runtime/strings.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/log.h"

namespace {

inline unsigned char fold(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

inline bool is_printable(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

inline bool is_blank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Signed difference of two folded bytes, as the callers' byte-wise comparison defines it.
inline int signed_diff(unsigned char a, unsigned char b) {
  return static_cast<signed char>(a) - static_cast<signed char>(b);
}

// Position after "<name>: " in text, or NULL when the field is missing or the name too long.
const char* find_header_field(const char* text, const char* name) {
  char key[QF_HEADER_NAME_MAX + 1];
  size_t nameLength = strlen(name);
  if (nameLength + 2 > QF_HEADER_NAME_MAX) return nullptr;
  memcpy(key, name, nameLength);
  memcpy(key + nameLength, ": ", 3);
  const char* hit = strstr(text, key);
  return hit ? hit + nameLength + 2 : nullptr;
}

}  // namespace

namespace qf {

int strcasecmp(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (;; ++x, ++y) {
    unsigned char cx = fold(*x), cy = fold(*y);
    if (cx != cy) return signed_diff(cx, cy);
    if (cx == 0) return 0;
  }
}

int strncasecmp(const char* a, const char* b, size_t n) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (; n > 0; --n, ++x, ++y) {
    unsigned char cx = fold(*x), cy = fold(*y);
    if (cx != cy) return signed_diff(cx, cy);
    if (cx == 0) return 0;
  }
  return 0;
}

const char* strcasestr(const char* haystack, const char* needle) {
  if (*needle == '\0') return haystack;
  const unsigned char first = fold(static_cast<unsigned char>(*needle));
  const char* rest = needle + 1;
  const size_t restLength = strlen(rest);
  for (const char* h = haystack; *h != '\0'; ++h) {
    if (fold(static_cast<unsigned char>(*h)) != first) continue;
    if (qf::strncasecmp(h + 1, rest, restLength) == 0) return h;
  }
  return nullptr;
}

char* strcasestr(char* haystack, const char* needle) {
  return const_cast<char*>(qf::strcasestr(static_cast<const char*>(haystack), needle));
}

char* strndup(const char* s, size_t n) {
  size_t length = strnlen(s, n);
  auto* copy = static_cast<char*>(malloc(length + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, s, length);
  copy[length] = '\0';
  return copy;
}

int vasprintf(char** out, const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return -1;
  auto* text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (text == nullptr) return -1;
  if (vsnprintf(text, static_cast<size_t>(length) + 1, format, args) != length) {
    free(text);
    return -1;
  }
  *out = text;
  return length;
}

int asprintf(char** out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = qf::vasprintf(out, format, args);
  va_end(args);
  return length;
}

}  // namespace qf

int HlpEndsWith(const char* s, const char* suffix) {
  size_t length = strlen(s), suffixLength = strlen(suffix);
  if (suffixLength > length) return 0;
  return memcmp(s + length - suffixLength, suffix, suffixLength) == 0 ? 1 : 0;
}

// A single pass with one retry point (the position after the last '*' and the text position to
// resume from): O(text x pattern) at worst, no recursion, so a hostile name cannot blow the stack.
// The pattern's '?' and '*' are tested before plain equality, so that a '*' or '?' inside the
// text is an ordinary character: otherwise a text "*x.exe" would slip past the pattern "*.exe"
// of a block list, because the two '*' would be paired up literally.
bool WildcardMatch(const char* text, const char* pattern, int caseSensitive, char stop) {
  auto at_end = [stop](const char* c) { return *c == '\0' || *c == stop; };
  auto norm = [caseSensitive](char c) {
    auto u = static_cast<unsigned char>(c);
    return caseSensitive ? u : fold(u);
  };
  const char* t = text;
  const char* p = pattern;
  const char* retryPattern = nullptr;
  const char* resumeText = nullptr;
  for (;;) {
    if (at_end(t)) {
      if (at_end(p)) return true;
      if (*p == '*') {
        ++p;
        continue;
      }
      if (retryPattern == nullptr || at_end(resumeText)) return false;
      t = resumeText++;
      p = retryPattern;
      continue;
    }
    if (!at_end(p) && *p == '?') {
      ++t;
      ++p;
      continue;
    }
    if (!at_end(p) && *p == '*') {
      ++p;
      retryPattern = p;
      resumeText = t;
      if (at_end(p)) return true;
      continue;
    }
    if (!at_end(p) && norm(*t) == norm(*p)) {
      ++t;
      ++p;
      continue;
    }
    if (retryPattern == nullptr) return false;
    if (p != retryPattern) {
      p = retryPattern;
      if (!at_end(p) && norm(*t) == norm(*p)) ++p;
    }
    ++t;
  }
}

// The recognisers run this over whole objects, once per pattern: for the plain case memchr skips
// to candidate first bytes instead of comparing at every position.
const uint8_t* _FindBinaryPattern(const uint8_t* buffer, size_t length, const uint8_t* pattern,
                                  size_t patternLength, int stride) {
  if (buffer == nullptr || pattern == nullptr || patternLength == 0 || stride < 0) return nullptr;
  const size_t step = static_cast<size_t>(stride) + 1;
  // Distance from a start to its last compared byte; refuse what cannot fit at all.
  if (patternLength - 1 > (SIZE_MAX - 1) / step) return nullptr;
  const size_t span = (patternLength - 1) * step;
  if (span >= length) return nullptr;
  const size_t lastStart = length - 1 - span;
  const uint8_t* hit = nullptr;
  if (step == 1) {
    const uint8_t* s = buffer;
    const uint8_t* const end = buffer + lastStart + 1;
    while (s < end) {
      s = static_cast<const uint8_t*>(memchr(s, pattern[0], static_cast<size_t>(end - s)));
      if (s == nullptr) break;
      if (memcmp(s + 1, pattern + 1, patternLength - 1) == 0) {
        hit = s;
        break;
      }
      ++s;
    }
  } else {
    for (size_t s = 0; s <= lastStart && hit == nullptr; ++s) {
      size_t k = 0;
      while (k < patternLength && buffer[s + k * step] == pattern[k]) ++k;
      if (k == patternLength) hit = buffer + s;
    }
  }
  if (hit == nullptr) return nullptr;
  QFTrcLog(QF_TRC_DEBUG, "_FindBinaryPattern(): Got Pattern Match");
  // start + patternLength x (stride + 1), kept inside the buffer so the pointer stays valid.
  size_t past = static_cast<size_t>(hit - buffer) + span + step;
  return buffer + (past <= length ? past : length);
}

char* HlpTrim(char* s) {
  while (is_blank(static_cast<unsigned char>(*s))) ++s;
  char* end = s + strlen(s);
  while (end > s && is_blank(static_cast<unsigned char>(end[-1]))) --end;
  *end = '\0';
  return s;
}

const char* HlpGetHeaderValue(const char* text, const char* name, char* out, size_t outSize) {
  if (outSize == 0) return out;
  out[0] = '\0';
  const char* value = find_header_field(text, name);
  if (value == nullptr) return out;
  size_t run = 0;
  while (is_printable(static_cast<unsigned char>(value[run]))) ++run;
  size_t copy = run < outSize - 1 ? run : outSize - 1;
  memcpy(out, value, copy);
  out[copy] = '\0';
  return value + run;
}

int HlpGetHeaderIntValue(const char* text, const char* name, int defaultValue) {
  const char* value = find_header_field(text, name);
  if (value == nullptr) return defaultValue;
  long long number = 0;
  for (; *value >= '0' && *value <= '9'; ++value) {
    number = number * 10 + (*value - '0');
    if (number > INT_MAX) number = INT_MAX;
  }
  return static_cast<int>(number);
}

size_t HlpGetQuotedText(const char* text, size_t length, char* out, char** end) {
  const char* first = strchr(text, '"');
  if (first == nullptr) return 0;
  if (static_cast<size_t>(first - text) < length && strchr(first + 1, '"') == nullptr) {
    QFTrcLog(QF_TRC_DEBUG, "%s(): no quoted content found", "HlpGetQuotedText");
    return 0;
  }
  bool inside = false;
  size_t copied = 0;
  for (size_t i = 0; i + 2 <= length; ++i) {
    // The text ends at its terminator even when length claims more.
    if (text[i] == '\0') break;
    if (!inside) {
      if (text[i] == '"' && i > 0) {
        inside = true;
        ++i;
        out[copied++] = text[i];
        if (text[i] == '\0') break;
      }
    } else if (text[i] == '"' && text[i - 1] != '\\') {
      out[copied] = '\0';
      if (end != nullptr) *end = const_cast<char*>(text + i + 1);
      return copied + 1;
    } else {
      out[copied++] = text[i];
    }
    if (end != nullptr) *end = const_cast<char*>(text + i + 1);
  }
  return 0;
}

int HlpIsPrintable(const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (!is_printable(data[i])) return 0;
  }
  return 1;
}

char* HlpPathToName(const char* path, char* out) {
  size_t length = strlen(path);
  if (length >= 260) length = 258;
  for (size_t i = 0; i < length; ++i) {
    char c = path[i];
    out[i] = (c == '\\' || c == ':' || c == '/') ? '_' : c;
  }
  out[length] = '\0';
  out[length + 1] = '\0';
  return out + length;
}

char* HlpEscapeBackslashes(const char* s, char* out) {
  for (; *s != '\0'; ++s) {
    if (*s == '\\') *out++ = '\\';
    *out++ = *s;
  }
  *out = '\0';
  return out;
}

int HlpWideToAscii(const uint16_t* source, char* out, size_t n) {
  if (n == 0) return -1;
  size_t written = 0;
  for (const uint16_t* u = source; *u != 0 && written < n - 1; ++u) {
    if (*u < 128) {
      out[written++] = static_cast<char>(*u);
      continue;
    }
    out[written++] = '?';
    // The low half of a pair is part of the same character, but never the terminator.
    if (*u >= 0xD800 && *u <= 0xDBFF && u[1] != 0) ++u;
  }
  out[written] = '\0';
  return static_cast<int>(written) - 1;
}

uint32_t SeaReplyType(uint32_t jobId) { return jobId + 0x8002u; }
