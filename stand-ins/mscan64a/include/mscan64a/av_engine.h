// The calling convention between mcafee-worker and the scanning engine library (mscan64a.so):
// tagged parameter lists, the initialisation result with its virus-data descriptions, the
// per-scan records the worker owns, the records the engine hands to the worker's callback, and
// the tag, event and I/O request numbers. The worker's binding and our engine library both
// include this one header, so the two sides cannot drift apart.
//
// Every record is packed and little-endian. Pointers travel as u64 values; fields that sit at
// unaligned offsets are only ever accessed through the packed record (alignment 1) or memcpy,
// never through a typed pointer to the field, so the sanitizers stay quiet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "engine records are little-endian");
static_assert(sizeof(void*) == 8, "the engine interface carries pointers in 64-bit fields");

// --- Parameter tags ------------------------------------------------------------------------------

inline constexpr uint16_t AV_TAG_OBJECT = 7;       // scan: pointer to AV_OBJECT (28)
inline constexpr uint16_t AV_TAG_CALLBACK = 100;   // both: address of the AV_CALLBACK (8)
inline constexpr uint16_t AV_TAG_SCANINFO = 101;   // scan: the callback's context, AV_SCANINFO* (328)
inline constexpr uint16_t AV_TAG_APIVERSION = 107; // init: AV_INTERFACE_VERSION (8)
inline constexpr uint16_t AV_TAG_ENGINEDIR = 108;  // init: folder of the engine library (path text)
inline constexpr uint16_t AV_TAG_DATSET = 110;     // init: AV_DATSET of names, scan and clean files
inline constexpr uint16_t AV_TAG_EXTRADAT = 112;   // init: AV_DATSET of extra.dat
inline constexpr uint16_t AV_TAG_EXTRACT = 403;    // scan: open archives and scan their members
inline constexpr uint16_t AV_TAG_HEURISTICS = 404; // scan: report objects the engine cannot open
                                                   // (encrypted, over a limit) as not scanned
inline constexpr uint16_t AV_TAG_ALLMATCHES = 502; // scan: report every detection, not the first
inline constexpr uint16_t AV_TAG_MAXDEPTH = 601;   // scan: deepest archive nesting to open

// Value expected under AV_TAG_APIVERSION: an engine refuses a caller written for another layout.
inline constexpr uint32_t AV_INTERFACE_VERSION = 0x4D530A01;

// Room of the two lists the worker builds.
inline constexpr size_t AV_INIT_LIST_ENTRIES = 10;
inline constexpr size_t AV_SCAN_LIST_ENTRIES = 20;

// --- Statuses of the three entry points ----------------------------------------------------------

inline constexpr uint16_t AV_OK = 0;
inline constexpr uint16_t AV_STATUS_BAD_LIST = 1;       // list or record malformed, tag missing
inline constexpr uint16_t AV_STATUS_BAD_VERSION = 2;    // AV_TAG_APIVERSION missing or wrong
inline constexpr uint16_t AV_STATUS_DAT_MISSING = 3;    // a virus-data file cannot be read
inline constexpr uint16_t AV_STATUS_DAT_INVALID = 4;    // a virus-data file is not ours or damaged
inline constexpr uint16_t AV_STATUS_NO_SIGNATURES = 5;  // nothing to detect: refused, never "clean"
inline constexpr uint16_t AV_STATUS_ENGINE = 6;         // the scanning core failed
inline constexpr uint16_t AV_STATUS_BAD_HANDLE = 7;     // unknown engine handle
inline constexpr uint16_t AV_STATUS_BAD_OBJECT = 8;     // AV_OBJECT malformed or I/O refused

// --- Callback events (second argument of AV_CALLBACK) --------------------------------------------

