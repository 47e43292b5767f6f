// The calling convention between sophos-worker and the engine library SAVI.so: a class object
// obtained through DllGetClassObject, and interfaces that are C structs whose first member points
// to a table of functions. Every table lists its slots in order, unused ones included, so that the
// slot numbers both sides rely on are fixed by the layout (checked below). Status codes are 32-bit
// HRESULTs (negative = failure); texts are UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef int32_t SaviHResult;

struct SaviGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

// Date and time as the engine reports them.
struct SaviSystemTime {
  uint16_t year;
  uint16_t month;
  uint16_t day_of_week;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;
};

struct SaviClassFactory;
struct SaviEngine;
struct SaviEnum;
struct SaviSweepResult;
struct SaviIdentityFile;

// Every slot that neither side calls: it answers "not implemented".
typedef SaviHResult (*SaviUnusedSlot)(void* self);

struct SaviClassFactoryVtbl {
  SaviHResult (*QueryInterface)(SaviClassFactory* self, const SaviGuid* iid, void** out);    // 0
  uint32_t (*AddRef)(SaviClassFactory* self);                                                // 1
  uint32_t (*Release)(SaviClassFactory* self);                                               // 2
  SaviHResult (*CreateInstance)(SaviClassFactory* self, void* outer, const SaviGuid* iid, void** out);  // 3
  SaviHResult (*LockServer)(SaviClassFactory* self, int32_t lock);                           // 4
};
struct SaviClassFactory {
  const SaviClassFactoryVtbl* vtbl;
};

struct SaviEngineVtbl {
  SaviHResult (*QueryInterface)(SaviEngine* self, const SaviGuid* iid, void** out);  // 0
  uint32_t (*AddRef)(SaviEngine* self);                                              // 1
  uint32_t (*Release)(SaviEngine* self);                                             // 2
  SaviHResult (*InitializeEngine)(SaviEngine* self);                                 // 3
  SaviUnusedSlot slot4;
  SaviUnusedSlot slot5;
  // Engine version, its text (at most text_size characters with the terminator), date of the
  // main virus data, number of detectable viruses, a reserved pointer (may be null), and an
  // enumerator of the virus-identity files for `iid` (SAVI_IID_IDE). Null out-pointers are skipped.
  SaviHResult (*GetVirusEngineInfo)(SaviEngine* self, uint32_t* version, char16_t* text, uint32_t text_size,
                                    SaviSystemTime* date, uint32_t* viruses, void* reserved, const SaviGuid* iid,
                                    void** identities);  // 6
  SaviUnusedSlot slot7;
  SaviUnusedSlot slot8;
  SaviUnusedSlot slot9;
  SaviUnusedSlot slot10;
  SaviUnusedSlot slot11;
  SaviHResult (*SetConfigValue)(SaviEngine* self, const char16_t* name, uint32_t type, const char16_t* value);  // 12
  SaviUnusedSlot slot13;
  SaviUnusedSlot slot14;
  SaviUnusedSlot slot15;
  SaviUnusedSlot slot16;
  SaviUnusedSlot slot17;
  SaviUnusedSlot slot18;
  SaviUnusedSlot slot19;
  SaviUnusedSlot slot20;
  SaviUnusedSlot slot21;
  // Scans `length` bytes named `name`; the results come as an enumerator for `iid`
  // (SAVI_IID_RESULTS), also when nothing was found.
  SaviHResult (*SweepBuffer)(SaviEngine* self, const char16_t* name, uint32_t length, uint8_t* data,
                             const SaviGuid* iid, void** results);  // 22
  SaviUnusedSlot slot23;
  SaviUnusedSlot slot24;
  // Removes what was found from the bytes in place and scans them again: 0 when they are clean
  // now, SAVI_S_VIRUS_FOUND with the remaining results when not.
  SaviHResult (*DisinfectBuffer)(SaviEngine* self, const char16_t* name, uint32_t length, uint8_t* data,
                                 const SaviGuid* iid, void** results);  // 25
};
struct SaviEngine {
  const SaviEngineVtbl* vtbl;
};

