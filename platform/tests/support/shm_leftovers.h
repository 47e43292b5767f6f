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
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "platform/semaphore.h"

namespace qf::testing {

inline void RemoveShmLeftoversOf(const std::string& dir) {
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
  for (fs::directory_iterator it("/dev/shm", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && name.compare(0, 3, "qf_") == 0) {
      bool ours = name.find(mangled) != std::string::npos;
      for (const std::string& id : ids) {
        ours = ours || (name.size() > id.size() && name.compare(name.size() - id.size(), id.size(), id) == 0 &&
                        name[name.size() - id.size() - 1] == '_');
      }
      if (ours) qf::platform::named_sem_remove_unused(name.c_str());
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
}

}  // namespace qf::testing
