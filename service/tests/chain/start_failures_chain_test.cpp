// Start-ups that fail, and what they leave: a temporary directory on a full file system is named
// with the system's text at once, to the host and on the service's standard error; a service
// that cannot start any engine says why; and neither a failed start nor a service whose TRACEFILE
// changed while it ran leaves a trace semaphore of the installation in /dev/shm.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "chain_test.h"
#include "child_process.h"
#include "mscan64a/eicar.h"
#include "platform/semaphore.h"
#include "platform/system.h"

namespace {

namespace fs = std::filesystem;

// The entries of /dev/shm whose names carry `dir`: the trace semaphores of traces below it.
std::set<std::string> ShmEntriesOf(const std::string& dir) {
  std::string mangled = dir;
  std::replace(mangled.begin(), mangled.end(), '/', '_');
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/dev/shm", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find(mangled) != std::string::npos) names.insert(name);
  }
  return names;
}

std::string ShmTraceSemaphore(const std::string& trace_base, const char* suffix) {
  std::string name = "qf_" + trace_base + suffix + ".log";
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

// A service-mode configuration of the chain's installation on ports of its own.
void WriteServiceConfig(const chain::ChainBase& base, const std::string& temp, const std::string& trace_base) {
  const int port = chain::FreePortBlock();
  ASSERT_GT(port, 0);
  chain::WriteFile(base.base() + "/" + qf::names::kConfigFile,
                   "[INIT]\nSERVICE_MODE = 1\nINITENGINES = MCAFEE;1\nINITTEMP_PATH = " + temp +
                       "\nSCAN_QUEUE_PORT = " + std::to_string(port) + "\nWORKER_QUEUE_PORT = " +
                       std::to_string(port + 1) + "\nCONTROL_QUEUE_PORT = " + std::to_string(port + 2) +
                       "\n[TRACE]\nTRACEFILE = " + trace_base + "\nTRACELEVEL = 7\n");
}

std::string InitText(const chain::Host::Session& session) {
  return session.record() != nullptr && session.record()->pszErrorText != nullptr ? session.record()->pszErrorText
                                                                                    : "";
}

// Everything the service printed, standard error included, until it ended (or 120 s passed).
std::string OutputUntilEnd(qf::testing::ChildProcess& service) {
  std::string out;
  for (std::string line = service.read_line(120000); !line.empty(); line = service.read_line(120000)) {
    out += line + "\n";
  }
  return out;
}

// A small tmpfs mounted over a directory of the test, filled to the last byte. Mounting needs
// privileges a test may not have: mounted() then says no, and the test skips.
class FullFileSystem {
 public:
  explicit FullFileSystem(const std::string& dir) : dir_(dir) {
    fs::create_directories(dir_);
    if (mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k,mode=0777") != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
    const int fd = open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(512, 'x');
    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
    }
    for (int i = 0; fd >= 0 && i < 512 && write(fd, "x", 1) == 1; ++i) {
    }
    if (fd >= 0) close(fd);
  }
  ~FullFileSystem() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

TEST(StartFailures, AFullTemporaryDirectoryIsNamedToTheHostAndByTheService) {
  chain::ChainBase base;
  const std::string full = base.temp() + "/full";
  FullFileSystem filesystem(full);
  if (!filesystem.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << filesystem.error();
  {
    const int probe = open((full + "/probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(probe, 0);
    const ssize_t n = write(probe, "12345", 5);
    const int err = errno;
    close(probe);
    unlink((full + "/probe").c_str());
    ASSERT_TRUE(n < 0 && err == ENOSPC) << "the file system is not full";
  }

  // The host: VsaInit fails with the folder and the system's text (no wait for a worker that
  // never comes; the start time-out would otherwise end it without a cause).
  const int port = chain::FreePortBlock();
  ASSERT_GT(port, 0);
  chain::WriteFile(base.base() + "/" + qf::names::kConfigFile,
                   "[INIT]\nINITENGINES = MCAFEE;1\nINITTEMP_PATH = " + full +
                       "\nINITTIMEOUT = 60\nSCAN_QUEUE_PORT = " + std::to_string(port) +
                       "\nWORKER_QUEUE_PORT = " + std::to_string(port + 1) +
                       "\nCONTROL_QUEUE_PORT = " + std::to_string(port + 2) +
                       "\n[UPDATE]\nSERVER = NOUPDATE\n[TRACE]\nTRACEFILE = " + base.base() +
                       "/trace\nTRACELEVEL = 7\n");
  base.SetEnvironment();
  {
    chain::Host host(base.AdapterPath());
    chain::Host::Session session(&host);
    EXPECT_EQ(session.init_rc(), 9);
    const std::string text = InitText(session);
    EXPECT_NE(text.find("The temporary directory " + full + " cannot be written: No space left on device"),
              std::string::npos)
        << text << "\n" << base.Trace("_LIB");
  }

  // The service started on it by hand: it names the folder, the file and the system's text on its
  // standard error and in its trace, and claims no other instance.
  // A configuration id of this run's own, with the semaphores a client creates for the service it
  // starts.
  const std::string id = "full" + base.sid();
  const std::unique_ptr<qf::platform::NamedSemaphore, void (*)(qf::platform::NamedSemaphore*)> jobid(
      qf::platform::named_sem_open(("qf_jobid_" + id).c_str(), true, 1, 1), qf::platform::named_sem_close);
  const std::unique_ptr<qf::platform::NamedSemaphore, void (*)(qf::platform::NamedSemaphore*)> ready(
      qf::platform::named_sem_open(("qf_SEA_" + id).c_str(), true, 0, 1), qf::platform::named_sem_close);
  ASSERT_TRUE(jobid && ready);
  char scan_port[16];
  std::snprintf(scan_port, sizeof scan_port, "0x%x", static_cast<unsigned>(port));
  qf::testing::ChildProcess service({base.base() + "/" + qf::names::kMcAfeeService, "1", base.base(), scan_port, full,
                                     id, "none", "1", "1000"},
                                    base.Environment(), base.temp(), true);
  ASSERT_TRUE(service.started());
  const std::string out = OutputUntilEnd(service);
  EXPECT_NE(service.wait_exit(60000), 0);
  EXPECT_NE(out.find("The temporary directory " + full + " cannot be written: Cannot write the PID file " + full +
                     "/.qfvsa_ctlpid_" + id + ": No space left on device"),
            std::string::npos)
      << out;
  const std::string trace = base.Trace("_CTL");
  EXPECT_NE(trace.find("No space left on device"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("Another identical CTL"), std::string::npos) << trace;
  EXPECT_FALSE(fs::exists(full + "/.qfvsa_ctlpid_" + id)) << "an empty PID file names no process";
  EXPECT_TRUE(base.EnsureGone(30000));
}

// A worker that cannot run at all: the service-mode start fails with the reason on standard
// error, and the failed start leaves no trace semaphore of the installation. In process mode the
// host's VsaInit text carries the same reason.
TEST(StartFailures, NoEngineIsNamedAndAFailedStartLeavesNoTraceSemaphore) {
  chain::ChainBase base;
  const std::string worker = base.base() + "/" + qf::names::kMcAfeeWorker;
  fs::remove(worker);
  fs::create_symlink("/bin/false", worker);
  const std::string trace_base = base.base() + "/trace";
  WriteServiceConfig(base, base.temp(), trace_base);

  qf::testing::ChildProcess service({base.base() + "/" + qf::names::kMcAfeeService}, base.Environment(), base.temp(),
                                    true);
  ASSERT_TRUE(service.started());
  const std::string out = OutputUntilEnd(service);
  EXPECT_NE(service.wait_exit(60000), 0);
  EXPECT_NE(out.find("Could not start any scan engine: SEA # 1 (process ID "), std::string::npos) << out;
  EXPECT_NE(out.find(") ended with exit code 1 after "), std::string::npos) << out;
  EXPECT_TRUE(base.EnsureGone(30000));
  EXPECT_NE(base.Trace("_CTL").find("Could not start any scan engine"), std::string::npos);
  EXPECT_EQ(ShmEntriesOf(base.base()), std::set<std::string>{});

  base.WriteConfig(1);
  base.SetEnvironment();
  {
    chain::Host host(base.AdapterPath());
    chain::Host::Session session(&host);
    EXPECT_EQ(session.init_rc(), 9);
    const std::string text = InitText(session);
    EXPECT_NE(text.find("Failed to start Control Process: Could not start any scan engine: SEA # 1 (process ID "),
              std::string::npos)
        << text;
  }
  EXPECT_TRUE(base.EnsureGone(60000));
  EXPECT_EQ(ShmEntriesOf(base.base()), std::set<std::string>{});
}

// [TRACE] TRACEFILE changed while the service runs: the programs that run keep the trace they
// opened, and at the service's end (it kills its workers) the semaphores of the old name go as
// well as those of the new one. The service also makes its queue keys before it takes its lock
// file, so that a client that finds it running finds the keys too.
TEST(StartFailures, AChangedTraceFileLeavesNoSemaphoreOfTheOldName) {
  chain::ChainBase base;
  const std::string old_trace = base.base() + "/trace";
  const std::string new_trace = base.base() + "/renamed";
  WriteServiceConfig(base, base.temp(), old_trace);
  const std::string config = base.base() + "/" + qf::names::kConfigFile;

  qf::testing::ChildProcess service({base.base() + "/" + qf::names::kMcAfeeService}, base.Environment(), base.temp(),
                                    true);
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(chain::WaitUntil([&] { return base.Trace("_CTL").find("Entering main loop") != std::string::npos; },
                               120000))
      << base.Trace("_CTL");
  const std::string started = base.Trace("_CTL");
  const size_t keys = started.find("Queue keys ready in " + base.base() + "/keys");
  const size_t locked = started.find("CtlStorePID(): File ");
  ASSERT_NE(keys, std::string::npos) << started;
  ASSERT_NE(locked, std::string::npos) << started;
  EXPECT_LT(keys, locked) << "the lock file said that the service runs before its keys were there";
  ASSERT_TRUE(chain::WaitUntil(
      [&] { return fs::exists("/dev/shm/" + ShmTraceSemaphore(old_trace, "_SEA")); }, 60000))
      << base.Trace("_SEA");

  // The new name, with a modification time the service cannot take for the old one.
  std::string text = chain::ReadFile(config);
  text.replace(text.find("TRACEFILE = " + old_trace), std::string("TRACEFILE = " + old_trace).size(),
               "TRACEFILE = " + new_trace);
  const auto before = fs::last_write_time(config);
  chain::WriteFile(config, text);
  fs::last_write_time(config, before + std::chrono::seconds(5));
  const std::string record = base.temp() + "/.qfvsa_traces_MCAF_service_" + qf::platform::host_name();
  ASSERT_TRUE(chain::WaitUntil(
      [&] { return chain::ChainBase::ReadFileOrEmpty(record).find(new_trace + "_SEA.log") != std::string::npos; },
      60000))
      << base.Trace("_CTL");

  ASSERT_TRUE(service.process().signal(SIGTERM));
  EXPECT_EQ(service.wait_exit(30000), 0);
  EXPECT_TRUE(base.EnsureGone(30000));
  EXPECT_EQ(ShmEntriesOf(base.base()), std::set<std::string>{});
}

}  // namespace