// An enumerator of sweep results or of identity files; the items it hands out carry a reference
// the caller releases.
struct SaviEnumVtbl {
  SaviHResult (*QueryInterface)(SaviEnum* self, const SaviGuid* iid, void** out);  // 0
  uint32_t (*AddRef)(SaviEnum* self);                                              // 1
  uint32_t (*Release)(SaviEnum* self);                                             // 2
  // 0 when `count` items were fetched, 1 (S_FALSE) when fewer were left.
  SaviHResult (*Next)(SaviEnum* self, uint32_t count, void** items, uint32_t* fetched);  // 3
  SaviHResult (*Skip)(SaviEnum* self, uint32_t count);                                   // 4
  SaviHResult (*Reset)(SaviEnum* self);                                                  // 5
  SaviHResult (*Clone)(SaviEnum* self, SaviEnum** out);                                  // 6
};
struct SaviEnum {
  const SaviEnumVtbl* vtbl;
};

// One finding. Texts are written terminated within `size` characters; `length` receives the
// number of characters written before the terminator.
struct SaviSweepResultVtbl {
  SaviHResult (*QueryInterface)(SaviSweepResult* self, const SaviGuid* iid, void** out);  // 0
  uint32_t (*AddRef)(SaviSweepResult* self);                                              // 1
  uint32_t (*Release)(SaviSweepResult* self);                                             // 2
  SaviHResult (*IsDisinfectable)(SaviSweepResult* self, uint32_t* disinfectable);         // 3
  SaviHResult (*GetVirusType)(SaviSweepResult* self, uint32_t* type);                     // 4
  SaviHResult (*GetVirusName)(SaviSweepResult* self, uint32_t size, char16_t* name, uint32_t* length);  // 5
  SaviHResult (*GetLocation)(SaviSweepResult* self, uint32_t size, char16_t* location, uint32_t* length);  // 6
};
struct SaviSweepResult {
  const SaviSweepResultVtbl* vtbl;
};

// One virus-identity file of the loaded virus data.
struct SaviIdentityFileVtbl {
  SaviHResult (*QueryInterface)(SaviIdentityFile* self, const SaviGuid* iid, void** out);  // 0
  uint32_t (*AddRef)(SaviIdentityFile* self);                                              // 1
  uint32_t (*Release)(SaviIdentityFile* self);                                             // 2
  SaviHResult (*GetName)(SaviIdentityFile* self, uint32_t size, char16_t* name, uint32_t* length);  // 3
  SaviHResult (*GetDate)(SaviIdentityFile* self, SaviSystemTime* date);                    // 4
};
struct SaviIdentityFile {
  const SaviIdentityFileVtbl* vtbl;
};

// The library's one export.
typedef SaviHResult (*DllGetClassObject_t)(const SaviGuid* clsid, const SaviGuid* iid, void** out);
SaviHResult DllGetClassObject(const SaviGuid* clsid, const SaviGuid* iid, void** out);

}  // extern "C"

inline constexpr SaviGuid SAVI_CLSID = {0x91C4C540, 0x9FDD, 0x11D2, {0xAF, 0xAA, 0x00, 0x10, 0x5A, 0x30, 0x5A, 0x2B}};
inline constexpr SaviGuid SAVI_IID_CLASS_FACTORY = {0x00000001, 0x0000, 0x0000,
                                                    {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr SaviGuid SAVI_IID = {0xFF4E3EAA, 0x9380, 0x4A82, {0x82, 0x85, 0x2F, 0x17, 0xF2, 0xDA, 0x8C, 0xFA}};
inline constexpr SaviGuid SAVI_IID_RESULTS = {0x03A2FCC2, 0xA0A8, 0x11D2,
                                              {0xAF, 0xAC, 0x00, 0x10, 0x5A, 0x30, 0x5A, 0x2B}};
inline constexpr SaviGuid SAVI_IID_IDE = {0x03A2FCC3, 0xA0A8, 0x11D2, {0xAF, 0xAC, 0x00, 0x10, 0x5A, 0x30, 0x5A, 0x2B}};

inline bool SaviSameGuid(const SaviGuid& a, const SaviGuid& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.data4[i] != b.data4[i]) return false;
  }
  return true;
}

// Types of SetConfigValue.
inline constexpr uint32_t SAVI_TYPE_U32 = 3;   // a number, given as decimal text
inline constexpr uint32_t SAVI_TYPE_TEXT = 10;  // a text (folders)

