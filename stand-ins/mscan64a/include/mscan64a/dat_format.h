// The virus-data files of our engine (avvnames.dat, avvscan.dat, avvclean.dat, extra.dat): text
// files that carry signatures in the scanning core's own formats, plus what the engine must
// report and the core does not know (threat names and types, which threats can be cleaned, the
// virus-data version and date). The engine parses them; the build and the tests write them.
//
//   MSCANDAT <kind> <major>.<minor> <YYYY-MM-DD>
//   [names]                      kinds names, extra: <signature id> <type> <threat name>
//   [clean]                      kinds clean, extra: <signature id>
//   [ndb] [hdb] [hsb] [mdb] [ldb]  kinds scan, extra: signature lines, handed to the core as they are
//
// Empty lines and lines starting with "#" are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sigtext/sigtext.h"

namespace mscan {

enum class DatKind { kNames, kScan, kClean, kExtra };

struct DatName {
  std::string id;     // signature id as the core reports it (without any suffix)
  uint16_t type = 0;  // detection type
  std::string name;   // threat name reported to the worker
};

using DatSignatures = sigtext::Signatures;

struct DatFile {
  DatKind kind = DatKind::kScan;
  uint32_t major = 0;
  uint32_t minor = 0;
  int year = 0;
  int month = 0;
  int day = 0;
  std::vector<DatName> names;
  std::vector<std::string> clean;
  std::vector<DatSignatures> signatures;
};

// Limits that keep a damaged or hostile file from costing more than a real one would.
inline constexpr size_t kDatMaxBytes = 64u << 20;
inline constexpr size_t kDatMaxLine = 64u << 10;
inline constexpr size_t kDatMaxId = 128;
inline constexpr size_t kDatMaxName = 255;

// Parses a whole file. false with a reason in `error` for anything that is not a well-formed
// file of ours.
bool ParseDat(std::string_view text, DatFile* out, std::string* error);

// The text of a file; ParseDat(WriteDat(f)) gives f back.
std::string WriteDat(const DatFile& file);

const char* DatKindName(DatKind kind);
// Signature formats the core may be handed.
bool DatIsSignatureFormat(std::string_view format);

}  // namespace mscan
