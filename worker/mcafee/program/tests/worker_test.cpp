// mcafee-worker as a process: started with the control service's command line on a base
// directory holding the build's engine library and default virus data, it brings the engine up,
// writes the engine details, releases the worker-ready semaphore and answers a broker (a ROUTER
// socket driven by the test) with INIT and scan replies from the real engine.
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

// Runs before any test: zsys_handler_set(nullptr) keeps czmq from installing its own signal
// handling, and the comma operator yields 0 so the call can initialise a constant.
const int kQuietCzmq = (zsys_handler_set(nullptr), 0);

using mscan::testing::EicarObject;
using mscan::testing::MakeZip;
using qf::testing::ChildProcess;
using sea_testing::Broker;
using sea_testing::kClient;
using sea_testing::kReady;
using sea_testing::RecordBytes;

class McAfeeWorker : public mcafee_testing::BindingFixture {
 protected:
  // Each test gets its own configuration hash, so the qf_SEA_<hash> semaphore of one run cannot
  // collide with another's.
  void SetUp() override {
    BindingFixture::SetUp();
    hash_ = qf::testing::unique_name("mcw");
  }
  void TearDown() override {
    QFsem_close(ready_);
    BindingFixture::TearDown();
  }
  // Arguments in mcafee-worker's order: slot number, base directory, install timestamp, endpoint,
  // configuration hash, Epolog flag. Slot "0" selects test mode.
  std::unique_ptr<ChildProcess> Start(const std::string& number, const std::string& endpoint,
                                      const std::string& epolog = "0") {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{QF_MCAFEE_WORKER, number, dir_, "default", endpoint, hash_, epolog},
        std::vector<std::string>{"QF_REGISTRY=" + registry_});
  }
  // The worker-ready semaphore that vsa-core or the control service creates for the workers.
  void CreateReadySemaphore() { ready_ = QFsem_open(("qf_SEA_" + hash_).c_str(), QF_O_CREAT, QF_SEM_MODE, 0, 1); }

  std::string hash_;
  QFSem ready_ = nullptr;
};

TEST_F(McAfeeWorker, TestModeBringsTheEngineUpAndEnds) {
  mscan::testing::InstallEngineFolder(dir_);
  // In test mode the engine is brought up and the worker ends, so this endpoint is only a
  // placeholder.
  auto worker = Start("0", "tcp://127.0.0.1:1");
  EXPECT_EQ(worker->wait_exit(20000), 0);
  std::string details = read_file(dir_ + "/mcafee/EngineDetails");
  // rfind with position 0 checks a prefix. Each CR CR LF is the format's CR LF after the
  // text-stream translation, and 3.1.13 and 873 come from kSeaMcAfeeProductVersion.
  EXPECT_EQ(details.rfind("Product Version: 3.1.13\r\r\nBuild: 873\r\r\n\r\r\n", 0), 0u) << details;
  EXPECT_NE(details.find("Version: 1001.0\r\r\n"), std::string::npos);
  EXPECT_NE(Trace().find("Engine is initialized: version = 5.8."), std::string::npos);
}

TEST_F(McAfeeWorker, EndsWhenTheEngineCannotBeLoadedOrStarted) {
  // There is no engine folder yet, so loading fails; that case ends with 0.
  auto missing = Start("0", "tcp://127.0.0.1:1");
  EXPECT_EQ(missing->wait_exit(20000), 0);
  EXPECT_NE(Trace().find("Cannot load library mscan64a.so: "), std::string::npos);

  const std::string dat = mscan::testing::InstallEngineFolder(dir_);
  // Overwrites the default virus data with the scan-kind file built from DatOf; the engine then
  // refuses to start with status 5, and the worker ends with 1.
  mscan::testing::WriteFile(dat + "/avvscan.dat", mscan::WriteDat(mscan::testing::DatOf(mscan::DatKind::kScan)));
  auto empty = Start("0", "tcp://127.0.0.1:1");
  EXPECT_EQ(empty->wait_exit(20000), 1);
  EXPECT_NE(Trace().find("Engine failed to initialize (error: 5). Terminating"), std::string::npos);
}

