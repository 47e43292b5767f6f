// CSV injection: lines are split into cells at each delimiter in turn, and a cell that begins
// with "=", "+", "-" or "@" followed by anything but a plain number is a formula.
#include "content/csv_check.h"

#include <re2/re2.h>

#include <cstring>
#include <string>
#include <string_view>

#include "content/recognisers.h"
#include "runtime/log.h"

namespace {

constexpr char kDelimiters[] = {',', ';', '|', '\t', '\n'};
constexpr char kFormulaChars[] = "=+-@";

const RE2& formulaPattern() {
  static const RE2 pattern(R"(^[\=\+\-@].*[^0-9\,\.]+)");
  return pattern;
}

bool isTrailingSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// 1 match, 0 no match, -1 the pattern cannot be evaluated.
int testCell(std::string_view cell) {
  while (!cell.empty() && isTrailingSpace(cell.back())) cell.remove_suffix(1);
  // A spreadsheet strips the quotes around a cell before it reads the formula inside.
  if (!cell.empty() && cell.front() == '"') {
    cell.remove_prefix(1);
    if (!cell.empty() && cell.back() == '"') cell.remove_suffix(1);
  }
  if (cell.empty() || std::strchr(kFormulaChars, cell.front()) == nullptr) return 0;
  const std::string shown(cell.substr(0, 200));
  QFTrcLog(QF_TRC_DEBUG, "%s(): Found Leading \"%c\" in cell \"%s\"", "CommandInCSV", cell.front(), shown.c_str());
  const RE2& re = formulaPattern();
  if (!re.ok()) {
    QFTrcLog(QF_TRC_DEBUG, "%s(): error in regex match", "CommandInCSV");
    return -1;
  }
  const bool match = RE2::PartialMatch(re2::StringPiece(cell.data(), cell.size()), re);
  QFTrcLog(QF_TRC_DEBUG, "%s(): re_matchp() returns %d", "CommandInCSV", match ? 0 : -1);
  QFTrcLog(QF_TRC_DEBUG, match ? "%s(): characters found" : "%s(): no characters found", "CommandInCSV");
  return match ? 1 : 0;
}

// The cells of one line: each delimiter that occurs in it splits it (runs of the delimiter count
// as one); a line that holds none of them is one cell. Splitting at a delimiter the line does not
// hold would only test the whole line again, and a line such as "-5,total" is no formula.
int testLine(std::string_view line) {
  bool split = false;
  for (char d : kDelimiters) {
    if (d == '\n') {
      if (split) break;
      return testCell(line);
    }
    if (line.find(d) == std::string_view::npos) continue;
    split = true;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && line[i] == d) ++i;
      const size_t start = i;
      while (i < line.size() && line[i] != d) ++i;
      if (i > start) {
        const int r = testCell(line.substr(start, i - start));
        if (r != 0) return r;
      }
    }
  }
  return 0;
}

}  // namespace

uint64_t VsaCountCsvDelimiters(const uint8_t* data, uint64_t length, char delimiter) {
  uint64_t count = 0;
  bool inDouble = false, inSingle = false;
  for (uint64_t i = 0; i < length; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '"' && !inSingle) {
      inDouble = !inDouble;
    } else if (c == '\'' && !inDouble) {
      inSingle = !inSingle;
    } else if (c == delimiter && !inDouble && !inSingle) {
      ++count;
    }
  }
  return count;
}

int _ValidateCSV(const uint8_t* data, uint64_t length) {
  if (data == nullptr || length == 0) return 0;
  const auto* firstLf = static_cast<const uint8_t*>(std::memchr(data, '\n', length));
  if (firstLf == nullptr) {
    QFTrcLog(QF_TRC_DEBUG, "%s(): Buffer is one line only", "_ValidateCSV");
    for (char d : kDelimiters) {
      if (VsaCountCsvDelimiters(data, length, d) > 0) return 1;
    }
    return 0;
  }
  const auto firstEnd = static_cast<uint64_t>(firstLf - data);
  for (char d : kDelimiters) {
    const uint64_t expected = VsaCountCsvDelimiters(data, firstEnd, d);
    if (expected == 0) continue;
    bool compared = false, agreed = true;
    uint64_t start = firstEnd + 1;
    while (start < length) {
      const auto* lf = static_cast<const uint8_t*>(std::memchr(data + start, '\n', length - start));
      // An empty line makes the rest of the object one line.
      uint64_t end = (lf == nullptr || lf == data + start) ? length : static_cast<uint64_t>(lf - data);
      if (end - start > 1) {
        compared = true;
        const uint64_t n = VsaCountCsvDelimiters(data + start, end - start, d);
        if (n != expected) {
          QFTrcLog(QF_TRC_DEBUG, "%s(): This line has %d delimiters, previous line had %d - NOT A CSV", "_ValidateCSV",
                   static_cast<int>(n), static_cast<int>(expected));
          agreed = false;
          break;
        }
      }
      if (end >= length) break;
      start = end + 1;
    }
    if (compared && agreed) return 1;
  }
  return 0;
}

int s_skip_line(const char* line, const char* skipTokens) {
  int result = 0;
  if (skipTokens != nullptr && *skipTokens != '\0') {
    std::string_view tokens(skipTokens);
    while (!tokens.empty()) {
      const size_t semi = tokens.find(';');
      const std::string token(tokens.substr(0, semi));
      tokens = semi == std::string_view::npos ? std::string_view() : tokens.substr(semi + 1);
      if (token.empty()) continue;
      if (std::strstr(line, token.c_str()) != nullptr) {
        QFTrcLog(QF_TRC_DEBUG, "%s(): Found \"%s\" in line \"%s\" - Skipping the line", "s_skip_line", token.c_str(), line);
        result = 1;
        break;
      }
      QFTrcLog(QF_TRC_DEBUG, "%s(): \"%s\" NOT found  in line \"%s\" - Skipping the line", "s_skip_line", token.c_str(),
               line);
    }
  }
  QFTrcLog(QF_TRC_DEBUG, "%s(): returning %d", "s_skip_line", result);
  return result;
}

int CommandInCSV(const uint8_t* data, uint64_t length, const char* skipTokens, bool knownDelimited) {
  QFTrcLog(QF_TRC_ERROR, "%s(): Checking for CSV injection", "CommandInCSV");
  if (data == nullptr || length == 0) return 0;
  if (IsBAI(data, length) == 1) {
    QFTrcLog(QF_TRC_ERROR, "%s(): This file is BAI, not CSV", "CommandInCSV");
    return -1;
  }
  if (!knownDelimited && _ValidateCSV(data, length) == 0) {
    QFTrcLog(QF_TRC_ERROR, "%s(): CSV validation failed", "CommandInCSV");
    return -1;
  }
  const bool skipping = skipTokens != nullptr && *skipTokens != '\0';
  const char* text = reinterpret_cast<const char*>(data);
  // A carriage return ends a line as a line feed does, and the last line needs no line end.
  uint64_t i = 0;
  while (i < length) {
    const uint64_t start = i;
    while (i < length && text[i] != '\n' && text[i] != '\r') ++i;
    const std::string_view line(text + start, i - start);
    while (i < length && (text[i] == '\n' || text[i] == '\r')) ++i;
    if (line.empty()) continue;
    if (skipping) {
      const std::string copy(line);
      if (s_skip_line(copy.c_str(), skipTokens) == 1) continue;
    }
    const int r = testLine(line);
    if (r != 0) return r;
  }
  return 0;
}
