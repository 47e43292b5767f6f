// The record of the trace paths that the programs of one control service's installation have
// used. A program keeps the trace file (and its semaphore) it opened when [TRACE] TRACEFILE
// changes under it, and a program that is killed leaves that semaphore in /dev/shm; the service
// removes such semaphores once nothing holds them, so it must know the names of earlier
// configurations too, also those of a service before it that was killed.
#pragma once

#include <string>
#include <vector>

// Removes the semaphores of the trace paths in `record_file` and in `current` that no process
// holds any more, then writes the record anew with `current` and the paths whose semaphore is
// still in use, when `write` is set (the record is the instance's: only a service that holds, or
// held, the configuration's lock file writes it). Returns the paths whose semaphore was removed.
// An empty `record_file` keeps no record: only `current` is looked at. The record holds at most kCtlTraceRecordMax paths; a file
// that cannot be read or written only narrows what is looked at.
std::vector<std::string> CtlUpdateTraceRecord(const std::string& record_file, const std::vector<std::string>& current,
                                              bool write);

inline constexpr size_t kCtlTraceRecordMax = 256;
