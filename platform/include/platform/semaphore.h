// Named semaphores with the semantics the system relies on: a count and an enforced maximum,
// names shared by every process of the machine, timed waits on a monotonic clock, and an object
// that vanishes when its last handle is closed or its last holder dies.
//
// Mechanism: one small shared-memory record per name holds the count and the maximum; waiters
// sleep on a futex in that record (no lock is ever held across a wait, so a process that dies
// mid-wait leaves nothing behind). Every open handle holds a shared OFD lock on byte 0 of the
// object, so "no live handle" is an exclusive lock that can be taken.
//
// A handle is plain data allocated with malloc: it may be created by one copy of this code (in
// vsa-core) and closed by another (in vsa-adapter) after the first was unloaded.
#pragma once

#include <string>

namespace qf::platform {

struct NamedSemaphore;

// Name of the shared-memory object for a semaphore name: "/" and other characters that the
// system does not accept in such names are replaced. Empty when the result would be too long.
std::string named_sem_object_name(const char* name);

// Opens the semaphore of that name, or creates it with `initial` and `maximum` when `create` is
// set and no live handle exists. Returns nullptr with errno set: ENOENT (no live holder and no
// create), ENAMETOOLONG, EINVAL (maximum < 1 or initial > maximum), or a system error.
NamedSemaphore* named_sem_open(const char* name, bool create, unsigned initial, unsigned maximum);

// Takes one count. Waits up to `ms` milliseconds (forever when ms < 0). 0 when a count was
// taken; -1 with errno ETIMEDOUT on time-out, or another errno on failure.
// A semaphore of maximum 1 is used as a lock: the taker is recorded as its holder (a post clears
// it), and a waiter that finds the holder's process ended takes the count over, as a robust mutex
// does after its owner died; `took_over_from` (when given) then receives the ended holder's process
// id, else 0.
int named_sem_wait(NamedSemaphore* sem, int ms, int* took_over_from = nullptr);

// Releases one count. false with errno EOVERFLOW when the count is at its maximum.
bool named_sem_post(NamedSemaphore* sem);

// Closes the handle; the last handle of a name removes the object. Accepts nullptr.
void named_sem_close(NamedSemaphore* sem);

// Removes the object of that name when no live handle holds it (what a process that was killed
// while it held the last handle leaves behind); one that is in use is left alone. True when an
// object was removed.
bool named_sem_remove_unused(const char* name);

// Whether an object of that name exists in /dev/shm, used or not.
bool named_sem_exists(const char* name);

// The object name without its leading "/", for the trace ("" for nullptr).
const char* named_sem_name(const NamedSemaphore* sem);

// Current count, for diagnostics and tests. -1 for nullptr.
int named_sem_count(const NamedSemaphore* sem);

// Number of waiters asleep on the semaphore (in any process), for diagnostics and tests: a test
// that holds a lock sees when the processes it is racing have all come to wait. -1 for nullptr.
int named_sem_waiters(const NamedSemaphore* sem);

}  // namespace qf::platform
