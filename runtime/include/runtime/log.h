// The trace: one file of time-stamped lines per program, shared by all its processes, switched
// on in section TRACE of the configuration and rotated into a ZIP archive at 50,000,000 bytes.
// Failures of the trace itself go to standard error, never to the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// Severity of a line, compared with TRACELEVEL (syslog severities).
enum QFTrcLevel {
  QF_TRC_EMERG = 0,    // usage errors and failures that stop a program at once
  QF_TRC_ALERT = 1,    // update-age alerts of the updaters
  QF_TRC_CRIT = 2,     // initialisation failed
  QF_TRC_ERROR = 3,
  QF_TRC_WARNING = 4,  // time-outs, retries
  QF_TRC_NOTICE = 5,   // banners
  QF_TRC_INFO = 6,     // versions, start and end of components
  QF_TRC_DEBUG = 7,    // every step
};

// Program suffixes of the trace file name.
inline constexpr char QF_TRC_SUFFIX_ADAPTER[] = "_VSA";
inline constexpr char QF_TRC_SUFFIX_CORE[] = "_LIB";
inline constexpr char QF_TRC_SUFFIX_SERVICE[] = "_CTL";
inline constexpr char QF_TRC_SUFFIX_WORKER[] = "_SEA";
inline constexpr char QF_TRC_SUFFIX_UPDATER[] = "_UPD";

// Size at which a trace file is rotated.
inline constexpr int64_t QF_TRC_ROTATE_BYTES = 50000000;
// Longest message of one line; longer text is cut.
inline constexpr int QF_TRC_MESSAGE_MAX = 16383;

// Configured level; -1 = off. Atomic: writers test it without taking the trace lock.
extern std::atomic<int> gTraceLevel;
extern char gTraceFileName[4096];
extern char gTraceSemaphoreName[4096];

// (Re)initialises tracing from section TRACE of <installation directory>/qfvsa31.cfg when
// configDir is NULL; with a directory the file is not read and tracing stays off.
void QFTrcInit(const char* configDir, const char* suffix);
// (Re)initialises tracing from section TRACE of the given configuration files, read in turn (a
// later file's value replaces an earlier one's): for programs whose configuration is more than the
// installation directory's file (runtime/config_files.h).
void QFTrcInitFromFiles(const std::vector<std::string>& files, const char* suffix);
// The trace path that a program reading `files` in turn writes with `suffix` (TRACEFILE, a
// relative one below the directory of the file naming it, then the suffix and ".log"), whatever
// TRACELEVEL says; "" when no file names a TRACEFILE.
std::string QFTrcPathFor(const std::vector<std::string>& files, const char* suffix);
// The name of the semaphore that serialises the lines of the trace file `path`.
std::string QFTrcSemaphoreName(const std::string& path);
// Removes the semaphore of the trace that `files` and `suffix` give when no process holds it any
// more: a program killed while it wrote that trace leaves it behind. One in use stays. True when
// one was removed.
bool QFTrcRemoveUnusedSemaphore(const std::vector<std::string>& files, const char* suffix);
// Writes one line when `level` <= the configured level. Never fails towards the caller.
int QFTrcLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void QFTrcOpenTrace();
void QFTrcCloseFile();
void QFTrcCloseTrace();
int QFTrcCallbackReadConfig(void* user, const char* section, const char* name, const char* value);
void QFTrcZipTracefile();
time_t QFTrcFileTime(const char* path);

// Whether a line of `level` would be written: lets hot paths skip building arguments.
bool QFTrcEnabled(int level);

// Test seam: the rotation threshold (QF_TRC_ROTATE_BYTES unless changed; <= 0 restores it).
void QFTrcSetRotateThreshold(int64_t bytes);

// Receives every line of level QF_TRC_ERROR or more severe, whether or not the trace writes it (a
// control service keeps the first one of its start-up for the clients that wait on it). One sink
// per process; nullptr removes it. The sink must not call QFTrcLog.
typedef void (*QFTrcErrorSink)(int level, const char* message);
void QFTrcSetErrorSink(QFTrcErrorSink sink);
