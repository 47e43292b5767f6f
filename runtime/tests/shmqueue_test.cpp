// The shared-memory queue and segment, within one process and across two.
#include "runtime/shmqueue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>

#include "child_process.h"
#include "platform/semaphore.h"
#include "platform/system.h"

namespace {

// Builds a key from the pid shifted left 12 bits, the low 12 bits of the monotonic clock, and a
// per-process counter shifted into the top byte. Tests in parallel processes or back to back then
// rarely reuse a queue or segment name.
uint32_t UniqueKey() {
  static uint32_t counter = 0;
  return (static_cast<uint32_t>(getpid()) << 12) ^ static_cast<uint32_t>(qf::platform::monotonic_ms() & 0xFFF) ^
         (++counter << 24);
}

// Layout shared with the helper program: a 4-byte id in host byte order, then the text with no
// terminator of its own.
std::string Message(uint32_t id, const std::string& text) {
  std::string m(sizeof id, '\0');
  std::memcpy(m.data(), &id, sizeof id);
  return m + text;
}

// Keys travel in lowercase hex because the helper parses them with base 16. The named semaphores
// of a queue also carry this form in their names, as the lock test relies on.
std::string Hex(uint32_t key) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", key);
  return text;
}

class Queue : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = UniqueKey();
    // Creation returns the key with its top bit cleared, e.g. key 0x80001234 gives 0x1234.
    ASSERT_EQ(QFMQCreateQueue(key_, &mq_), static_cast<int>(key_ & 0x7FFFFFFF));
  }
  void TearDown() override { EXPECT_EQ(QFMQReleaseQueue(&mq_), 0); }

  int Send(uint32_t id, const std::string& text, int type = QFMQ_TYPE_SEA) {
    const std::string m = Message(id, text);
    return QFMQSendMessage(&mq_, m.data(), m.size(), 1000, type);
  }
  // rc, and the id and text of what was taken.
  std::tuple<int, uint32_t, std::string> Receive(uint32_t id, int timeout_ms, int type = QFMQ_TYPE_SEA) {
    // One byte larger than a slot and zeroed, so the text after the id stays terminated even when
    // a full slot is copied.
    char buffer[QFMQ_SLOT_SIZE + 1] = {};
    const int rc = QFMQReceiveMessage(&mq_, buffer, QFMQ_SLOT_SIZE, id, timeout_ms, type);
    uint32_t got = 0;
    std::memcpy(&got, buffer, sizeof got);
    // rc as the queue reports it: 1 when a nonzero id found its message, 0 for an id-0 take and
    // for a timeout, as the tests below show.
    return {rc, got, std::string(buffer + sizeof got)};
  }

  uint32_t key_ = 0;
  QFMQ mq_;
};

TEST_F(Queue, MessagesPassBetweenProcesses) {
  EXPECT_EQ(QFMQCheckQueue(key_), 0);
  qf::testing::ChildProcess sender({qf::testing::test_program("shmqueue_helper"), Hex(key_), "send", "2", "77",
                                    "from the helper"});
  // Waiting for the sender to exit guarantees the message is queued before this process receives
  // it.
  ASSERT_EQ(sender.wait_exit(10000), 0);
  EXPECT_EQ(Receive(77, 1000), std::make_tuple(1, 77u, std::string("from the helper")));

  // The helper receives id 0 of the type given as 1, with a 5000 ms timeout. It may start waiting
  // before or after our send.
  qf::testing::ChildProcess receiver(
      {qf::testing::test_program("shmqueue_helper"), Hex(key_), "recv", "1", "0", "5000"});
  ASSERT_EQ(Send(5, "to the helper", QFMQ_TYPE_CTL), 0);
  EXPECT_EQ(receiver.read_line(10000), "0 5 to the helper");
  EXPECT_EQ(receiver.wait_exit(10000), 0);
  // num points into the shared segment, so it shows the helper's take: the queue is empty again.
  EXPECT_EQ(*mq_.num, 0u);
}

