// Test support for vsa-core: a private base directory laid out as an installation (libmagic and
// its database, the MIME tables, qfvsa31.cfg, custom_alerts, a temporary directory) and named as
// the installation directory by its own registry file; a SAP system id and a scan-queue port of
// the test's own; vsa-core.so loaded by path the way the adapter loads it; and small readers for
// the files the test inspects.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.h"
#include "free_ports.h"
#include "shm_leftovers.h"
#include "platform/filelock.h"
#include "platform/loader.h"
#include "platform/names.h"
#include "platform/system.h"
#include "vsa/globals.h"

namespace qf::coretest {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline int count_lines_with(const std::string& text, const std::string& needle) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

// Polls `done` every 50 ms for at most `ms`; true when it became true.
template <typename F>
bool eventually(F done, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

using qf::testing::free_port;

inline int open_fd_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// The function `name` of a loaded library as a pointer of type Fn; nullptr when it lacks it.
template <typename Fn>
Fn resolve_function(void* library, const char* name) {
  std::string error;
  void* p = qf::platform::library_symbol(library, name, &error);
  Fn fn = nullptr;
  if (p) std::memcpy(&fn, &p, sizeof fn);
  return fn;
}

// vsa-core.so loaded by path with local binding, as the adapter loads it.
class CoreLibrary {
 public:
  CoreLibrary() { load(); }
  ~CoreLibrary() { unload(); }
  bool load() {
    std::string error;
    lib_ = qf::platform::library_open(QF_VSA_CORE_SO, &error);
    if (!lib_) {
      ADD_FAILURE() << error;
      return false;
    }
    init = resolve<QFVsaInitFn>(QFVSA_INIT_SYMBOL);
    scan = resolve<QFVsaScanFn>(QFVSA_SCAN_SYMBOL);
    release = resolve<QFVsaReleaseScanFn>(QFVSA_RELEASESCAN_SYMBOL);
    end = resolve<QFVsaEndFn>(QFVSA_END_SYMBOL);
    return init && scan && release && end;
  }
  void unload() {
    qf::platform::library_close(lib_);
    lib_ = nullptr;
    init = nullptr;
    scan = nullptr;
    release = nullptr;
    end = nullptr;
  }
  void* handle() const { return lib_; }
  template <typename Fn>
  Fn resolve(const char* name) {
    return resolve_function<Fn>(lib_, name);
  }

  QFVsaInitFn init = nullptr;
  QFVsaScanFn scan = nullptr;
  QFVsaReleaseScanFn release = nullptr;
  QFVsaEndFn end = nullptr;

 private:
  void* lib_ = nullptr;
};

// A list of initialisation parameters; copyable (the texts are pointed to when the list is used).
struct InitParams {
  std::vector<VSA_PARAM> params;
  std::vector<std::string> texts;
  std::vector<int> textOf;  // index into texts, -1 for a number
  VSA_INITPARAMS list{};
  InitParams& text(int32_t code, const std::string& value, uint64_t length = UINT64_MAX) {
    VSA_PARAM p{};
    p.StructSize = VSA_PARAM_SIZE;
    p.iParamCode = code;
    p.iValueType = VSA_TYPE_STRING;
    p.uiLength = length == UINT64_MAX ? value.size() : length;
    params.push_back(p);
    textOf.push_back(static_cast<int>(texts.size()));
    texts.push_back(value);
    return *this;
  }
  InitParams& number(int32_t code, uint64_t value) {
    VSA_PARAM p{};
    p.StructSize = VSA_PARAM_SIZE;
    p.iParamCode = code;
    p.iValueType = VSA_TYPE_LONG;
    p.uiLength = 8;
    p.uiValue = value;
    params.push_back(p);
    textOf.push_back(-1);
    return *this;
  }
  VSA_INITPARAMS* get() {
    for (size_t i = 0; i < params.size(); ++i) {
      if (textOf[i] >= 0) params[i].pszValue = texts[static_cast<size_t>(textOf[i])].data();
    }
    list.usParams = static_cast<uint16_t>(params.size());
    list.p_params = params.data();
    return &list;
  }
};

// The record points at `data`: a literal, or a string that outlives the scan.
inline VSA_SCANPARAM buffer_param(const char* name, std::string_view data, uint32_t flags = VSA_ACTION_SCAN) {
  VSA_SCANPARAM sp{};
  sp.StructSize = VSA_SCANPARAM_SIZE;
  sp.iObjectType = VSA_OBJECT_BUFFER;
  sp.uiActionFlags = flags;
  sp.pszObjectName = const_cast<char*>(name);
  sp.p_data = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
  sp.ObjectLength = data.size();
  sp.uiCallerTag = 77;
  return sp;
}

inline VSA_SCANPARAM file_param(const std::string& path) {
  VSA_SCANPARAM sp{};
  sp.StructSize = VSA_SCANPARAM_SIZE;
  sp.iObjectType = VSA_OBJECT_FILE;
  sp.uiActionFlags = VSA_ACTION_SCAN;
  sp.pszObjectName = const_cast<char*>(path.c_str());
  sp.uiCallerTag = 78;
  return sp;
}

// A base directory laid out as an installation, the installation directory of the registry
// stand-in, with a SAP system id and a scan-queue port of its own and tracing at level 7.
class BaseDirFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qf_coreXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    base_ = dir;
    temp_ = base_ + "/tmp";
    std::filesystem::create_directories(base_ + "/lib");
    std::filesystem::create_directories(base_ + "/custom_alerts");
    std::filesystem::create_directories(temp_);
    std::filesystem::create_symlink(QF_LIBMAGIC_PATH, base_ + "/lib/libmagic.so");
    std::filesystem::create_symlink(QF_MAGIC_MGC_PATH, base_ + "/magic.mgc");
    std::filesystem::copy_file(std::string(QF_VSA_CORE_DATA_DIR) + "/mime_ext_map", base_ + "/mime_ext_map");
    std::filesystem::copy_file(std::string(QF_VSA_CORE_DATA_DIR) + "/mime-translation.tbl",
                               base_ + "/mime-translation.tbl");
    registry_ = base_ + "/registry.ini";
    write_file(registry_, std::string("[") + qf::names::kProductRegistryKey + "]\nInstall_Dir=" + base_ + "\n");
    setenv(qf::names::kRegistryEnv, registry_.c_str(), 1);
    sid_ = "T" + std::to_string(getpid() % 100000) + std::to_string(qf::platform::monotonic_ms() % 100000);
    setenv(qf::names::kSapSystemEnv, sid_.c_str(), 1);
    port_ = free_port();
    globals_ = VsaGlobals{};
    globals_.gbStarted = 1;
    globals_.gEngine = 3;
    std::snprintf(globals_.gBaseDir, sizeof globals_.gBaseDir, "%s", base_.c_str());
  }

