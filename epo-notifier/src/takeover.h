// Taking the shared ePO log over: under the lock every writer takes for its append (byte 0 of the
// file), the log is renamed to epolog_OLD, so the records in it are ours alone and the next
// writer starts a new log. A writer that opened the old file before the rename notices after it
// got the lock that the name now leads elsewhere and opens the new log (the runtime's writer).
#pragma once

#include <string>

namespace qf::epo {

// How long the take-over waits for a writer's append to finish. Appends take microseconds; a
// writer stopped while holding the byte would otherwise stop every pass for good.
inline constexpr int kTakeOverLockWaitMs = 10000;

// 1 when epolog_OLD is there to be processed (left from before, or just renamed), 0 when there
// is no ePO log, -1 when the rename failed. Raises std::runtime_error when the log cannot be
// opened for another reason than its absence or cannot be locked.
int TakeOverEventLog(const std::string& log_path, const std::string& old_log_path);

// Moves an epolog_OLD of which no line could be read out of the way, to
// "<epolog_OLD>.unread.<YYYYmmdd-HHMMSS>", so that later take-overs go on; an empty one is removed.
// Returns the new name ("" when removed or when nothing was there).
std::string SetAsideUnreadLog(const std::string& old_log_path);

// Exclusive hold of the ePO log's processing for one pass (a lock file beside the log), so that
// two epo-notifiers of one base directory never forward one file twice. Not taken when another
// holds it.
class PassLock {
 public:
  explicit PassLock(const std::string& lock_path);
  ~PassLock();
  PassLock(const PassLock&) = delete;
  PassLock& operator=(const PassLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace qf::epo