// Ids 1, 2 and 3 are queued. Taking id 2 by id leaves 1 and 3, and id 0 then takes them newest
// first: 3, then 1.
TEST_F(Queue, ReceiveByIdTakesThatMessageAndKeepsTheOrderOfTheRest) {
  for (uint32_t id : {1u, 2u, 3u}) ASSERT_EQ(Send(id, "m" + std::to_string(id)), 0);
  EXPECT_EQ(Receive(2, 1000), std::make_tuple(1, 2u, std::string("m2")));
  EXPECT_EQ(*mq_.num, 2u);
  // Id 0 takes the newest.
  EXPECT_EQ(Receive(0, 1000), std::make_tuple(0, 3u, std::string("m3")));
  EXPECT_EQ(Receive(0, 1000), std::make_tuple(0, 1u, std::string("m1")));
  // The slots behind the count are zero again.
  const uint8_t* slots = mq_.first;
  // After the last take, all three slots used earlier must be zeroed again, byte for byte.
  for (size_t i = 0; i < 3 * QFMQ_SLOT_SIZE; ++i) ASSERT_EQ(slots[i], 0) << i;
}

// Id 9 is absent, so the receive waits out the whole 300 ms (280 allows for clock granularity),
// returns 0 and leaves the message counted.
TEST_F(Queue, ReceiveOfAnAbsentIdTimesOutAndLeavesTheQueue) {
  ASSERT_EQ(Send(1, "keep"), 0);
  const int64_t start = qf::platform::monotonic_ms();
  EXPECT_EQ(std::get<0>(Receive(9, 300)), 0);
  EXPECT_GE(qf::platform::monotonic_ms() - start, 280);
  EXPECT_EQ(*mq_.num, 1u);
  // Its wake-up is still there for the right receiver.
  EXPECT_EQ(Receive(1, 300), std::make_tuple(1, 1u, std::string("keep")));
  // Nothing of another type wakes a receiver.
  ASSERT_EQ(Send(4, "ctl", QFMQ_TYPE_CTL), 0);
  // A CTL message must not wake a VSA receiver. The CTL message stays queued, so the count is
  // still 1.
  EXPECT_EQ(std::get<0>(Receive(4, 200, QFMQ_TYPE_VSA)), 0);
  EXPECT_EQ(*mq_.num, 1u);
}

// Of the 4-byte id and 200 'x', only 16 bytes may be written: bytes 4 to 15 are 'x' and bytes 16
// onward keep their 'G' fill.
TEST_F(Queue, ReceiveCopiesAtMostTheCallersLength) {
  ASSERT_EQ(Send(1, std::string(200, 'x')), 0);
  char buffer[32];
  std::memset(buffer, 'G', sizeof buffer);
  EXPECT_EQ(QFMQReceiveMessage(&mq_, buffer, 16, 1, 1000, QFMQ_TYPE_SEA), 1);
  for (size_t i = 16; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 'G') << i;
  EXPECT_EQ(buffer[15], 'x');
}

// A message one byte over a slot is refused, and so is type 3 even at full size. Exactly one
// slot's size is accepted and takes the first place.
TEST_F(Queue, SendLimits) {
  const std::string too_long(QFMQ_SLOT_SIZE + 1, 'l');
  EXPECT_EQ(QFMQSendMessage(&mq_, too_long.data(), too_long.size(), 1000, QFMQ_TYPE_SEA), -1);
  EXPECT_EQ(QFMQSendMessage(&mq_, too_long.data(), QFMQ_SLOT_SIZE, 1000, 3), -1);
  EXPECT_EQ(QFMQSendMessage(&mq_, too_long.data(), QFMQ_SLOT_SIZE, 1000, QFMQ_TYPE_SEA), 0);
  // Starts at 1 because the full-size message already holds one of the QFMQ_MAX_MESSAGES places.
  for (uint32_t i = 1; i < QFMQ_MAX_MESSAGES; ++i) ASSERT_EQ(Send(i, "fill"), 0) << i;
  EXPECT_EQ(*mq_.num, QFMQ_MAX_MESSAGES);
  // With the queue full, a further send fails until QFMQFlushQueue empties it.
  EXPECT_EQ(Send(1, "one too many"), -1);
  EXPECT_EQ(QFMQFlushQueue(&mq_), 0);
  EXPECT_EQ(*mq_.num, 0u);
  EXPECT_EQ(Send(1, "again"), 0);
}

