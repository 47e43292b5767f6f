// Reading one ePO log line: UTF-8 decoding line by line, field splitting and number rules.
#include "event_record.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <cwctype>
#include <limits>
#include <vector>

namespace qf::epo {
namespace {

// Each malformed byte becomes this one character, so the decoded text never has more characters
// than the line has bytes, which is what the reserve in DecodeUtf8Line counts on.
constexpr wchar_t kReplacement = 0xFFFD;

// Fields as wcstok finds them: runs of ";" separate, so no field is empty.
std::vector<std::wstring_view> SplitFields(std::wstring_view line) {
  std::vector<std::wstring_view> fields;
  size_t i = 0;
  // Example: L";;VSA;;12;" gives the two fields "VSA" and "12": the leading run of separators is
  // skipped and the trailing one leaves no field behind.
  while (i < line.size()) {
    while (i < line.size() && line[i] == L';') ++i;
    if (i >= line.size()) break;
    const size_t end = line.find(L';', i);
    const size_t stop = end == std::wstring_view::npos ? line.size() : end;
    fields.push_back(line.substr(i, stop - i));
    i = stop;
  }
  return fields;
}

// Only space and tab are trimmed, the same two bytes ParseEventHead trims from the tag, so both
// parsers accept the same tags.
std::wstring_view TrimBlanks(std::wstring_view s) {
  while (!s.empty() && (s.front() == L' ' || s.front() == L'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == L' ' || s.back() == L'\t')) s.remove_suffix(1);
  return s;
}

int SourceOf(std::wstring_view tag) {
  static constexpr const wchar_t* kTags[] = {L"VSA", L"CTL", L"SEA", L"UPD", L"EPO"};
  // The result is the tag's position plus one, so the order of kTags must follow the EpoSource
  // values; 0 means an unknown tag, which ParseEventLine refuses.
  for (int i = 0; i < 5; ++i) {
    if (tag == kTags[i]) return i + 1;
  }
  return 0;
}

// The time with wcstol rules (leading blanks, a sign, the base from the prefix), over 64 bits.
bool ParseTime(std::wstring_view field, int64_t* out) {
  // The copy is needed because wcstoll reads up to a terminating null, and a view into the line
  // has none.
  const std::wstring text(field);
  wchar_t* end = nullptr;
  errno = 0;
  // Base 0 reads "0x1A" as 26 and "012" as 10; text after the digits is accepted, so "12abc" gives
  // 12.
  const long long value = std::wcstoll(text.c_str(), &end, 0);
  // On overflow wcstoll sets ERANGE; the time then counts as no number and the caller gives the
  // record `now`.
  if (end == text.c_str() || errno == ERANGE) return false;
  *out = value;
  return true;
}

// The event id with wcstoul rules in decimal, checked against 32 bits. A sign is refused:
// wcstoul would wrap "-1" around to the largest id.
bool ParseId(std::wstring_view field, uint32_t* out) {
  size_t i = 0;
  while (i < field.size() && std::iswspace(static_cast<wint_t>(field[i]))) ++i;
  // The blanks are skipped here only to find a sign; "+5" is refused as well as "-1".
  if (i < field.size() && (field[i] == L'-' || field[i] == L'+')) return false;
  const std::wstring text(field.substr(i));
  wchar_t* end = nullptr;
  errno = 0;
  const unsigned long long value = std::wcstoull(text.c_str(), &end, 10);
  // Example: "4294967295" is accepted, "4294967296" is refused; "12x" gives 12, since only a field
  // without any digits fails.
  if (end == text.c_str() || errno == ERANGE || value > std::numeric_limits<uint32_t>::max()) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

// The same rules over bytes.
bool ParseIdBytes(std::string_view field, uint32_t* out) {
  size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r'))) ++i;
  size_t digits = i;
  uint64_t value = 0;
  for (; digits < field.size() && field[digits] >= '0' && field[digits] <= '9'; ++digits) {
    value = value * 10 + static_cast<uint64_t>(field[digits] - '0');
    // The check after each digit keeps `value` at most 4294967295 before the next multiplication,
    // so it can never overflow 64 bits.
    if (value > std::numeric_limits<uint32_t>::max()) return false;
  }
  // No digit after the blanks, as with a leading sign, refuses the line just as ParseId does.
  if (digits == i) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

bool ParseEventHead(std::string_view line, uint32_t* id) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Only the tag, the time and the id are kept, but every field is counted, since fewer than nine
  // refuse the line.
  std::string_view fields[3];
  size_t count = 0, i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ';') ++i;
    if (i >= line.size()) break;
    size_t end = line.find(';', i);
    if (end == std::string_view::npos) end = line.size();
    if (count < 3) fields[count] = line.substr(i, end - i);
    ++count;
    i = end;
  }
  if (count < 9) return false;
  std::string_view tag = fields[0];
  while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
  while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
  // The tags are plain ASCII, so comparing bytes gives the same answer as comparing the decoded
  // text.
  if (tag != "VSA" && tag != "CTL" && tag != "SEA" && tag != "UPD" && tag != "EPO") return false;
  return ParseIdBytes(fields[2], id);
}

std::wstring DecodeUtf8Line(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  // Past the end `at` gives 0, which is no continuation byte, so a sequence cut off by the end of
  // the line fails and its lead byte becomes U+FFFD.
  auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  auto cont = [&](size_t k) { return (at(k) & 0xC0u) == 0x80u; };
  for (size_t i = 0; i < s.size();) {
    const unsigned c = at(i);
    if (c < 0x80) {
      out += static_cast<wchar_t>(c);
      ++i;
      continue;
    }
    size_t n = 0;
    uint32_t cp = 0;
    // Lead bytes C0 and C1 would only give overlong forms. For three and four bytes, E0 needs a
    // second byte from A0 and F0 one from 90 (no overlong forms), ED one up to 9F (no surrogates),
    // F4 one up to 8F (nothing past U+10FFFF).
    if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
      n = 2;
      cp = ((c & 0x1Fu) << 6) | (at(i + 1) & 0x3Fu);
    } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2) && !(c == 0xE0 && at(i + 1) < 0xA0) &&
               !(c == 0xED && at(i + 1) > 0x9F)) {
      n = 3;
      // Example: E2 82 AC gives (0x2 << 12) | (0x02 << 6) | 0x2C = 0x20AC.
      cp = ((c & 0x0Fu) << 12) | ((at(i + 1) & 0x3Fu) << 6) | (at(i + 2) & 0x3Fu);
    } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3) &&
               !(c == 0xF0 && at(i + 1) < 0x90) && !(c == 0xF4 && at(i + 1) > 0x8F)) {
      n = 4;
      cp = ((c & 0x07u) << 18) | ((at(i + 1) & 0x3Fu) << 12) | ((at(i + 2) & 0x3Fu) << 6) | (at(i + 3) & 0x3Fu);
    }
    if (n == 0) {
      out += kReplacement;
      // Only the bad byte is consumed, so the bytes after it are examined again: C3 41 decodes to
      // U+FFFD followed by 'A'.
      ++i;
    } else {
      out += static_cast<wchar_t>(cp);
      i += n;
    }
  }
  return out;
}

