// Fuzz target: vsa-core's configuration handler and the readers of the values it keeps (engine
// text of the file and of the host's parameter, ICAP server list), fed any text as a file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine_select.h"
#include "config_files.h"
#include "runtime/config.h"
#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gSettings = VsaSettings{};
  std::string text(reinterpret_cast<const char*>(data), size);
  if (FILE* f = fmemopen(text.data(), text.size(), "r")) {
    IniParseStream(f, VsaCallbackReadConfig, nullptr);
    fclose(f);
  }
  std::string error;
  if (gSettings.initEngines) VsaReadEngineFromConfig(gSettings.initEngines->c_str(), &error);
  if (gSettings.fileInitServers) VsaGetICAPTimeout(gSettings.fileInitServers->c_str());
  const std::string asText(text.c_str());  // a host parameter ends at its first NUL
  VsaExtractEngine(asText.c_str());
  VsaGetICAPTimeout(asText.c_str());
  VsaSetDefaults();
  return 0;
}
