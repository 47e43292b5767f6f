// The text layout the stand-in engines' virus-data files share: a header line, then "[name]"
// section lines each followed by the lines of that section. Blank lines and lines starting with
// "#" are skipped, and every line is printable ASCII and tabs. Each engine's format decides what
// its header and sections hold; this reads the layout strictly, parses the fields the formats
// have in common and writes the signature sections both carry.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sigtext {

// One section of signature lines in a scanning-core format, handed to the core as they are.
struct Signatures {
  std::string format;  // "ndb", "hdb", ...
  std::vector<std::string> lines;
};

// Receives the lines of a file as ReadLines walks it. Each call returns false to stop the walk,
// with the reason in *error (Fail() gives it the usual "line <n>: " form).
class LineHandler {
 public:
  virtual ~LineHandler() = default;
  // The first line that is neither blank nor a comment.
  virtual bool Header(std::string_view line, std::string* error) = 0;
  // A "[name]" line; name is without the brackets.
  virtual bool Section(std::string_view name, size_t number, std::string* error) = 0;
  // Any other line, trimmed; only after a section has been accepted.
  virtual bool Line(std::string_view line, size_t number, std::string* error) = 0;
};

// Walks text line by line. false with a reason in *error for a file above max_bytes, a NUL byte,
// a line above max_line bytes, unprintable characters, a bad section line, text before the first
// section, a file without a header, or whatever the handler refuses.
bool ReadLines(std::string_view text, size_t max_bytes, size_t max_line, LineHandler& handler, std::string* error);

// Stores "line <number>: <why>" in *error (when error is not null); returns false.
bool Fail(std::string* error, size_t number, const std::string& why);

// The whole of text as a decimal number of type T; false for anything else (signs, blanks,
// overflow, an empty text).
template <class T>
bool ParseNumber(std::string_view text, T* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// s without leading blanks and tabs and without trailing blanks, tabs and carriage returns.
std::string_view Trim(std::string_view s);
// The next word of *s (separated by blanks or tabs); *s is advanced past it.
std::string_view NextWord(std::string_view* s);

// A signature id: 1 to max_length letters, digits, '.', '_' and '-'.
bool ValidId(std::string_view id, size_t max_length);
// "YYYY-MM-DD" with a real calendar day in 1980..2107, the range of the MS-DOS date the engines
// report. The fields are stored as they are parsed, also when the date is refused.
bool ParseDate(std::string_view text, int* year, int* month, int* day);
// The signature formats the scanning core may be handed as a section.
bool IsSignatureFormat(std::string_view format);

// Lower-case hex of bytes.
std::string Hex(std::string_view bytes);

// Appends each section as "[<format>]" followed by its lines.
void WriteSignatures(const std::vector<Signatures>& sections, std::string* text);

// Writes text as <dir>/<name>, replacing the file; on failure tells stderr, naming the tool, and
// returns false.
bool WriteFile(const std::string& dir, const char* name, const std::string& text, const char* tool);

}  // namespace sigtext
