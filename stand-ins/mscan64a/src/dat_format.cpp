// Reader and writer of our virus-data files. The reader is strict: virus data arrives in update
// packages, and a file the engine half understands would scan with fewer signatures than its
// version promises.
#include "mscan64a/dat_format.h"

#include <algorithm>
#include <cstdio>
#include <charconv>

namespace mscan {

namespace {

constexpr std::string_view kMagic = "MSCANDAT";
constexpr std::string_view kFormats[] = {"ndb", "hdb", "hsb", "mdb", "ldb"};

struct Kind {
  DatKind kind;
  std::string_view name;
  bool names, clean, signatures;  // sections the kind may hold
};
constexpr Kind kKinds[] = {
    {DatKind::kNames, "names", true, false, false},
    {DatKind::kScan, "scan", false, false, true},
    {DatKind::kClean, "clean", false, true, false},
    {DatKind::kExtra, "extra", true, true, true},
};

const Kind* find_kind(std::string_view name) {
  for (const Kind& k : kKinds) {
    if (k.name == name) return &k;
  }
  return nullptr;
}
const Kind& kind_of(DatKind kind) {
  for (const Kind& k : kKinds) {
    if (k.kind == kind) return k;
  }
  return kKinds[0];
}

bool fail(std::string* error, size_t line, const std::string& why) {
  if (error) *error = "line " + std::to_string(line) + ": " + why;
  return false;
}

template <class T>
bool parse_number(std::string_view text, T* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Printable ASCII and tabs only: the lines go into the core's own parsers and into log texts.
bool printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7F);
  });
}

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > kDatMaxId) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Next whitespace-separated word of `s`, which is advanced past it.
std::string_view next_word(std::string_view* s) {
  *s = trim(*s);
  size_t end = s->find_first_of(" \t");
  std::string_view word = s->substr(0, end);
  s->remove_prefix(end == std::string_view::npos ? s->size() : end);
  return word;
}

bool valid_date(int year, int month, int day) {
  // The MS-DOS date the engine reports holds 1980..2107.
  if (year < 1980 || year > 2107 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > kDays[month - 1]) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return !(month == 2 && day == 29 && !leap);
}

bool parse_header(std::string_view line, DatFile* out, std::string* error) {
  std::string_view rest = line;
  if (next_word(&rest) != kMagic) return fail(error, 1, "not a virus-data file");
  const Kind* kind = find_kind(next_word(&rest));
  if (!kind) return fail(error, 1, "unknown kind");
  out->kind = kind->kind;
  std::string_view version = next_word(&rest);
  size_t dot = version.find('.');
  if (dot == std::string_view::npos || !parse_number(version.substr(0, dot), &out->major) ||
      !parse_number(version.substr(dot + 1), &out->minor)) {
    return fail(error, 1, "bad version");
  }
  std::string_view date = next_word(&rest);
  if (date.size() != 10 || date[4] != '-' || date[7] != '-' || !parse_number(date.substr(0, 4), &out->year) ||
      !parse_number(date.substr(5, 2), &out->month) || !parse_number(date.substr(8, 2), &out->day) ||
      !valid_date(out->year, out->month, out->day)) {
    return fail(error, 1, "bad date");
  }
  if (!trim(rest).empty()) return fail(error, 1, "trailing text");
  return true;
}

}  // namespace

const char* DatKindName(DatKind kind) { return kind_of(kind).name.data(); }

bool DatIsSignatureFormat(std::string_view format) {
  return std::find(std::begin(kFormats), std::end(kFormats), format) != std::end(kFormats);
}

bool ParseDat(std::string_view text, DatFile* out, std::string* error) {
  *out = DatFile{};
  if (text.size() > kDatMaxBytes) return fail(error, 0, "file too large");
  if (text.find('\0') != std::string_view::npos) return fail(error, 0, "binary content");

  enum class Section { kNone, kNames, kClean, kSignatures } section = Section::kNone;
  size_t number = 0;
  bool have_header = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++number;
    if (raw.size() > kDatMaxLine) return fail(error, number, "line too long");
    std::string_view line = trim(raw);
    if (!printable(line)) return fail(error, number, "unprintable characters");
    if (line.empty() || line.front() == '#') continue;
    if (!have_header) {
      if (!parse_header(line, out, error)) return false;
      have_header = true;
      continue;
    }
    const Kind& kind = kind_of(out->kind);
    if (line.front() == '[') {
      if (line.back() != ']') return fail(error, number, "bad section line");
      std::string_view name = line.substr(1, line.size() - 2);
      if (name == "names" && kind.names) {
        section = Section::kNames;
      } else if (name == "clean" && kind.clean) {
        section = Section::kClean;
      } else if (DatIsSignatureFormat(name) && kind.signatures) {
        section = Section::kSignatures;
        out->signatures.push_back({std::string(name), {}});
      } else {
        return fail(error, number, "section not allowed here: " + std::string(name));
      }
      continue;
    }
    switch (section) {
      case Section::kNone:
        return fail(error, number, "text outside a section");
      case Section::kNames: {
        std::string_view rest = line;
        DatName entry;
        entry.id = std::string(next_word(&rest));
        if (!valid_id(entry.id)) return fail(error, number, "bad signature id");
        if (!parse_number(next_word(&rest), &entry.type)) return fail(error, number, "bad detection type");
        std::string_view name = trim(rest);
        if (name.empty() || name.size() > kDatMaxName) return fail(error, number, "bad threat name");
        entry.name = std::string(name);
        out->names.push_back(std::move(entry));
        break;
      }
      case Section::kClean:
        if (!valid_id(line)) return fail(error, number, "bad signature id");
        out->clean.emplace_back(line);
        break;
      case Section::kSignatures:
        out->signatures.back().lines.emplace_back(line);
        break;
    }
  }
  if (!have_header) return fail(error, number, "empty file");
  return true;
}

std::string WriteDat(const DatFile& file) {
  char header[96];
  std::snprintf(header, sizeof header, "%s %s %u.%u %04d-%02d-%02d\n", kMagic.data(), DatKindName(file.kind),
                file.major, file.minor, file.year, file.month, file.day);
  std::string text = header;
  if (!file.names.empty()) {
    text += "[names]\n";
    for (const DatName& n : file.names) text += n.id + " " + std::to_string(n.type) + " " + n.name + "\n";
  }
  if (!file.clean.empty()) {
    text += "[clean]\n";
    for (const std::string& id : file.clean) text += id + "\n";
  }
  for (const DatSignatures& s : file.signatures) {
    text += "[" + s.format + "]\n";
    for (const std::string& line : s.lines) text += line + "\n";
  }
  return text;
}

}  // namespace mscan
