/*
 * Runs a fixed-size message queue in a named shared mapping and also wraps plain named shared
 * memory segments. Each queue key names one mapping that holds a 32-bit count followed by
 * QFMQ_MAX_MESSAGES slots, one lock semaphore used as a mutex (initial and maximum 1), and three
 * wake-up semaphores, one per message type. Senders append under the lock and post the wake-up for
 * the type; receivers wait on that wake-up and then take a slot under the lock. QFMQCreateQueue or
 * QFMQAttachToQueue must fill the QFMQ before any send or receive, and QFMQReleaseQueue closes all
 * it holds.
 */
#include "runtime/shmqueue.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/semaphore.h"
#include "platform/shared_memory.h"
#include "runtime/log.h"

namespace {

using qf::platform::NamedMapping;
using qf::platform::NamedSemaphore;

// Bounds the wait for the lock after a receiver is woken, so a lock that is never given back
// yields an error and not an endless block.
constexpr int kLockTimeoutMs = 1000;
// Indexed by message type, 0 to 2, as ValidType allows.
const char* const kWakeupPrefix[3] = {"QF_SEMVSAMSG_", "QF_SEMCTLMSG_", "QF_SEMSEAMSG_"};

// Key in lowercase hex after the prefix: Name("QFMQ", 0x1a) gives "QFMQ1a", so every process
// derives the same names from the same key.
std::string Name(const char* prefix, uint32_t key) {
  char text[64];
  std::snprintf(text, sizeof text, "%s%x", prefix, key);
  return text;
}

// A steady clock, so wall-clock changes do not move receive deadlines.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// There is no bound check here: index 2 gives first + 2 * QFMQ_SLOT_SIZE, and callers pass only
// indexes below Count.
uint8_t* Slot(QFMQ* mq, uint32_t index) { return mq->first + static_cast<size_t>(index) * QFMQ_SLOT_SIZE; }

// The count as stored, never beyond the last slot (the memory is shared with other processes).
uint32_t Count(const QFMQ* mq) {
  uint32_t n = *mq->num;
  return n > QFMQ_MAX_MESSAGES ? QFMQ_MAX_MESSAGES : n;
}

void ClearUsed(QFMQ* mq) {
  // Zeroes the header and the used slots only. Clearing the header also sets the count back to 0.
  std::memset(mq->view, 0, QFMQ_HEADER_SIZE + static_cast<size_t>(Count(mq)) * QFMQ_SLOT_SIZE);
}

// Maps the queue and opens (or creates) its semaphores; false when something failed.
bool Open(uint32_t key, QFMQ* mq, bool create) {
  *mq = QFMQ{};
  mq->key = key;
  mq->mapping = qf::platform::named_mapping_open(Name("QFMQ", key).c_str(), create, QFMQ_VIEW_SIZE);
  // An existing mapping smaller than the view is refused, so every slot access stays inside it.
  if (mq->mapping == nullptr || qf::platform::named_mapping_size(mq->mapping) < QFMQ_VIEW_SIZE) return false;
  mq->view = qf::platform::named_mapping_map(mq->mapping);
  if (mq->view == nullptr) return false;
  mq->num = static_cast<volatile uint32_t*>(mq->view);
  mq->first = static_cast<uint8_t*>(mq->view) + QFMQ_HEADER_SIZE;
  mq->lock = qf::platform::named_sem_open(Name("QF_MQSEM_", key).c_str(), create, 1, 1);
  if (mq->lock == nullptr) return false;
  for (int t = 0; t < 3; ++t) {
    // Wake-ups start at 0 and count up to QFMQ_WAKEUP_MAX, so a receiver blocks until a send posts
    // one.
    mq->wakeup[t] = qf::platform::named_sem_open(Name(kWakeupPrefix[t], key).c_str(), create, 0, QFMQ_WAKEUP_MAX);
    if (mq->wakeup[t] == nullptr) return false;
  }
  return true;
}

bool ValidType(int type) { return type >= 0 && type <= 2; }

}  // namespace

int QFMQReleaseQueue(QFMQ* mq) {
  int rc = 0;
  if (mq->view != nullptr && !qf::platform::named_mapping_unmap(mq->mapping, mq->view)) rc = -1;
  qf::platform::named_mapping_close(mq->mapping);
  qf::platform::named_sem_close(mq->lock);
  for (NamedSemaphore* s : mq->wakeup) qf::platform::named_sem_close(s);
  *mq = QFMQ{};
  return rc;
}

