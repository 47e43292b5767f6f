// The small interfaces SAVI.so hands out: sweep results, identity files and enumerators of
// either. Each is a reference-counted C++ object behind an interface record whose first member is
// its function table; the record is the first member of a standard-layout shell, so the object is
// found again from the pointer the caller holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "savi/savi.h"

namespace savi {

struct SweepFinding {
  std::u16string location;
  std::u16string name;
  uint32_t type = 0;
  bool disinfectable = false;
};

struct IdentityInfo {
  std::u16string name;
  SaviSystemTime date{};
};

// New objects with one reference, owned by the caller.
SaviSweepResult* NewSweepResult(const SweepFinding& finding);
SaviIdentityFile* NewIdentityFile(const IdentityInfo& info);
// An enumerator of results (fault names "Results...") or identity files ("Ide...").
SaviEnum* NewResultEnum(const std::vector<SweepFinding>& findings);
SaviEnum* NewIdentityEnum(const std::vector<IdentityInfo>& files);

// Copies `text` into a caller's buffer of `size` characters, terminated; a text that does not fit
// is cut, never between the halves of a surrogate pair.
SaviHResult CopyText(const std::u16string& text, uint32_t size, char16_t* out, uint32_t* length);

// Objects alive in this process (for the tests' leak checks).
long LiveObjects();

}  // namespace savi
