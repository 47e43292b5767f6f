// The adapter's own reading of the configuration files: only section INIT, to find the base
// directory that vsa-core is loaded from and the values announced in VSA_CONFIG.
#pragma once

namespace qf::adapter {

// Reads the DOV_UVE directory's file, then the installation directory's file and its SID-specific
// variant (a later value replaces an earlier one); sets the SAP system id and clears legacy mode.
// Always 0: a file that cannot be read is skipped.
int VsaReadConfigFile();

// (Re)initialises the adapter's trace (_VSA) from section TRACE of the same files.
void VsaTraceInit();

// The IniHandler of those reads. Returns 0, and -1 after an allocation failure.
int VsaCallbackReadConfig(void* user, const char* section, const char* name, const char* value);

// Drops the values of an earlier read; INITTIMEOUT goes back to its default.
void VsaFreeConfigFileParams();

// The decimal number at the start of `text` as atoi reads it, but held within the int range.
long long ParseDecimal(const char* text);

}  // namespace qf::adapter