int QFMQCreateQueue(uint32_t key, QFMQ* mq) {
  if (!Open(key, mq, true)) {
    QFTrcLog(3, "QFMQCreateQueue(): Failed to create queue 0x%x: %s", key, std::strerror(errno));
    QFMQReleaseQueue(mq);
    return -1;
  }
  ClearUsed(mq);
  // Wake-ups left from an earlier life of the queue would wake receivers for nothing.
  for (NamedSemaphore* s : mq->wakeup) {
    // A zero-timeout wait is repeated until it fails, which empties the semaphore.
    while (qf::platform::named_sem_wait(s, 0) == 0) {
    }
  }
  // The key with its top bit cleared is never negative, so -1 stays distinct as the failure value.
  return static_cast<int>(key & 0x7FFFFFFF);
}

int QFMQAttachToQueue(uint32_t key, QFMQ* mq) {
  if (!Open(key, mq, false)) {
    QFTrcLog(3, "QFMQAttachToQueue(): Failed to attach to queue 0x%x: %s", key, std::strerror(errno));
    QFMQReleaseQueue(mq);
    return -1;
  }
  QFTrcLog(7, "QFMQAttachToQueue(): attached to queue. Currently %d messages in queue", static_cast<int>(Count(mq)));
  return 0;
}

int QFMQSendMessage(QFMQ* mq, const void* data, size_t length, int timeout_ms, int type) {
  if (mq == nullptr || mq->view == nullptr || !ValidType(type) || length > QFMQ_SLOT_SIZE) return -1;
  if (qf::platform::named_sem_wait(mq->lock, timeout_ms) != 0) {
    QFTrcLog(3, "QFMQSendMessage(): Failed to lock semaphore");
    return -1;
  }
  int rc = 0;
  const uint32_t n = Count(mq);
  if (n < QFMQ_MAX_MESSAGES) {
    uint8_t* slot = Slot(mq, n);
    std::memcpy(slot, data, length);
    // Zeroes the rest of the slot, so no bytes of an earlier message remain, including the leading
    // id word that filtered receivers compare.
    std::memset(slot + length, 0, QFMQ_SLOT_SIZE - length);
    QFTrcLog(7, "QFMQSendMessage(): placed message at offset %d, position %d in the queue. sendptr: 0x%lx, mq->num: 0x%x",
             static_cast<int>(slot - static_cast<uint8_t*>(mq->view)), static_cast<int>(n),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(slot)), n + 1);
    *mq->num = n + 1;
    // Posted while the lock is still held and after the count is raised, so a woken receiver finds
    // the message.
    qf::platform::named_sem_post(mq->wakeup[type]);
  } else {
    QFTrcLog(3, "QFMQSendMessage(): Queue full!");
    rc = -1;
  }
  qf::platform::named_sem_post(mq->lock);
  return rc;
}

