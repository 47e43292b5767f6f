// Records that cross between processes: the scan request that vsa-core sends, the two replies a
// worker sends back through the broker, the one-byte signals between broker and worker, and the
// control message of the control queue. Plain little-endian structs of fixed-width fields, with
// every size and offset checked at compile time: vsa-core, the control services and the workers
// all include this one header, so the sides can never drift apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// --- Message types -------------------------------------------------------------------------------

// Every request record carries this type word; nobody checks it.
inline constexpr uint32_t SEA_MSG_REQUEST = 0x8001;
// Every reply record begins with JobID + SEA_MSG_REPLY (32-bit wrap-around).
inline constexpr uint32_t SEA_MSG_REPLY = 0x8002;

// The reply type word for a request's job id (JobID + SEA_MSG_REPLY); one of the runtime's
// string and number helpers (runtime/strings.h), declared here too for the record writers.
uint32_t SeaReplyType(uint32_t jobId);

// --- Signals between broker and worker (one frame holding one byte) ------------------------------

inline constexpr uint8_t PPP_READY = 0x01;      // worker: I can take a request
inline constexpr uint8_t PPP_HEARTBEAT = 0x02;  // both ways: still alive
// A worker's socket identity: this prefix, its process id, "-", the number of its connection, "-"
// and the number of the socket on that connection ("SEA-4711-1-3"), so that the broker can tell
// which request a worker that the pool saw end was holding, and that two sockets are the same
// worker's (all but the last number equal): one that comes back on a new socket has lost what was
// on the way to the old one.
inline constexpr char PPP_WORKER_IDENTITY_PREFIX[] = "SEA-";

// --- Scan request ------------------------------------------------------------------------------

// What a request asks of the worker. The record's field is a plain int32_t: a worker must cope
// with any value that arrives.
enum class SeaAction : int32_t {
  INIT = 0,          // start the engine, answer with SeaInitReply
  SCAN_BUFFER = 6,   // scan the data frame
  CLEAN_BUFFER = 7,  // scan and try to clean the data frame
};

// Request bit: unpack archives inside the object.
inline constexpr uint32_t SEA_PARAM_EXTRACT = 0x1;

inline constexpr size_t SEA_SID_SIZE = 16;       // 14 characters + NUL + padding
inline constexpr size_t SEA_SID_MAX = 14;
inline constexpr size_t SEA_OBJECT_SIZE = 1020;
inline constexpr size_t SEA_OBJECT_MAX = 259;    // longer object names are cut

struct SeaRequest {
  uint32_t mtype;       // SEA_MSG_REQUEST
  int32_t action;       // SeaAction
  uint32_t JobID;
  uint32_t Key;         // always 0
  uint32_t Len;         // object bytes in the data frame (low 32 bits of the length)
  uint32_t Parameter;   // SEA_PARAM_EXTRACT
  char SID[SEA_SID_SIZE];
  char Object[SEA_OBJECT_SIZE];
};
static_assert(sizeof(SeaRequest) == 1060);
static_assert(offsetof(SeaRequest, mtype) == 0);
static_assert(offsetof(SeaRequest, action) == 4);
static_assert(offsetof(SeaRequest, JobID) == 8);
static_assert(offsetof(SeaRequest, Key) == 12);
static_assert(offsetof(SeaRequest, Len) == 16);
static_assert(offsetof(SeaRequest, Parameter) == 20);
static_assert(offsetof(SeaRequest, SID) == 24);
static_assert(offsetof(SeaRequest, Object) == 40);

// A scan request is sent as the whole record; the INIT request as 1184 bytes, zero behind Object.
inline constexpr size_t SEA_SCAN_REQUEST_SIZE = sizeof(SeaRequest);
inline constexpr size_t SEA_INIT_REQUEST_SIZE = 1184;
// A worker copies a request frame into a cleared buffer of this size, so a short frame reads as
// zero in its missing fields and a long one is cut.
inline constexpr size_t SEA_REQUEST_BUFFER_SIZE = 4100;

// --- Worker results ----------------------------------------------------------------------------

enum SeaResult : int32_t {
  SEA_RC_OK = 0,
  SEA_RC_INFECTED = 1,
  SEA_RC_CLEANED = 2,
  SEA_RC_ACTIVE_CONTENT = 3,     // written by vsa-core only
  SEA_RC_BLOCKED_BY_POLICY = 4,  // written by vsa-core only
  SEA_RC_ENGINE_ERROR = 5,
  SEA_RC_NOT_INITIALISED = 6,
  SEA_RC_SCAN_FAILED = 7,
  SEA_RC_CLEAN_FAILED = 8,
  SEA_RC_BAD_PARAMETER = 9,
  SEA_RC_DATA_INVALID = 10,
  SEA_RC_NOT_SCANNED = 11,
};

// --- Scan reply --------------------------------------------------------------------------------

inline constexpr size_t SEA_REPLY_TEXT_SIZE = 512;
inline constexpr size_t SEA_REPLY_VIRUSNAME_SIZE = 511;