// Status codes both sides name.
inline constexpr SaviHResult SAVI_S_OK = 0;
inline constexpr SaviHResult SAVI_S_FALSE = 1;
inline constexpr SaviHResult SAVI_S_VIRUS_FOUND = 0x20040203;
inline constexpr SaviHResult SAVI_S_DATA_TOO_OLD = 0x2004021E;
inline constexpr SaviHResult SAVI_E_NOT_IMPLEMENTED = static_cast<SaviHResult>(0x80004001u);
inline constexpr SaviHResult SAVI_E_NO_INTERFACE = static_cast<SaviHResult>(0x80004002u);
inline constexpr SaviHResult SAVI_E_FAIL = static_cast<SaviHResult>(0x80004005u);
inline constexpr SaviHResult SAVI_E_CLASS_NOT_AVAILABLE = static_cast<SaviHResult>(0x80040111u);
inline constexpr SaviHResult SAVI_E_NO_AGGREGATION = static_cast<SaviHResult>(0x80040110u);
inline constexpr SaviHResult SAVI_E_OUT_OF_MEMORY = static_cast<SaviHResult>(0x8007000Eu);
inline constexpr SaviHResult SAVI_E_INVALID_ARG = static_cast<SaviHResult>(0x80070057u);
inline constexpr SaviHResult SAVI_E_INIT_FAILED = static_cast<SaviHResult>(0xA0040200u);
inline constexpr SaviHResult SAVI_E_SCAN_ERROR = static_cast<SaviHResult>(0xA0040202u);
inline constexpr SaviHResult SAVI_E_NOT_INITIALISED = static_cast<SaviHResult>(0xA0040204u);
inline constexpr SaviHResult SAVI_E_DISINFECT_FAILED = static_cast<SaviHResult>(0xA0040208u);
inline constexpr SaviHResult SAVI_E_NOT_CLEANABLE = static_cast<SaviHResult>(0xA0040209u);
inline constexpr SaviHResult SAVI_E_BAD_CONFIG_NAME = static_cast<SaviHResult>(0xA004020Cu);
inline constexpr SaviHResult SAVI_E_BAD_CONFIG_TYPE = static_cast<SaviHResult>(0xA004020Du);
inline constexpr SaviHResult SAVI_E_NOT_SUPPORTED = static_cast<SaviHResult>(0xA004020Fu);
inline constexpr SaviHResult SAVI_E_COMPRESSED = static_cast<SaviHResult>(0xA0040211u);
inline constexpr SaviHResult SAVI_E_ENCRYPTED = static_cast<SaviHResult>(0xA0040212u);
inline constexpr SaviHResult SAVI_E_ALREADY_INITIALISED = static_cast<SaviHResult>(0xA0040214u);
inline constexpr SaviHResult SAVI_E_DATA_MISSING = static_cast<SaviHResult>(0xA0040220u);
inline constexpr SaviHResult SAVI_E_DATA_INVALID = static_cast<SaviHResult>(0xA0040222u);

// The slot numbers are part of the convention.
#define SAVI_SLOT(type, member, slot) static_assert(offsetof(type, member) == (slot) * sizeof(void*), #member)
SAVI_SLOT(SaviClassFactoryVtbl, CreateInstance, 3);
SAVI_SLOT(SaviClassFactoryVtbl, LockServer, 4);
SAVI_SLOT(SaviEngineVtbl, InitializeEngine, 3);
SAVI_SLOT(SaviEngineVtbl, GetVirusEngineInfo, 6);
SAVI_SLOT(SaviEngineVtbl, SetConfigValue, 12);
SAVI_SLOT(SaviEngineVtbl, SweepBuffer, 22);
SAVI_SLOT(SaviEngineVtbl, DisinfectBuffer, 25);
SAVI_SLOT(SaviEnumVtbl, Next, 3);
SAVI_SLOT(SaviEnumVtbl, Reset, 5);
SAVI_SLOT(SaviEnumVtbl, Clone, 6);
SAVI_SLOT(SaviSweepResultVtbl, IsDisinfectable, 3);
SAVI_SLOT(SaviSweepResultVtbl, GetVirusType, 4);
SAVI_SLOT(SaviSweepResultVtbl, GetVirusName, 5);
SAVI_SLOT(SaviSweepResultVtbl, GetLocation, 6);
SAVI_SLOT(SaviIdentityFileVtbl, GetDate, 4);
#undef SAVI_SLOT
static_assert(sizeof(SaviEngineVtbl) == 26 * sizeof(void*));
static_assert(sizeof(SaviGuid) == 16);
static_assert(sizeof(SaviSystemTime) == 16);
