// The alert runner of vsa-core.
#include "alerts.h"

#include "runtime/environment.h"

void VsaRunAlert(const char* key, const char* script, VsaAlertForm form, std::initializer_list<const char*> texts) {
  HlpRunAlert(key, gBaseDir, script, form, texts, /*quiet=*/true);
}