struct SeaReply {
  uint32_t mtype;       // SeaReplyType(JobID)
  int32_t rc;           // SeaResult
  uint32_t infections;  // number of detections
  uint32_t detection;   // detection code handed on to the host
  uint32_t category;    // threat category handed on to the host
  uint8_t cleanable;    // 1 when every detection can be cleaned
  char text[SEA_REPLY_TEXT_SIZE];
  char virusname[SEA_REPLY_VIRUSNAME_SIZE];
};
static_assert(sizeof(SeaReply) == 1044);
static_assert(offsetof(SeaReply, mtype) == 0);
static_assert(offsetof(SeaReply, rc) == 4);
static_assert(offsetof(SeaReply, infections) == 8);
static_assert(offsetof(SeaReply, detection) == 12);
static_assert(offsetof(SeaReply, category) == 16);
static_assert(offsetof(SeaReply, cleanable) == 20);
static_assert(offsetof(SeaReply, text) == 21);
static_assert(offsetof(SeaReply, virusname) == 533);

// --- Engine initialisation reply ---------------------------------------------------------------

inline constexpr size_t SEA_ENGINE_NAME_SIZE = 512;
inline constexpr size_t SEA_ENGINE_VERSION_SIZE = 256;
inline constexpr size_t SEA_DAT_VERSION_SIZE = 128;
inline constexpr size_t SEA_ERRORTEXT_SIZE = 254;

// Built by the worker over its own copy of the INIT request, so fields it does not set keep the
// request's (cleared) bytes.
struct SeaInitReply {
  uint32_t mtype;       // SeaReplyType(JobID)
  int32_t action;       // the request's action, unchanged
  uint32_t JobID;       // the request's job id, unchanged
  int32_t status;       // 0 = engine ready
  uint32_t signatures;
  uint16_t minute;      // install time of the engine version, UTC
  uint16_t hour;
  uint16_t day;         // 1..31
  uint16_t month;       // 1..12
  uint16_t year;        // four digits
  char EngineName[SEA_ENGINE_NAME_SIZE];
  char EngineVersion[SEA_ENGINE_VERSION_SIZE];
  char DATVersion[SEA_DAT_VERSION_SIZE];
  char errortext[SEA_ERRORTEXT_SIZE];
};
static_assert(sizeof(SeaInitReply) == 1180);
static_assert(offsetof(SeaInitReply, mtype) == 0);
static_assert(offsetof(SeaInitReply, action) == 4);
static_assert(offsetof(SeaInitReply, JobID) == 8);
static_assert(offsetof(SeaInitReply, status) == 12);
static_assert(offsetof(SeaInitReply, signatures) == 16);
static_assert(offsetof(SeaInitReply, minute) == 20);
static_assert(offsetof(SeaInitReply, hour) == 22);
static_assert(offsetof(SeaInitReply, day) == 24);
static_assert(offsetof(SeaInitReply, month) == 26);
static_assert(offsetof(SeaInitReply, year) == 28);
static_assert(offsetof(SeaInitReply, EngineName) == 30);
static_assert(offsetof(SeaInitReply, EngineVersion) == 542);
static_assert(offsetof(SeaInitReply, DATVersion) == 798);
static_assert(offsetof(SeaInitReply, errortext) == 926);
// The INIT reply is laid over the worker's request buffer.
static_assert(sizeof(SeaInitReply) <= SEA_REQUEST_BUFFER_SIZE);

// --- Control queue -----------------------------------------------------------------------------

inline constexpr int32_t CTL_SHUTDOWN = 12;

struct CtlControlMessage {
  int32_t mtype;   // not used
  int32_t action;  // CTL_SHUTDOWN; anything else is unknown
  uint32_t JobID;  // echoed in the reply
};
static_assert(sizeof(CtlControlMessage) == 12);
static_assert(offsetof(CtlControlMessage, mtype) == 0);
static_assert(offsetof(CtlControlMessage, action) == 4);
static_assert(offsetof(CtlControlMessage, JobID) == 8);

inline constexpr size_t CTL_REPLY_TEXT_SIZE = 1020;

struct CtlControlReply {
  uint32_t mtype;  // SeaReplyType(JobID)
  int32_t rc;      // 0 done, -1 unknown action
  char text[CTL_REPLY_TEXT_SIZE];  // NUL-terminated, zero behind the terminator
};
static_assert(sizeof(CtlControlReply) == 1028);
static_assert(offsetof(CtlControlReply, mtype) == 0);
static_assert(offsetof(CtlControlReply, rc) == 4);
static_assert(offsetof(CtlControlReply, text) == 8);

// Reads a control message from the first frame of a request: a short frame leaves the missing
// bytes zero, bytes after the twelfth are ignored.
inline CtlControlMessage CtlReadControlMessage(const void* data, size_t size) {
  CtlControlMessage message{};
  if (data != nullptr) {
    std::memcpy(&message, data, size < sizeof message ? size : sizeof message);
  }
  return message;
}

// Copies a request frame into a worker's cleared request buffer, never more than either holds.
// Returns the number of bytes copied.
inline size_t SeaCopyRequestFrame(uint8_t (&buffer)[SEA_REQUEST_BUFFER_SIZE], const void* data, size_t size) {
  std::memset(buffer, 0, sizeof buffer);
  size_t n = size < sizeof buffer ? size : sizeof buffer;
  if (data != nullptr && n > 0) {
    std::memcpy(buffer, data, n);
  }
  return n;
}

// The x86-64 and aarch64 Linux targets are little-endian, which the records rely on.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "wire records are little-endian");
