// Directory-traversal checks: ZIP and SAPCAR member names that would climb out of the folder an
// archive is unpacked into, or that name a place of their own. SAP's tools run on Windows too,
// where "\" separates folders and "C:" names a drive, so both forms count in both formats.
#include "content/traversal.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "content/zip_members.h"
#include "runtime/log.h"
#include "sapcar/sapcar.h"

namespace {

constexpr size_t kTextSize = 1024;

bool Contains(const std::string& name, const char* what) { return name.find(what) != std::string::npos; }

// "C:" at the start: a drive, absolute or relative to that drive's current folder.
bool HasDrivePrefix(const std::string& name) {
  return name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
}

// A path segment that is exactly "..", "\\" read as "/": "...", ".. " and "..x" are names that
// stay in the folder on every system.
bool ClimbsOut(const std::string& name) {
  size_t begin = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      if (i - begin == 2 && name[begin] == '.' && name[begin + 1] == '.') return true;
      begin = i + 1;
    }
  }
  return false;
}

bool IsAbsolute(const std::string& name) {
  return (!name.empty() && (name[0] == '/' || name[0] == '\\')) || HasDrivePrefix(name);
}

struct ListDeleter {
  void operator()(SapcarEntry* list) const { SapcarFreeEntries(list); }
};
using EntryList = std::unique_ptr<SapcarEntry, ListDeleter>;

// The caller's text, cut to its buffer; the format is checked against its arguments.
[[gnu::format(printf, 2, 3)]] void SetText(char* text, const char* format, ...) {
  if (!text) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, kTextSize, format, args);
  va_end(args);
}

// A ZIP member that climbs out or is absolute; 0 for data that is no ZIP archive.
bool ZipHasUnsafeName(const uint8_t* data, uint64_t length) {
  return ZipWalkMembers(data, length, [](const ZipMemberInfo& m) {
           return ClimbsOut(m.name) || IsAbsolute(m.name) ? ZipWalk::kStop : ZipWalk::kGoOn;
         }) == 1;
}

enum class SapcarName { kSafe, kClimbs, kAbsolute };

SapcarName JudgeSapcarName(const std::string& name) {
  if (ClimbsOut(name)) return SapcarName::kClimbs;
  // A colon anywhere: a drive, or an alternate data stream on Windows.
  if (IsAbsolute(name) || Contains(name, ":")) return SapcarName::kAbsolute;
  return SapcarName::kSafe;
}

// Reads a whole file for the file variant; empty with `ok` false when it cannot be read.
std::string ReadWholeFile(const char* path, bool* ok) {
  std::string bytes;
  *ok = false;
  FILE* f = path ? std::fopen(path, "rbe") : nullptr;
  if (!f) return bytes;
  char chunk[65536];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
  *ok = !std::ferror(f);
  std::fclose(f);
  return bytes;
}

}  // namespace

int CheckBufferForDirectoryTraversal(const uint8_t* data, uint64_t length, const char*, const char* description,
                                     char* text) {
  if (ZipHasUnsafeName(data, length)) {
    QFTrcLog(QF_TRC_INFO, "CheckBufferForDirectoryTraversal(): Directory traversal detected");
    SetText(text, "%s", "Directory traversal detected in ZIP file");
    return -6;
  }
  if (!description || !std::strstr(description, "SAPCAR")) return 0;
  EntryList list(SapcarOpenBuffer(data, length));
  for (const SapcarEntry* e = list.get(); e; e = e->next) {
    const std::string name = e->name;
    switch (JudgeSapcarName(name)) {
      case SapcarName::kClimbs:
        QFTrcLog(QF_TRC_INFO, "VsaScanBuffer(): Directory traversal detected in SAPCAR archive: %s", e->name);
        SetText(text, "%s", "Directory traversal detected in SAPCAR archive");
        return -6;
      case SapcarName::kAbsolute:
        QFTrcLog(QF_TRC_INFO, "VsaScanBuffer(): Absolute path in SAR-archive: %s", e->name);
        SetText(text, "%s", "Absolute path in SAR-archive");
        return -6;
      case SapcarName::kSafe:
        break;
    }
  }
  QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer(): SAPCAR is safe to extract");
  return 0;
}

int CheckForDirectoryTraversal(const char* path, const char* description, char* text) {
  bool ok = false;
  const std::string bytes = ReadWholeFile(path, &ok);
  if (!ok) return 0;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  if (ZipHasUnsafeName(data, bytes.size())) {
    SetText(text, "Directory traversal in %s", path);
    return -6;
  }
  if (!description || !std::strstr(description, "SAPCAR")) return 0;
  EntryList list(SapcarOpenFile(path));
  for (const SapcarEntry* e = list.get(); e; e = e->next) {
    switch (JudgeSapcarName(e->name)) {
      case SapcarName::kClimbs:
        SetText(text, "%s", "Directory traversal");
        return -6;
      case SapcarName::kAbsolute:
        QFTrcLog(QF_TRC_INFO, "CheckForDirectoryTraversal(): Absolute path in SAR-archive: %s", e->name);
        SetText(text, "Absolute path in SAR-archive %s", e->name);
        return -6;
      case SapcarName::kSafe:
        break;
    }
  }
  QFTrcLog(QF_TRC_DEBUG, "CheckForDirectoryTraversal(): SAPCAR is safe to extract");
  return 0;
}