inline constexpr uint16_t AV_EV_ASK_REPAIR = 1031;   // may the engine repair? (not asked by ours)
inline constexpr uint16_t AV_EV_ASK_DELETE = 1032;
inline constexpr uint16_t AV_EV_ASK_RENAME = 1033;
inline constexpr uint16_t AV_EV_PASSES = 1036;       // param2: number of passes over the object
inline constexpr uint16_t AV_EV_OBJECT_NAME = 1041;  // param2: const char* of the object about to be scanned
inline constexpr uint16_t AV_EV_OPENED = 1042;
inline constexpr uint16_t AV_EV_NOT_SCANNED = 1044;  // param2: engine error number (AV_ERR_*)
inline constexpr uint16_t AV_EV_DETECTED = 1045;     // param2: AV_DETECTION*
inline constexpr uint16_t AV_EV_NOT_CLEANED = 1046;  // param2: engine error number
inline constexpr uint16_t AV_EV_REPAIRED = 1047;     // param2: AV_REPAIR*
inline constexpr uint16_t AV_EV_CLOSED = 1049;
inline constexpr uint16_t AV_EV_IO = 1050;           // param2: AV_IOREQUEST*
inline constexpr uint16_t AV_EV_ASK_CONTINUE = 1056;
inline constexpr uint16_t AV_EV_LEVEL_RESET = 1061;  // clear the current level's state
inline constexpr uint16_t AV_EV_ENTER = 1062;        // param2: nesting level after entering
inline constexpr uint16_t AV_EV_LEAVE = 1063;        // param2: nesting level before leaving
inline constexpr uint16_t AV_EV_DONE = 1064;         // param2: AV_DONE_*

// States of AV_EV_DONE; any other value means "not scanned".
inline constexpr uint32_t AV_DONE_OK = 0;
inline constexpr uint32_t AV_DONE_NOT_SCANNED = 2;
inline constexpr uint32_t AV_DONE_INFECTED = 3;

// Engine error numbers of AV_EV_NOT_SCANNED and AV_EV_NOT_CLEANED (those our engine sends).
inline constexpr uint32_t AV_ERR_NONE = 0;
inline constexpr uint32_t AV_ERR_IO = 2;
inline constexpr uint32_t AV_ERR_ENCRYPTED = 3;
inline constexpr uint32_t AV_ERR_MEMORY = 4;
inline constexpr uint32_t AV_ERR_CRITICAL = 6;
inline constexpr uint32_t AV_ERR_ZERO_LENGTH = 13;
inline constexpr uint32_t AV_ERR_NESTING = 24;
inline constexpr uint32_t AV_ERR_UNSUPPORTED = 26;

// --- Object I/O request types (AV_IOREQUEST.type) ------------------------------------------------

inline constexpr uint16_t AV_IO_BASENAME = 2;     // name after the last separator -> name buffer
inline constexpr uint16_t AV_IO_FULLNAME = 3;     // whole name -> name buffer
inline constexpr uint16_t AV_IO_LENGTH = 4;       // value = object length
inline constexpr uint16_t AV_IO_REWIND = 7;       // position = 0
inline constexpr uint16_t AV_IO_EXISTS = 8;       // value = 1
inline constexpr uint16_t AV_IO_READ = 11;        // read.count bytes at the position into read.buffer
inline constexpr uint16_t AV_IO_WRITE = 12;       // refused: read.count = 0
inline constexpr uint16_t AV_IO_SEEK = 16;        // position = value; value = 1
inline constexpr uint16_t AV_IO_TELL = 19;        // value = position
inline constexpr uint16_t AV_IO_EXTENSION = 24;   // up to three characters -> extension buffer
inline constexpr uint16_t AV_IO_ATTRIBUTES = 25;  // 25..27: attributes = 0
inline constexpr uint16_t AV_IO_DISPLAYNAME = 31; // as AV_IO_BASENAME

// Buffers the engine supplies for name answers: a name is cut at 359 characters, an extension
// at three.
inline constexpr size_t AV_NAME_BUFFER_SIZE = 360;
inline constexpr size_t AV_EXTENSION_BUFFER_SIZE = 4;

// --- Records -------------------------------------------------------------------------------------

#pragma pack(push, 1)

// One entry of a parameter list.
struct AV_PARAM {
  uint16_t size;    // always sizeof(AV_PARAM)
  uint16_t tag;
  uint32_t length;  // length of what `value` stands for
  uint64_t value;   // a number or a pointer
};

struct AV_PARAMLIST {
  uint16_t size;        // always sizeof(AV_PARAMLIST)
  uint16_t count;
  uint64_t parameters;  // AV_PARAM* of the first entry (unaligned at byte 4)
};

