// Builders and free functions of the NW-VSI records that vsa-core hands to the host: the init
// record of every initialisation (copied from the engine's template), the scan information with its
// content, virus and error entries, and the configuration record the host gives back at the end.
// Builders return 0, 1 when an allocation fails, 2 for a NULL destination; whatever state a failure
// leaves, the matching free function releases it.
#pragma once

#include <cstdint>

#include "vsa/nwvsi.h"
#include "vsa/scan_buffer.h"

// Fills entry `index` of *contentInfo, growing the array to index + 1 entries (new entries
// zero-filled). NULL texts give ".*", "unknown/unknown" and "".
int addContentInfo(uint32_t callerTag, const char* objectName, uint64_t objectSize, int32_t contentCode,
                   const char* extension, const char* mimeType, const char* encoding, uint32_t index,
                   VSA_CONTENTINFO** contentInfo);

// Uncounts the last content entry (uiScanned - 1) and releases its texts, so that the next
// addContentInfo at that index reuses it without leaking. Nothing happens while uiScanned is 0.
void VsaDropLastContentInfo(VSA_SCANINFO* scanInfo);

// Appends one virus entry (caller tag from the scan information) and counts it in uiInfections.
// iReserved is always 0; `reserved` is accepted for the callers' sake and not stored.
int SetVirusInfo(VSA_SCANINFO* scanInfo, const char* objectName, uint64_t objectSize, const char* virusName,
                 int32_t reserved, const char* freeText, int32_t action, int32_t detection, int32_t contentCode,
                 int32_t category);

// Allocates one error record into *out. On a failed copy it returns 1 and *out holds the partly
// filled record, which the caller frees with VsaFreeScanError.
int VsaSetScanError(uint32_t callerTag, const char* objectName, void* reserved, uint64_t errorCode,
                    const char* errorText, VSA_SCANERROR** out);
void VsaFreeScanError(VSA_SCANERROR** record);

// Clears the option record, then checks and records the host's callback: 0, 3 for a wrong record
// size, 10 for a message mask other than 0xFFFFFFFF. A callback without function or mask is
// cleared in the host's record.
int VsaRegisterCallback(VSA_CALLBACK* callback, VsaScanOptions* options);

// Fills the caller's init record from the engine's templates for `slot` and links `driver`, a
// driver entry the caller allocated, as its single driver entry. 1 when a text cannot be copied
// (the record then holds NULL in that field).
int VsaCopyInit(VSA_INIT* init, uint64_t slot, VSA_DRIVERINFO* driver);

void VsaFreeVSA_INIT(VSA_INIT** init);
void VsaFreeScanInfo(VSA_SCANINFO** scanInfo);
void VsaFreeVSA_CONFIG(VSA_CONFIG** config);

// The engine's templates, filled by VsaSaveInit and copied into every new init record. The
// template owns its texts.
VSA_INIT* VsaInitTemplate();
VSA_DRIVERINFO* VsaDriverTemplate();
// Frees the template texts and clears both templates.
void VsaClearInitTemplates();
