// The watcher thread of a worker and the reading of latest_timestamp. The thread shares only the
// stop flag with the main thread; the timestamp it compares against is its own copy.
#include "worker/watcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/names.h"
#include "platform/paths.h"
#include "runtime/log.h"

int SeaReadLatestTimestamp(const std::string& basedir, const char* engine_dir, std::string* install_timestamp) {
  std::string path = qf::platform::path_join(qf::platform::path_join(basedir, engine_dir),
                                             qf::names::kLatestTimestampFile);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  char buffer[11] = {};
  ssize_t n = read(fd, buffer, 10);
  close(fd);
  if (n < 0) {
    return 0;
  }
  std::string known = install_timestamp->substr(0, 10);
  if (std::strncmp(buffer, known.c_str(), 10) == 0) {
    return 0;
  }
  if (!install_timestamp->empty()) {
    QFTrcLog(7, "SeaReadLatestTimestamp(): The timestamp has changed");
    QFTrcLog(7, "SeaReadLatestTimestamp(): Old timestamp: %s", install_timestamp->c_str());
    QFTrcLog(7, "SeaReadLatestTimestamp(): New timestamp: %s", buffer);
  } else {
    QFTrcLog(7, "SeaReadLatestTimestamp(): Read timestamp: %s", buffer);
  }
  *install_timestamp = buffer;
  return 1;
}

namespace {

// Waits one period for the parent to end; true when it has. Without a parent handle (none could
// be made) the parent is not watched and the period is slept.
bool s_parent_died(SeaWatcherState* state) { return qf::platform::ended_within(state->parent, state->period_ms); }

}  // namespace

void SeaWatcher(SeaWatcherState* state) {
  QFTrcLog(6, "Personal message thread started");
  while (!state->quit.load()) {
    if (s_parent_died(state)) {
      QFTrcLog(2, "Parent has died. Terminating");
      if (state->program->watcher_exits_process) {
        QFTrcLog(2, "Terminating with RC=%d", -1);
        QFTrcCloseTrace();
        std::_Exit(-1);
      }
      state->terminate->store(true);
      return;
    }
    if (state->quit.load()) {
      return;
    }
    if (state->program->watches_timestamp &&
        SeaReadLatestTimestamp(state->basedir, state->program->engine_dir, &state->install_timestamp) == 1) {
      QFTrcLog(2, "Update deployed. Terminating");
      state->terminate->store(true);
      return;
    }
  }
}
