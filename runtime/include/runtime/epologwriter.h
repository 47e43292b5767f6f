// The writer of the shared ePO log: one line of ten ";"-separated fields per event, appended by
// vsa-core, mcafee-service, mcafee-worker and mcafee-updater and taken over by epo-notifier, which
// renames the file away and forwards its lines. Fields are cleaned so that no caller-supplied
// text (an SAP object name above all) can shift a field or forge a record.
#pragma once

#include "runtime/semaphore.h"

// Event ids.
enum EPOEventId {
  EPO_EVENT_SERVICE_START = 202950,
  EPO_EVENT_SERVICE_ERROR = 202951,
  EPO_EVENT_SERVICE_END = 202952,
  EPO_EVENT_TASK_END = 202953,
  EPO_EVENT_DETECT = 202954,
  EPO_EVENT_DETECT_CLEANED = 202955,
  EPO_EVENT_SCAN_ERROR = 202956,
  EPO_EVENT_ENGINE_UPDATE_END = 202957,
  EPO_EVENT_ENGINE_UPDATE_ERROR = 202958,
  EPO_EVENT_DAT_UPDATE_END = 202959,
  EPO_EVENT_DAT_UPDATE_ERROR = 202960,
};

// Source tags.
inline constexpr char EPO_SOURCE_VSA[] = "VSA";  // vsa-core
inline constexpr char EPO_SOURCE_CTL[] = "CTL";  // mcafee-service
inline constexpr char EPO_SOURCE_SEA[] = "SEA";  // mcafee-worker
inline constexpr char EPO_SOURCE_UPD[] = "UPD";  // mcafee-updater

// Name of the semaphore the callers open and hand to the writer, which does not use it.
inline constexpr char EPO_LOG_SEMAPHORE[] = "qf_EPOlogMutex";
// Longest line, carriage return and line feed included.
inline constexpr int EPO_LOG_LINE_MAX = 1023;
// How long an append waits for the file's lock byte before it gives the record up.
inline constexpr int EPO_LOG_LOCK_WAIT_MS = 1000;

// Appends one line "source;time;eventId;target;threatName;category;type;action;engine;dat\r\n"
// (note: the category comes before the type in the line, after it in the arguments). 0, or -1
// on failure (traced). NULL texts are written as a single blank.
int WriteEPOlogLine(const char* path, QFSem semaphore, const char* source, int eventId, const char* targetFileName,
                    const char* threatName, const char* threatType, const char* threatCategory,
                    const char* actionTaken, const char* engineVersion, const char* datVersion);

// Test seam: the lock wait of WriteEPOlogLine in milliseconds (EPO_LOG_LOCK_WAIT_MS unless set).
void EPOlogSetLockWait(int milliseconds);
