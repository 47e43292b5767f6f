// The whole scan chain as an SAP host meets it, for tests and the chain benchmark: a private base
// directory laid out as an installation from the build tree (adapter, vsa-core, libmagic and the
// MIME tables, mcafee-service, mcafee-worker, mcafee-updater and the engine folder with the
// default virus data), named as the installation directory by its own registry file, with its own
// temporary directory, loopback ports and SAP system id, so that chains run side by side; and a
// host that loads vsa-adapter.so in-process and calls the NW-VSI functions as SAP does. The control
// service the chain starts is found through its PID file and is made to be gone at the end.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "free_ports.h"
#include "mscan_test_support.h"
#include "savi_test_support.h"
#include "platform/loader.h"
#include "platform/names.h"
#include "platform/system.h"
#include "vsa/adapter.h"

namespace chain {

using mscan::testing::ReadFile;
using mscan::testing::WriteFile;

// Whether a process exists and is no zombie.
inline bool Running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (pid <= 0 || !std::getline(in, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Processes whose parent is `parent` (read from /proc).
inline std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != "Z") out.push_back(pid);
  }
  closedir(proc);
  return out;
}

template <typename Predicate>
bool WaitUntil(Predicate done, int timeout_ms) {
  const int64_t until = qf::platform::monotonic_ms() + timeout_ms;
  while (!done()) {
    if (qf::platform::monotonic_ms() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

inline int FreePortBlock() { return qf::testing::free_port_block(); }

// A private installation of the build tree's programs.
class ChainBase {
 public:
  ChainBase() {
    namespace fs = std::filesystem;
    base_ = dir_.path() + "/base";
    temp_ = dir_.path() + "/temp";
    fs::create_directories(base_ + "/lib");
    fs::create_directories(temp_);
    // The libraries the host process loads are copies, as an installation holds them; the
    // programs and the large magic database are linked.
    fs::copy_file(QF_CHAIN_ADAPTER_SO, base_ + "/" + qf::names::kAdapterLib);
    fs::copy_file(QF_CHAIN_CORE_SO, base_ + "/" + qf::names::kCoreLib);
    fs::copy_file(QF_CHAIN_LIBMAGIC, base_ + "/lib/" + qf::names::kMagicLib);
    fs::create_symlink(QF_CHAIN_MAGIC_MGC, base_ + "/magic.mgc");
    for (const char* table : {"mime_ext_map", "mime-translation.tbl"}) {
      fs::copy_file(std::string(QF_CHAIN_CORE_DATA) + "/" + table, base_ + "/" + table);
    }
    fs::create_symlink(QF_CHAIN_SERVICE, base_ + "/" + qf::names::kMcAfeeService);
    fs::create_symlink(QF_CHAIN_WORKER, base_ + "/" + qf::names::kMcAfeeWorker);
    // The updater runs only where a configuration names an update server.
    fs::create_symlink(QF_CHAIN_UPDATER, base_ + "/" + qf::names::kMcAfeeUpdater);
    mscan::testing::InstallEngineFolder(base_);
    WriteFile(base_ + "/mcafee/latest_timestamp", "default");
    fs::create_symlink(QF_CHAIN_SOPHOS_SERVICE, base_ + "/" + qf::names::kSophosService);
    fs::create_symlink(QF_CHAIN_SOPHOS_WORKER, base_ + "/" + qf::names::kSophosWorker);
    savi::testing::InstallSaviFolder(base_);
    WriteFile(base_ + "/sophos/latest_timestamp", "default");
    registry_ = dir_.path() + "/registry.ini";
    WriteFile(registry_, std::string("[") + qf::names::kProductRegistryKey + "]\nInstall_Dir=" + base_ + "\n");
    sid_ = "Q" + std::to_string(getpid() % 100000) + std::to_string(qf::platform::monotonic_ms() % 1000);
  }
  ~ChainBase() { EnsureGone(0); }
  ChainBase(const ChainBase&) = delete;
  ChainBase& operator=(const ChainBase&) = delete;

  // qfvsa31.cfg for the McAfee engine in process mode with `workers` workers, on a fresh block of
  // ports (a configuration of its own: the hash names a control service of its own), the updater
  // off unless `update_server` names one, and `extra` appended.
  void WriteConfig(int workers, const std::string& extra = "", int trace_level = 6,
                   const std::string& update_server = "NOUPDATE") {
    port_ = FreePortBlock();
    std::ostringstream cfg;
    cfg << "[INIT]\nINITENGINES = " << engine_ << ";" << workers << "\nINITTEMP_PATH = " << temp_
        << "\nSCAN_QUEUE_PORT = " << port_ << "\nWORKER_QUEUE_PORT = " << port_ + 1
        << "\nCONTROL_QUEUE_PORT = " << port_ + 2 << "\n"
        << "[UPDATE]\nSERVER = " << update_server << "\n"
        << "[TRACE]\nTRACEFILE = " << base_ << "/trace\nTRACELEVEL = " << trace_level << "\n"
        << extra << "\n";
    WriteFile(base_ + "/" + qf::names::kConfigFile, cfg.str());
  }

  // The engine the next configuration names ("MCAFEE" unless changed; "SOPHOS").
  void UseEngine(const std::string& engine) { engine_ = engine; }

  // The environment a host of this chain runs with.
  std::vector<std::string> Environment() const {
    return {std::string(qf::names::kRegistryEnv) + "=" + registry_, std::string(qf::names::kSapSystemEnv) + "=" + sid_,
            "TZ=UTC"};
  }
  // The same, set in this process (for an in-process host).
  void SetEnvironment() const {
    for (const std::string& e : Environment()) {
      std::string name = e.substr(0, e.find('=')), value = e.substr(e.find('=') + 1);
      setenv(name.c_str(), value.c_str(), 1);
    }
    tzset();
  }

  // The control service of the current configuration: its process id from its PID file (0 when
  // there is none), and whether it holds its lock, i.e. runs.
  pid_t ServicePid() const {
    for (const auto& e : std::filesystem::directory_iterator(temp_)) {
      std::string name = e.path().filename().string();
      if (name.rfind(".qfvsa_ctlpid_", 0) == 0) {
        pid_t pid = static_cast<pid_t>(std::atoi(ReadFileOrEmpty(e.path().string()).c_str()));
        if (Running(pid)) return pid;
      }
    }
    return 0;
  }
  std::vector<pid_t> WorkerPids() const {
    pid_t service = ServicePid();
    return service > 0 ? ChildrenOf(service) : std::vector<pid_t>{};
  }

  // Waits up to `ms` for the control service (and the workers it leaves) to end by themselves;
  // whatever still runs then is killed by its process id. True when nothing had to be killed.
  bool EnsureGone(int ms) {
    std::vector<pid_t> seen;
    auto collect = [&] {
      pid_t service = ServicePid();
      if (service > 0) {
        seen.push_back(service);
        for (pid_t w : ChildrenOf(service)) seen.push_back(w);
      }
    };
    collect();
    bool ended = WaitUntil(
        [&] {
          collect();
          for (pid_t p : seen) {
            if (Running(p)) return false;
          }
          return true;
        },
        ms);
    for (pid_t p : seen) {
      if (Running(p)) kill(p, SIGKILL);
    }
    return ended;
  }

  // The registry file that names the installation (the file may be removed: no registry).
  const std::string& registry() const { return registry_; }
  const std::string& base() const { return base_; }
  // The scan queue port of the last configuration written (the worker and control ports follow it).
  int scan_port() const { return port_; }
  const std::string& temp() const { return temp_; }
  const std::string& sid() const { return sid_; }
  std::string AdapterPath() const { return base_ + "/" + qf::names::kAdapterLib; }
  std::string Trace(const char* suffix) const { return ReadFileOrEmpty(base_ + "/trace" + suffix + ".log"); }

  static std::string ReadFileOrEmpty(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  mscan::testing::TempDir dir_;
  std::string base_, temp_, registry_, sid_;
  int port_ = 0;
  std::string engine_ = "MCAFEE";
};

// The answer to one scan.
struct Verdict {
  int rc = -1000;
  std::string virus;  // first virus name, "" for none
  int action = 0;     // its action: 6 blocked, 2 cleaned
};

// An SAP host in this process: loads the adapter, starts it up, and initialises and scans through
// it. One VsaInit per Session, as each SAP work process has its own.
class Host {
 public:
  explicit Host(const std::string& adapter) {
    setenv(qf::names::kAdapterPathEnv, adapter.c_str(), 1);
    std::string error;
    library_ = qf::platform::library_open(adapter.c_str(), &error);
    if (!library_) throw std::runtime_error("cannot load " + adapter + ": " + error);
    Resolve("VsaStartup", &startup_);
    Resolve("VsaInit", &init_);
    Resolve("VsaScan", &scan_);
    Resolve("VsaReleaseScan", &release_);
    Resolve("VsaEnd", &end_);
    Resolve("VsaCleanup", &cleanup_);
    if (startup_() != VSA_OK) throw std::runtime_error("VsaStartup failed");
  }
  ~Host() {
    cleanup_();
    qf::platform::library_close(library_);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  class Session {
   public:
    explicit Session(Host* host) : host_(host) { rc_ = host_->init_(nullptr, nullptr, &init_); }
    ~Session() {
      if (init_) host_->end_(&init_, nullptr);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int init_rc() const { return rc_; }
    const VSA_INIT* record() const { return init_; }

    // Scans a buffer with the actions vsa-scan uses by default, or with `actions`.
    Verdict Scan(const std::string& name, const std::string& data,
                 uint32_t actions = VSA_ACTION_SCAN | VSA_ACTION_CHECKMIME | VSA_ACTION_BLOCKACTIVE) {
      VSA_SCANPARAM param{};
      param.StructSize = VSA_SCANPARAM_SIZE;
      param.iObjectType = VSA_OBJECT_BUFFER;
      param.uiActionFlags = actions;
      param.pszObjectName = const_cast<char*>(name.c_str());
      param.p_data = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
      param.ObjectLength = data.size();
      VSA_SCANINFO* info = nullptr;
      Verdict v;
      v.rc = host_->scan_(init_, nullptr, &param, nullptr, &info);
      if (info) {
        if (info->uiInfections > 0 && info->p_virusinfo && info->p_virusinfo[0].pszVirusName) {
          v.virus = info->p_virusinfo[0].pszVirusName;
          v.action = info->p_virusinfo[0].iAction;
        }
        host_->release_(&info);
      }
      return v;
    }

   private:
    Host* host_;
    VSA_INIT* init_ = nullptr;
    int rc_ = -1;
  };

 private:
  template <typename Fn>
  void Resolve(const char* name, Fn* slot) {
    std::string error;
    void* symbol = qf::platform::library_symbol(library_, name, &error);
    if (!symbol) throw std::runtime_error(std::string("missing ") + name + ": " + error);
    std::memcpy(slot, &symbol, sizeof symbol);
  }

  void* library_ = nullptr;
  VsaStartupFn startup_ = nullptr;
  VsaInitFn init_ = nullptr;
  VsaScanFn scan_ = nullptr;
  VsaReleaseScanFn release_ = nullptr;
  VsaEndFn end_ = nullptr;
  VsaCleanupFn cleanup_ = nullptr;
};

using mscan::testing::PlainBytes;

}  // namespace chain
