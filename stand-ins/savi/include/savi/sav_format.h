// The virus-data files of SAVI.so, kept in the engine's `sav` folder: the main body "savmain.vdb"
// and any number of identity files "*.ide". Text files of our own that carry signatures in the
// scanning core's formats plus what the engine reports and the core does not know: each virus's
// name and type, whether and how it can be disinfected, and the file's version and date.
//
//   SAVDATA <main|ide> <version> <YYYY-MM-DD> <hh:mm>
//   [viruses]   <signature id> <type> <cure> <virus name>
//                 cure: "-" (cannot be disinfected) or "<hex bytes>=<hex byte>": every occurrence
//                 of the bytes in the object is overwritten with the byte
//   [ndb] [hdb] [hsb] [mdb] [ldb]   signature lines, handed to the core as they are
//
// Empty lines and lines starting with "#" are skipped. The engine reads them; the build and the
// tests write them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sigtext/sigtext.h"

namespace savi {

enum class SavKind { kMain, kIdentity };

struct SavVirus {
  std::string id;               // signature id as the core reports it (without any suffix)
  uint32_t type = 0;            // 0 non-virus, 1 identity, 2 pattern, 3 Macintosh, else malware
  std::string cure_bytes;       // bytes to overwrite; empty = cannot be disinfected
  uint8_t cure_fill = 0;        // what they are overwritten with
  std::string name;             // virus name reported to the worker
};

using SavSignatures = sigtext::Signatures;

struct SavFile {
  SavKind kind = SavKind::kMain;
  std::string version;  // digits and dots
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  std::vector<SavVirus> viruses;
  std::vector<SavSignatures> signatures;
};

// Limits that keep a damaged or hostile file from costing more than a real one would.
inline constexpr size_t kSavMaxBytes = 64u << 20;
inline constexpr size_t kSavMaxLine = 64u << 10;
inline constexpr size_t kSavMaxId = 128;
inline constexpr size_t kSavMaxName = 255;
inline constexpr size_t kSavMaxVersion = 32;
inline constexpr size_t kSavMaxCure = 4096;

inline constexpr char kSavMainFile[] = "savmain.vdb";
inline constexpr char kSavIdentitySuffix[] = ".ide";

// Parses a whole file. false with a reason in `error` for anything that is not a well-formed file.
bool ParseSav(std::string_view text, SavFile* out, std::string* error);

// The text of a file; ParseSav(WriteSav(f)) gives f back.
std::string WriteSav(const SavFile& file);

}  // namespace savi
