// Named semaphores and threads in the POSIX-flavoured form that the whole system calls, and the
// text of the last system error.
#pragma once

#include <pthread.h>

namespace qf::platform {
struct NamedSemaphore;
}

// A semaphore handle; nullptr means none. Plain data that survives an unload of the library
// that created it.
typedef qf::platform::NamedSemaphore* QFSem;

// The create flag of QFsem_open.
inline constexpr int QF_O_CREAT = 256;
// The mode every caller passes (0666); it is ignored, the shared objects get the installation's mode.
inline constexpr int QF_SEM_MODE = 438;

QFSem QFsem_open(const char* name, int oflag, int mode, unsigned value, int maximum);
// 0 when a count was taken; -1 on time-out or failure. ms < 0 waits without limit.
int QFsem_timedwait(QFSem sem, int milliseconds);
// Non-zero on success, 0 on failure (the count would exceed the maximum).
int QFsem_post(QFSem sem);
// Traces and returns 0: a semaphore vanishes with its last handle.
int QFsem_unlink(const char* name);
// Closes a handle (CloseHandle); accepts nullptr.
void QFsem_close(QFSem sem);

// A count taken from a semaphore (QFsem_timedwait returned 0), given back when the holder goes
// out of scope: no way out of that scope, one that ends in an exception included, keeps the count
// from the other processes that wait for it.
class QFsemTaken {
 public:
  explicit QFsemTaken(QFSem sem) : sem_(sem) {}
  ~QFsemTaken() { post(); }
  QFsemTaken(const QFsemTaken&) = delete;
  QFsemTaken& operator=(const QFsemTaken&) = delete;
  // Gives the count back now.
  void post() {
    if (sem_) QFsem_post(sem_);
    sem_ = nullptr;
  }
  // The count passes to another holder (a process this one started) that gives it back.
  void pass_on() { sem_ = nullptr; }

 private:
  QFSem sem_;
};

struct QFthread {
  pthread_t handle{};
  bool started = false;
};
typedef void* (*QFthreadRoutine)(void*);

// 0, or -1 when no thread could be started.
int QFthread_create(QFthread* thread, QFthreadRoutine routine, void* argument);
// Waits without time limit for the thread to end; 0 on success.
int QFthread_join(QFthread* thread);
// Terminates the thread; non-zero on success. Nothing in the system calls it.
int QFthread_cancel(QFthread* thread, int exitCode);

// The system's text for the calling thread's last error (errno), at most 1022 characters, cut at
// the first carriage return. Valid until the next call on the same thread.
char* LastErrorText();
