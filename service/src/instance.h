// The objects that make a control service instance visible to its clients: the PID file, the lock
// file that it holds for its whole life (a client that finds the lock held knows the service runs)
// and the job-id and worker-ready semaphores that it keeps open.
#pragma once

#include <string>

#include "program.h"
#include "runtime/semaphore.h"
#include "settings.h"

// The lock file is held with an exclusive lock from offset 0 to the end of any possible file; a
// client tests it with a probe of the same kind on byte 0.
inline constexpr long long kCtlLockStart = 0;
inline constexpr long long kCtlLockLength = 0;  // 0: to the end and beyond

class CtlInstance {
 public:
  CtlInstance(const CtlProgram& program, const CtlSettings& settings) : program_(program), settings_(settings) {}
  ~CtlInstance();
  CtlInstance(const CtlInstance&) = delete;
  CtlInstance& operator=(const CtlInstance&) = delete;

  // Opens (service mode: creates) the job-id and worker-ready semaphores and keeps them open.
  // 0, or -1 when one cannot be had.
  int CtlPersistSemaphores();

  // Writes the PID file, then creates and locks the lock file. 0, or -1 (in particular when
  // another instance holds the lock). After -1, lock_held_elsewhere() tells whether that was the
  // reason, and failure() says what else failed (the file, the step and the system's text).
  int CtlStorePID();
  bool lock_held_elsewhere() const { return lock_held_elsewhere_; }
  const std::string& failure() const { return failure_; }

  // Deletes the lock file and closes it. The file is removed while the lock is still held, so a
  // new instance that has just created the same name can never lose its file to this one.
  void CtlCleanup();

  bool holds_lock() const { return lock_fd_ >= 0; }

 private:
  const CtlProgram& program_;
  const CtlSettings& settings_;
  int lock_fd_ = -1;
  bool lock_held_elsewhere_ = false;
  std::string failure_;
  QFSem jobid_sem_ = nullptr;
  QFSem worker_ready_sem_ = nullptr;
};

// Opens a file in the temporary directory for writing, never through a symbolic link, with the
// shared mode set on the descriptor. -1 with errno on failure.
int CtlOpenSharedFile(const std::string& path, bool truncate);
