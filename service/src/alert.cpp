// Running the ON_SHUTDOWN alert script.
#include "alert.h"

#include "platform/names.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system.h"
#include "runtime/log.h"

void CtlRunShutdownAlert(const CtlSettings& settings, const char* tag, const char* text) {
  const std::string& script = settings.on_shutdown;
  if (script.empty()) {
    return;
  }
  if (script.find('/') != std::string::npos || script.find('\\') != std::string::npos || script == "." ||
      script == "..") {
    QFTrcLog(3, "Alert script %s refused: not a name in %s", script.c_str(), qf::names::kCustomAlertsDir);
    return;
  }
  std::string path =
      qf::platform::path_join(qf::platform::path_join(settings.basedir, qf::names::kCustomAlertsDir), script);
  // The command as an operator would write it, for the trace only.
  QFTrcLog(7, "\"%s\" \"%s\" \"%s\"", path.c_str(), tag, text);
  int err = 0;
  qf::platform::Process process = qf::platform::spawn({path, tag, text}, {}, &err);
  if (!process.valid()) {
    QFTrcLog(3, "Cannot run alert script %s: %s", path.c_str(), qf::platform::error_text(err).c_str());
    return;
  }
  process.wait(-1);
}
