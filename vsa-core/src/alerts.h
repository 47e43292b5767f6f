// Alert scripts: an administrator's program in <base>/custom_alerts, run synchronously with one or
// two texts (as a rule the object and a message). The script is executed directly with the texts
// as separate arguments, never through a shell, so an object name chosen by an end user cannot
// become a command; the trace still shows the command in the form operators know.
#pragma once

#include <initializer_list>

// The traced command forms.
enum class VsaAlertForm {
  kTwoText,        // object and message
  kBlockedFile,    // object and threat name
  kOneText,        // one message
  kTrailingBlank,  // one message (age alerts, shutdown)
  kStartupError,   // one message
};

// How long a script may run: the scan (and with it the SAP work process) waits for it no longer.
inline constexpr int VSA_ALERT_TIMEOUT_MS = 60000;

// Runs the script when `script` is set (NULL or empty: nothing happens) and waits for it, at most
// the alert time-out; a script still running then is killed with everything it started, and the
// fact traced. Its exit code is not looked at. `key` names the setting in the trace
// ("ON_STARTUP: calling %s").
void VsaRunAlert(const char* key, const char* script, VsaAlertForm form, std::initializer_list<const char*> texts);

// Test seam: the time-out of the next scripts (VSA_ALERT_TIMEOUT_MS unless changed; <= 0 restores it).
void VsaSetAlertTimeoutMs(int ms);
