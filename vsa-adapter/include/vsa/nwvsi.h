// The NW-VSI records, constants and result codes that the SAP host, vsa-adapter and vsa-core
// exchange. Every record is a plain struct whose size and offsets are fixed by the host's 64-bit
// ABI; the static_asserts below are the contract, so a change that moves a field cannot build.
// Records are allocated with calloc/malloc and released with free by whichever library owns them.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Result codes (int) of every export of vsa-adapter and vsa-core.

inline constexpr int VSA_OK = 0;
inline constexpr int VSA_E_NO_MEMORY = 1;
inline constexpr int VSA_E_NULL_PARAM = 2;
inline constexpr int VSA_E_INVALID_PARAM = 3;
inline constexpr int VSA_E_NOT_INITIALISED = 5;
inline constexpr int VSA_E_BAD_VIRUS_DATA = 6;
inline constexpr int VSA_E_LOAD_FAILED = 7;
inline constexpr int VSA_E_DRIVER_FAILED = 9;
inline constexpr int VSA_E_NOT_SUPPORTED = 10;
inline constexpr int VSA_E_INVALID_SCANOBJECT = 11;
inline constexpr int VSA_E_SCAN_FAILED = 13;
inline constexpr int VSA_E_NOT_SCANNED = 14;
inline constexpr int VSA_E_STARTUP_TIMEOUT = 15;
inline constexpr int VSA_E_IN_USE = 16;
// Reserved answer of QFVsaInit on which the adapter unloads vsa-core at once.
inline constexpr int VSA_E_HANA_DB = 30;
inline constexpr int VSA_E_CLEANED = -1;
inline constexpr int VSA_E_VIRUS_FOUND = -2;
inline constexpr int VSA_E_ACTIVECONTENT_FOUND = -3;
inline constexpr int VSA_E_CLEAN_FAILED = -5;
inline constexpr int VSA_E_BLOCKED_BY_POLICY = -6;

