// sophos-worker as a process: started with the control service's command line on a base directory
// holding the build's SAVI.so and default virus data, it brings the engine up, writes the engine
// details, releases the worker-ready semaphore and answers a broker (a ROUTER socket driven by the
// test). The engine's fault switch (in the tests' own build of the engine) makes chosen calls
// fail, so that every start-up exit code and the reply of every kind of status are seen from
// outside; the engine that is installed carries no such switch.
#include <czmq.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "binding_fixture.h"
#include "child_process.h"
#include "runtime/semaphore.h"
#include "runtime/wire.h"
#include "test_broker.h"

namespace {

const int kQuietCzmq = (zsys_handler_set(nullptr), 0);

using mscan::testing::EicarObject;
using mscan::testing::MakeZip;
using qf::testing::ChildProcess;
using sea_testing::Broker;
using sea_testing::kClient;
using sea_testing::kReady;
using sea_testing::RecordBytes;
using sophos_testing::Val;

SeaRequest Request(int32_t action, const std::string& object, uint32_t length, uint32_t parameter, uint32_t job) {
  SeaRequest request;
  std::memset(&request, 0, sizeof request);
  request.mtype = 0x8001;
  request.action = action;
  request.JobID = job;
  request.Len = length;
  request.Parameter = parameter;
  std::snprintf(request.SID, sizeof request.SID, "%s", "QF1");
  std::snprintf(request.Object, sizeof request.Object, "%s", object.c_str());
  return request;
}

class SophosWorker : public sophos_testing::BindingFixture {
 protected:
  void SetUp() override {
    BindingFixture::SetUp();
    hash_ = qf::testing::unique_name("sow");
  }
  void TearDown() override {
    QFsem_close(ready_);
    if (!hash_.empty()) QFsem_unlink(("qf_SEA_" + hash_).c_str());
    BindingFixture::TearDown();
  }
  std::unique_ptr<ChildProcess> Start(const std::string& number, const std::string& endpoint,
                                      const std::string& faults = "", const std::string& basedir = "",
                                      const std::string& folder = "default") {
    std::vector<std::string> env = {"QF_REGISTRY=" + registry_, "QF_SAVI_LOG=" + dir_ + "/savi.log", "TZ=UTC"};
    if (!faults.empty()) env.push_back("QF_SAVI_FAULTS=" + faults);
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{QF_SOPHOS_WORKER, number, basedir.empty() ? dir_ : basedir, folder, endpoint, hash_,
                                 std::to_string(getpid())},
        env);
  }

  // An engine folder with the tests' own build of the engine, which has the switches.
  static std::string Install(const std::string& base, const std::string& folder = "default") {
    return savi::testing::InstallSaviFolder(base, folder, savi::testing::SwitchableLibrary());
  }

  std::string hash_;
  QFSem ready_ = nullptr;
};

TEST_F(SophosWorker, TestModeBringsTheEngineUpAndWritesItsDetails) {
  Install(dir_);
  auto worker = Start("0", "tcp://127.0.0.1:1");
  EXPECT_EQ(worker->wait_exit(20000), 0);
  // Written through a text stream: the format's CR LF pairs are stored as CR CR LF.
  EXPECT_EQ(read_file(dir_ + "/sophos/EngineDetails"),
            "Engine Details:\r\r\nVersion: 1.2.0\r\r\n\r\r\n"
            "Main Virus Definitions:\r\r\nDate: (D/M/Y hh:mm) : 2/6/2025 09:30\r\r\n"
            "Last successful update installed on:Thu Jan  1 00:00:00 1970\r\n\r\r\n");
  EXPECT_NE(Trace().find("Unloading libsavi"), std::string::npos);
}

// Each failing step of the engine start-up ends the worker with its code before it announces
// itself.
TEST_F(SophosWorker, StartUpFailuresEndWithTheirCodes) {
  struct Case {
    const char* faults;
    int code;
    const char* trace;
  };
  const Case cases[] = {
      {"DllGetClassObject=0x80004005", 5, "Failed to get SAVI class object"},
      {"CreateInstance=0x8007000E", 5, "Failed to create SAVI instance"},
      {"InitializeEngine=0xA0040200", 6, "Failed to initialize SAVI: Error-code 0xa0040200 ([-1610350080]"},
      {"SetConfigValue.VirusDataDir=0xA004020E", 6, "SetConfigValue VirusDataDir="},
      {"SetConfigValue.FullSweep=0xA004020E", 6, "SetConfigValue FullSweep=1 failed"},
      {"GetVirusEngineInfo=0xA0040223", 6, "Failed to get virus engine info from SAVI interface [0xa0040223]."},
      {"IdeReset=0xA004020E", 6, "The driver list could not be retrieved"},
  };
  Install(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    std::filesystem::remove(dir_ + "/trace_SEA.log");
    std::filesystem::remove(dir_ + "/savi.log");
    auto worker = Start("0", "tcp://127.0.0.1:1", c.faults);
    EXPECT_EQ(worker->wait_exit(20000), c.code);
    const std::string trace = Trace();
    EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
    EXPECT_EQ(trace.find("Sending READY"), std::string::npos);
  }
  // A failing folder ends the settings at once; failing numbers only after all five were tried.
  std::filesystem::remove(dir_ + "/savi.log");
  auto worker = Start("0", "tcp://127.0.0.1:1", "SetConfigValue.VirusDataDir=0xA004020E");
  EXPECT_EQ(worker->wait_exit(20000), 6);
  EXPECT_EQ(read_file(dir_ + "/savi.log").find("IdeDir"), std::string::npos);
  std::filesystem::remove(dir_ + "/savi.log");
  worker = Start("0", "tcp://127.0.0.1:1", "SetConfigValue.ConcatenatedArchives=0xA004020E");
  EXPECT_EQ(worker->wait_exit(20000), 6);
  EXPECT_NE(read_file(dir_ + "/savi.log").find("SetConfigValue ProductMobile=0"), std::string::npos);
}