  void TearDown() override {
    kill_fake_services();
    unsetenv(qf::names::kRegistryEnv);
    unsetenv(qf::names::kSapSystemEnv);
    qf::testing::RemoveShmLeftoversOf(base_);
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  // qfvsa31.cfg: the given text plus the temporary directory, port and a level-7 trace.
  void write_config(const std::string& text) {
    write_file(base_ + "/" + qf::names::kConfigFile, text + "\n[INIT]\nINITTEMP_PATH=" + temp_ +
                                                         "\nSCAN_QUEUE_PORT=" + std::to_string(port_) +
                                                         "\n[TRACE]\nTRACEFILE=" + base_ + "/trace\nTRACELEVEL=7\n");
  }

  std::string trace() const { return read_file(base_ + "/trace_LIB.log"); }

  // An alert script that appends "<name>|<arguments>" lines to <base>/alerts.log.
  void add_alert_script(const std::string& name) {
    const std::string path = base_ + "/custom_alerts/" + name;
    write_file(path, "#!/bin/sh\necho \"" + name + "|$*\" >> '" + base_ + "/alerts.log'\n");
    chmod(path.c_str(), 0755);
  }
  std::string alerts() const { return read_file(base_ + "/alerts.log"); }

  // The fake control service as the program of an engine; its starts are logged to starts.log.
  void install_fake_service(const char* program) {
    std::filesystem::create_symlink(qf::testing::test_program("fake-control-service"), base_ + "/" + program);
    setenv("QF_FAKE_CTL_LOG", (base_ + "/starts.log").c_str(), 1);
  }
  int service_starts() const { return count_lines_with(read_file(base_ + "/starts.log"), "start "); }
  // The fake service in service mode, started by the test under the service id of the engine
  // `tag` ("<tag>_service_<computer>") and running once it holds its lock file; it ends with the
  // returned process (or when the test process ends). nullptr (a failure added) when it did not
  // come up.
  std::unique_ptr<qf::testing::ChildProcess> start_service_mode(const std::string& tag) {
    const std::string id = tag + "_service_" + qf::platform::host_name();
    auto service = std::make_unique<qf::testing::ChildProcess>(std::vector<std::string>{
        qf::testing::test_program("fake-control-service"), "--service", temp_, id, std::to_string(port_)});
    const std::string lock = temp_ + "/.qfvsa_lock_ctlpid_" + id;
    if (!service->started() ||
        !eventually(
            [&] { return qf::platform::ofd_probe(lock.c_str(), 0, 0, qf::platform::LockKind::kExclusive) == 1; },
            10000)) {
      ADD_FAILURE() << "the fake service " << id << " did not come up";
      return nullptr;
    }
    return service;
  }
  // The configuration that scans through the service-mode ICAP engine (see start_service_mode).
  std::string service_config() const {
    return "[INIT]\nSERVICE_MODE=1\nINITENGINES=ICAP\nINITSERVERS=icap://127.0.0.1:1344/avscan 5000 25000\n";
  }
  // Process ids of the fake services started for this base directory.
  std::vector<pid_t> service_pids() const {
    std::vector<pid_t> pids;
    std::istringstream in(read_file(base_ + "/starts.log"));
    for (std::string word; in >> word;) {
      if (word == "start" && in >> word) pids.push_back(static_cast<pid_t>(std::atoi(word.c_str())));
    }
    return pids;
  }
  // A service in process mode ends by itself a few seconds after the last heartbeat, closing its
  // semaphores; only one that outlives that is killed.
  void kill_fake_services() {
    const std::vector<pid_t> pids = service_pids();
    // A zombie has ended; whether its new parent has reaped it yet does not matter here.
    auto alive = [](pid_t pid) {
      if (kill(pid, 0) != 0) return false;
      const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
      const size_t close = stat.rfind(')');
      return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
    };
    eventually(
        [&] {
          for (pid_t pid : pids) {
            if (alive(pid)) return false;
          }
          return true;
        },
        8000);
    for (pid_t pid : pids) {
      if (alive(pid)) kill(pid, SIGKILL);
    }
    unsetenv("QF_FAKE_CTL_LOG");
  }

  // Scans a buffer through the loaded library; returns the result and keeps the scan information
  // until the next scan (released then, and at the end of the test).
  int scan_buffer(CoreLibrary& core, VSA_INIT* init, const char* name, const std::string& data,
                  uint32_t flags = VSA_ACTION_SCAN) {
    release_info(core);
    VSA_SCANPARAM sp = buffer_param(name, data, flags);
    return core.scan(init, nullptr, &sp, nullptr, &info_, &globals_);
  }
  int scan_file(CoreLibrary& core, VSA_INIT* init, const std::string& path) {
    release_info(core);
    VSA_SCANPARAM sp = file_param(path);
    return core.scan(init, nullptr, &sp, nullptr, &info_, &globals_);
  }
  void release_info(CoreLibrary& core) {
    if (info_ && core.release) core.release(&info_, &globals_);
    info_ = nullptr;
  }

  std::string base_, temp_, registry_, sid_;
  int port_ = 0;
  VsaGlobals globals_{};
  VSA_SCANINFO* info_ = nullptr;
};

}  // namespace qf::coretest
