// Fuzz target: object names as end users choose them, through everything that turns a name into
// a file name or a log field: the extension, the base names of dump files and quarantine
// archives, and the scan-log line. Traps when a name could leave its directory or shift a field.
#include <cstddef>
#include <cstdint>
#include <string>

#include "buffer_details.h"
#include "object_files.h"
#include "quarantine.h"
#include "scan_log.h"
#include "vsa/scan_buffer.h"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

void check_file_name(const std::string& name, size_t max) {
  require(!name.empty() && name != "." && name != ".." && name.size() <= max);
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    require(c != '/' && c != '\\' && u >= 0x20 && u != 0x7F);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  const std::string text = name.c_str();  // as the C strings of the host records see it

  char extension[VSA_EXTENSION_SIZE] = {};
  if (VsaGetFileExtension(text.c_str(), extension) == 0) require(extension[0] == '.');
  require(extension[VSA_EXTENSION_SIZE - 1] == '\0');

  check_file_name(VsaObjectBaseName(name, 200), 200);
  const std::string quarantine = VsaQuarantineBaseName(text.c_str());
  check_file_name(quarantine, VSA_QUARANTINE_BASE_MAX);
  require(quarantine.find_first_of(". ") == std::string::npos);

  VsaScanLogEntry entry{
      VsaScanLogKind::kBlocked, "Sat Dec 12 05:55:00 2026", "PRD", "host", name, name, "BLOCKED", name};
  const std::string line = VsaFormatScanLogLine(entry);
  require(line.size() <= VSA_SCANLOG_LINE_MAX && line.size() >= 2);
  require(line.compare(line.size() - 2, 2, "\r\n") == 0);
  require(line.find_first_of("\r\n") == line.size() - 2);
  size_t separators = 0;
  for (char c : line) separators += c == ';';
  require(separators == 4);
  return 0;
}
