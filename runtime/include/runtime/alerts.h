// Alert scripts: an administrator's program in <base>/custom_alerts that a program of the system
// runs when something happens (a blocked file, a failed update, a control service that cannot
// start), with one or two texts. Every program runs its scripts through HlpRunAlert, so every
// script is bounded the same way: it runs in a process group of its own and is waited for at most
// HLP_ALERT_TIMEOUT_MS; a script still running then is ended together with whatever it started,
// and the fact traced. A script that hangs therefore never holds a scan, a lock file, a PID file
// or a start-up.
//
// The script is executed directly with the texts as separate arguments, never through a shell,
// so a text chosen by an end user (an object name) cannot become a command; the trace still shows
// the command in the form operators know ("ON_STARTUP: calling cmd.exe /s /c ...").
#pragma once

#include <initializer_list>
#include <string>

// The traced command forms (the texts in order; the script's exit code is never looked at).
enum class HlpAlertForm {
  kTwoText,        // "...\"<script>\" \"\"\"<1>\"\"\" \"\"\"<2>\"\"\"\"": object and message
  kBlockedFile,    // a blank after the script name: object and threat name
  kOneText,        // one message
  kTrailingBlank,  // one message and a blank after the last quote
  kSpacedClose,    // one message and the closing quote after a blank
  kStartupError,   // two blanks before the message, one after it inside the quotes
  kExecuted,       // what is executed: the script's path, then each text in double quotes
};

// How long a script may run.
inline constexpr int HLP_ALERT_TIMEOUT_MS = 60000;
// How long a script that is being ended has between SIGTERM and SIGKILL.
inline constexpr int HLP_ALERT_TERM_GRACE_MS = 2000;

// Runs <basedir>/custom_alerts/<script> with the texts when `script` is set (NULL or empty:
// nothing happens) and waits for it, at most the alert time-out. `key` names the setting in the
// trace ("%s: calling %s" at level 7 with the command text). A script name that would leave the
// alerts directory is refused (traced, not run). With `quiet` the script's standard streams are
// /dev/null (inside the SAP host they are the host's); otherwise it shares the caller's.
void HlpRunAlert(const char* key, const char* basedir, const char* script, HlpAlertForm form,
                 std::initializer_list<const char*> texts, bool quiet);

// The command text the trace shows for a script at `path`.
std::string HlpAlertCommandText(const std::string& path, HlpAlertForm form, std::initializer_list<const char*> texts);

// Test seam, reachable only from code linked into the process (never from the environment or a
// file): the time-out of the next scripts; <= 0 restores HLP_ALERT_TIMEOUT_MS.
void HlpSetAlertTimeoutMs(int ms);
