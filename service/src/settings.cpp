// Names and numbers derived from a control service's settings.
#include "settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/names.h"
#include "platform/paths.h"

std::string CtlSettings::Endpoint(int port) const { return "tcp://" + queue_ip + ":" + std::to_string(port); }

// Every instance file sits in temppath and ends with confighash, so instances with different
// hashes never share a file.
std::string CtlSettings::PidFile() const { return qf::platform::path_join(temppath, ".qfvsa_ctlpid_" + confighash); }

std::string CtlSettings::TraceRecordFile() const {
  return qf::platform::path_join(temppath, ".qfvsa_traces_" + confighash);
}

std::string CtlSettings::StartErrorFile() const {
  return qf::platform::path_join(temppath, qf::names::kStartErrorFilePrefix + confighash);
}

std::string CtlSettings::LockFile() const {
  return qf::platform::path_join(temppath, ".qfvsa_lock_ctlpid_" + confighash);
}

std::string CtlSettings::HeartbeatFile() const {
  return qf::platform::path_join(temppath, ".qfvsa_heartbeat_" + confighash);
}

std::string CtlSettings::JobIdFile() const { return qf::platform::path_join(temppath, ".qfvsa_jobid_" + confighash); }

std::string CtlSettings::HeartbeatSemaphore() const { return "qf_heartbeat_" + confighash; }
std::string CtlSettings::JobIdSemaphore() const { return "qf_jobid_" + confighash; }
std::string CtlSettings::WorkerReadySemaphore() const { return "qf_SEA_" + confighash; }

int CtlParseNumber(const char* text) {
  if (text == nullptr) {
    return 0;
  }
  errno = 0;
  // With base 0 the prefix picks the base: "0x1F" gives 31 and "010" gives 8. Trailing text is
  // ignored ("12abc" gives 12), and text without leading digits gives 0.
  long value = std::strtol(text, nullptr, 0);
  // A long can be wider than int: "3000000000" is clamped to INT_MAX. strtol's own overflow
  // result, LONG_MAX, clamps the same way.
  if (value > INT_MAX) {
    return INT_MAX;
  }
  if (value < INT_MIN) {
    return INT_MIN;
  }
  return static_cast<int>(value);
}

// The cut counts bytes, so a multibyte character can be split at `max`.
std::string CtlCut(const std::string& text, size_t max) { return text.size() > max ? text.substr(0, max) : text; }