TEST_F(SophosWorker, EndsWhenTheEngineCannotBeLoadedOrItsDataUsed) {
  auto missing = Start("0", "tcp://127.0.0.1:1");
  EXPECT_EQ(missing->wait_exit(20000), 0);
  EXPECT_NE(Trace().find("Cannot load library SAVI.so: "), std::string::npos);

  // A virus-data folder longer than the engine takes.
  // 250 characters of base directory, which the worker takes; 269 of virus-data folder.
  ASSERT_LT(dir_.size(), 200u);
  std::string base = dir_ + "/" + std::string(250 - dir_.size() - 1, 'b');
  std::filesystem::create_directories(base);
  Install(base);
  std::filesystem::copy_file(dir_ + "/" + qf::names::kConfigFile, base + "/" + qf::names::kConfigFile);
  auto deep = Start("0", "tcp://127.0.0.1:1", "", base);
  EXPECT_EQ(deep->wait_exit(20000), 6);

  // A sav folder without signatures.
  const std::string sav = Install(dir_);
  std::filesystem::remove(sav + "/qftest.ide");
  mscan::testing::WriteFile(sav + "/savmain.vdb", savi::WriteSav(savi::testing::SavOf(savi::SavKind::kMain)));
  auto empty = Start("0", "tcp://127.0.0.1:1");
  EXPECT_EQ(empty->wait_exit(20000), 6);
  EXPECT_NE(Trace().find("[0xa0040220]"), std::string::npos);
}

