// The scan log: one ";"-separated line per top-level scan, appended by every process of one
// configuration under the scan-log semaphore, and packed into a ZIP archive beside it when it
// reaches its size limit. Fields are cleaned, so an object name cannot shift a field or start a
// line of its own.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "runtime/semaphore.h"

enum class VsaScanLogKind {
  kDummy,          // DUMMY engine or never-fail dummy: nothing was scanned
  kCleanFailOpen,  // accepted by FAIL_OPEN 2 after a failed scan
  kClean,
  kBlocked,  // result below 0
  kError,    // result above 0
};

struct VsaScanLogEntry {
  VsaScanLogKind kind;
  std::string time;  // ctime text without its line end
  std::string sid;
  std::string computer;
  std::string object;    // "empty_filename" when the host gave none
  std::string mimeType;  // of the first content entry ("" when none)
  std::string verdict;   // "QUARANTINED"/"BLOCKED", or "WARNING"/"ERROR"
  std::string detail;    // threat name, or error text
};

// Longest line, CR LF included.
inline constexpr size_t VSA_SCANLOG_LINE_MAX = 1023;

// A text as one field: ";", CR, LF and the other control characters become "_".
std::string VsaScanLogField(const std::string& text);

// The line in the format of its kind, cleaned and at most VSA_SCANLOG_LINE_MAX bytes: an
// over-long line loses the end of its object name first, then of its detail, never its line end.
std::string VsaFormatScanLogLine(const VsaScanLogEntry& entry);

// "<log>_<%F__%H-%M-%S>.zip" for `now` (local time), or the first free "..._<n>.zip" (n from 1
// to 99); "" when all of them exist.
std::string VsaScanLogArchiveName(const std::string& logPath, time_t now);

// Appends the line under the scan-log semaphore (waiting at most 3000 ms; a writer that cannot
// get it drops its line), first packing the log into its archive when it has reached
// maxSizeMb x 1000000 bytes.
void VsaWriteScanLog(const std::string& logPath, int64_t maxSizeMb, QFSem semaphore, const std::string& line);
