// Helper for the shared-memory queue tests: attaches to a queue in a process of its own.
//   shmqueue_helper <key> send <type> <id> <text>      sends id + text, exits 0 on success
//   shmqueue_helper <key> recv <type> <id> <timeout>   receives, prints "<rc> <id> <text>"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/shmqueue.h"

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  const uint32_t key = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 16));
  const std::string mode = argv[2];
  const int type = std::atoi(argv[3]);
  const uint32_t id = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
  QFMQ mq;
  if (QFMQAttachToQueue(key, &mq) != 0) return 3;
  int code = 0;
  if (mode == "send") {
    std::string message(sizeof id, '\0');
    std::memcpy(message.data(), &id, sizeof id);
    message += argv[5];
    code = QFMQSendMessage(&mq, message.data(), message.size(), 1000, type) == 0 ? 0 : 4;
  } else {
    char buffer[QFMQ_SLOT_SIZE + 1] = {};
    const int rc = QFMQReceiveMessage(&mq, buffer, QFMQ_SLOT_SIZE, id, std::atoi(argv[5]), type);
    uint32_t got = 0;
    std::memcpy(&got, buffer, sizeof got);
    std::printf("%d %u %s\n", rc, got, buffer + sizeof got);
  }
  QFMQReleaseQueue(&mq);
  return code;
}
