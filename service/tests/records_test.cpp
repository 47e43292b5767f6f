// The fixed records that cross processes: the control message and its reply, and how a worker
// takes a request frame of any size into its request buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control.h"
#include "runtime/wire.h"

namespace {

std::vector<uint8_t> message_bytes(int32_t mtype, int32_t action, uint32_t job) {
  CtlControlMessage m{mtype, action, job};
  std::vector<uint8_t> bytes(sizeof m);
  std::memcpy(bytes.data(), &m, sizeof m);
  return bytes;
}

TEST(CtlControlRecords, AnswersToControlMessages) {
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
    uint32_t mtype;
    int32_t rc;
    const char* text;
    bool shutdown;
  } cases[] = {
      {"shutdown", message_bytes(0, CTL_SHUTDOWN, 5), 0x8007, 0, "OK", true},
      {"unknown action", message_bytes(0, 7, 9), 0x800b, -1, "Unknown message action 7 received", false},
      {"job id wraps", message_bytes(0, CTL_SHUTDOWN, 0xffffffffu), 0x8001, 0, "OK", true},
      {"empty frame is action 0", {}, 0x8002, -1, "Unknown message action 0 received", false},
      // Five bytes: mtype and the low byte of action (12); the rest reads as zero.
      {"short frame", {1, 0, 0, 0, 12}, 0x8002, 0, "OK", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CtlControlMessage message = CtlReadControlMessage(c.frame.data(), c.frame.size());
    bool shutdown = false;
    CtlControlReply reply = CtlAnswerControlMessage(message, &shutdown);
    EXPECT_EQ(reply.mtype, c.mtype);
    EXPECT_EQ(reply.rc, c.rc);
    EXPECT_STREQ(reply.text, c.text);
    EXPECT_EQ(shutdown, c.shutdown);
    // Every byte after the terminator is zero: the reply goes out as 1028 bytes.
    size_t end = std::strlen(reply.text);
    for (size_t i = end; i < sizeof reply.text; ++i) {
      ASSERT_EQ(reply.text[i], '\0') << i;
    }
  }
}

TEST(CtlControlRecords, BytesBeyondTheTwelfthAreIgnored) {
  std::vector<uint8_t> frame = message_bytes(3, CTL_SHUTDOWN, 77);
  frame.resize(40, 0xee);
  CtlControlMessage m = CtlReadControlMessage(frame.data(), frame.size());
  EXPECT_EQ(m.mtype, 3);
  EXPECT_EQ(m.action, CTL_SHUTDOWN);
  EXPECT_EQ(m.JobID, 77u);
}

TEST(SeaRequestBuffer, FramesOfEverySizeFitTheBuffer) {
  struct Case {
    size_t frame;
    size_t copied;
  } cases[] = {{0, 0}, {5, 5}, {SEA_SCAN_REQUEST_SIZE, 1060}, {SEA_INIT_REQUEST_SIZE, 1184}, {5000, 4100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    std::vector<uint8_t> frame(c.frame, 0x5a);
    uint8_t buffer[SEA_REQUEST_BUFFER_SIZE];
    std::memset(buffer, 0xff, sizeof buffer);
    EXPECT_EQ(SeaCopyRequestFrame(buffer, frame.data(), frame.size()), c.copied);
    for (size_t i = 0; i < sizeof buffer; ++i) {
      ASSERT_EQ(buffer[i], i < c.copied ? 0x5a : 0) << i;
    }
  }
}

}  // namespace
