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
