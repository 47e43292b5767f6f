// Fixture of the updater tests: a private installation (registry file, configuration, trace), a
// base directory with engine folders laid out as installed, a temporary directory, and the
// loopback update server (tests/update_server.py) started on a port of its own and stopped by its
// process id. Updaters run as child processes with the proxy variables cleared, so loopback
// traffic never goes through a proxy of the machine.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "mscan_test_support.h"
#include "platform/names.h"
#include "platform/process.h"
#include "platform/system.h"

namespace updtest {

namespace fs = std::filesystem;
using mscan::testing::ReadFile;
using mscan::testing::WriteFile;

inline std::string ReadOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file below a folder with its bytes, by relative path: two equal maps mean the folder
// is byte-for-byte unchanged.
inline std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) out[fs::relative(it->path(), folder).string()] = ReadFile(it->path().string());
  }
  return out;
}

// The environment of every child: no proxy can divert loopback traffic.
inline std::vector<std::string> NoProxyEnvironment() {
  return {"http_proxy=", "https_proxy=", "HTTPS_PROXY=", "all_proxy=", "ALL_PROXY=", "HTTP_PROXY=",
          "no_proxy=*", "NO_PROXY=*"};
}

// The loopback update server.
class UpdateServer {
 public:
  explicit UpdateServer(const std::string& dir, bool tls = false) : dir_(dir) {
    std::vector<std::string> argv = {QF_PYTHON3, QF_UPDATE_SERVER_PY, "--dir", dir};
    if (tls) argv.push_back("--tls");
    child_ = std::make_unique<qf::testing::ChildProcess>(argv, NoProxyEnvironment());
    port_ = std::atoi(child_->read_line(20000).c_str());
  }
  ~UpdateServer() {
    if (child_->process().valid()) child_->kill_now();
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Scenario(const std::string& json) { WriteFile(dir_ + "/scenario.json", json); }
  std::string Requests() const { return ReadOrEmpty(dir_ + "/requests.log"); }
  std::string CaFile() const { return dir_ + "/cert.pem"; }

 private:
  std::string dir_;
  std::unique_ptr<qf::testing::ChildProcess> child_;
  int port_ = 0;
};

// The outcome of one updater run.
struct UpdaterRun {
  int exit_code = -1000;
  std::string output;
};

class UpdaterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The files of the test are laid out as an installation has them, whatever the mask of the
    // test run: an updater run as another account reads them as a service account does.
    umask(022);
    root_ = dir_.path();
    install_ = root_ + "/install";
    base_ = root_ + "/base";
    temp_ = root_ + "/temp";
    serverDir_ = root_ + "/server";
    for (const std::string& d : {install_, base_ + "/custom_alerts", temp_, serverDir_}) fs::create_directories(d);
    WriteFile(install_ + "/registry.ini",
              std::string("[") + qf::names::kProductRegistryKey + "]\nInstall_Dir=" + install_ + "\n");
    registry_ = install_ + "/registry.ini";
  }

  // The McAfee engine folder installed with the product: the build's engine library (a copy, as
  // installed) and its default virus data.
  void InstallMcAfeeDefault() {
    fs::create_directories(base_ + "/mcafee/default/lib");
    fs::create_directories(base_ + "/mcafee/default/dat");
    fs::copy_file(mscan::testing::DefaultLibrary(), base_ + "/mcafee/default/lib/mscan64a.so");
    for (const char* name : {"avvnames.dat", "avvscan.dat", "avvclean.dat"}) {
      fs::copy_file(mscan::testing::DefaultDatDir() + "/" + name, base_ + "/mcafee/default/dat/" + name);
    }
  }

  // A Sophos engine folder as installed: bin, sav with virus data, lib with the engine library.
  void InstallSophosDefault() {
    const std::string d = base_ + "/sophos/default";
    for (const char* sub : {"bin", "sav", "lib"}) fs::create_directories(d + "/" + sub);
    WriteFile(d + "/bin/savscan", "#!/bin/sh\n");
    WriteFile(d + "/sav/vdl-1.VDB", "virus data 1\n");
    WriteFile(d + "/sav/vdl.IDE", "identities 1\n");
    WriteFile(d + "/lib/SAVI.so", "engine 1\n");
  }

  // A later DAT set (mscan-datgen) in `folder`: the default signatures plus `signatures`.
  static void MakeDatSet(const std::string& folder, const std::string& version, const std::string& date,
                         const std::vector<std::string>& signatures = {}) {
    fs::create_directories(folder);
    std::vector<std::string> argv = {QF_MSCAN_DATGEN, folder, version, date};
    argv.insert(argv.end(), signatures.begin(), signatures.end());
    qf::testing::ChildProcess gen(argv);
    ASSERT_EQ(gen.wait_exit(20000), 0) << "mscan-datgen failed";
  }

  // qfvsa31.cfg of the installation: [UPDATE] with `update`, the trace on at level 7, `extra`.
  void WriteConfig(const std::string& update, const std::string& extra = "") {
    WriteFile(install_ + "/" + qf::names::kConfigFile, "[UPDATE]\n" + update + "\n[TRACE]\nTRACEFILE = " + install_ +
                                                            "/trace\nTRACELEVEL = 7\n" + extra + "\n");
  }

  std::vector<std::string> Environment() const {
    std::vector<std::string> env = NoProxyEnvironment();
    env.push_back(std::string(qf::names::kRegistryEnv) + "=" + registry_);
    env.push_back("SAPSYSTEMNAME=QUP");
    for (const std::string& entry : envOverride_) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(name, 0) == 0; }),
                env.end());
      env.push_back(entry);
    }
    return env;
  }

  // Runs an updater to its end; its standard output and error are kept in a file. The wait only
  // ends a run that hangs: it is the updater's own transfer time-out, since the test server may
  // take long to build a hostile package on a loaded machine.
  UpdaterRun RunUpdater(const std::vector<std::string>& argv, int timeout_ms = 300000) {
    const std::string out = root_ + "/updater.out";
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    qf::platform::SpawnOptions options;
    options.env = Environment();
    options.stdout_fd = fd;
    options.stderr_fd = fd;
    qf::platform::Process child = qf::platform::spawn(argv, options);
    close(fd);
    UpdaterRun run;
    if (child.wait(timeout_ms) == qf::platform::WaitResult::kExited) {
      run.exit_code = child.exit_code();
    } else {
      child.terminate(5000);
    }
    run.output = ReadOrEmpty(out);
    return run;
  }
  UpdaterRun McAfeeOnce() { return RunUpdater({QF_MCAFEE_UPDATER, base_, temp_, "once"}); }

  // Runs an updater as an account without rights on root's files, as the service account meets
  // a file an install as root left to root. Run by root, the updater runs as nobody (setpriv);
  // run by another user, it runs as that user, whom mode 0 (or 0555 on a folder) keeps out as
  // well. The directories of the test become reachable for that account, and the temporary
  // directory writable as /tmp is.
  UpdaterRun RunUpdaterUnprivileged(std::vector<std::string> argv, int timeout_ms = 300000) {
    for (const std::string& d : {root_, install_, base_}) {
      fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    }
    fs::permissions(temp_, fs::perms::all | fs::perms::sticky_bit);
    if (geteuid() == 0) {
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    return RunUpdater(argv, timeout_ms);
  }
  UpdaterRun SophosOnce() { return RunUpdater({QF_SOPHOS_UPDATER, base_, temp_, "once"}); }

  std::string Trace() const { return ReadOrEmpty(install_ + "/trace_UPD.log"); }
  std::string Latest(const char* engine) const { return ReadOrEmpty(base_ + "/" + engine + "/latest_timestamp"); }
  // The ten-digit version folders of an engine.
  std::vector<std::string> VersionFolders(const char* engine) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(base_ + "/" + engine)) {
      std::string name = e.path().filename().string();
      if (e.is_directory() && name.size() == 10 && name.find_first_not_of("0123456789") == std::string::npos) {
        out.push_back(name);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  mscan::testing::TempDir dir_;
  std::string root_, install_, base_, temp_, serverDir_;
  // The registry file the updaters are given (QF_REGISTRY): the one naming install_ by default.
  std::string registry_;
  // Environment entries ("NAME=value") that replace the defaults of Environment().
  std::vector<std::string> envOverride_;
};

}  // namespace updtest