// Name of a result code ("VSA_E_VIRUS_FOUND"), or nullptr for a code that has none.
constexpr const char* VsaResultName(int rc) {
  switch (rc) {
    case VSA_OK: return "VSA_OK";
    case VSA_E_NO_MEMORY: return "VSA_E_NO_MEMORY";
    case VSA_E_NULL_PARAM: return "VSA_E_NULL_PARAM";
    case VSA_E_INVALID_PARAM: return "VSA_E_INVALID_PARAM";
    case VSA_E_NOT_INITIALISED: return "VSA_E_NOT_INITIALISED";
    case VSA_E_BAD_VIRUS_DATA: return "VSA_E_BAD_VIRUS_DATA";
    case VSA_E_LOAD_FAILED: return "VSA_E_LOAD_FAILED";
    case VSA_E_DRIVER_FAILED: return "VSA_E_DRIVER_FAILED";
    case VSA_E_NOT_SUPPORTED: return "VSA_E_NOT_SUPPORTED";
    case VSA_E_INVALID_SCANOBJECT: return "VSA_E_INVALID_SCANOBJECT";
    case VSA_E_SCAN_FAILED: return "VSA_E_SCAN_FAILED";
    case VSA_E_NOT_SCANNED: return "VSA_E_NOT_SCANNED";
    case VSA_E_STARTUP_TIMEOUT: return "VSA_E_STARTUP_TIMEOUT";
    case VSA_E_IN_USE: return "VSA_E_IN_USE";
    case VSA_E_HANA_DB: return "VSA_E_HANA_DB";
    case VSA_E_CLEANED: return "VSA_E_CLEANED";
    case VSA_E_VIRUS_FOUND: return "VSA_E_VIRUS_FOUND";
    case VSA_E_ACTIVECONTENT_FOUND: return "VSA_E_ACTIVECONTENT_FOUND";
    case VSA_E_CLEAN_FAILED: return "VSA_E_CLEAN_FAILED";
    case VSA_E_BLOCKED_BY_POLICY: return "VSA_E_BLOCKED_BY_POLICY";
    default: return nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// Object types (VSA_SCANPARAM iObjectType; VSA_CONFIG object-type bit set).

inline constexpr int32_t VSA_OBJECT_BUFFER = 2;  // bytes in memory at p_data
inline constexpr int32_t VSA_OBJECT_FILE = 4;    // pszObjectName is a file path

// Action flags (VSA_SCANPARAM uiActionFlags; VSA_CONFIG actions).
inline constexpr uint32_t VSA_ACTION_CHECKMIME = 0x1;
inline constexpr uint32_t VSA_ACTION_SCAN = 0x2;
inline constexpr uint32_t VSA_ACTION_CLEAN = 0x8;
inline constexpr uint32_t VSA_ACTION_BLOCKACTIVE = 0x10;

// Value types of VSA_PARAM.
inline constexpr int32_t VSA_TYPE_BOOL = 0;
inline constexpr int32_t VSA_TYPE_INT = 3;
inline constexpr int32_t VSA_TYPE_STRING = 7;
inline constexpr int32_t VSA_TYPE_LONG = 8;

// Initialisation parameter codes (VSA_INITPARAMS).
inline constexpr int32_t VS_IP_INITDRIVERS = 0;
inline constexpr int32_t VS_IP_INITDRIVERDIRECTORY = 2;
inline constexpr int32_t VS_IP_INITSERVERS = 4;
inline constexpr int32_t VS_IP_INITTIMEOUT = 5;
inline constexpr int32_t VS_IP_INITTEMP_PATH = 10;
inline constexpr int32_t VS_IP_INITDIRECTORY = 11;
inline constexpr int32_t VS_IP_INITENGINES = 12;

// Option parameter codes (VSA_OPTPARAMS).
inline constexpr int32_t VS_OP_SCANBESTEFFORT = 100;
inline constexpr int32_t VS_OP_SCANALLFILES = 101;
inline constexpr int32_t VS_OP_SCANALLEMBEDDED = 103;
inline constexpr int32_t VS_OP_SCANEXTENSIONS = 104;
inline constexpr int32_t VS_OP_SCANEXTRACT = 108;
inline constexpr int32_t VS_OP_SCANEXTRACT_DEPTH = 112;
inline constexpr int32_t VS_OP_SCANLOGPATH = 114;
inline constexpr int32_t VS_OP_SCANMIMETYPES = 118;
inline constexpr int32_t VS_OP_BLOCKMIMETYPES = 300;
inline constexpr int32_t VS_OP_BLOCKEXTENSIONS = 301;

// Name of a parameter code: the configuration key for initialisation parameters ("INITDIRECTORY"),
// the option name for option parameters ("VS_OP_SCANEXTRACT"); nullptr for an unknown code.
constexpr const char* VsaParamName(int32_t code) {
  switch (code) {
    case VS_IP_INITDRIVERS: return "INITDRIVERS";
    case VS_IP_INITDRIVERDIRECTORY: return "INITDRIVERDIRECTORY";
    case VS_IP_INITSERVERS: return "INITSERVERS";
    case VS_IP_INITTIMEOUT: return "INITTIMEOUT";
    case VS_IP_INITTEMP_PATH: return "INITTEMP_PATH";
    case VS_IP_INITDIRECTORY: return "INITDIRECTORY";
    case VS_IP_INITENGINES: return "INITENGINES";
    case VS_OP_SCANBESTEFFORT: return "VS_OP_SCANBESTEFFORT";
    case VS_OP_SCANALLFILES: return "VS_OP_SCANALLFILES";
    case VS_OP_SCANALLEMBEDDED: return "VS_OP_SCANALLEMBEDDED";
    case VS_OP_SCANEXTENSIONS: return "VS_OP_SCANEXTENSIONS";
    case VS_OP_SCANEXTRACT: return "VS_OP_SCANEXTRACT";
    case VS_OP_SCANEXTRACT_DEPTH: return "VS_OP_SCANEXTRACT_DEPTH";
    case VS_OP_SCANLOGPATH: return "VS_OP_SCANLOGPATH";
    case VS_OP_SCANMIMETYPES: return "VS_OP_SCANMIMETYPES";
    case VS_OP_BLOCKMIMETYPES: return "VS_OP_BLOCKMIMETYPES";
    case VS_OP_BLOCKEXTENSIONS: return "VS_OP_BLOCKEXTENSIONS";
    default: return nullptr;
  }
}

// Size values written into StructSize; the host and vsa-core compare them as a version check.
inline constexpr uint64_t VSA_INIT_SIZE = 88;
inline constexpr uint64_t VSA_DRIVERINFO_SIZE = 48;
inline constexpr uint64_t VSA_SCANPARAM_SIZE = 48;
inline constexpr uint64_t VSA_CALLBACK_SIZE = 56;
inline constexpr uint64_t VSA_SCANINFO_SIZE = 80;
inline constexpr uint64_t VSA_CONTENTINFO_SIZE = 80;
inline constexpr uint64_t VSA_VIRUSINFO_SIZE = 72;
inline constexpr uint64_t VSA_SCANERROR_SIZE = 48;
inline constexpr uint64_t VSA_PARAM_SIZE = 32;
inline constexpr uint64_t VSA_CONFIG_SIZE = 64;
inline constexpr uint64_t VSA_ADAPTERINFO_SIZE = 56;

// Marker word of every VSA_INIT.
inline constexpr uint32_t VSA_INIT_MARKER = 0xd7d7d7d7u;

// ---------------------------------------------------------------------------------------------
// Records.

// One driver entry of a VSA_INIT.
struct VSA_DRIVERINFO {
  uint64_t StructSize;      // 48
  char* pszDriverText;
  uint16_t usDriverMajor;
  uint16_t usDriverMinor;
  int64_t DriverDate;       // time_t
  uint32_t uiSignatures;
  uint32_t uiReserved[2];
};

// Returned by an initialisation; the host passes it back with every scan.
struct VSA_INIT {
  uint64_t StructSize;      // 88
  uint64_t EngineSlot;      // 1-based engine slot
  uint32_t uiSignatures;
  uint32_t uiReserved[2];
  uint32_t uiMarker;        // VSA_INIT_MARKER
  uint16_t usDriverCount;
  VSA_DRIVERINFO* p_driverinfo;
  uint16_t usEngineMajor;
  uint16_t usEngineMinor;
  char* pszEngineName;
  int64_t PatternDate;      // time_t
  int32_t iErrorRC;
  char* pszErrorText;
};

// One object to scan, owned by the host.
struct VSA_SCANPARAM {
  uint64_t StructSize;      // 48
  int32_t iObjectType;      // VSA_OBJECT_BUFFER or VSA_OBJECT_FILE
  uint32_t uiActionFlags;   // VSA_ACTION_*
  char* pszObjectName;
  uint8_t* p_data;
  uint64_t ObjectLength;
  uint32_t uiCallerTag;
};

// The host's message callback. It is recorded for a scan and never invoked, so its exact
// signature does not matter to this system.
typedef void (*VSA_CALLBACK_FN)(void);

struct VSA_CALLBACK {
  uint64_t StructSize;      // 56
  VSA_CALLBACK_FN p_function;
  uint32_t uiMessageMask;
  void* p_userdata;
  uint64_t uiReserved[3];   // host fields that nothing here reads
};

// One scanned object (the top-level object or embedded content).
struct VSA_CONTENTINFO {
  uint64_t StructSize;      // 80
  int32_t iContentCode;
  char* pszExtension;
  char* pszMimeType;
  char* pszEncoding;
  uint32_t uiCallerTag;
  char* pszObjectName;
  uint64_t ObjectSize;
  uint64_t uiReserved[2];
};

// One finding: malware or a policy block.
struct VSA_VIRUSINFO {
  uint64_t StructSize;      // 72
  int32_t iReserved;
  int32_t iDetection;
  int32_t iCategory;
  int32_t iContentCode;
  int32_t iAction;          // 6 blocked, 2 cleaned
  char* pszVirusName;
  uint32_t uiCallerTag;
  char* pszObjectName;
  uint64_t ObjectSize;
  char* pszFreeTextInfo;
};

// The error of a scan (at most one).
struct VSA_SCANERROR {
  uint64_t StructSize;      // 48
  uint32_t uiCallerTag;
  char* pszObjectName;
  void* p_reserved;
  uint64_t iErrorCode;
  char* pszErrorText;
};

// The outcome of one scan call.
struct VSA_SCANINFO {
  uint64_t StructSize;      // 80
  uint32_t uiCallerTag;
  uint32_t uiScanned;       // also the number of p_contentinfo entries
  uint32_t uiNotScanned;
  uint32_t uiClean;
  uint32_t uiInfections;    // number of p_virusinfo entries
  uint32_t uiScanErrors;    // 0 or 1
  VSA_CONTENTINFO* p_contentinfo;
  VSA_VIRUSINFO* p_virusinfo;
  VSA_SCANERROR* p_scanerror;
  uint64_t uiReserved[3];
};

// One initialisation or option parameter. The value slot holds a pointer to the text for
// VSA_TYPE_STRING and the number itself for the other types.
struct VSA_PARAM {
  uint64_t StructSize;      // 32
  int32_t iParamCode;       // VS_IP_* or VS_OP_*
  int32_t iValueType;       // VSA_TYPE_*
  uint64_t uiLength;        // string length, size of a number, or 0
  union {
    uint64_t uiValue;
    char* pszValue;
  };
};

// A list of parameters handed to VsaInit.
struct VSA_INITPARAMS {
  uint16_t usParams;
  VSA_PARAM* p_params;
};

// A list of parameters handed to VsaScan (same layout).
struct VSA_OPTPARAMS {
  uint16_t usParams;
  VSA_PARAM* p_params;
};

// The adapter's identity. The record ends, after the two texts, with a reserved int and a
// reserved pointer that are always zero; the host relies on the size value 56.
struct VSA_ADAPTERINFO {
  uint64_t StructSize;      // 56
  int32_t iAdapterType;
  int32_t iAdapterFlags;
  uint16_t usVsiVersion;
  uint16_t usMajorVersion;
  uint16_t usMinorVersion;
  char* pszVendorText;
  char* pszAdapterText;
  int32_t iReserved;
  void* p_reserved;
};

// What the adapter supports, returned by VsaGetConfig and released by VsaEnd.
struct VSA_CONFIG {
  uint64_t StructSize;      // 64
  VSA_ADAPTERINFO* p_adapterinfo;
  uint32_t uiObjectTypes;   // VSA_OBJECT_BUFFER | VSA_OBJECT_FILE
  uint32_t uiActionFlags;   // VSA_ACTION_*
  uint32_t uiReserved[2];
  VSA_INITPARAMS* p_initparams;
  VSA_OPTPARAMS* p_optparams;
  uint64_t uiReserved64[2];
};

// ---------------------------------------------------------------------------------------------
// Layout checks.

static_assert(sizeof(void*) == 8, "the NW-VSI records are laid out for 64-bit hosts");

static_assert(sizeof(VSA_DRIVERINFO) == VSA_DRIVERINFO_SIZE);
static_assert(offsetof(VSA_DRIVERINFO, pszDriverText) == 8);
static_assert(offsetof(VSA_DRIVERINFO, usDriverMajor) == 16);
static_assert(offsetof(VSA_DRIVERINFO, usDriverMinor) == 18);
static_assert(offsetof(VSA_DRIVERINFO, DriverDate) == 24);
static_assert(offsetof(VSA_DRIVERINFO, uiSignatures) == 32);
static_assert(offsetof(VSA_DRIVERINFO, uiReserved) == 36);

static_assert(sizeof(VSA_INIT) == VSA_INIT_SIZE);
static_assert(offsetof(VSA_INIT, EngineSlot) == 8);
static_assert(offsetof(VSA_INIT, uiSignatures) == 16);
static_assert(offsetof(VSA_INIT, uiReserved) == 20);
static_assert(offsetof(VSA_INIT, uiMarker) == 28);
static_assert(offsetof(VSA_INIT, usDriverCount) == 32);
static_assert(offsetof(VSA_INIT, p_driverinfo) == 40);
static_assert(offsetof(VSA_INIT, usEngineMajor) == 48);
static_assert(offsetof(VSA_INIT, usEngineMinor) == 50);
static_assert(offsetof(VSA_INIT, pszEngineName) == 56);
static_assert(offsetof(VSA_INIT, PatternDate) == 64);
static_assert(offsetof(VSA_INIT, iErrorRC) == 72);
static_assert(offsetof(VSA_INIT, pszErrorText) == 80);

static_assert(sizeof(VSA_SCANPARAM) == VSA_SCANPARAM_SIZE);
static_assert(offsetof(VSA_SCANPARAM, iObjectType) == 8);
static_assert(offsetof(VSA_SCANPARAM, uiActionFlags) == 12);
static_assert(offsetof(VSA_SCANPARAM, pszObjectName) == 16);
static_assert(offsetof(VSA_SCANPARAM, p_data) == 24);
static_assert(offsetof(VSA_SCANPARAM, ObjectLength) == 32);
static_assert(offsetof(VSA_SCANPARAM, uiCallerTag) == 40);

static_assert(sizeof(VSA_CALLBACK) == VSA_CALLBACK_SIZE);
static_assert(offsetof(VSA_CALLBACK, p_function) == 8);
static_assert(offsetof(VSA_CALLBACK, uiMessageMask) == 16);
static_assert(offsetof(VSA_CALLBACK, p_userdata) == 24);
static_assert(offsetof(VSA_CALLBACK, uiReserved) == 32);

static_assert(sizeof(VSA_CONTENTINFO) == VSA_CONTENTINFO_SIZE);
static_assert(offsetof(VSA_CONTENTINFO, iContentCode) == 8);
static_assert(offsetof(VSA_CONTENTINFO, pszExtension) == 16);
static_assert(offsetof(VSA_CONTENTINFO, pszMimeType) == 24);
static_assert(offsetof(VSA_CONTENTINFO, pszEncoding) == 32);
static_assert(offsetof(VSA_CONTENTINFO, uiCallerTag) == 40);
static_assert(offsetof(VSA_CONTENTINFO, pszObjectName) == 48);
static_assert(offsetof(VSA_CONTENTINFO, ObjectSize) == 56);
static_assert(offsetof(VSA_CONTENTINFO, uiReserved) == 64);

static_assert(sizeof(VSA_VIRUSINFO) == VSA_VIRUSINFO_SIZE);
static_assert(offsetof(VSA_VIRUSINFO, iReserved) == 8);
static_assert(offsetof(VSA_VIRUSINFO, iDetection) == 12);
static_assert(offsetof(VSA_VIRUSINFO, iCategory) == 16);
static_assert(offsetof(VSA_VIRUSINFO, iContentCode) == 20);
static_assert(offsetof(VSA_VIRUSINFO, iAction) == 24);
static_assert(offsetof(VSA_VIRUSINFO, pszVirusName) == 32);
static_assert(offsetof(VSA_VIRUSINFO, uiCallerTag) == 40);
static_assert(offsetof(VSA_VIRUSINFO, pszObjectName) == 48);
static_assert(offsetof(VSA_VIRUSINFO, ObjectSize) == 56);
static_assert(offsetof(VSA_VIRUSINFO, pszFreeTextInfo) == 64);

static_assert(sizeof(VSA_SCANERROR) == VSA_SCANERROR_SIZE);
static_assert(offsetof(VSA_SCANERROR, uiCallerTag) == 8);
static_assert(offsetof(VSA_SCANERROR, pszObjectName) == 16);
static_assert(offsetof(VSA_SCANERROR, p_reserved) == 24);
static_assert(offsetof(VSA_SCANERROR, iErrorCode) == 32);
static_assert(offsetof(VSA_SCANERROR, pszErrorText) == 40);

static_assert(sizeof(VSA_SCANINFO) == VSA_SCANINFO_SIZE);
static_assert(offsetof(VSA_SCANINFO, uiCallerTag) == 8);
static_assert(offsetof(VSA_SCANINFO, uiScanned) == 12);
static_assert(offsetof(VSA_SCANINFO, uiNotScanned) == 16);
static_assert(offsetof(VSA_SCANINFO, uiClean) == 20);
static_assert(offsetof(VSA_SCANINFO, uiInfections) == 24);
static_assert(offsetof(VSA_SCANINFO, uiScanErrors) == 28);
static_assert(offsetof(VSA_SCANINFO, p_contentinfo) == 32);
static_assert(offsetof(VSA_SCANINFO, p_virusinfo) == 40);
static_assert(offsetof(VSA_SCANINFO, p_scanerror) == 48);
static_assert(offsetof(VSA_SCANINFO, uiReserved) == 56);

static_assert(sizeof(VSA_PARAM) == VSA_PARAM_SIZE);
static_assert(offsetof(VSA_PARAM, iParamCode) == 8);
static_assert(offsetof(VSA_PARAM, iValueType) == 12);
static_assert(offsetof(VSA_PARAM, uiLength) == 16);
static_assert(offsetof(VSA_PARAM, uiValue) == 24);
static_assert(offsetof(VSA_PARAM, pszValue) == 24);

static_assert(sizeof(VSA_INITPARAMS) == 16);
static_assert(offsetof(VSA_INITPARAMS, p_params) == 8);
static_assert(sizeof(VSA_OPTPARAMS) == 16);
static_assert(offsetof(VSA_OPTPARAMS, p_params) == 8);

static_assert(sizeof(VSA_ADAPTERINFO) == VSA_ADAPTERINFO_SIZE);
static_assert(offsetof(VSA_ADAPTERINFO, iAdapterType) == 8);
static_assert(offsetof(VSA_ADAPTERINFO, iAdapterFlags) == 12);
static_assert(offsetof(VSA_ADAPTERINFO, usVsiVersion) == 16);
static_assert(offsetof(VSA_ADAPTERINFO, usMajorVersion) == 18);
static_assert(offsetof(VSA_ADAPTERINFO, usMinorVersion) == 20);
static_assert(offsetof(VSA_ADAPTERINFO, pszVendorText) == 24);
static_assert(offsetof(VSA_ADAPTERINFO, pszAdapterText) == 32);
static_assert(offsetof(VSA_ADAPTERINFO, iReserved) == 40);
static_assert(offsetof(VSA_ADAPTERINFO, p_reserved) == 48);

static_assert(sizeof(VSA_CONFIG) == VSA_CONFIG_SIZE);
static_assert(offsetof(VSA_CONFIG, p_adapterinfo) == 8);
static_assert(offsetof(VSA_CONFIG, uiObjectTypes) == 16);
static_assert(offsetof(VSA_CONFIG, uiActionFlags) == 20);
static_assert(offsetof(VSA_CONFIG, uiReserved) == 24);
static_assert(offsetof(VSA_CONFIG, p_initparams) == 32);
static_assert(offsetof(VSA_CONFIG, p_optparams) == 40);
static_assert(offsetof(VSA_CONFIG, uiReserved64) == 48);
