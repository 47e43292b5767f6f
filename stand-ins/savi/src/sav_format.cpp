// Reader and writer of the engine's virus-data files. The reader is strict: virus data arrives in
// update packages, and a file the engine half understands would scan with fewer signatures than
// its version promises.
#include "savi/sav_format.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace savi {

namespace {

constexpr std::string_view kMagic = "SAVDATA";
constexpr std::string_view kFormats[] = {"ndb", "hdb", "hsb", "mdb", "ldb"};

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
  if (id.empty() || id.size() > kSavMaxId) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool valid_version(std::string_view v) {
  if (v.empty() || v.size() > kSavMaxVersion || v.front() == '.' || v.back() == '.') return false;
  if (v.find("..") != std::string_view::npos) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view next_word(std::string_view* s) {
  *s = trim(*s);
  size_t end = s->find_first_of(" \t");
  std::string_view word = s->substr(0, end);
  s->remove_prefix(end == std::string_view::npos ? s->size() : end);
  return word;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parse_hex(std::string_view text, std::string* out) {
  if (text.empty() || text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

std::string hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool valid_date(int year, int month, int day) {
  if (year < 1980 || year > 2107 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > kDays[month - 1]) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return !(month == 2 && day == 29 && !leap);
}

bool parse_header(std::string_view line, SavFile* out, std::string* error) {
  std::string_view rest = line;
  if (next_word(&rest) != kMagic) return fail(error, 1, "not a virus-data file");
  std::string_view kind = next_word(&rest);
  if (kind == "main") {
    out->kind = SavKind::kMain;
  } else if (kind == "ide") {
    out->kind = SavKind::kIdentity;
  } else {
    return fail(error, 1, "unknown kind");
  }
  std::string_view version = next_word(&rest);
  if (!valid_version(version)) return fail(error, 1, "bad version");
  out->version = std::string(version);
  std::string_view date = next_word(&rest);
  if (date.size() != 10 || date[4] != '-' || date[7] != '-' || !parse_number(date.substr(0, 4), &out->year) ||
      !parse_number(date.substr(5, 2), &out->month) || !parse_number(date.substr(8, 2), &out->day) ||
      !valid_date(out->year, out->month, out->day)) {
    return fail(error, 1, "bad date");
  }
  std::string_view time = next_word(&rest);
  if (time.size() != 5 || time[2] != ':' || !parse_number(time.substr(0, 2), &out->hour) ||
      !parse_number(time.substr(3, 2), &out->minute) || out->hour > 23 || out->minute > 59) {
    return fail(error, 1, "bad time");
  }
  if (!trim(rest).empty()) return fail(error, 1, "trailing text");
  return true;
}

bool parse_virus(std::string_view line, SavVirus* v) {
  std::string_view rest = line;
  v->id = std::string(next_word(&rest));
  if (!valid_id(v->id)) return false;
  if (!parse_number(next_word(&rest), &v->type)) return false;
  std::string_view cure = next_word(&rest);
  if (cure != "-") {
    size_t eq = cure.find('=');
    std::string fill;
    if (eq == std::string_view::npos || !parse_hex(cure.substr(0, eq), &v->cure_bytes) ||
        v->cure_bytes.size() > kSavMaxCure || !parse_hex(cure.substr(eq + 1), &fill) || fill.size() != 1) {
      return false;
    }
    v->cure_fill = static_cast<uint8_t>(fill[0]);
  }
  std::string_view name = trim(rest);
  if (name.empty() || name.size() > kSavMaxName) return false;
  v->name = std::string(name);
  return true;
}

}  // namespace

bool ParseSav(std::string_view text, SavFile* out, std::string* error) {
  *out = SavFile{};
  if (text.size() > kSavMaxBytes) return fail(error, 0, "file too large");
  if (text.find('\0') != std::string_view::npos) return fail(error, 0, "binary content");

  enum class Section { kNone, kViruses, kSignatures } section = Section::kNone;
  size_t number = 0;
  bool have_header = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++number;
    if (raw.size() > kSavMaxLine) return fail(error, number, "line too long");
    std::string_view line = trim(raw);
    if (!printable(line)) return fail(error, number, "unprintable characters");
    if (line.empty() || line.front() == '#') continue;
    if (!have_header) {
      if (!parse_header(line, out, error)) return false;
      have_header = true;
      continue;
    }
    if (line.front() == '[') {
      if (line.back() != ']') return fail(error, number, "bad section line");
      std::string_view name = line.substr(1, line.size() - 2);
      if (name == "viruses") {
        section = Section::kViruses;
      } else if (std::find(std::begin(kFormats), std::end(kFormats), name) != std::end(kFormats)) {
        section = Section::kSignatures;
        out->signatures.push_back({std::string(name), {}});
      } else {
        return fail(error, number, "unknown section: " + std::string(name));
      }
      continue;
    }
    switch (section) {
      case Section::kNone:
        return fail(error, number, "text outside a section");
      case Section::kViruses: {
        SavVirus v;
        if (!parse_virus(line, &v)) return fail(error, number, "bad virus line");
        out->viruses.push_back(std::move(v));
        break;
      }
      case Section::kSignatures:
        out->signatures.back().lines.emplace_back(line);
        break;
    }
  }
  if (!have_header) return fail(error, number, "empty file");
  return true;
}

std::string WriteSav(const SavFile& file) {
  char header[96];
  std::snprintf(header, sizeof header, "%s %s %s %04d-%02d-%02d %02d:%02d\n", kMagic.data(),
                file.kind == SavKind::kMain ? "main" : "ide", file.version.c_str(), file.year, file.month, file.day,
                file.hour, file.minute);
  std::string text = header;
  if (!file.viruses.empty()) {
    text += "[viruses]\n";
    for (const SavVirus& v : file.viruses) {
      std::string cure = v.cure_bytes.empty() ? "-" : hex(v.cure_bytes) + "=" + hex(std::string(1, static_cast<char>(v.cure_fill)));
      text += v.id + " " + std::to_string(v.type) + " " + cure + " " + v.name + "\n";
    }
  }
  for (const SavSignatures& s : file.signatures) {
    text += "[" + s.format + "]\n";
    for (const std::string& line : s.lines) text += line + "\n";
  }
  return text;
}

}  // namespace savi