// Value of AV_TAG_DATSET / AV_TAG_EXTRADAT.
struct AV_DATSET {
  uint16_t size;   // always sizeof(AV_DATSET)
  uint16_t reserved1;
  uint16_t nfiles;
  uint16_t reserved2;
  uint64_t files;  // const char* const*: the files' paths
};

// Filled by AVInitialise; everything it points to belongs to the engine until it is unloaded.
// A start that failed on its virus data (AV_STATUS_DAT_MISSING, AV_STATUS_DAT_INVALID,
// AV_STATUS_NO_SIGNATURES, AV_STATUS_ENGINE) still describes the sets it was given: the file that
// made it fail carries the status in its own description and in its set's; when no single file
// is to blame, only the main set carries it. The sets' versions and counts are then zero.
struct AV_INITRESULT {
  uint16_t size;    // written by the caller: sizeof(AV_INITRESULT)
  uint16_t reserved1;
  uint64_t handle;  // engine handle for AVScanObject and AVClose
  uint32_t major;   // engine version
  uint32_t minor;
  uint32_t build;
  uint16_t nsets;   // number of virus-data sets
  uint16_t reserved2;
  uint64_t sets;    // const AV_DATSETINFO* const*
};

inline constexpr uint16_t AV_DATSET_MAIN = 1;
inline constexpr uint16_t AV_DATSET_EXTRA = 4;

// Description of one loaded virus-data set.
struct AV_DATSETINFO {
  uint16_t size;      // sizeof(AV_DATSETINFO)
  uint16_t index;     // 1-based
  uint32_t reserved1;
  uint16_t type;      // AV_DATSET_MAIN or AV_DATSET_EXTRA
  uint16_t reserved2;
  uint32_t major;     // virus-data version
  uint32_t minor;
  uint32_t viruses;   // threats the set can name
  uint32_t variants;  // further signatures of those threats
  uint16_t nfiles;
  uint16_t reserved3;
  uint64_t files;     // const AV_DATFILEINFO* const*
  uint16_t status;    // 0 = loaded
  uint16_t reserved4[3];
};

inline constexpr uint16_t AV_DATFILE_NAMES = 1;
inline constexpr uint16_t AV_DATFILE_SCAN = 2;
inline constexpr uint16_t AV_DATFILE_CLEAN = 3;
inline constexpr uint16_t AV_DATFILE_EXTRA = 4;

// Description of one file of a virus-data set.
struct AV_DATFILEINFO {
  uint16_t size;    // sizeof(AV_DATFILEINFO)
  uint16_t type;    // AV_DATFILE_*
  uint64_t path;    // const char*
  uint16_t date;    // MS-DOS date: day bits 0-4, month bits 5-8, year - 1980 from bit 9
  uint16_t status;  // 0 = loaded
};

// One nesting level of the callback's scan state.
struct AV_LEVELINFO {
  uint64_t name;    // detection name of the level (none = 0)
  uint32_t flags1;
  uint32_t flags2;  // set when the level's object was repaired
};

inline constexpr size_t AV_MAX_LEVELS = 20;

// The callback's scan state; the engine hands it back unchanged as the callback's context.
struct AV_SCANINFO {
  uint32_t clean_failed;
  uint32_t level;  // current nesting level as counted by the worker
  AV_LEVELINFO levels[AV_MAX_LEVELS];
};

// The worker's view of the object: the engine never reads it, it only passes its address back
// in AV_IOREQUEST.handle.
struct AV_STREAM {
  uint64_t length;
  uint64_t position;
  uint64_t data;     // const uint8_t*
  uint64_t length2;  // the length again
  uint64_t name;     // const char*: the object name
};

struct AV_OBJECT {
  uint16_t size;    // sizeof(AV_OBJECT)
  uint16_t kind;    // AV_OBJECT_KIND_STREAM
  uint16_t access;  // AV_OBJECT_ACCESS_READ
  uint16_t reserved1;
  uint64_t reserved2;
  uint64_t stream;  // AV_STREAM*: the handle of every I/O request about this object
  uint32_t mode;    // AV_OBJECT_MODE
};

inline constexpr uint16_t AV_OBJECT_KIND_STREAM = 4;
inline constexpr uint16_t AV_OBJECT_ACCESS_READ = 2;
inline constexpr uint32_t AV_OBJECT_MODE = 8;