TEST_F(McAfeeWorker, AnswersInitAndScansThroughTheBroker) {
  mscan::testing::InstallEngineFolder(dir_);
  CreateReadySemaphore();
  ASSERT_NE(ready_, nullptr);
  Broker broker;
  auto worker = Start("1", broker.endpoint(), "1");
  // The worker's first message is PPP_READY, arriving as [identity, READY] at the ROUTER.
  std::vector<std::string> hello = broker.Receive(20000);
  ASSERT_EQ(hello.size(), 2u);
  ASSERT_EQ(hello[1], kReady);
  const std::string identity = hello[0];
  EXPECT_EQ(QFsem_timedwait(ready_, 1000), 0) << "the worker signals that an engine is ready";

  SeaRequest init;
  std::memset(&init, 0, sizeof init);
  init.JobID = 7;
  // Only SEA_INIT_REQUEST_SIZE bytes of the record go out, with no data frame, because an INIT
  // request carries no object bytes.
  broker.Send({identity, "", kClient, "", RecordBytes(init, SEA_INIT_REQUEST_SIZE)});
  std::vector<std::string> reply = broker.Receive();
  ASSERT_EQ(reply.size(), 4u);
  EXPECT_EQ(reply[1], kClient);
  ASSERT_EQ(reply[3].size(), sizeof(SeaInitReply));
  SeaInitReply info;
  std::memcpy(&info, reply[3].data(), sizeof info);
  // The reply type is the job ID plus SEA_MSG_REPLY: 7 + 0x8002 = 0x8009.
  EXPECT_EQ(info.mtype, SeaReplyType(7));
  EXPECT_STREQ(info.EngineName, "McAfee");
  EXPECT_STREQ(info.EngineVersion, "5.8");
  EXPECT_STREQ(info.DATVersion, "1001.0");
  // The first set's viruses plus variants.
  EXPECT_EQ(info.signatures, 2u);
  // After every reply the worker announces itself ready again.
  ASSERT_EQ(broker.Receive(), (std::vector<std::string>{identity, kReady}));

  const std::string zip = MakeZip({{"eicar.com", EicarObject()}});
  struct Case {
    const char* object;
    std::string data;
    uint32_t parameter;
    int32_t rc;
    const char* text;
  };
  const Case cases[] = {
      {"up/eicar.txt", EicarObject(), 0, SEA_RC_INFECTED, "up/eicar.txt is infected with EICAR test file"},
      {"memo.txt", "see you at noon\n", 0, SEA_RC_OK, "Scan result: OK"},
      {"a.zip", zip, 0, SEA_RC_OK, "Scan result: OK"},
      {"a.zip", zip, SEA_PARAM_EXTRACT, SEA_RC_INFECTED, "a.zip is infected with EICAR test file"},
  };
  uint32_t job = 100;
  for (const Case& c : cases) {
    SeaRequest request = mcafee_testing::Request(SeaAction::SCAN_BUFFER, c.object,
                                                 static_cast<uint32_t>(c.data.size()), c.parameter);
    // Pre-incremented, so the first job is 101 and its reply type is 101 + 0x8002.
    request.JobID = ++job;
    broker.Send({identity, "", kClient, "", RecordBytes(request), c.data});
    std::vector<std::string> parts = broker.Receive();
    ASSERT_EQ(parts.size(), 4u) << c.object;
    ASSERT_EQ(parts[3].size(), sizeof(SeaReply)) << c.object;
    SeaReply scan;
    std::memcpy(&scan, parts[3].data(), sizeof scan);
    EXPECT_EQ(scan.mtype, SeaReplyType(job)) << c.object;
    EXPECT_EQ(scan.rc, c.rc) << c.object;
    EXPECT_STREQ(scan.text, c.text) << c.object;
    ASSERT_EQ(broker.Receive(), (std::vector<std::string>{identity, kReady})) << c.object;
  }
  // Two findings, two "blocked" records in the shared ePO log.
  std::string epolog = read_file(dir_ + "/mcafee/epolog");
  size_t records = 0;
  for (size_t at = epolog.find(";202954;"); at != std::string::npos; at = epolog.find(";202954;", at + 1)) ++records;
  EXPECT_EQ(records, 2u) << epolog;
  EXPECT_NE(epolog.find(";blocked;"), std::string::npos);
}

}  // namespace
