// The per-scan option record: filled from the configuration first, then from the host's option
// parameters, which replace the configuration's values for this one scan.
#pragma once

#include "vsa/nwvsi.h"
#include "vsa/scan_buffer.h"

// Fills the fields that come from the configuration.
void VsaFillScanOptions(VsaScanOptions* options);

// Takes the action flags of the scan parameters and applies the host's option parameters in list
// order. 0; 1 when a text cannot be copied; 10 at the first unknown code (the ones before it stay
// applied). Invalid text options are traced and ignored.
int VsaSetScanConfig(const VSA_SCANPARAM* scanParam, const VSA_OPTPARAMS* optParams, VsaScanOptions* options);