// Second value of AV_EV_DETECTED; valid only during the callback.
struct AV_DETECTION {
  uint16_t size;       // sizeof(AV_DETECTION)
  uint16_t reserved1;
  uint32_t level;      // nesting level of the object the threat was found in
  uint16_t reserved2;
  uint16_t type;       // detection type (0 virus, 1 trojan, 4 packer, 5 joke, ... 13 unwanted package)
  uint32_t reserved3;
  uint64_t name;       // const char*: threat name
  uint32_t cleanable;  // 1 when the engine could remove the threat
  uint32_t reserved4;
};

inline constexpr uint16_t AV_REPAIR_SCOPE_LEVELS = 4;

// Second value of AV_EV_REPAIRED.
struct AV_REPAIR {
  uint16_t size;  // sizeof(AV_REPAIR)
  uint16_t reserved[5];
  uint16_t scope; // AV_REPAIR_SCOPE_LEVELS: every level from the current one down to `level`
  uint16_t level;
};

// Second value of AV_EV_IO. The eight bytes at 12 are a value, or the address of a name buffer,
// or (reads and writes) a 32-bit count followed by the buffer's address at 16.
struct AV_IOREQUEST {
  uint16_t size;    // sizeof(AV_IOREQUEST)
  uint16_t type;    // AV_IO_*
  uint64_t handle;  // AV_OBJECT.stream (0 = none)
  union {
    uint64_t value;
    struct {
      uint32_t count;
      uint64_t buffer;
    } io;
  } u;
  uint32_t reserved;
  uint32_t attributes;
};

#pragma pack(pop)

static_assert(sizeof(AV_PARAM) == 16);
static_assert(offsetof(AV_PARAM, size) == 0);
static_assert(offsetof(AV_PARAM, tag) == 2);
static_assert(offsetof(AV_PARAM, length) == 4);
static_assert(offsetof(AV_PARAM, value) == 8);

static_assert(sizeof(AV_PARAMLIST) == 12);
static_assert(offsetof(AV_PARAMLIST, size) == 0);
static_assert(offsetof(AV_PARAMLIST, count) == 2);
static_assert(offsetof(AV_PARAMLIST, parameters) == 4);

static_assert(sizeof(AV_DATSET) == 16);
static_assert(offsetof(AV_DATSET, size) == 0);
static_assert(offsetof(AV_DATSET, nfiles) == 4);
static_assert(offsetof(AV_DATSET, files) == 8);

static_assert(sizeof(AV_INITRESULT) == 36);
static_assert(offsetof(AV_INITRESULT, size) == 0);
static_assert(offsetof(AV_INITRESULT, handle) == 4);
static_assert(offsetof(AV_INITRESULT, major) == 12);
static_assert(offsetof(AV_INITRESULT, minor) == 16);
static_assert(offsetof(AV_INITRESULT, build) == 20);
static_assert(offsetof(AV_INITRESULT, nsets) == 24);
static_assert(offsetof(AV_INITRESULT, sets) == 28);

static_assert(sizeof(AV_DATSETINFO) == 48);
static_assert(offsetof(AV_DATSETINFO, type) == 8);
static_assert(offsetof(AV_DATSETINFO, major) == 12);
static_assert(offsetof(AV_DATSETINFO, minor) == 16);
static_assert(offsetof(AV_DATSETINFO, viruses) == 20);
static_assert(offsetof(AV_DATSETINFO, variants) == 24);
static_assert(offsetof(AV_DATSETINFO, nfiles) == 28);
static_assert(offsetof(AV_DATSETINFO, files) == 32);
static_assert(offsetof(AV_DATSETINFO, status) == 40);

static_assert(sizeof(AV_DATFILEINFO) == 16);
static_assert(offsetof(AV_DATFILEINFO, type) == 2);
static_assert(offsetof(AV_DATFILEINFO, path) == 4);
static_assert(offsetof(AV_DATFILEINFO, date) == 12);
static_assert(offsetof(AV_DATFILEINFO, status) == 14);

static_assert(sizeof(AV_LEVELINFO) == 16);
static_assert(offsetof(AV_LEVELINFO, name) == 0);
static_assert(offsetof(AV_LEVELINFO, flags1) == 8);
static_assert(offsetof(AV_LEVELINFO, flags2) == 12);

