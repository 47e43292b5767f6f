// A message queue in named shared memory, with a lock and one wake-up semaphore per message type,
// and a plain named shared-memory segment. Several processes attach to one queue by its key.
// Layout of the queue's memory ("QFMQ<key in hex>", 33554436 bytes): the message count (u32),
// 12 reserved bytes, then up to 4095 slots of 8192 bytes; a message's first four bytes are its
// id. Slots at and above the count are always zero.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qf::platform {
struct NamedMapping;
struct NamedSemaphore;
}  // namespace qf::platform

inline constexpr size_t QFMQ_VIEW_SIZE = 0x2000004;
inline constexpr size_t QFMQ_SLOT_SIZE = 8192;
inline constexpr size_t QFMQ_HEADER_SIZE = 16;
inline constexpr uint32_t QFMQ_MAX_MESSAGES = 4095;
inline constexpr unsigned QFMQ_WAKEUP_MAX = 1000;

// Message types, each with its wake-up semaphore.
enum QFMQType : int { QFMQ_TYPE_VSA = 0, QFMQ_TYPE_CTL = 1, QFMQ_TYPE_SEA = 2 };

struct QFMQ {
  uint32_t key = 0;
  volatile uint32_t* num = nullptr;  // message count: the first u32 of the view
  uint8_t* first = nullptr;          // first slot
  qf::platform::NamedMapping* mapping = nullptr;
  void* view = nullptr;
  qf::platform::NamedSemaphore* lock = nullptr;    // "QF_MQSEM_<key>", 1 = unlocked
  qf::platform::NamedSemaphore* wakeup[3] = {};    // "QF_SEMVSAMSG_", "QF_SEMCTLMSG_", "QF_SEMSEAMSG_"
};

// Creates (or joins) the queue and clears it; the wake-up counts start at 0. The key, or -1 (the
// record is then released).
int QFMQCreateQueue(uint32_t key, QFMQ* mq);
// Attaches to an existing queue; 0, or -1 (the record is then released).
int QFMQAttachToQueue(uint32_t key, QFMQ* mq);
// Appends a message of at most 8192 bytes and wakes one receiver of `type`; 0 or -1 (lock not
// taken within `timeout_ms`, queue full, length over 8192, bad type).
int QFMQSendMessage(QFMQ* mq, const void* data, size_t length, int timeout_ms, int type);
// Waits up to `timeout_ms` (forever when <= 0) for a message of `type`. With id 0 takes the newest
// message; with another id the one whose first four bytes are that id. Copies at most `length`
// bytes into `buffer` (cleared first). 1 when a message with the id was taken, 0 otherwise (also
// on time-out), -1 on error.
int QFMQReceiveMessage(QFMQ* mq, void* buffer, size_t length, uint32_t id, int timeout_ms, int type);
// 0 when the queue of that key exists, else -1.
int QFMQCheckQueue(uint32_t key);
// Empties the queue; 0.
int QFMQFlushQueue(QFMQ* mq);
// Unmaps the view and closes the mapping and the semaphores; 0, or -1 when one of these failed.
int QFMQReleaseQueue(QFMQ* mq);

// The segment "quillfern_AV_shm-segment_<key in hex>": created with `length` bytes when `create`
// is 1, else opened; nullptr on failure (logged).
qf::platform::NamedMapping* QFGetSharedMemorySegment(uint32_t key, size_t length, int create);
// A read-write view of the whole segment; on failure the handle is closed and nullptr returned.
void* QFAttachSharedMemorySegment(qf::platform::NamedMapping* handle);
// Unmaps the view and, unless `keep`, closes the handle; 0 or -1 (logged).
int QFDetachSharedMemorySegment(qf::platform::NamedMapping* handle, void* view, int keep);
// Closes the handle; 0 or -1.
int QFRemoveSharedMemorySegment(qf::platform::NamedMapping* handle);
