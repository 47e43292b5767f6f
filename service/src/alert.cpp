// Running the ON_SHUTDOWN alert script.
#include "alert.h"

#include "runtime/alerts.h"

void CtlRunShutdownAlert(const CtlSettings& settings, const char* tag, const char* text) {
  HlpRunAlert("ON_SHUTDOWN", settings.basedir.c_str(), settings.on_shutdown.c_str(), HlpAlertForm::kTwoText,
              {tag, text}, /*quiet=*/false);
}