bool ParseEventLine(std::wstring_view line, EventRecord* record, int64_t now) {
  if (!line.empty() && line.back() == L'\r') line.remove_suffix(1);
  const std::vector<std::wstring_view> f = SplitFields(line);
  // A line of nothing but separators has no fields and is refused.
  if (f.empty()) return false;
  EventRecord r;
  r.source = SourceOf(TrimBlanks(f[0]));
  if (r.source == 0 || f.size() < 9) return false;
  // A bad time never refuses the line; only the source, the field count and the id can.
  if (!ParseTime(f[1], &r.time)) r.time = now;
  if (!ParseId(f[2], &r.id)) return false;
  r.TargetFileName = f[3];
  r.ThreatName = f[4];
  r.ThreatCategory = f[5];
  r.ThreatType = f[6];
  r.ThreatActionTaken = f[7];
  r.AnalyzerEngineVersion = f[8];
  if (f.size() > 9) {
    std::wstring_view dat = f[9];
    // A carriage return or line feed left inside the tenth field ends it; an eleventh field and
    // beyond are never read.
    const size_t cut = dat.find_first_of(L"\r\n");
    r.AnalyzerDATVersion = dat.substr(0, cut);
  }
  *record = std::move(r);
  return true;
}

int EventSeverity(uint32_t id) {
  switch (id) {
    case 202958:
    case 202960:
      return 3;
    case 202951:
      return 4;
    case 202952:
      return 1;
    case 202956:
      return 2;
    default:
      return 0;
  }
}

std::string DetectedUtc(int64_t time, int64_t fallback) {
  struct tm tm {};
  time_t t = static_cast<time_t>(time);
  // gmtime_r fails when the year does not fit the calendar structure; the fallback time is tried
  // next, and the epoch text is the last resort.
  if (gmtime_r(&t, &tm) == nullptr) {
    t = static_cast<time_t>(fallback);
    if (gmtime_r(&t, &tm) == nullptr) return "1970-01-01T00:00:00.000";
  }
  char text[64];
  // The year goes through long long, so adding 1900 cannot overflow int, and even an 11-digit year
  // fits the 64-byte buffer.
  std::snprintf(text, sizeof text, "%lld-%02d-%02dT%02d:%02d:%02d.000", static_cast<long long>(tm.tm_year) + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::wstring AggregationKey(const EventRecord& r) {
  std::wstring key = std::to_wstring(r.id);
  // The reserve lets the seven appends run without reallocating.
  key.reserve(key.size() + r.TargetFileName.size() + r.ThreatName.size() + r.ThreatType.size() +
              r.ThreatCategory.size() + r.ThreatActionTaken.size() + r.AnalyzerEngineVersion.size() +
              r.AnalyzerDATVersion.size());
  // Example: id 7 with TargetFileName "a", ThreatName "b" and the other texts empty gives L"7ab".
  key += r.TargetFileName;
  key += r.ThreatName;
  key += r.ThreatType;
  key += r.ThreatCategory;
  key += r.ThreatActionTaken;
  key += r.AnalyzerEngineVersion;
  key += r.AnalyzerDATVersion;
  return key;
}

void CutProcessText(EventRecord* r) {
  if (r->id < 202950 || r->id > 202952) return;
  static constexpr std::wstring_view kInProcess = L" in Process ";
  // A name shorter than the marker cannot contain it.
  if (r->ThreatName.size() < kInProcess.size()) return;
  const size_t at = r->ThreatName.find(kInProcess);
  // The name is cut at the first occurrence: "X in Process p in Process q" becomes "X".
  if (at != std::wstring::npos) r->ThreatName.resize(at);
}

std::wstring AggregatedThreatName(const std::wstring& name, int count) {
  if (count <= 1) return name;
  if (name.empty()) return std::to_wstring(count) + L" times";
  // Example: name "Boot" with count 3 gives "Boot (3 times)".
  return name + L" (" + std::to_wstring(count) + L" times)";
}

}  // namespace qf::epo
