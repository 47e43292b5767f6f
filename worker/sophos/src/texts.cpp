// Status codes of the engine that have no reply of their own, as texts and result codes.
#include <cstdio>

#include "sophos/binding.h"

namespace {

// One known engine status: the text the reply carries and the result code it gets.
struct Row {
  // The status bit for bit as the engine returns it.
  uint32_t status;
  const char* text;
  // Result code returned for the status; the rows use 0, 1 and 5 to 10.
  int32_t rc;
};

// Searched one row at a time in SeaSaviErrorText, the first matching row winning; each text ends
// with a space.
constexpr Row kRows[] = {
    {0x00000000, "The function call succeeded. ", 0},
    {0x00000001, "The function call partly succeeded. ", 7},
    {0x20040203, "A virus was found during a scan. ", 1},
    {0x2004021D, "A call requesting several pieces of information did not return them all. ", 9},
    {0x2004021E, "The main body of virus data is out of date. ", 5},
    {0x2004021F, "No valid temp directory was found. ", 7},
    {0x20040221, "InterCheck is active and could not be disabled. ", 7},
    {0x20040224, "Cannot set option pvValue - the engine will not permit its pvValue as this option is immutable. ", 7},
    {0x20040232, "Information undefined. ", 7},
    {0x80004001, "The function is not implemented. ", 7},
    {0x80004002, "The caller specified a unknown interface (REFIID). ", 9},
    {0x8000FFFF, "An unexpected error occurred. ", 7},
    {0x8001010E, "A callback was registered in a different thread. ", 7},
    {0x80030070, "Scan aborted (option AUTO_ABORTED active). Might be an archive bomb. ", 7},
    {0x80040110, "The first parameter must be NULL. ", 9},
    {0x8007000E, "The function ran out of memory. ", 7},
    {0x80070057, "An argument suppled to the function had an invalid pvValue. ", 9},
    {0xA0040200, "The SAVI interface could not be initialized. ", 6},
    {0xA0040201, "The SAVI interface could not be terminated. ", 5},
    {0xA0040202, "An error occurred while scanning for viruses. ", 7},
    {0xA0040204, "A SAVI was called when it was not initialized. ", 6},
    {0xA0040205, "The version of InterCheck installed is not compatible with SAVI. ", 5},
    {0xA0040206, "InterCheck could not be disabled. ", 7},
    {0xA0040207, "InterCheck could not be disabled. ", 7},
    {0xA0040208, "The attempt to disinfect a file or sector failed. ", 8},
    {0xA0040209, "The attempt to disinfect file/sector failed. Not available. ", 8},
    {0xA004020A, "SAVI upgrade failed. ", 10},
    {0xA004020B, "SAVI could not locate an Sophos AV to use. ", 5},
    {0xA004020C, "An invalid engine configuration name was supplied. ", 9},
    {0xA004020D, "An invalid engine configuration type was supplied. ", 9},
    {0xA004020E, "An internal error occurred when accessing SAVI configuration. ", 5},
    {0xA004020F, "The function or file format are not supported by this SAVI. ", 5},
    {0xA0040210, "File couldn't be accessed. ", 7},
    {0xA0040211, "The file was compressed but no virus was found on the outer level. ", 7},
    {0xA0040212, "The file was encrypted. ", 7},
    {0xA0040213, "The additional virus location is unavailable. ", 5},
    {0xA0040214, "SAVI already initialized. ", 7},
    {0xA0040215, "Attempt to use a stub library. ", 9},
    {0xA0040216, "Buffer supplied was too small. ", 7},
    {0xA004021A, "Scan could not proceed. File was corrupted. ", 7},
    {0xA004021B, "Re-entering SAVI from within callback is not permitted. ", 5},
    {0xA004021C, "Error using callback within a SAVI client. ", 9},
    {0xA0040220, "The main body of virus data is missing. ", 5},
    {0xA0040222, "The virus data main body has an invalid version. ", 10},
    {0xA0040223, "SAVI must be reinitialized. ", 6},
    {0xA0040225, "The file is part of a multi-volume archive and cannot be scanned. ", 7},
    {0xA0040228, "Operation failed due to incompatible pending / ongoing activity. ", 7},
    {0xA0040231,
     "Problem while trying to create or write to a temporary file. Check permissions/available disk space directory. ", 7},
    {0xA0040236, "Internal error. SAVI can continue but a restart is advised. ", 7},
    {0xA0040237, "Scan terminated because the Virus Engine hit its storage recursion limit. ", 7},
};

}  // namespace

// Unknown statuses get a fixed text and SEA_RC_BAD_PARAMETER, which the tests expect as 9; a
// status with its own row gets that row's code.
int32_t SeaSaviErrorText(SaviHResult status, char* text, size_t size) {
  // The default text ends with a space like the rows' texts.
  const char* out = "Unknown SAVI error. ";
  int32_t rc = SEA_RC_BAD_PARAMETER;
  // Without a match, out and rc keep the unknown-status defaults.
  for (const Row& r : kRows) {
    // Compared as unsigned 32-bit values, so a negative SaviHResult with the top bit set matches a
    // row written in hex such as 0xA0040200.
    if (r.status == static_cast<uint32_t>(status)) {
      out = r.text;
      rc = r.rc;
      break;
    }
  }
  // snprintf cuts to size and terminates: an 8-byte buffer gets the first 7 characters; with size
  // 0 nothing is written, yet the code is still returned.
  if (size > 0) std::snprintf(text, size, "%s", out);
  return rc;
}
