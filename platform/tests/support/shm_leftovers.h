// What the system's programs leave in /dev/shm for one test's directory, removed when the test
// is done with it: a program that a test kills (or that ends without closing them) leaves its
// named semaphores behind, and a control service that is killed leaves its workers' temporary
// directories; run after run they would fill /dev/shm.
//
// Only what belongs to the directory goes: semaphores whose names carry the directory's path (the
// trace semaphores of traces below it) or the configuration id of a control service whose files
// lie below it, and only when no process holds them any more; workers' directories of those
// configurations only when the service that made them has ended.
#pragma once

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "platform/semaphore.h"

namespace qf::testing {

// `settle_ms`: how long to wait for semaphores of the directory that a process still holds, for
// the processes a test has just killed (or that end with their killed parent) to be gone.
inline void RemoveShmLeftoversOf(const std::string& dir, int settle_ms = 0) {
  namespace fs = std::filesystem;
  if (dir.empty() || dir == "/") return;
  // The configuration ids of the control services that ran with a temporary directory below dir.
  std::set<std::string> ids;
  std::error_code ec;
  const char* const kPrefixes[] = {".qfvsa_ctlpid_", ".qfvsa_lock_ctlpid_", ".qfvsa_jobid_", ".qfvsa_heartbeat_"};
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it.depth() > 3) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string name = it->path().filename().string();
    for (const char* prefix : kPrefixes) {
      const std::string p(prefix);
      if (name.size() > p.size() && name.compare(0, p.size(), p) == 0) ids.insert(name.substr(p.size()));
    }
  }
  std::string mangled = dir;
  std::replace(mangled.begin(), mangled.end(), '/', '_');
  for (int waited = 0;; waited += 50) {
    // A semaphore that carries the directory's path and is still held: one of the test's own
    // processes has not ended yet.
    bool held = false;
    for (fs::directory_iterator it("/dev/shm", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code type_ec;
      if (it->is_regular_file(type_ec) && name.compare(0, 3, "qf_") == 0) {
        const bool by_path = name.find(mangled) != std::string::npos;
        bool by_id = false;
        for (const std::string& id : ids) {
          by_id = by_id || (name.size() > id.size() + 1 &&
                            name.compare(name.size() - id.size(), id.size(), id) == 0 &&
                            name[name.size() - id.size() - 1] == '_');
        }
        if ((by_path || by_id) && !qf::platform::named_sem_remove_unused(name.c_str()) && by_path) held = true;
        continue;
      }
      if (!it->is_directory(type_ec)) continue;
      for (const std::string& id : ids) {
        const std::string prefix = "qfvsa-sea-" + id + "-";
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const long owner = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (owner > 0 && kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH) {
          std::error_code rm_ec;
          fs::remove_all(it->path(), rm_ec);
        }
      }
    }
    if (!held || waited >= settle_ms) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace qf::testing
