// Reader and writer of the engine's virus-data files. The reader is strict: virus data arrives in
// update packages, and a file the engine half understands would scan with fewer signatures than
// its version promises.
#include "savi/sav_format.h"

#include <algorithm>
#include <cstdio>

#include "sigtext/sigtext.h"

namespace savi {

namespace {

using sigtext::Fail;
using sigtext::Hex;
using sigtext::IsSignatureFormat;
using sigtext::NextWord;
using sigtext::ParseDate;
using sigtext::ParseNumber;
using sigtext::Trim;
using sigtext::ValidId;

// The first word of every header must equal this. WriteSav passes it to printf through data(),
// which holds up because the view covers a whole string literal and so ends at its terminator.
constexpr std::string_view kMagic = "SAVDATA";

// Accepts dotted runs of digits such as "5.94.1". It refuses an empty text, one longer than
// kSavMaxVersion, a leading or trailing dot, an empty part such as "5..94", and any character
// other than a digit or a dot.
bool valid_version(std::string_view v) {
  if (v.empty() || v.size() > kSavMaxVersion || v.front() == '.' || v.back() == '.') return false;
  if (v.find("..") != std::string_view::npos) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// Returns -1 for any non-hex character so that parse_hex can refuse the text; both letter cases
// are accepted.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes pairs of digits with the high digit first, so "4142" gives "AB". An empty or odd-length
// text fails, so "414" is refused.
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

bool parse_header(std::string_view line, SavFile* out, std::string* error) {
  std::string_view rest = line;
  if (NextWord(&rest) != kMagic) return Fail(error, 1, "not a virus-data file");
  std::string_view kind = NextWord(&rest);
  if (kind == "main") {
    out->kind = SavKind::kMain;
  } else if (kind == "ide") {
    out->kind = SavKind::kIdentity;
  } else {
    return Fail(error, 1, "unknown kind");
  }
  std::string_view version = NextWord(&rest);
  if (!valid_version(version)) return Fail(error, 1, "bad version");
  out->version = std::string(version);
  if (!ParseDate(NextWord(&rest), &out->year, &out->month, &out->day)) return Fail(error, 1, "bad date");
  std::string_view time = NextWord(&rest);
  // The time must be exactly "HH:MM". Each two-digit half goes through ParseNumber, then the
  // ranges are checked, so "24:00" fails on hour > 23.
  if (time.size() != 5 || time[2] != ':' || !ParseNumber(time.substr(0, 2), &out->hour) ||
      !ParseNumber(time.substr(3, 2), &out->minute) || out->hour > 23 || out->minute > 59) {
    return Fail(error, 1, "bad time");
  }
  // Anything after the time, such as "09:30 more", is refused rather than ignored.
  if (!Trim(rest).empty()) return Fail(error, 1, "trailing text");
  return true;
}

// A virus line reads "<id> <type> <cure> <name>". A cure of "-" means none; otherwise it is "<hex
// bytes>=<one hex byte>", so "4142=20" gives cure_bytes "AB" and cure_fill 0x20.
bool parse_virus(std::string_view line, SavVirus* v) {
  std::string_view rest = line;
  v->id = std::string(NextWord(&rest));
  if (!ValidId(v->id, kSavMaxId)) return false;
  if (!ParseNumber(NextWord(&rest), &v->type)) return false;
  std::string_view cure = NextWord(&rest);
  if (cure != "-") {
    size_t eq = cure.find('=');
    std::string fill;
    // A missing '=', bad hex, more than kSavMaxCure bytes, or a fill that does not decode to
    // exactly one byte fails. For example "2020" decodes to two bytes and is refused.
    if (eq == std::string_view::npos || !parse_hex(cure.substr(0, eq), &v->cure_bytes) ||
        v->cure_bytes.size() > kSavMaxCure || !parse_hex(cure.substr(eq + 1), &fill) || fill.size() != 1) {
      return false;
    }
    v->cure_fill = static_cast<uint8_t>(fill[0]);
  }
  // The name is everything after the cure, trimmed only at its ends, so "EICAR  test" keeps its
  // inner double blank. "QF-A 0 -" has no name and fails.
  std::string_view name = Trim(rest);
  if (name.empty() || name.size() > kSavMaxName) return false;
  v->name = std::string(name);
  return true;
}

// Fills a SavFile from the lines of the file.
class SavReader : public sigtext::LineHandler {
 public:
  explicit SavReader(SavFile* out) : out_(out) {}

  bool Header(std::string_view line, std::string* error) override { return parse_header(line, out_, error); }

  // "[viruses]" switches Line to virus parsing. Each signature-format header appends a fresh
  // section, even when the format was opened before, so following lines go to the newest one. Any
  // other name fails and the message carries that name.
  bool Section(std::string_view name, size_t number, std::string* error) override {
    if (name == "viruses") {
      viruses_ = true;
    } else if (IsSignatureFormat(name)) {
      viruses_ = false;
      out_->signatures.push_back({std::string(name), {}});
    } else {
      return Fail(error, number, "unknown section: " + std::string(name));
    }
    return true;
  }

  bool Line(std::string_view line, size_t number, std::string* error) override {
    // Signature lines are kept verbatim. This relies on Section having pushed an entry first; the
    // reader refuses lines before any section with "text outside a section".
    if (!viruses_) {
      out_->signatures.back().lines.emplace_back(line);
      return true;
    }
    SavVirus v;
    if (!parse_virus(line, &v)) return Fail(error, number, "bad virus line");
    out_->viruses.push_back(std::move(v));
    return true;
  }

 private:
  SavFile* out_;
  bool viruses_ = false;  // in [viruses], else in a signature section
};

}  // namespace

// Resets out first so that viruses and sections from an earlier parse into the same object do not
// pile up. ReadLines then drives Header, Section and Line under the byte and line limits.
bool ParseSav(std::string_view text, SavFile* out, std::string* error) {
  *out = SavFile{};
  SavReader reader(out);
  return sigtext::ReadLines(text, kSavMaxBytes, kSavMaxLine, reader, error);
}

std::string WriteSav(const SavFile& file) {
  // Writes a header such as "SAVDATA main 1.0 2025-06-02 09:30"; snprintf cuts the text to the 96
  // bytes rather than writing past them.
  char header[96];
  std::snprintf(header, sizeof header, "%s %s %s %04d-%02d-%02d %02d:%02d\n", kMagic.data(),
                file.kind == SavKind::kMain ? "main" : "ide", file.version.c_str(), file.year, file.month, file.day,
                file.hour, file.minute);
  std::string text = header;
  // "[viruses]" is left out when the list is empty. An empty cure is written as "-", so its fill
  // byte is not stored and reads back as the default.
  if (!file.viruses.empty()) {
    text += "[viruses]\n";
    for (const SavVirus& v : file.viruses) {
      std::string cure =
          v.cure_bytes.empty() ? "-" : Hex(v.cure_bytes) + "=" + Hex(std::string(1, static_cast<char>(v.cure_fill)));
      text += v.id + " " + std::to_string(v.type) + " " + cure + " " + v.name + "\n";
    }
  }
  sigtext::WriteSignatures(file.signatures, &text);
  return text;
}

}  // namespace savi
