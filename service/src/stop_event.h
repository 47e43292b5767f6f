// The stop event of service mode: set once by the signal thread when the service is asked to
// stop, tested without waiting by the supervision loop. It also has a descriptor that becomes
// readable when it is set, so the loop's wait can end at once instead of at its next pass.
#pragma once

#include <atomic>

class CtlStopEvent {
 public:
  CtlStopEvent();
  ~CtlStopEvent();
  CtlStopEvent(const CtlStopEvent&) = delete;
  CtlStopEvent& operator=(const CtlStopEvent&) = delete;

  void Set();
  bool IsSet() const { return set_.load(); }
  // Readable once the event is set; -1 when no descriptor could be had (then only IsSet tells).
  int fd() const { return fds_[0]; }

 private:
  std::atomic<bool> set_{false};
  int fds_[2] = {-1, -1};
};