int QFMQReceiveMessage(QFMQ* mq, void* buffer, size_t length, uint32_t id, int timeout_ms, int type) {
  if (mq == nullptr || mq->view == nullptr || !ValidType(type)) return -1;
  // The buffer is cleared first, so a timeout or an empty queue leaves it all zero.
  std::memset(buffer, 0, length);
  const size_t copy = length < QFMQ_SLOT_SIZE ? length : QFMQ_SLOT_SIZE;
  // A timeout of zero or below waits forever; otherwise the loop works against one absolute
  // deadline that survives retries.
  const bool forever = timeout_ms <= 0;
  const int64_t until = NowMs() + timeout_ms;
  NamedSemaphore* wakeup = mq->wakeup[type];
  for (;;) {
    const int left = forever ? -1 : static_cast<int>(until - NowMs());
    if (!forever && left < 0) return 0;
    // ETIMEDOUT on the wake-up means no message came and returns 0; any other failure returns -1.
    if (qf::platform::named_sem_wait(wakeup, left) != 0) return errno == ETIMEDOUT ? 0 : -1;
    // Id 0 takes the newest message, the last slot, whatever its id, and returns 0 even when the
    // queue turned out empty.
    if (id == 0) {
      if (qf::platform::named_sem_wait(mq->lock, kLockTimeoutMs) != 0) {
        QFTrcLog(3, "QFMQReceiveMessage(): Failed to lock MQ semaphore");
        qf::platform::named_sem_post(wakeup);  // the message stays for another receiver
        return -1;
      }
      const uint32_t n = Count(mq);
      if (n > 0) {
        uint8_t* slot = Slot(mq, n - 1);
        std::memcpy(buffer, slot, copy);
        std::memset(slot, 0, QFMQ_SLOT_SIZE);
        *mq->num = n - 1;
      }
      qf::platform::named_sem_post(mq->lock);
      return 0;
    }
    // Checked without the lock. When the queue is empty the wake-up is spent, and the loop waits
    // for the next one.
    if (Count(mq) == 0) continue;
    if (qf::platform::named_sem_wait(mq->lock, kLockTimeoutMs) != 0) {
      const int err = errno;
      qf::platform::named_sem_post(wakeup);  // give the wake-up back: the message is still there
      if (err == ETIMEDOUT) return 0;
      QFTrcLog(7, "QFMQReceiveMessage(): Error in Semaphore operation");
      return -1;
    }
    const uint32_t n = Count(mq);
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t* slot = Slot(mq, i);
      uint32_t slot_id;
      // The first four bytes of a slot hold the message id.
      std::memcpy(&slot_id, slot, sizeof slot_id);
      if (slot_id != id) continue;
      std::memcpy(buffer, slot, copy);
      // Closes the gap and keeps the order of the others. With n = 4 and i = 1, slots 2 and 3 move
      // to 1 and 2, slot 3 is cleared, and the count becomes 3.
      std::memmove(slot, slot + QFMQ_SLOT_SIZE, static_cast<size_t>(n - 1 - i) * QFMQ_SLOT_SIZE);
      std::memset(Slot(mq, n - 1), 0, QFMQ_SLOT_SIZE);
      *mq->num = n - 1;
      qf::platform::named_sem_post(mq->lock);
      // 1 means a message with the wanted id was copied and removed.
      return 1;
    }
    qf::platform::named_sem_post(mq->lock);
    // Not ours: the wake-up stays for another receiver; look again a little later.
    qf::platform::named_sem_post(wakeup);
    // The pause gives other receivers time to take the wake-up just posted, instead of this loop
    // retaking it at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Returns 0 when the mapping for the key exists and -1 otherwise.
int QFMQCheckQueue(uint32_t key) { return qf::platform::named_mapping_exists(Name("QFMQ", key).c_str()) ? 0 : -1; }

int QFMQFlushQueue(QFMQ* mq) {
  if (mq == nullptr || mq->view == nullptr) return -1;
  ClearUsed(mq);
  return 0;
}

NamedMapping* QFGetSharedMemorySegment(uint32_t key, size_t length, int create) {
  const std::string name = Name("quillfern_AV_shm-segment_", key);
  if (create == 1) {
    QFTrcLog(7, "QFGetSharedMemorySegement(): Trying to create memory mapped file of length %ld with name %s",
             static_cast<long>(length), name.c_str());
  }
  // Creates only when create is exactly 1; any other value opens an existing segment.
  NamedMapping* handle = qf::platform::named_mapping_open(name.c_str(), create == 1, length);
  if (handle == nullptr) {
    QFTrcLog(3, "QFGetSharedMemorySegement(): Failed to %s %s: %s", create == 1 ? "create" : "open", name.c_str(),
             std::strerror(errno));
  }
  return handle;
}

void* QFAttachSharedMemorySegment(NamedMapping* handle) {
  void* view = qf::platform::named_mapping_map(handle);
  if (view == nullptr) {
    QFTrcLog(3, "QFAttachSharedMemorySegment(): Failed to map the segment: %s", std::strerror(errno));
    // The handle is closed on failure, so the caller must not use it again.
    qf::platform::named_mapping_close(handle);
  }
  return view;
}

int QFDetachSharedMemorySegment(NamedMapping* handle, void* view, int keep) {
  if (!qf::platform::named_mapping_unmap(handle, view)) {
    QFTrcLog(3, "QFDetachSharedMemorySegment(): Failed to unmap the segment: %s", std::strerror(errno));
    return -1;
  }
  // A nonzero keep leaves the handle open, so the segment can be mapped again later.
  if (keep == 0) qf::platform::named_mapping_close(handle);
  return 0;
}

int QFRemoveSharedMemorySegment(NamedMapping* handle) {
  if (handle == nullptr) return -1;
  qf::platform::named_mapping_close(handle);
  return 0;
}
