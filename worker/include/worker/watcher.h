// The worker's watcher thread: once a second it checks whether the control service that started
// the worker still runs and, for engines with version folders, whether the updater has made
// another version live. Either ends the worker, so that the control service starts a fresh one.
#pragma once

#include <atomic>
#include <string>

#include "platform/process.h"
#include "worker/program.h"

struct SeaWatcherState {
  const SeaProgram* program = nullptr;
  std::string basedir;
  // The watcher's own copy of the install timestamp; it adopts a new value when it reads one.
  std::string install_timestamp;
  qf::platform::Process parent;            // invalid: no parent to watch
  std::atomic<bool>* terminate = nullptr;  // the worker's stop flag
  std::atomic<bool> quit{false};           // the worker's end asks the watcher to stop
  int period_ms = 1000;
};

// The thread routine. Sets the stop flag when the parent died or an update was deployed; a
// program whose watcher ends the process itself (icap-worker) exits with -1 on its parent's death.
void SeaWatcher(SeaWatcherState* state);

// Reads <basedir>/<engine>/latest_timestamp: 1 when it names another version than
// `install_timestamp` (which then takes the new value), 0 when it is the same or cannot be read.
int SeaReadLatestTimestamp(const std::string& basedir, const char* engine_dir, std::string* install_timestamp);