// INIT and a series of scans through the broker. The fault switch forces the status of chosen
// sweeps (counted from 1) and of the second disinfection.
TEST_F(SophosWorker, AnswersInitAndEveryKindOfStatus) {
  Install(dir_, "1700000000");
  ready_ = QFsem_open(("qf_SEA_" + hash_).c_str(), QF_O_CREAT, QF_SEM_MODE, 0, 1);
  ASSERT_NE(ready_, nullptr);
  Broker broker;
  auto worker = Start("1", broker.endpoint(),
                      "SweepBuffer=0x2004021E@3,SweepBuffer=0xA004020F@4,SweepBuffer=0xA0040212@5,"
                      "SweepBuffer=0xA004020A@6,SweepBuffer=0x0BADF00D@7,DisinfectBuffer=0xA0040202@2",
                      "", "1700000000");
  std::vector<std::string> hello = broker.Receive(20000);
  ASSERT_EQ(hello.size(), 2u);
  ASSERT_EQ(hello[1], kReady);
  const std::string identity = hello[0];
  EXPECT_EQ(QFsem_timedwait(ready_, 1000), 0) << "the worker signals that an engine is ready";

  SeaRequest init = Request(static_cast<int32_t>(SeaAction::INIT), "", 0, 0, 7);
  broker.Send({identity, "", kClient, "", RecordBytes(init, SEA_INIT_REQUEST_SIZE)});
  std::vector<std::string> reply = broker.Receive();
  ASSERT_EQ(reply.size(), 4u);
  ASSERT_EQ(reply[3].size(), sizeof(SeaInitReply));
  SeaInitReply info;
  std::memcpy(&info, reply[3].data(), sizeof info);
  EXPECT_EQ(Val(info.mtype), SeaReplyType(7));
  EXPECT_STREQ(info.EngineName, "Sophos SAVI");
  EXPECT_STREQ(info.EngineVersion, "1.2.0");
  EXPECT_STREQ(info.DATVersion, "");
  EXPECT_EQ(Val(info.signatures), 2u);
  // 1700000000 is 14.11.2023 22:13 UTC.
  EXPECT_EQ(Val(info.day), 14);
  EXPECT_EQ(Val(info.month), 11);
  EXPECT_EQ(Val(info.year), 2023);
  ASSERT_EQ(broker.Receive(), (std::vector<std::string>{identity, kReady}));

  const std::string eicar = EicarObject();
  const std::string scanner = mscan::testing::ReadFile(mscan::testing::kScannerTestFile);
  const int32_t scan = static_cast<int32_t>(SeaAction::SCAN_BUFFER);
  const int32_t clean = static_cast<int32_t>(SeaAction::CLEAN_BUFFER);
  struct Case {
    int32_t action;
    const char* object;
    std::string data;
    uint32_t parameter;
    int32_t rc;
    const char* text;
  };
  const Case cases[] = {
      {scan, "up/eicar.txt", eicar, 1, SEA_RC_INFECTED, "up/eicar.txt is infected with EICAR-AV-Test (Non-virus)"},
      {scan, "memo.txt", "see you at noon\n", 0, SEA_RC_OK, "Scan result: OK"},
      {scan, "old.txt", "x", 1, SEA_RC_SCAN_FAILED, "Scan failed. Virus data too old. Update engine and patterns."},
      {scan, "format.bin", "x", 1, SEA_RC_SCAN_FAILED, "Scan failed: action not supported"},
      {scan, "secret.zip", "x", 1, SEA_RC_NOT_SCANNED, "Scan could not be completed. The file is encrypted."},
      {scan, "upgrade.txt", "x", 1, SEA_RC_DATA_INVALID, "SAVI upgrade failed. "},
      {scan, "odd.txt", "x", 1, SEA_RC_BAD_PARAMETER, "Unknown SAVI error. "},
      {clean, "e.txt", eicar, 1, SEA_RC_CLEANED, "e.txt was infected with EICAR-AV-Test (Non-virus): infection cleaned"},
      {clean, "clam.exe", scanner, 1, SEA_RC_CLEAN_FAILED,
       "clam.exe is infected with Scanner-Test-Program (Pattern): cleaning not possible"},
      {77, "what", "x", 1, SEA_RC_SCAN_FAILED, "Scan failed: action not supported"},
      {clean, "e2.txt", eicar, 1, SEA_RC_CLEAN_FAILED,
       "e2.txt is infected with EICAR-AV-Test (Non-virus): cleaning not possible"},
  };
  uint32_t job = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    SeaRequest request = Request(c.action, c.object, static_cast<uint32_t>(c.data.size()), c.parameter, ++job);
    broker.Send({identity, "", kClient, "", RecordBytes(request), c.data});
    std::vector<std::string> parts = broker.Receive();
    ASSERT_EQ(parts.size(), 4u);
    ASSERT_EQ(parts[3].size(), sizeof(SeaReply));
    SeaReply answer;
    std::memcpy(&answer, parts[3].data(), sizeof answer);
    EXPECT_EQ(Val(answer.mtype), SeaReplyType(job));
    EXPECT_EQ(Val(answer.rc), c.rc);
    EXPECT_STREQ(answer.text, c.text);
    ASSERT_EQ(broker.Receive(), (std::vector<std::string>{identity, kReady}));
  }
  // The archive rule followed each request's parameter.
  const std::string log = read_file(dir_ + "/savi.log");
  EXPECT_NE(log.find("SetConfigValue GrpArchiveUnpack=0\nSweepBuffer memo.txt 16 no-archives"), std::string::npos)
      << log;
  EXPECT_NE(log.find("SetConfigValue GrpArchiveUnpack=1\nSweepBuffer up/eicar.txt"), std::string::npos) << log;
  EXPECT_NE(log.find("DisinfectBuffer e.txt"), std::string::npos);
}

// The installed engine cannot be told from the environment to answer "clean": the same switch
// that makes the tests' build pass EICAR, and its call log, do nothing in the installed one.
TEST_F(SophosWorker, TheInstalledEngineHasNoSwitches) {
  struct Row {
    const char* name;
    std::string library;
    int32_t rc;
    bool logs;
  };
  const Row rows[] = {
      {"tests' build", savi::testing::SwitchableLibrary(), SEA_RC_OK, true},
      {"installed", savi::testing::DefaultLibrary(), SEA_RC_INFECTED, false},
  };
  const std::string eicar = EicarObject();
  ready_ = QFsem_open(("qf_SEA_" + hash_).c_str(), QF_O_CREAT, QF_SEM_MODE, 0, 1);
  ASSERT_NE(ready_, nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(dir_ + "/sophos");
    std::filesystem::remove(dir_ + "/savi.log");
    savi::testing::InstallSaviFolder(dir_, "default", row.library);
    Broker broker;
    auto worker = Start("1", broker.endpoint(), "SweepBuffer=0");
    std::vector<std::string> hello = broker.Receive(20000);
    ASSERT_EQ(hello.size(), 2u);
    ASSERT_EQ(hello[1], kReady);
    SeaRequest request = Request(static_cast<int32_t>(SeaAction::SCAN_BUFFER), "eicar.com",
                                 static_cast<uint32_t>(eicar.size()), 1, 1);
    broker.Send({hello[0], "", kClient, "", RecordBytes(request), eicar});
    std::vector<std::string> parts = broker.Receive();
    ASSERT_EQ(parts.size(), 4u);
    ASSERT_EQ(parts[3].size(), sizeof(SeaReply));
    SeaReply answer;
    std::memcpy(&answer, parts[3].data(), sizeof answer);
    EXPECT_EQ(Val(answer.rc), row.rc) << answer.text;
    EXPECT_EQ(std::filesystem::exists(dir_ + "/savi.log"), row.logs);
    worker->kill_now();
  }
}

}  // namespace
