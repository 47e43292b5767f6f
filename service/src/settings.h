// The process-wide settings of a control service: what its command line (process mode) or the
// configuration file (service mode) gave it, and the names of the files and semaphores of its
// instance. Filled by the start-up, read by everything after it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/names.h"

inline constexpr size_t kCtlPathMax = 259;        // temporary directory, directories of the configuration
inline constexpr size_t kCtlQueueIpMax = 254;
inline constexpr size_t kCtlUpdateServerMax = 4095;
inline constexpr size_t kCtlIntervalMax = 127;
inline constexpr int kCtlMaxWorkers = 25;

struct CtlSettings {
  bool service_mode = false;
  std::string basedir;
  std::string temppath;
  std::string confighash;  // the configuration hash, or the service id in service mode
  int instances = 1;
  bool initservers_set = false;  // an ICAP server list was given (argument or INITSERVERS)
  std::string initservers;
  int vsapid = 0;
  int max_vsas = 1000;
  std::string sap_system;
  std::string computer_name;

  std::string queue_ip = qf::names::kDefaultQueueIp;
  int scan_queue_port = qf::names::kDefaultScanQueuePort;
  int worker_queue_port = qf::names::kDefaultWorkerQueuePort;
  int control_queue_port = qf::names::kDefaultControlQueuePort;
  int start_delay_s = 3;  // HEARTBEATDELAY
  int64_t config_time = 0;

  std::string on_shutdown;  // alert script; empty: none
  bool noupdate = false;
  int concurrency = 0;
  int epolog = 0;
  std::string interval;

  // Endpoints "tcp://<queue address>:<port>".
  std::string Endpoint(int port) const;
  std::string ScanEndpoint() const { return Endpoint(scan_queue_port); }
  std::string WorkerEndpoint() const { return Endpoint(worker_queue_port); }
  std::string ControlEndpoint() const { return Endpoint(control_queue_port); }

  // Files and semaphores of the instance, all named with the configuration hash or service id.
  // Beside the PID file: the first error line of a start-up that failed, for the waiting clients.
  std::string StartErrorFile() const;
  std::string PidFile() const;
  // The trace paths the installation's programs used under this service (see trace_record.h).
  std::string TraceRecordFile() const;
  std::string LockFile() const;
  std::string HeartbeatFile() const;
  std::string JobIdFile() const;
  std::string HeartbeatSemaphore() const;
  std::string JobIdSemaphore() const;
  std::string WorkerReadySemaphore() const;
};

// Reads an integer with the base taken from its prefix ("0x" hexadecimal, "0" octal, else
// decimal), as the command line and the configuration file write numbers. Text that is no number
// reads as 0; a value beyond the int range is clamped.
int CtlParseNumber(const char* text);

// `text` cut to at most `max` characters.
std::string CtlCut(const std::string& text, size_t max);