static_assert(sizeof(AV_SCANINFO) == 328);
static_assert(offsetof(AV_SCANINFO, clean_failed) == 0);
static_assert(offsetof(AV_SCANINFO, level) == 4);
static_assert(offsetof(AV_SCANINFO, levels) == 8);

static_assert(sizeof(AV_STREAM) == 40);
static_assert(offsetof(AV_STREAM, length) == 0);
static_assert(offsetof(AV_STREAM, position) == 8);
static_assert(offsetof(AV_STREAM, data) == 16);
static_assert(offsetof(AV_STREAM, length2) == 24);
static_assert(offsetof(AV_STREAM, name) == 32);

static_assert(sizeof(AV_OBJECT) == 28);
static_assert(offsetof(AV_OBJECT, size) == 0);
static_assert(offsetof(AV_OBJECT, kind) == 2);
static_assert(offsetof(AV_OBJECT, access) == 4);
static_assert(offsetof(AV_OBJECT, reserved2) == 8);
static_assert(offsetof(AV_OBJECT, stream) == 16);
static_assert(offsetof(AV_OBJECT, mode) == 24);

static_assert(sizeof(AV_DETECTION) == 32);
static_assert(offsetof(AV_DETECTION, type) == 10);
static_assert(offsetof(AV_DETECTION, name) == 16);
static_assert(offsetof(AV_DETECTION, cleanable) == 24);

static_assert(sizeof(AV_REPAIR) == 16);
static_assert(offsetof(AV_REPAIR, scope) == 12);
static_assert(offsetof(AV_REPAIR, level) == 14);

static_assert(sizeof(AV_IOREQUEST) == 32);
static_assert(offsetof(AV_IOREQUEST, type) == 2);
static_assert(offsetof(AV_IOREQUEST, handle) == 4);
static_assert(offsetof(AV_IOREQUEST, u) == 12);
static_assert(offsetof(AV_IOREQUEST, u.io.count) == 12);
static_assert(offsetof(AV_IOREQUEST, u.io.buffer) == 16);
static_assert(offsetof(AV_IOREQUEST, attributes) == 28);

// --- Functions -----------------------------------------------------------------------------------

// The worker's event callback: context is the value of AV_TAG_SCANINFO, handed back unchanged.
typedef int32_t (*AV_CALLBACK)(uint64_t context, uint16_t event, uint64_t param1, uint64_t param2);

typedef uint16_t (*AVInitialise_t)(const AV_PARAMLIST* parameters, AV_INITRESULT* result);
typedef uint16_t (*AVScanObject_t)(uint64_t handle, const AV_PARAMLIST* parameters, uint64_t reserved);
typedef uint16_t (*AVClose_t)(uint64_t handle);

// --- Helpers for both sides ----------------------------------------------------------------------

// A pointer as the engine interface carries it, and back.
inline uint64_t AvValue(const void* pointer) {
  uint64_t value;
  std::memcpy(&value, &pointer, sizeof value);
  return value;
}
template <class T>
inline T* AvPointer(uint64_t value) {
  T* pointer;
  std::memcpy(&pointer, &value, sizeof pointer);
  return pointer;
}

// The first entry of a list, read without assuming the list is aligned.
inline AV_PARAM* AvListEntries(const AV_PARAMLIST* list) {
  uint64_t value;
  std::memcpy(&value, reinterpret_cast<const unsigned char*>(list) + offsetof(AV_PARAMLIST, parameters),
              sizeof value);
  return AvPointer<AV_PARAM>(value);
}
inline void AvSetListEntries(AV_PARAMLIST* list, const AV_PARAM* entries) {
  uint64_t value = AvValue(entries);
  std::memcpy(reinterpret_cast<unsigned char*>(list) + offsetof(AV_PARAMLIST, parameters), &value,
              sizeof value);
}

// MS-DOS date of a calendar day.
inline constexpr uint16_t AvDosDate(int year, int month, int day) {
  return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
inline constexpr int AvDosDay(uint16_t date) { return date & 0x1F; }
inline constexpr int AvDosMonth(uint16_t date) { return (date >> 5) & 0x0F; }
inline constexpr int AvDosYear(uint16_t date) { return (date >> 9) + 1980; }
