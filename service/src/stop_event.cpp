// The stop event: a flag and a pipe.
#include "stop_event.h"

#include <fcntl.h>
#include <unistd.h>

CtlStopEvent::CtlStopEvent() {
  // O_NONBLOCK means a write never blocks the signal thread. If the pipe cannot be made, fd()
  // returns -1.
  if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    fds_[0] = fds_[1] = -1;
  }
}

CtlStopEvent::~CtlStopEvent() {
  for (int fd : fds_) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

void CtlStopEvent::Set() {
  // Only the first Set writes, so the pipe never holds more than one byte.
  if (set_.exchange(true)) {
    return;
  }
  if (fds_[1] >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = write(fds_[1], &byte, 1);
  }
}
