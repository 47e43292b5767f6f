// SAPCAR archives held in memory: the entry list and the extraction of one entry into the caller's
// buffer, decoding compressed blocks through SapcarDecompress. Pure byte processing: nothing here
// writes a trace line or touches the disk; callers report.
#pragma once

#include <cstdint>

#include "sapcar/sap_decompress.h"

// Entry kinds by type code: "RG" 0 (and every unknown code), "DR" 1, "SC" 2, "LK" 3, "SV" 4.
enum SapcarKind : int {
  SAPCAR_KIND_FILE = 0,
  SAPCAR_KIND_DIRECTORY = 1,
  SAPCAR_KIND_SC = 2,
  SAPCAR_KIND_LINK = 3,
  SAPCAR_KIND_SV = 4,
};

// One element of an entry list, in archive order. The list owns its entries and their names.
struct SapcarEntry {
  SapcarEntry* next;
  int kind;
  char* name;         // NUL-terminated copy of the entry name
  uint32_t mode;
  uint64_t time;
  uint64_t size;      // uncompressed size from the header
  uint64_t packed;    // sum of the entry's block lengths
  uint32_t checksum;  // stored checksum of the end block, set by the extraction
};

// Entry checksum: CRC-32 with the reflected polynomial 0xEDB88320, register starting at 0 and no
// final inversion. The table is a constant, so SapcarInitCrcTable has nothing left to do and scans
// may run before, during and after it.
void SapcarInitCrcTable();
void SapcarCrcUpdate(uint32_t* crc, const uint8_t* bytes, uint64_t count);

// Lists the entries of an archive held in memory, in archive order. The first 8 bytes (the
// archive magic) are skipped unread. The list ends before an entry whose header, name or user
// information runs past the end; an entry whose blocks run past the end is the last one listed.
// Returns the first entry, or none when no entry could be read; the caller frees the list with
// SapcarFreeEntries.
SapcarEntry* SapcarOpenBuffer(const uint8_t* archive, uint64_t length);

// SapcarOpenBuffer that also tells how many bytes of the archive the list accounts for (the
// magic, the complete entries and their blocks): `*listed` equals the length only when the walk
// read the archive to its very end, with nothing truncated and nothing unreadable behind it.
SapcarEntry* SapcarOpenBufferListed(const uint8_t* archive, uint64_t length, uint64_t* listed);

// Extracts entry `index` (from 0) of an archive held in memory into `output`, writing at most
// `capacity` bytes, and returns the number of bytes its blocks produced. Reading stops at the first
// block that does not fit in the archive or in the remaining capacity; what was produced until then
// is returned. A checksum mismatch does not change the result.
uint64_t SapcarExtractBufferEntry(const uint8_t* archive, uint64_t length, int index, uint8_t* output,
                                  uint64_t capacity);

// What one extraction saw besides its bytes, for callers that want to report on the member.
struct SapcarExtractReport {
  uint64_t produced;          // bytes written to the output (the extraction's result)
  uint32_t storedChecksum;    // checksum after the last end block read
  uint32_t computedChecksum;  // running checksum over the bytes produced
  bool checksumRead;          // an end block and its checksum were read
  bool checksumMatches;       // the last stored checksum equals the running one at that point
  bool stoppedEarly;          // a block did not fit in the archive, the capacity or the limits
};

// SapcarExtractBufferEntry that also fills `report` (which may be none).
uint64_t SapcarExtractBufferEntryReport(const uint8_t* archive, uint64_t length, int index, uint8_t* output,
                                        uint64_t capacity, SapcarExtractReport* report);

// The compression algorithms of entry `index`'s compressed blocks as a set of bits, 1 << the
// algorithm field of each block's compression header (SAP_ALGORITHM_LZC, SAP_ALGORITHM_LZH, or
// any other value a block names); 0 for an entry without compressed blocks or beyond the last.
unsigned SapcarEntryAlgorithms(const uint8_t* archive, uint64_t length, int index);

// Frees every entry of a list and its name; the list may be none.
void SapcarFreeEntries(SapcarEntry* list);

// Decodes a compressed block with the decoder its compression header names: the low 4 bits of
// byte 4 select LZC (1) or LZH (2), anything else gives SAP_DECOMP_BAD_ALGORITHM. The choice is made
// by the start call and kept in the state; continuation calls carry coded data only. Arguments and
// results are the decoders'.
int SapcarDecompress(SapDecompressState* state, const uint8_t* input, int inputLength, uint8_t* output,
                     int outputLength, int flags, int* consumed, int* produced);

// True when the bytes begin like an archive: at least 7 bytes equal to the first 7 of "CAR 2.00"
// (any eighth byte, so every 2.0x version, is accepted).
bool SapcarIsArchive(const uint8_t* bytes, uint64_t length);

// ---- Archives on disk ---------------------------------------------------------------------------
// The archive is read into memory and walked with the buffer operations above, so the file
// variants list and extract exactly what the buffer variants do.

// The entry list of the archive at `path`, or none (also when it cannot be read).
SapcarEntry* SapcarOpenFile(const char* path);
// SapcarExtractBufferEntry over the archive at `path`; a block of more than 65536 bytes ends the
// extraction.
uint64_t SapcarExtractFileEntry(const char* path, int index, uint8_t* output, uint64_t capacity);
// Unpacks every entry of the archive at `path` below `targetDir`, block by block (a block of more
// than 65536 bytes, a short read or a checksum mismatch ends the extraction; the file of a
// mismatching entry is deleted). Names that climb out ("../", "..\"), are absolute ("/", "\",
// a drive) or hold ":" end the extraction; files and folders are created only below the target,
// never through a symbolic link and never over an existing file. Returns the list of the entries
// extracted, or none with a reason in `error` (256 bytes) when the first one already failed.
SapcarEntry* SapcarExtractFile(const char* path, const char* targetDir, char* error);

// Streams entry `index` of an archive in memory to `sink` one block at a time, each block's
// output at most 65536 bytes (a compressed block is cut there). False when a block is larger than
// that or runs past the end, or its end checksum does not match; `sink` returning false stops the
// walk too.
bool SapcarStreamBufferEntry(const uint8_t* archive, uint64_t length, int index,
                             bool (*sink)(void* context, const uint8_t* bytes, uint64_t count), void* context);
