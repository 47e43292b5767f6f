// The worker program skeleton: start-up, the request loop and the end. Everything engine-specific
// goes through the binding; everything that differs between the three programs comes from their
// row of the program table.
#include "worker/skeleton.h"

#include <czmq.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/names.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "runtime/config_files.h"
#include "runtime/environment.h"
#include "runtime/files.h"
#include "runtime/curve.h"
#include "runtime/log.h"
#include "runtime/semaphore.h"
#include "worker/details.h"
#include "worker/install_time.h"
#include "worker/protocol.h"
#include "worker/watcher.h"

namespace {

constexpr size_t kBasedirMax = 260;
constexpr size_t kSemaphoreNameMax = 127;

// Whether this worker has noted why it cannot start, and the first error it traced while its
// binding brought the engine up: the cause a binding that noted none hands to its service.
std::atomic<bool> gStartFailureNoted{false};
std::string gBringUpError;

void s_note_bring_up_error(int, const char* message) {
  if (gBringUpError.empty() && message != nullptr) gBringUpError = message;
}

const char* s_arg(int argc, char** argv, int position) {
  return position > 0 && position < argc ? argv[position] : "";
}

void s_print_version(FILE* stream, const char* name, const char* tail) {
  std::fprintf(stream, "%s version %d.%d.%d.%d%s", name, kSeaVersion[0], kSeaVersion[1], kSeaVersion[2],
               kSeaVersion[3], tail);
}

// Too few arguments. The trace is not open yet, so lines meant for it also go to standard error.
void s_report_usage(const SeaProgram& program, int argc, char** argv) {
  switch (program.usage_style) {
    case SeaUsageStyle::kStderrListing:
      s_print_version(stderr, program.name, "\r\n");
      std::fprintf(stderr, "%s\r\n", program.usage);
      std::fprintf(stderr, " Got %d parameters\r\n", argc);
      for (int i = 0; i < argc; ++i) {
        std::fprintf(stderr, "Parameter %d: %s\r\n", i, argv[i]);
      }
      std::fprintf(stderr, "Not enough arguments. Terminating\r\n");
      return;
    case SeaUsageStyle::kTraceWithUsage:
    case SeaUsageStyle::kTraceShort:
      QFTrcLog(0, "%s version %d.%d.%d.%d", program.name, kSeaVersion[0], kSeaVersion[1], kSeaVersion[2],
               kSeaVersion[3]);
      s_print_version(stderr, program.name, "\n");
      if (program.usage_style == SeaUsageStyle::kTraceWithUsage) {
        QFTrcLog(0, "%s", program.usage);
        std::fprintf(stderr, "%s\n", program.usage);
      }
      QFTrcLog(0, "Not enough arguments. Terminating");
      std::fprintf(stderr, "Not enough arguments. Terminating\n");
      return;
  }
}

void s_log_arguments(const SeaProgram& program, int argc, char** argv) {
  if (program.id == SeaProgramId::kMcAfee) {
    static const char* const kLabels[] = {"arg0: %s",
                                          "arg1: Number of SEAs:\t\t%s",
                                          "arg2: Basedir:\t\t\t\t%s",
                                          "arg3: Install Timestamp:\t%s",
                                          "arg4: MQID:\t\t\t\t%s",
                                          "arg5: configHash:\t\t\t%s",
                                          "arg6: Epolog:\t\t\t\t%s",
                                          "arg7: CTLPID:\t\t\t\t%s"};
    for (int i = 0; i < argc && i < 8; ++i) {
      // The labels are the fixed texts above; only the value varies.
      const char* label = kLabels[i];
      const char* colon = std::strstr(label, "%s");
      QFTrcLog(7, "%.*s%s", static_cast<int>(colon - label), label, argv[i]);
    }
  } else if (program.id == SeaProgramId::kIcap) {
    for (int i = 0; i < argc; ++i) {
      QFTrcLog(7, "arg%d: %s", i, argv[i]);
    }
  }
}

// The trace follows the configuration files of the installation the worker serves, read by the
// same rule as its control service's and its clients' (the environment, and with it the SAP system
// id, is the service's).
void s_init_trace(const std::string& basedir) {
  char sid[260];
  HlpGetSAPSystemName(sid, sizeof sid);
  QFTrcInitFromFiles(QFConfigFiles(basedir, qf::platform::host_name(), sid), QF_TRC_SUFFIX_WORKER);
}

int64_t s_config_mtime(const std::string& basedir) {
  return HlpGet_mtime(basedir.c_str(), qf::names::kConfigFile, 0);
}

// Releases the worker-ready semaphore once, so that the vsa-core waiting for the first engine
// goes on. The semaphore is only opened, never created. Returns 0, or the exit code to end with.
int s_signal_worker_ready(const SeaProgram& program, const SeaWorkerContext& context) {
  std::string name = "qf_SEA_" + context.confighash;
  if (name.size() > kSemaphoreNameMax) {
    name.resize(kSemaphoreNameMax);
  }
  if (program.id == SeaProgramId::kSophos) {
    QFTrcLog(7, "Confighash: %s", context.confighash.c_str());
  }
  QFTrcLog(7, "Opening SEAmutex %s", name.c_str());
  QFSem sem = QFsem_open(name.c_str(), 0, QF_SEM_MODE, 0, 1);
  if (sem == nullptr) {
    int err = errno;
    switch (program.id) {
      case SeaProgramId::kMcAfee:
        QFTrcLog(3, "Failed to open SEAmutex.");
        break;
      case SeaProgramId::kIcap:
        QFTrcLog(3, "Failed to open SEAmutex: %s.", qf::platform::error_text(err).c_str());
        break;
      case SeaProgramId::kSophos:
        QFTrcLog(3, "Failed to open SEAmutex. Error %d (%s)", err, qf::platform::error_text(err).c_str());
        break;
    }
    return program.ready_semaphore_failure_is_fatal ? 6 : 0;
  }
  // A second worker finds the count at its maximum already; vsa-core needs only one release.
  if (QFsem_post(sem) == 0 && program.id == SeaProgramId::kSophos) {
    QFTrcLog(3, "Failed to release SEAmutex: Error %d", errno);
  }
  QFsem_close(sem);
  QFTrcLog(7, "SEAmutex is unlocked");
  return 0;
}

void s_fill_init_time(const SeaProgram& program, const SeaWorkerContext& context, SeaInitReply* reply) {
  SeaTime t;
  if (program.install_time_from_timestamp) {
    t = SeaInstallTime(context.install_timestamp);
  } else {
    t = SeaBuildTime();
    QFTrcLog(7, "Build date is %d.%d.%d %02d:%02d", t.day, t.month, t.year, t.hour, t.minute);
  }
  reply->minute = static_cast<uint16_t>(t.minute);
  reply->hour = static_cast<uint16_t>(t.hour);
  reply->day = static_cast<uint16_t>(t.day);
  reply->month = static_cast<uint16_t>(t.month);
  reply->year = static_cast<uint16_t>(t.year);
}

std::string s_identity_hex(zframe_t* identity) {
  char* hex = zframe_strhex(identity);
  std::string out = hex != nullptr ? hex : "";
  zstr_free(&hex);
  return out;
}

// Ten digits, or "default": the names a version folder can have.
bool s_names_version_folder(const std::string& name) {
  if (name == "default") {
    return true;
  }
  return name.size() == 10 && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Length of a text field that may arrive without its terminator.
int s_field_length(const char* field, size_t size) { return static_cast<int>(strnlen(field, size)); }

// Everything one worker process owns.
class SeaWorker {
 public:
  SeaWorker(const SeaProgram& program, SeaBinding& binding) : program_(program), binding_(binding) {}
  int Run(int argc, char** argv);

 private:
  int StartUp(int argc, char** argv);
  // 0 when the stop flag ended the loop, or the exit code of a fatal failure.
  int ServeRequests();
  void CheckConfiguration();
  // 0 to go on, or an exit code.
  int HandleRequest(SeaReceivedRequest** received);
  int HandleInit(SeaReceivedRequest* received, uint8_t (&mq_msg)[SEA_REQUEST_BUFFER_SIZE]);
  bool UpdateDeployed();
  void HandleScan(SeaReceivedRequest* received, const SeaRequest& request);
  int End(int code);

  const SeaProgram& program_;
  SeaBinding& binding_;
  SeaWorkerContext context_;
  std::atomic<bool> terminate_{false};  // gTerminate
  int64_t config_time_ = -1;
  std::unique_ptr<SeaConnection> connection_;
  SeaWatcherState watcher_state_;
  std::thread watcher_;
  std::mutex request_lock_;
  std::string loaded_version_;  // the version folder the engine was loaded from, as the main thread knows it
  bool update_seen_ = false;
};

int SeaWorker::Run(int argc, char** argv) {
  int code = StartUp(argc, argv);
  if (code != SeaBinding::kReady) {
    return code;
  }
  return End(ServeRequests());
}

int SeaWorker::StartUp(int argc, char** argv) {
  context_.program = &program_;
  if (argc < 2) {
    s_print_version(stderr, program_.name, " \r\n");
    return -1;
  }
  if (argc < 7) {
    s_report_usage(program_, argc, argv);
    return -1;
  }
  if (std::strlen(argv[2]) > kBasedirMax) {
    std::fprintf(stderr, "Invalid Paramater Basedir\r\n");
    return -1;
  }
  // The engine details and the engine's folders are found below it: never beside the working
  // directory.
  if (std::string problem = qf::platform::unusable_directory(argv[2], false); !problem.empty()) {
    std::fprintf(stderr, "Invalid Paramater Basedir: \"%s\" %s\r\n", argv[2], problem.c_str());
    return -1;
  }
  context_.basedir = argv[2];
  context_.number = static_cast<int>(std::strtol(argv[1], nullptr, 10));
  context_.confighash = s_arg(argc, argv, program_.arg_confighash);
  if (program_.confighash_max > 0 && context_.confighash.size() > static_cast<size_t>(program_.confighash_max)) {
    std::fprintf(stderr, "Invalid Paramater confighash\r\n");
    return -1;
  }
  context_.endpoint = s_arg(argc, argv, program_.arg_endpoint);
  context_.servers = s_arg(argc, argv, program_.arg_servers);
  context_.epolog = static_cast<int>(std::strtol(s_arg(argc, argv, program_.arg_epolog), nullptr, 10));
  context_.parent_pid = static_cast<pid_t>(std::strtol(s_arg(argc, argv, program_.arg_parent_pid), nullptr, 10));

  s_init_trace(context_.basedir);
  QFTrcLog(5, "******************************************");
  QFTrcLog(6, "%s version %d.%d.%d.%d started with PID %d", program_.name, kSeaVersion[0], kSeaVersion[1],
           kSeaVersion[2], kSeaVersion[3], static_cast<int>(getpid()));
  s_log_arguments(program_, argc, argv);

  QFTrcLog(7, "Storing last config update time");
  config_time_ = s_config_mtime(context_.basedir);
  if (program_.arg_timestamp > 0) {
    context_.install_timestamp = s_arg(argc, argv, program_.arg_timestamp);
  }
  watcher_state_.parent = HlpGetParentProcessHandle();

  context_.host_name = qf::platform::host_name();
  char sid[260];
  if (HlpGetSAPSystemName(sid, sizeof sid) == 1) {
    QFTrcLog(6, "SAPSYTEMNAME from environment: %s", sid);
  } else {
    QFTrcLog(6, "Host name: %s", sid);
  }
  context_.sap_system = sid;

  // The control service names the keys directory of its installation; no plain fallback then.
  const char* keys = std::getenv(qf::curve::kKeysEnv);
  connection_ = std::make_unique<SeaConnection>(context_.endpoint, &terminate_, keys != nullptr ? keys : "");
  if (connection_->socket == nullptr && keys != nullptr && *keys) {
    QFTrcLog(0, "Cannot attach to workerQ %s: %s. Terminating", context_.endpoint.c_str(), connection_->error.c_str());
    return -1;
  }
  QFTrcLog(7, "Attached to workerQ %s", context_.endpoint.c_str());

  if (program_.has_test_mode && context_.number == 0) {
    context_.test_mode = true;
    QFTrcLog(7, "SEA running in Test-Mode");
  }

  gBringUpError.clear();
  QFTrcSetErrorSink(s_note_bring_up_error);
  int code = binding_.BringUp(context_);
  QFTrcSetErrorSink(nullptr);
  if (code != SeaBinding::kReady) {
    // Every start failure reaches the service with a cause, also one the binding did not word.
    if (!gStartFailureNoted.load()) {
      SeaNoteStartFailure(context_, gBringUpError.empty() ? "the engine did not start (exit code " +
                                                                std::to_string(code) + ")"
                                                          : gBringUpError);
    }
    return End(code);
  }

  loaded_version_ = context_.install_timestamp;
  watcher_state_.program = &program_;
  watcher_state_.basedir = context_.basedir;
  watcher_state_.install_timestamp = context_.install_timestamp;
  watcher_state_.terminate = &terminate_;
  try {
    watcher_ = std::thread(SeaWatcher, &watcher_state_);
    QFTrcLog(6, "Created personal message thread %p", static_cast<void*>(&watcher_));
  } catch (const std::system_error&) {
    QFTrcLog(2, "Failed to create personal message thread");
    if (program_.id != SeaProgramId::kIcap) {
      return End(6);
    }
  }

  if (program_.writes_engine_details && program_.engine_dir != nullptr) {
    std::string path = qf::platform::path_join(qf::platform::path_join(context_.basedir, program_.engine_dir),
                                               "EngineDetails");
    SeaWriteEngineDetails(path, binding_.EngineDetails(context_));
  }

  if (!context_.test_mode) {
    code = s_signal_worker_ready(program_, context_);
    if (code != 0) {
      return End(code);
    }
    binding_.AfterReadySignal(context_);
  }

  QFTrcLog(7, "Sending READY");
  Sea_ppp_announce_ready(connection_.get());
  QFTrcLog(7, "Sent READY");
  if (context_.test_mode) {
    terminate_.store(true);
  } else if (program_.logs_receive_buffer) {
    QFTrcLog(6, "Ready: receive buffer size: %d", static_cast<int>(SEA_REQUEST_BUFFER_SIZE));
  }
  QFTrcLog(7, "Entering main loop");
  return SeaBinding::kReady;
}

// A changed configuration file brings new trace settings; nothing else is re-read.
void SeaWorker::CheckConfiguration() {
  int64_t now = s_config_mtime(context_.basedir);
  if (now <= config_time_) {
    return;
  }
  QFTrcLog(7, "Configuration file change detected");
  config_time_ = now;
  s_init_trace(context_.basedir);
  QFTrcLog(5, "******************************************");
  QFTrcLog(5, "      IN-OPERATION TRACE ACTIVATION");
  QFTrcLog(5, "******************************************");
  QFTrcLog(6, "   Version %d.%d.%d.%d with PID %d", kSeaVersion[0], kSeaVersion[1], kSeaVersion[2], kSeaVersion[3],
           static_cast<int>(getpid()));
}

int SeaWorker::ServeRequests() {
  while (!terminate_.load()) {
    CheckConfiguration();
    SeaReceivedRequest* received = Sea_ppp_get_message(connection_.get());
    if (received == nullptr) {
      continue;
    }
    int code = HandleRequest(&received);
    if (code != 0) {
      Sea_ppp_free_message(&received);
      return code;
    }
  }
  return 0;
}

int SeaWorker::HandleRequest(SeaReceivedRequest** received) {
  QFTrcLog(7, "Got message");
  uint8_t mq_msg[SEA_REQUEST_BUFFER_SIZE];
  zframe_t* frame = (*received)->request;
  SeaCopyRequestFrame(mq_msg, zframe_data(frame), zframe_size(frame));
  SeaRequest request;
  std::memcpy(&request, mq_msg, sizeof request);

  std::lock_guard<std::mutex> lock(request_lock_);
  if (UpdateDeployed()) {
    // The request would be served on virus data that is no longer live. It goes back to its
    // client, which sends it again at once to a worker on the new version; this worker ends and
    // the control service starts its replacement.
    QFTrcLog(6, "Giving back request JobID 0x%x: the engine runs on the outdated version %s", request.JobID,
             context_.install_timestamp.c_str());
    if (Sea_ppp_send_reply(connection_.get(), **received, nullptr, 0) != 0) {
      QFTrcLog(4, "zmsg_send error: %s", qf::platform::error_text(errno).c_str());
    }
    Sea_ppp_free_message(received);
    terminate_.store(true);
    return 0;
  }
  if (request.action == static_cast<int32_t>(SeaAction::INIT)) {
    int code = HandleInit(*received, mq_msg);
    if (code != 0) {
      return code;
    }
  } else {
    HandleScan(*received, request);
  }
  Sea_ppp_free_message(received);
  QFTrcLog(7, "Request freed");
  if (UpdateDeployed()) {
    // Not ready again: the broker hands this worker nothing more.
    terminate_.store(true);
    return 0;
  }
  Sea_ppp_announce_ready(connection_.get());
  return 0;
}

// Whether latest_timestamp names another version folder than the one the engine was loaded from.
// The watcher looks once a second; this look at every request closes that window: once a new
// version is published, no request starts on the old virus data. One read of a ten-byte file.
// A file that names no version folder (an updater writes only whole, valid names) is not a new
// version: the control service would start the replacement on the same one, so the worker serves on.
bool SeaWorker::UpdateDeployed() {
  if (update_seen_ || !program_.watches_timestamp || program_.engine_dir == nullptr) {
    return update_seen_;
  }
  std::string named = loaded_version_;
  if (SeaReadLatestTimestamp(context_.basedir, program_.engine_dir, &named) == 1 && s_names_version_folder(named)) {
    QFTrcLog(2, "Update deployed. Terminating");
    loaded_version_ = named;
    update_seen_ = true;
  }
  return update_seen_;
}

int SeaWorker::HandleInit(SeaReceivedRequest* received, uint8_t (&mq_msg)[SEA_REQUEST_BUFFER_SIZE]) {
  SeaInitReply reply;
  std::memcpy(&reply, mq_msg, sizeof reply);
  QFTrcLog(6, "Received INIT Request: JobID: 0x%x", reply.JobID);
  binding_.FillInitReply(context_, &reply);
  reply.status = 0;
  s_fill_init_time(program_, context_, &reply);
  reply.mtype = SeaReplyType(reply.JobID);
  reply.EngineName[sizeof reply.EngineName - 1] = '\0';
  reply.EngineVersion[sizeof reply.EngineVersion - 1] = '\0';
  reply.DATVersion[sizeof reply.DATVersion - 1] = '\0';
  reply.errortext[sizeof reply.errortext - 1] = '\0';
  std::memcpy(mq_msg, &reply, sizeof reply);

  std::string client = s_identity_hex(received->identity);
  QFTrcLog(7, "%s(): Sending INIT reply to %s", "main", client.c_str());
  QFTrcLog(7, "Sending %d bytes payload to %s", static_cast<int>(sizeof reply), client.c_str());
  if (Sea_ppp_send_reply(connection_.get(), *received, mq_msg, sizeof reply) != 0) {
    QFTrcLog(2, "Failed to send INIT reply.zmsg_send error: %s", qf::platform::error_text(errno).c_str());
    return 1;
  }
  QFTrcLog(7, "INIT reply sent");
  return 0;
}

void SeaWorker::HandleScan(SeaReceivedRequest* received, const SeaRequest& request) {
  SeaReply reply;
  std::memset(&reply, 0, sizeof reply);
  bool scan = request.action == static_cast<int32_t>(SeaAction::SCAN_BUFFER) ||
              request.action == static_cast<int32_t>(SeaAction::CLEAN_BUFFER);
  if (scan) {
    QFTrcLog(6, "Received %s Request: JobID: 0x%x, Object: %.*s, Len: %d, Key: %d, Parameter: %d",
             request.action == static_cast<int32_t>(SeaAction::SCAN_BUFFER) ? "SCAN_BUFFER" : "CLEAN_BUFFER",
             request.JobID, s_field_length(request.Object, sizeof request.Object), request.Object,
             static_cast<int>(request.Len), static_cast<int>(request.Key), static_cast<int>(request.Parameter));
    binding_.StartReply(&reply);
    if (received->data == nullptr) {
      QFTrcLog(3, "Failed to read scandata from ZMQ");
      reply.rc = SEA_RC_SCAN_FAILED;
      std::snprintf(reply.text, sizeof reply.text, "%s", "Failed to read scandata from ZMQ");
    } else {
      size_t size = zframe_size(received->data);
      QFTrcLog(3, "Scan Payload is %d bytes:", static_cast<int>(size));
      SeaScanJob job{static_cast<SeaAction>(request.action), &request, zframe_data(received->data),
                     request.Len < size ? request.Len : size};
      binding_.Scan(job, &reply);
    }
  } else {
    QFTrcLog(4, "Received unknown message action %d, JobID: 0x%x", request.action, request.JobID);
    QFTrcLog(6, "%s", program_.unknown_action_log);
    reply.rc = SEA_RC_SCAN_FAILED;
    std::snprintf(reply.text, sizeof reply.text, "%s", program_.unknown_action_text);
    if (program_.unknown_action_detection_7) {
      reply.detection = 7;
    }
  }
  reply.mtype = SeaReplyType(request.JobID);
  reply.text[sizeof reply.text - 1] = '\0';
  reply.virusname[sizeof reply.virusname - 1] = '\0';
  binding_.BeforeReply(request, reply);
  QFTrcLog(6, "rc=%d, %s", reply.rc, reply.text);
  if (Sea_ppp_send_reply(connection_.get(), *received, &reply, sizeof reply) == 0) {
    QFTrcLog(7, "Reply sent");
  } else {
    QFTrcLog(4, "zmsg_send error: %s", qf::platform::error_text(errno).c_str());
  }
}

int SeaWorker::End(int code) {
  binding_.ShutDown();
  if (code == 0) {
    QFTrcLog(5, "Terminating with RC=0");
  } else {
    QFTrcLog(2, "Terminating with RC=%d", code);
  }
  watcher_state_.quit.store(true);
  if (watcher_.joinable()) {
    watcher_.join();
  }
  connection_.reset();
  QFTrcCloseTrace();
  return code;
}

}  // namespace

void SeaNoteStartFailure(const SeaWorkerContext& context, const std::string& cause) {
  gStartFailureNoted.store(true);
  const char* file = std::getenv(qf::names::kStartFailureEnv);
  if (file == nullptr || *file == '\0') {
    return;
  }
  const std::string line = std::string(context.program != nullptr ? context.program->name : "worker") + ": " + cause + "\n";
  HlpDumpBufferToFile(line.data(), line.size(), file);
}

int SeaMain(const SeaProgram& program, SeaBinding& binding, int argc, char** argv) {
  zsys_handler_set(nullptr);
  // Each request brings the object in one frame; with glibc's default thresholds every large
  // object gets a freshly mapped and unmapped buffer, which stalls the receive.
  mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  std::signal(SIGPIPE, SIG_IGN);
  SeaWorker worker(program, binding);
  return worker.Run(argc, argv);
}
