// The one runner of alert scripts (see alerts.h). A script name that would leave
// <base>/custom_alerts is refused: the setting names a file in that directory and nothing else.
#include "runtime/alerts.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/names.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system.h"
#include "runtime/log.h"

namespace {

// Timeout for one alert script. Each run reads it once, at the start of its wait; a change made
// during a wait applies from the next alert on.
std::atomic<int> gAlertTimeoutMs{HLP_ALERT_TIMEOUT_MS};

// Null becomes empty. Each side gets three double quotes, so "disk full" becomes """disk full""".
std::string quoted(const char* text) { return std::string("\"\"\"") + (text ? text : "") + "\"\"\""; }

// Refuses any name with '/' or '\' and exactly "." or "..". Joined to the alerts directory, the
// name then stays inside it; "..x" passes because it holds no separator.
bool is_plain_name(const char* script) {
  return std::strchr(script, '/') == nullptr && std::strchr(script, '\\') == nullptr && std::strcmp(script, ".") != 0 &&
         std::strcmp(script, "..") != 0;
}

}  // namespace

// Builds the text that is traced before a run; the process itself is started from an argv array.
// Absent or null texts count as empty.
std::string HlpAlertCommandText(const std::string& path, HlpAlertForm form, std::initializer_list<const char*> texts) {
  const std::vector<const char*> args(texts);
  auto text = [&](size_t i) { return i < args.size() && args[i] ? args[i] : ""; };
  if (form == HlpAlertForm::kExecuted) {
    std::string line = path;
    // Each text goes in one pair of double quotes, with nothing inside escaped. Path P with texts
    // "a" and "b" gives P "a" "b".
    for (size_t i = 0; i < args.size(); ++i) line += " \"" + std::string(text(i)) + "\"";
    return line;
  }
  // The other forms wrap the path in a cmd.exe /s /c line that opens with two quotes. The cases
  // differ only in where the closing quotes and spaces fall.
  const std::string head = "cmd.exe /s /c \"\"" + path;
  switch (form) {
    case HlpAlertForm::kTwoText:
      return head + "\" " + quoted(text(0)) + " " + quoted(text(1)) + "\"";
    case HlpAlertForm::kBlockedFile:
      return head + " \" " + quoted(text(0)) + " " + quoted(text(1)) + "\"";
    case HlpAlertForm::kOneText:
      return head + "\" " + quoted(text(0)) + "\"";
    case HlpAlertForm::kTrailingBlank:
      return head + "\" " + quoted(text(0)) + "\" ";
    case HlpAlertForm::kSpacedClose:
      return head + "\" " + quoted(text(0)) + " \"";
    case HlpAlertForm::kStartupError:
      // The text goes in raw here, not through quoted(), between two spaces and a closing run of
      // four quotes.
      return head + "\"  \"\"\"" + text(0) + " \"\"\"\"";
    case HlpAlertForm::kExecuted:
      break;
  }
  // Reached only by a value outside the listed forms.
  return head;
}

void HlpRunAlert(const char* key, const char* basedir, const char* script, HlpAlertForm form,
                 std::initializer_list<const char*> texts, bool quiet) {
  // With no script set, nothing is run or logged.
  if (!script || !*script) return;
  const std::string dir = qf::platform::path_join(basedir ? basedir : "", qf::names::kCustomAlertsDir);
  const std::string path = qf::platform::path_join(dir, script);
  // Traced before the name check, so a refused script still shows the command it would have been.
  QFTrcLog(QF_TRC_DEBUG, "%s: calling %s", key, HlpAlertCommandText(path, form, texts).c_str());
  if (!is_plain_name(script)) {
    QFTrcLog(QF_TRC_ERROR, "%s: script name %s leaves %s; not run", key, script, dir.c_str());
    return;
  }
  std::vector<std::string> argv{path};
  // A null text becomes an empty argument, so the script's argument positions stay fixed.
  for (const char* t : texts) argv.emplace_back(t ? t : "");
  qf::platform::SpawnOptions options;
  options.null_stdio = quiet;
  options.new_process_group = true;  // so that a script that hangs is ended with whatever it started
  int error = 0;
  qf::platform::Process child = qf::platform::spawn(argv, options, &error);
  if (!child.valid()) {
    QFTrcLog(QF_TRC_ERROR, "%s: could not run %s: %s", key, path.c_str(), qf::platform::error_text(error).c_str());
    return;
  }
  const int timeout = gAlertTimeoutMs.load();
  // A script that exits in time ends the call silently; its exit status is not looked at.
  if (child.wait(timeout) == qf::platform::WaitResult::kExited) return;
  // Otherwise the whole process group is ended, with a grace period. False means something was
  // still running after it.
  const bool ended = qf::platform::end_process_group(child, HLP_ALERT_TERM_GRACE_MS);
  // Integer division: 1500 ms is reported as 1 second.
  QFTrcLog(QF_TRC_ERROR, "%s: %s did not end within %d seconds and was killed%s", key, path.c_str(), timeout / 1000,
           ended ? "" : " (it has not ended yet)");
}

// Zero or a negative value restores the built-in default.
void HlpSetAlertTimeoutMs(int ms) { gAlertTimeoutMs.store(ms > 0 ? ms : HLP_ALERT_TIMEOUT_MS); }
