// The alert runner. A script name that would leave <base>/custom_alerts is refused: the setting
// names a file in that directory and nothing else.
#include "alerts.h"

#include <signal.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/names.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system.h"
#include "runtime/environment.h"
#include "runtime/log.h"

namespace {

std::atomic<int> gAlertTimeoutMs{VSA_ALERT_TIMEOUT_MS};

std::string quoted(const char* text) { return std::string("\"\"\"") + (text ? text : "") + "\"\"\""; }

// The command as the trace shows it.
std::string command_text(const std::string& script, VsaAlertForm form, const std::vector<const char*>& texts) {
  auto text = [&](size_t i) { return i < texts.size() ? texts[i] : ""; };
  const std::string head = "cmd.exe /s /c \"\"" + script;
  switch (form) {
    case VsaAlertForm::kTwoText:
      return head + "\" " + quoted(text(0)) + " " + quoted(text(1)) + "\"";
    case VsaAlertForm::kBlockedFile:
      return head + " \" " + quoted(text(0)) + " " + quoted(text(1)) + "\"";
    case VsaAlertForm::kOneText:
      return head + "\" " + quoted(text(0)) + "\"";
    case VsaAlertForm::kTrailingBlank:
      return head + "\" " + quoted(text(0)) + "\" ";
    case VsaAlertForm::kStartupError:
      return head + "\"  \"\"\"" + text(0) + " \"\"\"\"";
  }
  return head;
}

bool is_plain_name(const char* script) {
  return std::strchr(script, '/') == nullptr && std::strchr(script, '\\') == nullptr && std::strcmp(script, ".") != 0 &&
         std::strcmp(script, "..") != 0;
}

}  // namespace

void VsaRunAlert(const char* key, const char* script, VsaAlertForm form, std::initializer_list<const char*> texts) {
  if (!script || !*script) return;
  const std::vector<const char*> args(texts);
  const std::string dir = qf::platform::path_join(gBaseDir, qf::names::kCustomAlertsDir);
  const std::string path = qf::platform::path_join(dir, script);
  QFTrcLog(QF_TRC_DEBUG, "%s: calling %s", key, command_text(path, form, args).c_str());
  if (!is_plain_name(script)) {
    QFTrcLog(QF_TRC_ERROR, "%s: script name %s leaves %s; not run", key, script, dir.c_str());
    return;
  }
  std::vector<std::string> argv{path};
  for (const char* t : args) argv.emplace_back(t ? t : "");
  qf::platform::SpawnOptions options;
  options.null_stdio = true;  // the host's standard streams are not the script's to write on
  // A process group of its own, so that a script that hangs is ended with whatever it started.
  options.new_session = true;
  int error = 0;
  qf::platform::Process child = qf::platform::spawn(argv, options, &error);
  if (!child.valid()) {
    QFTrcLog(QF_TRC_ERROR, "%s: could not run %s: %s", key, path.c_str(), qf::platform::error_text(error).c_str());
    return;
  }
  const int timeout = gAlertTimeoutMs.load();
  if (child.wait(timeout) == qf::platform::WaitResult::kExited) return;
  kill(-child.pid(), SIGKILL);
  child.terminate(5000);
  QFTrcLog(QF_TRC_ERROR, "%s: %s did not end within %d seconds and was killed", key, path.c_str(), timeout / 1000);
}

void VsaSetAlertTimeoutMs(int ms) { gAlertTimeoutMs.store(ms > 0 ? ms : VSA_ALERT_TIMEOUT_MS); }
