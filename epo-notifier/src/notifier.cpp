// The program's start, passes and end.
#include "notifier.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "agent.h"
#include "event_filter.h"
#include "event_sender.h"
#include "messages.h"
#include "platform/names.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "properties.h"
#include "register.h"
#include "takeover.h"

namespace qf::epo {
namespace {

using qf::platform::path_join;

constexpr int kParentWaitMs = 500;

struct Paths {
  explicit Paths(const std::string& base)
      : engine_details(path_join(base, "mcafee/EngineDetails")),
        log(path_join(base, "mcafee/epolog")),
        old_log(log + "_OLD"),
        filter(path_join(base, "epo-events-filter.cfg")),
        pass_lock(log + ".notifier-lock"),
        runtime(path_join(path_join(base, qf::names::kLibDir), qf::names::kAgentRuntimeLib)) {}
  std::string engine_details, log, old_log, filter, pass_lock, runtime;
};

// One pass: take the log over, forward it, delete it (or set it aside when nothing in it could
// be read), and read the engine details again.
void RunPass(const Paths& paths, EventSender& sender, qf_ma_property_provider& provider) {
  PassLock lock(paths.pass_lock);
  if (!lock.held()) return;  // another epo-notifier of this base directory is at work
  if (TakeOverEventLog(paths.log, paths.old_log) == 0) return;
  if (sender.ProcessEventLog() == 0) {
    if (::unlink(paths.old_log.c_str()) != 0 && errno != ENOENT) EpoMessage("Failed to delete temp file");
  } else {
    SetAsideUnreadLog(paths.old_log);
  }
  ReadEngineDetails(provider, paths.engine_details, true);
}

int Forward(const std::string& base, int interval) {
  // The event log and its take-over files lie below it: never beside the working directory.
  if (std::string problem = qf::platform::unusable_directory(base, false); !problem.empty()) {
    EpoMessage("Base directory \"" + base + "\" " + problem + ". Terminating");
    return -1;
  }
  // Re-parented already: the control service that started us is gone, and a notifier nobody
  // watches would run beside the next one's. A parent that lives but could not be opened is not
  // watched: the passes go on until the process is ended.
  qf::platform::Process parent = qf::platform::parent_process();
  if (parent.valid() && parent.wait(0) != qf::platform::WaitResult::kTimeout) {
    EpoMessage("Fatal Error: Cannot get parent process handle. Self-termination cannot be achieved");
    return -1;
  }
  const Paths paths(base);
  std::string error;
  const AgentApi api = LoadAgentRuntime(paths.runtime, &error);
  if (!error.empty()) EpoMessage("Cannot load the agent runtime " + paths.runtime + ": " + error);
  // Declared before the client: the client's end stops the agent's thread, which calls the
  // provider, before the provider goes.
  std::optional<qf_ma_property_provider> provider;
  AgentClient client(api);
  try {
    client.Start(kProductId);
    EventFilter filter;
    ReadEventFilter(paths.filter, &filter);
    provider.emplace(api, client.get());
    if (!ReadEngineDetails(*provider, paths.engine_details, true)) {
      EpoMessage("Failed to set the properties");
      client.Stop();
      return -2;
    }
    provider->Register(kProductId);
    EventSender sender(api, client.get(), *provider, paths.old_log, &filter);
    for (;;) {
      RunPass(paths, sender, *provider);
      if (qf::platform::ended_within(parent, kParentWaitMs)) break;
      if (interval > 0 && qf::platform::ended_within(parent, interval * 1000)) break;
    }
    client.Stop();
    return 0;
  } catch (const mcafee::ma::utils::exception& e) {
    EpoMessage("Agent call failed with code " + std::to_string(e.code()));
  } catch (const std::exception& e) {
    EpoMessage(std::string("Terminating: ") + e.what());
  }
  try {
    client.Stop();
  } catch (const std::exception&) {
  }
  return -1;
}

}  // namespace

int ParseInterval(const char* text) {
  errno = 0;
  const long value = std::strtol(text, nullptr, 10);
  if (value < 0) return 0;
  if (value > kMaxInterval || errno == ERANGE) return kMaxInterval;
  return static_cast<int>(value);
}

int EpoNotifierMain(int argc, char** argv) {
  OpenDebugLog();
  int status;
  // Only the exact argument: a base directory whose path contains "/register" forwards.
  if (argc == 2 && std::strcmp(argv[1], "/register") == 0) {
    EpoMessage("Register mode");
    status = RegisterWithAgent() == 0 ? 0 : -1;
  } else if (argc != 2 && argc != 3) {
    EpoMessage("Usage Error: Proper usage -> epo-notifier <Basedir> [interval]");
    status = -1;
  } else {
    status = Forward(argv[1], argc == 3 ? ParseInterval(argv[2]) : 30);
  }
  CloseDebugLog();
  return status;
}

}  // namespace qf::epo
