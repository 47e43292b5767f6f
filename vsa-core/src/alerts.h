// Alert scripts of vsa-core: the runtime's bounded runner (runtime/alerts.h) on the library's base
// directory, with the host's standard streams kept away from the script.
#pragma once

#include <initializer_list>

#include "runtime/alerts.h"

// The traced command forms.
using VsaAlertForm = HlpAlertForm;

// Runs the script when `script` is set (NULL or empty: nothing happens) and waits for it, at most
// the alert time-out, so that the scan (and with it the SAP work process) goes on; a script still
// running then is ended with everything it started, and the fact traced. Its exit code is not
// looked at. `key` names the setting in the trace ("ON_STARTUP: calling %s").
void VsaRunAlert(const char* key, const char* script, VsaAlertForm form, std::initializer_list<const char*> texts);
