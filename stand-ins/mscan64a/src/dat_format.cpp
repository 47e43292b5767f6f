// Reader and writer of our virus-data files. The reader is strict: virus data arrives in update
// packages, and a file the engine half understands would scan with fewer signatures than its
// version promises.
#include "mscan64a/dat_format.h"

#include <cstdio>

#include "sigtext/sigtext.h"

namespace mscan {

namespace {

using sigtext::Fail;
using sigtext::NextWord;
using sigtext::ParseDate;
using sigtext::ParseNumber;
using sigtext::Trim;
using sigtext::ValidId;

// First word of every header line. WriteDat hands its data() to %s, which works because the view
// covers a whole string literal and so ends at its terminating null.
constexpr std::string_view kMagic = "MSCANDAT";

// One row per file kind: the word the header uses for it and the sections a file of that kind may
// hold. Section consults it, so a [names] section in a scan file is refused.
struct Kind {
  DatKind kind;
  std::string_view name;
  bool names, clean, signatures;  // sections the kind may hold
};
// Each DatKind value has exactly one row here, so kind_of finds every valid kind and DatKindName
// returns a null-terminated literal.
constexpr Kind kKinds[] = {
    {DatKind::kNames, "names", true, false, false},
    {DatKind::kScan, "scan", false, false, true},
    {DatKind::kClean, "clean", false, true, false},
    {DatKind::kExtra, "extra", true, true, true},
};

// Linear search by header word; an unknown or empty word gives nullptr, which parse_header reports
// as an unknown kind.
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

bool parse_header(std::string_view line, DatFile* out, std::string* error) {
  std::string_view rest = line;
  if (NextWord(&rest) != kMagic) return Fail(error, 1, "not a virus-data file");
  const Kind* kind = find_kind(NextWord(&rest));
  if (!kind) return Fail(error, 1, "unknown kind");
  out->kind = kind->kind;
  std::string_view version = NextWord(&rest);
  size_t dot = version.find('.');
  if (dot == std::string_view::npos || !ParseNumber(version.substr(0, dot), &out->major) ||
      !ParseNumber(version.substr(dot + 1), &out->minor)) {
    return Fail(error, 1, "bad version");
  }
  if (!ParseDate(NextWord(&rest), &out->year, &out->month, &out->day)) {
    return Fail(error, 1, "bad date");
  }
  // Extra words after the date are refused rather than ignored.
  if (!Trim(rest).empty()) return Fail(error, 1, "trailing text");
  return true;
}

// Fills a DatFile from the lines of the file; which sections are allowed depends on the kind
// the header names.
class DatReader : public sigtext::LineHandler {
 public:
  explicit DatReader(DatFile* out) : out_(out) {}

  bool Header(std::string_view line, std::string* error) override { return parse_header(line, out_, error); }

  // Each signature section opens a new entry, even when its format appeared before, so two [ndb]
  // sections give two entries, and Line appends to whichever was opened last.
  bool Section(std::string_view name, size_t number, std::string* error) override {
    const Kind& kind = kind_of(out_->kind);
    if (name == "names" && kind.names) {
      section_ = kNames;
    } else if (name == "clean" && kind.clean) {
      section_ = kClean;
    } else if (DatIsSignatureFormat(name) && kind.signatures) {
      section_ = kSignatures;
      out_->signatures.push_back({std::string(name), {}});
    } else {
      return Fail(error, number, "section not allowed here: " + std::string(name));
    }
    return true;
  }

  // A names line is id, type, then the trimmed rest as the name, which may contain spaces: "sig1 2
  // Test Threat A" gives id "sig1", type 2 and name "Test Threat A", provided ValidId accepts the
  // id.
  bool Line(std::string_view line, size_t number, std::string* error) override {
    switch (section_) {
      case kNames: {
        std::string_view rest = line;
        DatName entry;
        entry.id = std::string(NextWord(&rest));
        if (!ValidId(entry.id, kDatMaxId)) return Fail(error, number, "bad signature id");
        if (!ParseNumber(NextWord(&rest), &entry.type)) {
          return Fail(error, number, "bad detection type");
        }
        std::string_view name = Trim(rest);
        // A threat name is 1 to kDatMaxName (255) characters long.
        if (name.empty() || name.size() > kDatMaxName) return Fail(error, number, "bad threat name");
        entry.name = std::string(name);
        out_->names.push_back(std::move(entry));
        break;
      }
      case kClean:
        // In a clean section the whole line is the id, so a line with anything after the id fails
        // ValidId here.
        if (!ValidId(line, kDatMaxId)) return Fail(error, number, "bad signature id");
        out_->clean.emplace_back(line);
        break;
      case kSignatures:
        // Signature lines are kept exactly as written. back() exists because Section pushed an
        // entry when it switched to kSignatures.
        out_->signatures.back().lines.emplace_back(line);
        break;
    }
    return true;
  }

 private:
  DatFile* out_;
  enum { kNames, kClean, kSignatures } section_ = kNames;
};

}  // namespace

const char* DatKindName(DatKind kind) { return kind_of(kind).name.data(); }

bool DatIsSignatureFormat(std::string_view format) { return sigtext::IsSignatureFormat(format); }

// Resets *out so that nothing from its earlier contents mixes in; on failure it keeps what was
// read before the error.
bool ParseDat(std::string_view text, DatFile* out, std::string* error) {
  *out = DatFile{};
  DatReader reader(out);
  return sigtext::ReadLines(text, kDatMaxBytes, kDatMaxLine, reader, error);
}

// Empty name and clean lists are left out, and the reader gives them back as empty vectors. A
// names line is written as "id type name", which reads back to the same entry only when each field
// satisfies the reader's rules.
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
  sigtext::WriteSignatures(file.signatures, &text);
  return text;
}

}  // namespace mscan
