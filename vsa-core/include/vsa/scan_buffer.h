// The buffer scan: decides the fate of one object held in memory (a host buffer, a file read by
// QFVsaScan, or an object found inside another one) and the per-scan option record that carries the
// configuration and the host's options to it and to every policy check it calls.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/wire.h"
#include "vsa/nwvsi.h"

// Size of the extension buffer the caller hands in (at most 126 characters and the dot).
inline constexpr size_t VSA_EXTENSION_SIZE = 128;
// Size of the blocking reason a nested scan leaves for its caller.
inline constexpr size_t VSA_BLOCKING_REASON_SIZE = 512;

// One per QFVsaScan call; cleared by VsaRegisterCallback before anything else fills it. List
// texts taken from the configuration point into the configuration (which does not change while
// scans run); texts taken from the host's option parameters are copies owned by this record and
// freed by VsaFreeScanOptions.
struct VsaScanOptions {
  int32_t jobId;             // job id of the current engine request (set by the buffer scan)
  VSA_CALLBACK_FN callback;  // recorded, never called
  uint32_t actionFlags;      // VSA_ACTION_* of the scan parameters
  void* callbackUserData;
  uint8_t bestEffort;                             // option 100
  uint8_t scanAllFiles;                           // option 101
  uint8_t mimeAllowList;                          // SCANMIMETYPES configured, or option 118
  uint8_t mimeBlockList;                          // BLOCKMIMETYPES configured, or option 300
  uint8_t extAllowList;                           // SCANEXTENSIONS configured, or option 104
  int64_t maxSizeKb;                              // MAXSIZE_KB; -1 = no limit
  uint8_t extBlockList;                           // BLOCKEXTENSIONS configured, or option 301
  uint8_t blockActiveContent;                     // BLOCKACTIVECONTENT
  uint8_t checkMime;                              // CHECKMIMETYPE
  uint8_t checkContent;                           // CHECKCONTENT
  uint8_t extract;                                // SCANEXTRACT (-1 counts as on); option 108
  uint8_t oleIsActiveContent;                     // OLEISACTIVECONTENT
  uint8_t dde;                                    // always 0
  uint8_t scanAllEmbedded;                        // option 103
  uint8_t blockEncrypted;                         // BLOCKENCRYPTED
  uint8_t enforceExtensionMatch;                  // ENFORCE_MIME_EXTENSION_MATCH
  const char* mimeAllow;                          // SCANMIMETYPES / option 118
  const char* mimeBlock;                          // BLOCKMIMETYPES / option 300
  const char* extAllow;                           // SCANEXTENSIONS / option 104
  const char* extBlock;                           // BLOCKEXTENSIONS / option 301
  const char* scanLogPath;                        // SCANLOGPATH / option 114
  int32_t extractDepth;                           // SCANEXTRACT_DEPTH / option 112
  char blockingReason[VSA_BLOCKING_REASON_SIZE];  // left by a nested scan after a block
  int64_t maxScanLogSizeMb;                       // MAX_SCANLOGSIZE_MB
  uint8_t outOfMemory;  // a check of this scan, or of an object inside it, ran out of memory
  // Option texts this record owns (each NULL or a malloc'ed copy aliased by a field above).
  char* ownedMimeAllow;
  char* ownedMimeBlock;
  char* ownedExtAllow;
  char* ownedExtBlock;
  char* ownedScanLogPath;
};

// Frees the option texts the record owns and clears the pointers to them.
void VsaFreeScanOptions(VsaScanOptions* options);

// The action flags of an object found inside another (a SAPCAR member, a decoded payload, a
// srcdoc document): the host's request to check MIME types and block active content holds inside
// it as it does outside; cleaning never reaches a nested object, whose cleaned bytes would have no
// place to go.
inline uint32_t VsaNestedActionFlags(uint32_t outerFlags) {
  return VSA_ACTION_SCAN | (outerFlags & (VSA_ACTION_CHECKMIME | VSA_ACTION_BLOCKACTIVE));
}

// Scans one object. `slot` is the 1-based engine slot; `extension` receives the object's extension
// (VSA_EXTENSION_SIZE bytes); `message` receives the text that explains the outcome; `request` and
// `reply` are the records of the engine request, and the reply's rc field carries the outcome code
// (a SeaResult, or SEA_RC_ACTIVE_CONTENT / SEA_RC_BLOCKED_BY_POLICY). `recursive` marks a scan of
// an object found inside another. `extensionName`, when given, is the file name the extension is
// taken from in place of the object name (a decoded payload named for reports as "report.pdf
// (uudecoded)" still has the extension of "report.pdf"). With `extensionForContentOnly` that
// extension only tells the content checks what kind of document the bytes are (a data URL's media
// type): the MIME and extension lists and the extension match, which judge the names senders give,
// see none. `charset`, when given, is the label of the encoding that the container of a nested
// object names for its bytes (a data URL's charset parameter). The markup checks read the object
// in its encoding: a UTF-8 or UTF-16 byte-order mark decides, then `charset`, then the 16-bit
// layout of an XML declaration; UTF-16 text is converted to UTF-8 once for them, and the engine and
// every other check read the bytes as they stand. Returns 0 accept, -2 virus, -3 active content,
// -6 blocked by policy, or a positive NW-VSI code. Every call adds one content entry to the scan
// information and counts the object as scanned.
int VsaScanBuffer(int slot, VSA_SCANPARAM* scanParam, VSA_SCANINFO* scanInfo, VsaScanOptions* options, char* extension,
                  std::string* message, SeaRequest* request, SeaReply* reply, bool recursive,
                  const char* extensionName = nullptr, bool extensionForContentOnly = false,
                  const char* charset = nullptr);

// Whether an object found inside the one this thread scans now would be looked into (true) or
// refused for the extraction depth (false), by the same limit the buffer scan applies.
bool VsaNestedScanWithinDepth(const VsaScanOptions* options);