TEST_F(Queue, ALockTimeOutGivesTheWakeUpBack) {
  ASSERT_EQ(Send(3, "waiting"), 0);
  // Another holder keeps the queue locked.
  qf::platform::NamedSemaphore* lock = qf::platform::named_sem_open(("QF_MQSEM_" + Hex(key_)).c_str(), false, 0, 0);
  ASSERT_NE(lock, nullptr);
  // A zero-time wait takes the queue lock from outside, so the receiver below cannot get it.
  ASSERT_EQ(qf::platform::named_sem_wait(lock, 0), 0);
  // The message is present, but the lock is never freed, so the receive gives up after 3000 ms and
  // returns 0.
  EXPECT_EQ(std::get<0>(Receive(3, 3000)), 0);
  // The wake-up consumed by the failed receive has been posted back, so the message stays
  // signalled and the later receive succeeds.
  EXPECT_EQ(qf::platform::named_sem_count(mq_.wakeup[QFMQ_TYPE_SEA]), 1);
  qf::platform::named_sem_post(lock);
  qf::platform::named_sem_close(lock);
  EXPECT_EQ(Receive(3, 1000), std::make_tuple(1, 3u, std::string("waiting")));
}

TEST(QueueLife, CreateDrainsOldWakeUpsAndTheQueueVanishesWithItsLastHandle) {
  const uint32_t key = UniqueKey();
  // A leftover wake-up semaphore under the SEA name the queue will use, preset to a count of 5.
  qf::platform::NamedSemaphore* old =
      qf::platform::named_sem_open(("QF_SEMSEAMSG_" + Hex(key)).c_str(), true, 5, QFMQ_WAKEUP_MAX);
  ASSERT_NE(old, nullptr);
  QFMQ mq;
  ASSERT_GE(QFMQCreateQueue(key, &mq), 0);
  // Creating the queue drains the five stale wake-ups, so no receiver wakes for messages that are
  // not there.
  EXPECT_EQ(qf::platform::named_sem_count(mq.wakeup[QFMQ_TYPE_SEA]), 0);
  qf::platform::named_sem_close(old);
  QFMQ other;
  ASSERT_EQ(QFMQAttachToQueue(key, &other), 0);
  // Releasing a second handle leaves the queue in place while the creator's handle still exists.
  EXPECT_EQ(QFMQReleaseQueue(&other), 0);
  EXPECT_EQ(QFMQCheckQueue(key), 0);
  EXPECT_EQ(QFMQReleaseQueue(&mq), 0);
  // Once the last handle is released, both check and attach report -1.
  EXPECT_EQ(QFMQCheckQueue(key), -1);
  EXPECT_EQ(QFMQAttachToQueue(key, &other), -1);
}

TEST(Segment, CreateOpenAttachDetach) {
  const uint32_t key = UniqueKey();
  // Size 0 and flag 0 only open an existing segment, so an unused key yields null. Size 4096 with
  // flag 1 creates one.
  EXPECT_EQ(QFGetSharedMemorySegment(key, 0, 0), nullptr);
  qf::platform::NamedMapping* created = QFGetSharedMemorySegment(key, 4096, 1);
  ASSERT_NE(created, nullptr);
  char* view = static_cast<char*>(QFAttachSharedMemorySegment(created));
  ASSERT_NE(view, nullptr);
  std::strcpy(view, "shared");
  // A second open of the same key maps the same memory, so the text written through the first view
  // is visible here.
  qf::platform::NamedMapping* opened = QFGetSharedMemorySegment(key, 0, 0);
  ASSERT_NE(opened, nullptr);
  char* other = static_cast<char*>(QFAttachSharedMemorySegment(opened));
  ASSERT_NE(other, nullptr);
  EXPECT_STREQ(other, "shared");
  EXPECT_EQ(QFDetachSharedMemorySegment(opened, other, 0), 0);
  EXPECT_EQ(QFDetachSharedMemorySegment(created, view, 1), 0);
  EXPECT_EQ(QFRemoveSharedMemorySegment(created), 0);
  // After detaching both views and removing the segment, the key no longer opens.
  EXPECT_EQ(QFGetSharedMemorySegment(key, 0, 0), nullptr);
}

}  // namespace
