// Reader of the shared virus-data line layout and the helpers for the fields both formats use.
// The reader is strict: virus data arrives in update packages, and a file the engine half
// understands would scan with fewer signatures than its version promises.
#include "sigtext/sigtext.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace sigtext {

namespace {

// The formats IsSignatureFormat accepts. ReadLines passes any bracketed name to the handler, so
// the handler has to refuse names outside this list.
constexpr std::string_view kFormats[] = {"ndb", "hdb", "hsb", "mdb", "ldb"};

// Printable ASCII and tabs only: the lines go into the core's own parsers and into log texts.
bool printable(std::string_view text) {
  // Each byte is tested as unsigned, so bytes from 0x80 up (UTF-8 included), control characters
  // and DEL all fail. An empty text passes.
  return std::all_of(text.begin(), text.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7F);
  });
}

// The table gives February 29 days, and the leap rule below then refuses the 29th outside leap
// years. For example, 2100-02-29 fails (2100 divides by 100 but not by 400), while 2000-02-29
// passes.
bool valid_date(int year, int month, int day) {
  if (year < 1980 || year > 2107 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > kDays[month - 1]) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return !(month == 2 && day == 29 && !leap);
}

}  // namespace

bool ReadLines(std::string_view text, size_t max_bytes, size_t max_line, LineHandler& handler, std::string* error) {
  if (text.size() > max_bytes) return Fail(error, 0, "file too large");
  if (text.find('\0') != std::string_view::npos) return Fail(error, 0, "binary content");

  size_t number = 0;
  bool have_header = false;
  bool in_section = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    // For a last line without '\n', nl is npos, so the rest is taken and the text emptied. A
    // trailing '\n' therefore adds no empty line.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++number;
    // The limit applies before trimming, so blanks and the '\r' of a CRLF ending count toward
    // max_line.
    if (raw.size() > max_line) return Fail(error, number, "line too long");
    std::string_view line = Trim(raw);
    if (!printable(line)) return Fail(error, number, "unprintable characters");
    // '#' starts a comment only at the front of the trimmed line.
    if (line.empty() || line.front() == '#') continue;
    // The first content line is the header even if it is bracketed: "[ndb]" here goes to Header,
    // not Section.
    if (!have_header) {
      if (!handler.Header(line, error)) return false;
      have_header = true;
      continue;
    }
    if (line.front() == '[') {
      // A lone "[" fails here. "[]" passes with an empty name, which is left to the handler.
      if (line.back() != ']') return Fail(error, number, "bad section line");
      if (!handler.Section(line.substr(1, line.size() - 2), number, error)) return false;
      // This is set only after the handler accepts, so a refused section stops the walk before any
      // of its lines reach Line.
      in_section = true;
      continue;
    }
    if (!in_section) return Fail(error, number, "text outside a section");
    if (!handler.Line(line, number, error)) return false;
  }
  // An empty text, or one of only blank and comment lines, ends here.
  if (!have_header) return Fail(error, number, "empty file");
  return true;
}

bool Fail(std::string* error, size_t number, const std::string& why) {
  if (error) *error = "line " + std::to_string(number) + ": " + why;
  return false;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// If *s holds only blanks, the word and *s both come back empty. The separator after a word stays
// in *s until the next call trims it: "  ndb  x" gives "ndb" and leaves "  x".
std::string_view NextWord(std::string_view* s) {
  *s = Trim(*s);
  size_t end = s->find_first_of(" \t");
  std::string_view word = s->substr(0, end);
  s->remove_prefix(end == std::string_view::npos ? s->size() : end);
  return word;
}

bool ValidId(std::string_view id, size_t max_length) {
  if (id.empty() || id.size() > max_length) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// The && chain stops at the first failing field, so later fields are not written. ParseNumber
// refuses signs, so "+025-06-02" fails even at the right length.
bool ParseDate(std::string_view text, int* year, int* month, int* day) {
  return text.size() == 10 && text[4] == '-' && text[7] == '-' && ParseNumber(text.substr(0, 4), year) &&
         ParseNumber(text.substr(5, 2), month) && ParseNumber(text.substr(8, 2), day) &&
         valid_date(*year, *month, *day);
}

bool IsSignatureFormat(std::string_view format) {
  return std::find(std::begin(kFormats), std::end(kFormats), format) != std::end(kFormats);
}

// Each byte gives two digits, high nibble first, so 0x5A becomes "5a".
std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The sections are appended to what *text already holds. Every line, the last included, ends in
// '\n'.
void WriteSignatures(const std::vector<Signatures>& sections, std::string* text) {
  for (const Signatures& s : sections) {
    *text += "[" + s.format + "]\n";
    for (const std::string& line : s.lines) *text += line + "\n";
  }
}

// Binary mode writes the bytes without newline conversion. close() runs before the check, so a
// failed final flush is reported too. A failed open leaves the stream failed, and the write and
// close do nothing, so the same message results.
bool WriteFile(const std::string& dir, const char* name, const std::string& text, const char* tool) {
  std::string path = dir + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: cannot write %s\n", tool, path.c_str());
    return false;
  }
  return true;
}

}  // namespace sigtext
