// The system's semaphore, thread and error-text calls on top of the platform layer.
#include "runtime/semaphore.h"

#include <signal.h>

#include <cerrno>
#include <cstring>

#include "platform/semaphore.h"
#include "platform/system.h"
#include "runtime/log.h"

// An existing semaphore is tried first, so QF_O_CREAT only takes effect when opening by that name
// fails.
QFSem QFsem_open(const char* name, int oflag, int /*mode*/, unsigned value, int maximum) {
  QFTrcLog(QF_TRC_DEBUG, "Attempting to open semaphore %s", name);
  QFSem sem = qf::platform::named_sem_open(name, false, 0, 0);
  if (sem) return sem;
  bool created = false;
  if (oflag & QF_O_CREAT) {
    QFTrcLog(QF_TRC_DEBUG, "Opening the semaphore %s failed. Attempting to create", name);
    created = true;
    // A maximum of zero or below is passed on as 0.
    sem = qf::platform::named_sem_open(name, true, value, maximum > 0 ? static_cast<unsigned>(maximum) : 0);
    if (sem) return sem;
  }
  // errno is saved before logging, because the log call and LastErrorText run first, and it is
  // restored so the caller still sees the platform's failure code.
  const int err = errno;
  QFTrcLog(QF_TRC_ERROR, created ? "CreateSemaphoreA() failed: %d:  %s " : "OpenSemaphoreA() failed: %d:  %s ", err,
           LastErrorText());
  errno = err;
  return nullptr;
}

int QFsem_timedwait(QFSem sem, int milliseconds) {
  int ended = 0;
  if (qf::platform::named_sem_wait(sem, milliseconds, &ended) != 0) return -1;
  // A nonzero value is the process id of a holder that ended. The wait still succeeded, so this
  // only logs and returns 0.
  if (ended != 0) {
    QFTrcLog(QF_TRC_WARNING, "QFsem_timedwait(): Took over semaphore %s from process %d, which has ended",
             qf::platform::named_sem_name(sem), ended);
  }
  return 0;
}

// Returns 1 on success and 0 on failure, unlike the 0 and -1 the other calls here return.
int QFsem_post(QFSem sem) { return qf::platform::named_sem_post(sem) ? 1 : 0; }

int QFsem_unlink(const char* /*name*/) {
  QFTrcLog(QF_TRC_DEBUG, "%s(): Called", "QFsem_unlink");
  return 0;
}

void QFsem_close(QFSem sem) { qf::platform::named_sem_close(sem); }

int QFthread_create(QFthread* thread, QFthreadRoutine routine, void* argument) {
  if (!thread) return -1;
  // started records whether handle holds a running thread, and join and cancel refuse any thread
  // where it is false.
  if (pthread_create(&thread->handle, nullptr, routine, argument) != 0) {
    thread->started = false;
    return -1;
  }
  thread->started = true;
  return 0;
}

int QFthread_join(QFthread* thread) {
  if (!thread || !thread->started) return -1;
  const int rc = pthread_join(thread->handle, nullptr);
  // Cleared after the join, so a second join returns -1 and does not join the same handle again.
  thread->started = false;
  return rc;
}

int QFthread_cancel(QFthread* thread, int /*exitCode*/) {
  // Returns 1 only when pthread_cancel succeeds, and 0 for a null or never-started thread.
  if (!thread || !thread->started) return 0;
  return pthread_cancel(thread->handle) == 0 ? 1 : 0;
}

char* LastErrorText() {
  // One buffer per thread: two threads formatting failures at once never read each other's text.
  thread_local char buffer[1024];
  const std::string text = qf::platform::error_text(errno);
  // At most 1022 bytes are copied, so the terminator always fits and longer text is cut.
  size_t n = std::min(text.size(), sizeof buffer - 2);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  // Cuts the text at its first carriage return, dropping the line ending and anything after it.
  if (char* cr = std::strchr(buffer, '\r')) *cr = '\0';
  return buffer;
}
