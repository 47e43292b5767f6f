// The files and semaphores that make a control service instance visible: the PID file, the lock
// file that tells clients the service runs, the kept semaphores, and the heartbeat file count.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "child_process.h"
#include "heartbeat.h"
#include "instance.h"
#include "platform/filelock.h"
#include "program.h"
#include "runtime/semaphore.h"
#include "settings.h"

namespace {

// Each test gets its own temporary directory and a unique configuration hash, so the PID, lock and
// heartbeat files and the semaphore names, which derive from that hash, do not clash with other
// runs.
class CtlInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qf_instanceXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    settings_.temppath = dir;
    settings_.confighash = qf::testing::unique_name("cfg");
  }
  void TearDown() override { std::filesystem::remove_all(settings_.temppath); }

  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // What a client sees: 1 the service runs, 0 it does not, -1 no lock file.
  int probe() const {
    return qf::platform::ofd_probe(settings_.LockFile().c_str(), 0, 1, qf::platform::LockKind::kExclusive);
  }

  CtlSettings settings_;
};

TEST_F(CtlInstanceTest, OneInstancePerConfiguration) {
  CtlInstance first(kCtlIcapService, settings_);
  ASSERT_EQ(first.CtlStorePID(), 0);
  // Both instances live in this one process, so the PID written is always this test's own.
  EXPECT_EQ(read(settings_.PidFile()), std::to_string(getpid()));
  EXPECT_EQ(probe(), 1);
  struct stat st;
  ASSERT_EQ(stat(settings_.LockFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // Overwriting the PID file shows whether the second instance writes it: the check below finds
  // the PID again, so the second wrote before its lock attempt failed and returned -1.
  std::ofstream(settings_.PidFile()) << "overwritten";
  CtlInstance second(kCtlIcapService, settings_);
  EXPECT_EQ(second.CtlStorePID(), -1);
  EXPECT_EQ(read(settings_.PidFile()), std::to_string(getpid())) << "the second instance wrote its PID first";
  EXPECT_EQ(probe(), 1) << "the first keeps its lock";

  first.CtlCleanup();
  EXPECT_EQ(probe(), -1) << "the lock file is gone";
  EXPECT_TRUE(std::filesystem::exists(settings_.PidFile())) << "the PID file stays";
}

// Cleanup runs twice on the old instance; the second call comes after a new instance has taken the
// same lock file and must leave that file in place.
TEST_F(CtlInstanceTest, CleanupNeverRemovesALaterInstancesFile) {
  CtlInstance old_instance(kCtlMcAfeeService, settings_);
  ASSERT_EQ(old_instance.CtlStorePID(), 0);
  old_instance.CtlCleanup();
  CtlInstance new_instance(kCtlMcAfeeService, settings_);
  ASSERT_EQ(new_instance.CtlStorePID(), 0);
  old_instance.CtlCleanup();
  EXPECT_EQ(probe(), 1) << "the new instance is still visible to its clients";
}

TEST_F(CtlInstanceTest, PlantedLinksAreNotFollowed) {
  std::string victim = settings_.temppath + "/victim";
  std::ofstream(victim) << "keep";
  // A symbolic link at the PID file path makes CtlStorePID fail with -1 instead of writing through
  // it, and the same holds for the heartbeat file below.
  ASSERT_EQ(symlink(victim.c_str(), settings_.PidFile().c_str()), 0);
  CtlInstance instance(kCtlSophosService, settings_);
  EXPECT_EQ(instance.CtlStorePID(), -1);
  EXPECT_EQ(read(victim), "keep");

  std::filesystem::remove(settings_.PidFile());
  ASSERT_EQ(symlink(victim.c_str(), settings_.HeartbeatFile().c_str()), 0);
  EXPECT_EQ(CtlInitializeHeartbeatFile(settings_.HeartbeatFile()), -1);
  EXPECT_EQ(read(victim), "keep");
}

TEST_F(CtlInstanceTest, SemaphoresAreCreatedOnlyInServiceMode) {
  {
    CtlInstance process_mode(kCtlIcapService, settings_);
    EXPECT_EQ(process_mode.CtlPersistSemaphores(), -1) << "process mode only opens what vsa-core created";
  }
  settings_.service_mode = true;
  CtlInstance service_mode(kCtlIcapService, settings_);
  ASSERT_EQ(service_mode.CtlPersistSemaphores(), 0);
  for (const std::string& name : {settings_.JobIdSemaphore(), settings_.WorkerReadySemaphore()}) {
    // Flags 0 only open an existing semaphore, so a null result means the service did not create
    // it.
    QFSem sem = QFsem_open(name.c_str(), 0, QF_SEM_MODE, 0, 1);
    EXPECT_NE(sem, nullptr) << name << " exists while the service keeps it";
    QFsem_close(sem);
  }
}

TEST_F(CtlInstanceTest, HeartbeatCountEmptiesTheFile) {
  // The name follows the heartbeat semaphore naming, so CtlCountHeartbeats is handed the semaphore
  // clients use.
  std::string name = "qf_heartbeat_" + settings_.confighash;
  QFSem sem = QFsem_open(name.c_str(), QF_O_CREAT, QF_SEM_MODE, 1, 1);
  ASSERT_NE(sem, nullptr);
  std::string file = settings_.HeartbeatFile();

  struct Case {
    const char* content;  // nullptr: no file
    int count;
  } cases[] = {{"***", 3}, {"", 0}, {nullptr, 0}, {"*", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content == nullptr ? "missing" : c.content);
    std::filesystem::remove(file);
    if (c.content != nullptr) {
      std::ofstream(file) << c.content;
    }
    EXPECT_EQ(CtlCountHeartbeats(file, sem, 100), c.count);
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
  }

  // A client that died holding the semaphore does not stop the count, and the release after it
  // does not raise the count beyond its maximum.
  ASSERT_EQ(QFsem_timedwait(sem, 0), 0);
  // The wait above dropped the semaphore from 1 to 0, as a client that died while holding it.
  // After the count, exactly one wait succeeds, so its value is back at 1 and not 2; the post
  // restores it.
  std::ofstream(file) << "**";
  EXPECT_EQ(CtlCountHeartbeats(file, sem, 100), 2);
  EXPECT_EQ(QFsem_timedwait(sem, 0), 0);
  EXPECT_EQ(QFsem_timedwait(sem, 0), -1);
  QFsem_post(sem);

  std::filesystem::remove(file);
  // A directory at the file's path cannot be emptied, so the count returns -1.
  std::filesystem::create_directory(file);
  EXPECT_EQ(CtlCountHeartbeats(file, sem, 100), -1) << "a file that cannot be emptied ends the service";
  QFsem_close(sem);
}

}  // namespace
