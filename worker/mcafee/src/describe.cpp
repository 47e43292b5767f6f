// What the worker tells about its engine: the engine fields of the INIT reply and the engine
// details file that the control service and the ePO event sender read.
#include <cstdio>
#include <cstdlib>

#include "internal.h"
#include "platform/system.h"

namespace {

template <class... Args>
void append(std::string* out, const char* format, Args... args) {
  char line[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(line, sizeof line, format, args...);
#pragma GCC diagnostic pop
  *out += line;
}

// The install timestamp as seconds since 1970; "default" (the folder shipped with the product)
// counts as 0.
time_t install_time(const std::string& timestamp) {
  if (timestamp.empty() || timestamp == "default") return 0;
  for (char c : timestamp) {
    if (c < '0' || c > '9') return 0;
  }
  return static_cast<time_t>(std::strtoll(timestamp.c_str(), nullptr, 10));
}

}  // namespace

void SeaMcAfeeFillInitReply(const SeaMcAfeeEngine& engine, SeaInitReply* reply) {
  SeaCopyField(reply->EngineName, "McAfee");
  char version[64];
  std::snprintf(version, sizeof version, "%d.%d", static_cast<int>(engine.version[0]),
                static_cast<int>(engine.version[1]));
  SeaCopyField(reply->EngineVersion, version);
  SeaCopyField(reply->DATVersion, engine.DATVersion);
  reply->signatures = engine.signatures;
}

std::string SeaMcAfeeEngineDetails(const SeaMcAfeeEngine& engine) {
  std::string text;
  append(&text, "Product Version: %d.%d.%d\r\nBuild: %d\r\n\r\n", kSeaMcAfeeProductVersion[0],
         kSeaMcAfeeProductVersion[1], kSeaMcAfeeProductVersion[2], kSeaMcAfeeProductVersion[3]);
  append(&text, "Engine Details:\r\nVersion: %d.%d\r\n\r\n", static_cast<int>(engine.version[0]),
         static_cast<int>(engine.version[1]));
  text += "Virus Definitions Details:\r\n";
  if (engine.sets.empty()) return text;
  // Every block names the first set's version, as the readers of the file have always seen it.
  for (const SeaDatSet& set : engine.sets) {
    append(&text, "Version: %s\r\n\r\n", engine.DATVersion.c_str());
    for (const SeaDatFile& file : set.files) {
      if (set.type == AV_DATSET_EXTRA) {
        text += "Extra.dat file loaded!\r\n\r\n";
      } else {
        text += "File: " + file.path + "\r\n";
        append(&text, "Date: %d.%d.%d\r\n\r\n", file.day, file.month, file.year);
      }
    }
  }
  // The C library's text of the time ends in a line feed of its own.
  std::string when = qf::platform::ctime_text(install_time(engine.timestamp)) + "\n";
  append(&text, "Last successful update installed on:%s\r\n", when.c_str());
  return text;
}
