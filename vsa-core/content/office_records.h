// Record walks inside the streams of legacy Office documents, where Excel and PowerPoint keep
// macros, embedded objects and encryption: the BIFF records of a workbook's globals and the record
// tree of a presentation. Every length read from a stream is checked against the stream and the
// enclosing record before it is used, and every step moves forward, so a walk is linear in the
// stream; a malformed stream ends the walk as "not found" with a trace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// One stream of a compound document: its size and a reader that fills `out` with `n` bytes from
// `offset`, false when the stream cannot deliver them.
struct VsaOleStream {
  uint64_t size = 0;
  std::function<bool(uint64_t offset, size_t n, uint8_t* out)> read;
};

// A stream held in memory (tests, fuzzing).
VsaOleStream VsaOleStreamOf(const uint8_t* data, uint64_t size);

// The globals of a workbook ("Workbook", or "Book" of Excel 5), from the BOF record to the first
// EOF. 1 when, for VSA_OLE_MACROS, a BOUNDSHEET record names a sheet of type 1 (Excel 4.0 macro
// sheet) or 6 (VBA module), or, for VSA_OLE_ENCRYPTED, a FILEPASS record comes before the EOF;
// else 0 (also for a stream that does not begin with a BOF record or ends malformed).
int VsaBiffFinds(const VsaOleStream& workbook, int kind);

// The records of a "PowerPoint Document" stream, walked in order into every container. 1 when,
// for VSA_OLE_MACROS, a VBAInfoAtom inside a VBAInfoContainer says fHasMacros = 1; for
// VSA_OLE_OBJECTPOOL, an ExOleEmbedContainer, ExOleLinkContainer or ExControlContainer is met;
// for VSA_OLE_ENCRYPTED, a CryptSession10Container is met. VSA_OLE_UNREAD when nothing was found
// and a container nested deeper than the walk's bound was stepped over unread; else 0.
int VsaPptFinds(const VsaOleStream& document, int kind);

// An encrypted presentation keeps its CryptSession10Container unencrypted among encrypted records,
// so it is found the way PowerPoint finds it: the "Current User" stream names the current
// UserEditAtom, whose encryptSessionPersistIdRef is looked up in the persist directories of the
// edit chain. 1 when that reference leads to a CryptSession10Container, else 0.
int VsaPptCryptSession(const VsaOleStream& document, const VsaOleStream& currentUser);
