// The engine as the INIT reply and the engine details file report it.
#include <cstdio>

#include "sophos/binding.h"
#include "worker/install_time.h"

void SeaSophosFillInitReply(const SeaSophosEngine& engine, SeaInitReply* reply) {
  std::snprintf(reply->EngineName, sizeof reply->EngineName, "%s", "Sophos SAVI");
  // snprintf cuts the engine's version text to the field's size and terminates it, so a long text
  // cannot overrun the reply.
  std::snprintf(reply->EngineVersion, sizeof reply->EngineVersion, "%s", engine.version_text.c_str());
  reply->signatures = engine.viruses;
}

std::string SeaSophosEngineDetails(const SeaSophosEngine& engine, const std::string& install_timestamp) {
  std::string text = "Engine Details:\r\nVersion: " + engine.version_text + "\r\n\r\n";
  char line[128];
  // Day, month and year print unpadded, hour and minute as two digits; a result longer than the
  // 128-byte buffer would be cut by snprintf, not overflow it.
  std::snprintf(line, sizeof line, "Main Virus Definitions:\r\nDate: (D/M/Y hh:mm) : %d/%d/%d %02d:%02d\r\n",
                engine.date.day, engine.date.month, engine.date.year, engine.date.hour, engine.date.minute);
  text += line;
  text += "Last successful update installed on:" + SeaInstallTimeText(install_timestamp) + "\r\n";
  return text;
}
