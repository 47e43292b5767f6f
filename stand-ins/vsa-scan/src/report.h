// What vsa-scan prints: one line per object (text or JSON) and the adapter's announcement.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "vsa/nwvsi.h"

namespace qf::vsascan {

// The answer for one object. `result` is empty when the host could not hand the object over
// (then `hostError` says why); `info` may be null.
struct ObjectOutcome {
  std::string object;
  std::optional<int> result;
  const VSA_SCANINFO* info = nullptr;
  std::string hostError;
};

// "RESULT NAME", for example "-2 VSA_E_VIRUS_FOUND" ("... UNKNOWN" for a code without name).
std::string ResultText(int rc);

// A JSON string literal with quotes, every control character and non-ASCII byte escaped.
std::string JsonString(std::string_view text);

// One line for the object.
void PrintObject(FILE* out, const ObjectOutcome& outcome, bool json);

// What VsaInit reported about the engine (name, version, signatures, virus-data date, driver): one
// line "engine: ..." or, for JSON Lines, one object {"engine": {...}}.
void PrintInit(FILE* out, const VSA_INIT* init, bool json);

// The adapter's VSA_CONFIG in readable form.
void PrintConfig(FILE* out, const VSA_CONFIG* config);

}  // namespace qf::vsascan
