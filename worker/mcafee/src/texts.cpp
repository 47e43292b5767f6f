// The texts a detection or an engine error becomes in the reply.
#include <cstdio>

#include "internal.h"

namespace {

// One row of the detection table: the engine's detection type, the reply category it becomes and
// the printf format of the reply text. row_of matches on type alone, so each type should appear in
// at most one row.
struct DetectionRow {
  uint16_t type;
  uint32_t category;
  const char* format;  // with the threat name as second %s unless name_only
  // A name_only row has a single %s, so SeaDetectionText passes only the object name to it.
  bool name_only;
};

// Types missing from this table, such as 2 or 77 in the tests, fall through to kUnknownDetection.
// The search stops at the first match, so a repeated type would never reach its later row.
constexpr DetectionRow kDetections[] = {
    {0, 1, "%s is infected with %s", false},
    {1, 2, "%s is infected with %s", false},
    {4, 7, "%s is packaged with %s", false},
    {5, 3, "%s is a joke program %s", false},
    {6, 11, "%s is infected with %s", false},
    {8, 4, "%s is infected with %s", false},
    {9, 10, "%s has been irretrievably modified by a virus %s", false},
    {10, 8, "%s is an application that can be used maliciously or pose a security threat", true},
    {12, 16, "%s is a potentially unwanted object", true},
    {13, 16, "%s is a potentially unwanted package", true},
};
// Returned for every unlisted type. It uses category 1 and a text that still names the threat.
constexpr DetectionRow kUnknownDetection = {0xFFFF, 1, "%s has an unknown type of infection %s", false};

// A linear search over the ten rows. It returns a reference into static storage, so the caller can
// keep it past the call.
const DetectionRow& row_of(uint16_t type) {
  for (const DetectionRow& row : kDetections) {
    if (row.type == type) return row;
  }
  return kUnknownDetection;
}

// Indexed directly by the engine's error number, so the order is the numbering. Entry 3 is the
// encryption text and entry 27, the last, is the offline text. Inserting a row would shift every
// later number.
constexpr const char* kErrorTexts[] = {
    "No scanning problems encountered",
    "File does not have an extension recognised as executable",
    "Data could not be read from/written to the object",
    "File is encrypted and scanner is unable to decrypt",
    "File could be scanned if more memory was available",
    "The database failed (database possibly corrupt)",
    "Critical engine failure",
    "Loading support DLL failed",
    "Permission denied to open the file",
    "The file is a link to itself",
    "The file is a Block/Char/FIFO special file",
    "Not the expected object (i.e. a directory when expected a file)",
    "Caller denied engine access to either scan or repair",
    "Object is zero length and is therefore unscannable (assumed clean)",
    "File is probably corrupted",
    "file deletion denied by the engine (compressed & office files)",
    "File rename denied by the engine (compressed & office files)",
    "No repair section in driver.",
    "Compressed file is corrupted",
    "The file/directory is a symbolic link.",
    "The file will be deleted on reboot",
    "The process does not exist",
    "The object has not been scanned due to it being excluded by AVP_EXCLUDE",
    "The object has been attempted to be cleaned upto the maximum limit defined. It is still infected.",
    "The object was not scanned because the nesting limit has been hit",
    "The object cannot be cleaned because the detect_type was not AVD_IDENTIFIEDVIRUS",
    "The object is not supported",
    "The object is offline.",
};

// snprintf into a std::string of the reply field's size: the result is cut, never overrun.
template <class... Args>
std::string format(const char* fmt, Args... args) {
  // snprintf into this buffer truncates and always terminates. A 2000-character threat name
  // therefore gives a cut string, never a write past the 512 bytes.
  char text[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(text, sizeof text, fmt, args...);
#pragma GCC diagnostic pop
  return text;
}

}  // namespace

// Uses the same lookup as the text, so a type's category and its wording always come from one row.
uint32_t SeaDetectionCategory(uint16_t type) { return row_of(type).category; }

std::string SeaDetectionText(uint16_t type, const std::string& object, const std::string& name) {
  const DetectionRow& row = row_of(type);
  // The argument count follows the row: one %s for name_only rows and two otherwise.
  return row.name_only ? format(row.format, object.c_str()) : format(row.format, object.c_str(), name.c_str());
}

std::string SeaEngineErrorText(uint64_t number) {
  // Numbers 0 to 27 index the table. Anything larger, for example 99, becomes "Unknown engine
  // error 99" instead of reading past the table's end.
  if (number < sizeof kErrorTexts / sizeof kErrorTexts[0]) return kErrorTexts[number];
  char text[64];
  // The cast makes the argument match %llu whatever type uint64_t is defined as.
  std::snprintf(text, sizeof text, "Unknown engine error %llu", static_cast<unsigned long long>(number));
  return text;
}
