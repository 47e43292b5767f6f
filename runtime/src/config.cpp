// The INI reader. One pass, one line buffer, no allocation; the handler decides what a pair
// means. Lines longer than the buffer are read as several lines, as the dialect requires.
#include "runtime/config.h"

#include <cctype>
#include <cstring>
#include <memory>

namespace {

// fgets takes at most 2047 characters per call, so a longer line arrives as several lines.
constexpr int kMaxLine = 2048;
// Section and name are cut to 49 characters by IniStrncpy0.
constexpr int kMaxName = 50;

// The cast keeps bytes above 127 out of isspace's undefined range.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

char* IniRstrip(char* s) {
  char* p = s + std::strlen(s);
  while (p > s && is_space(p[-1])) *--p = '\0';
  return s;
}

char* IniLskip(const char* s) {
  while (*s && is_space(*s)) ++s;
  return const_cast<char*>(s);
}

// Stops at c, at the end, or at a ';' that follows whitespace. "a;b" keeps its semicolon; in "a
// ;b" the scan stops at ';'.
char* IniFindCharOrComment(const char* s, char c) {
  bool was_space = false;
  while (*s && *s != c && !(was_space && *s == ';')) {
    was_space = is_space(*s);
    ++s;
  }
  return const_cast<char*>(s);
}

// Copies at most n-1 characters and zero-fills the rest of dst. With n of 0, dst is left
// untouched.
char* IniStrncpy0(char* dst, const char* src, size_t n) {
  if (n == 0) return dst;
  const size_t len = strnlen(src, n - 1);
  std::memcpy(dst, src, len);
  std::memset(dst + len, 0, n - len);
  return dst;
}

int IniParseStream(FILE* stream, IniHandler handler, void* user) {
  char line[kMaxLine];
  char section[kMaxName] = "";
  char prev_name[kMaxName] = "";
  int lineno = 0;
  // First failing line number; 0 means every line was accepted.
  int error = 0;
  auto fail = [&] {
    if (!error) error = lineno;
  };

  while (std::fgets(line, sizeof line, stream)) {
    ++lineno;
    // Indentation is judged before stripping removes it.
    const bool indented = is_space(line[0]);
    char* start = IniLskip(IniRstrip(line));

    if (*start == '#') continue;
    // A section header clears prev_name, so an indented line after a header is read as an ordinary
    // line.
    if (*prev_name && *start && indented) {
      // Continuation: another value of the previous name, whatever the text begins with.
      if (!handler(user, section, prev_name, start)) fail();
      continue;
    }
    if (*start == '[') {
      char* end = IniFindCharOrComment(start + 1, ']');
      if (*end == ']') {
        *end = '\0';
        IniStrncpy0(section, start + 1, sizeof section);
        *prev_name = '\0';
      } else {
        fail();
      }
      continue;
    }
    if (*start == '\0' || *start == ';') continue;

    char* end = IniFindCharOrComment(start, '=');
    // ':' is tried only when no '=' comes before a comment.
    if (*end != '=') end = IniFindCharOrComment(start, ':');
    if (*end != '=' && *end != ':') {
      fail();
      continue;
    }
    *end = '\0';
    char* name = IniRstrip(start);
    char* value = IniLskip(end + 1);
    IniRstrip(value);
    // Kept even for an empty value, so indented lines after "name =" become that name's values.
    IniStrncpy0(prev_name, name, sizeof prev_name);
    if (*value && !handler(user, section, name, value)) fail();
  }
  return error;
}

int IniParse(const char* path, IniHandler handler, void* user) {
  // "re" opens with close-on-exec. On failure, errno is left as fopen set it, which
  // QFReadConfigFile reads.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "re"), &std::fclose);
  if (!file) return -1;
  return IniParseStream(file.get(), handler, user);
}
