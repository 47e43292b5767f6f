// The VSA_CONFIG record that tells the host what the adapter supports: identity, object types,
// actions, and the initialisation and option parameters with their defaults. The record owns
// copies of every string, so freeing it never touches the adapter's configuration.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vsa/nwvsi.h"

namespace qf::adapter {

// What the record announces beyond its fixed contents.
struct ConfigRecordSource {
  const char* servers = nullptr;    // INITSERVERS, or nullptr
  const char* directory = nullptr;  // INITDIRECTORY, or nullptr
  const char* tempPath = nullptr;   // INITTEMP_PATH, or nullptr
  int64_t timeoutSeconds = 150;     // INITTIMEOUT
  bool legacyMode = false;
};

// Zero-filled allocation, as calloc; a test can hand in one that fails.
using ConfigAllocator = void* (*)(size_t count, size_t size);

// Builds the record into *pp_config: 0, or 1 after an allocation failure (everything built is
// freed and *pp_config is null), or 2 for a null address. Does not log.
int BuildConfigRecord(VSA_CONFIG** pp_config, const ConfigRecordSource& source, ConfigAllocator allocate);

// Frees a record built here, also a partly built one; accepts a null address or record and sets
// the pointer to null.
void FreeConfigRecord(VSA_CONFIG** pp_config);

// The adapter's functions of those names: the record from the adapter's configuration, with the
// trace lines. VsaGetConfig: 0, 1 or 2 (null address, without a line).
int VsaGetConfig(VSA_CONFIG** pp_config);
void VsaFreeVSA_CONFIG(VSA_CONFIG** pp_config);

}  // namespace qf::adapter
