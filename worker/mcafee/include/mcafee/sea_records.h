// The request and reply records the McAfee binding reads and fills. They belong to the shared
// wire header of the runtime; until that header is part of the tree, the binding declares the
// same records here (identical layout, checked below), so it builds either way.
#pragma once

#if __has_include("runtime/wire.h")
#include "runtime/wire.h"
#else

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t SEA_MSG_REPLY = 0x8002;
inline constexpr uint32_t SeaReplyType(uint32_t jobId) { return jobId + SEA_MSG_REPLY; }

enum class SeaAction : int32_t {
  INIT = 0,
  SCAN_BUFFER = 6,
  CLEAN_BUFFER = 7,
};

inline constexpr uint32_t SEA_PARAM_EXTRACT = 0x1;

struct SeaRequest {
  uint32_t mtype;
  int32_t action;
  uint32_t JobID;
  uint32_t Key;
  uint32_t Len;
  uint32_t Parameter;
  char SID[16];
  char Object[1020];
};

enum SeaResult : int32_t {
  SEA_RC_OK = 0,
  SEA_RC_INFECTED = 1,
  SEA_RC_CLEANED = 2,
  SEA_RC_ENGINE_ERROR = 5,
  SEA_RC_NOT_INITIALISED = 6,
  SEA_RC_SCAN_FAILED = 7,
  SEA_RC_CLEAN_FAILED = 8,
  SEA_RC_BAD_PARAMETER = 9,
  SEA_RC_DATA_INVALID = 10,
  SEA_RC_NOT_SCANNED = 11,
};

struct SeaReply {
  uint32_t mtype;
  int32_t rc;
  uint32_t infections;
  uint32_t detection;
  uint32_t category;
  uint8_t cleanable;
  char text[512];
  char virusname[511];
};

struct SeaInitReply {
  uint32_t mtype;
  int32_t action;
  uint32_t JobID;
  int32_t status;
  uint32_t signatures;
  uint16_t minute;
  uint16_t hour;
  uint16_t day;
  uint16_t month;
  uint16_t year;
  char EngineName[512];
  char EngineVersion[256];
  char DATVersion[128];
  char errortext[254];
};

#endif

// The offsets the binding relies on, whichever header declared the records.
static_assert(sizeof(SeaRequest) == 1060);
static_assert(offsetof(SeaRequest, action) == 4);
static_assert(offsetof(SeaRequest, JobID) == 8);
static_assert(offsetof(SeaRequest, Len) == 16);
static_assert(offsetof(SeaRequest, Parameter) == 20);
static_assert(offsetof(SeaRequest, SID) == 24);
static_assert(offsetof(SeaRequest, Object) == 40);
static_assert(sizeof(SeaReply) == 1044);
static_assert(offsetof(SeaReply, rc) == 4);
static_assert(offsetof(SeaReply, infections) == 8);
static_assert(offsetof(SeaReply, detection) == 12);
static_assert(offsetof(SeaReply, category) == 16);
static_assert(offsetof(SeaReply, cleanable) == 20);
static_assert(offsetof(SeaReply, text) == 21);
static_assert(offsetof(SeaReply, virusname) == 533);
static_assert(sizeof(SeaInitReply) == 1180);
static_assert(offsetof(SeaInitReply, signatures) == 16);
static_assert(offsetof(SeaInitReply, EngineName) == 30);
static_assert(offsetof(SeaInitReply, EngineVersion) == 542);
static_assert(offsetof(SeaInitReply, DATVersion) == 798);
