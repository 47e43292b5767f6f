// The engine duties of mcafee-service and sophos-service as processes: the updater and the ePO
// event sender are started with their argument vectors and started again when they end (unless
// the configuration turns them off), new workers get the live version from latest_timestamp, and
// mcafee-service reports its start, a failed start and its end to the ePO log. Stand-in scripts
// play the updaters and the ePO event sender; test workers play the engines.
#include "service_fixture.h"

#include "platform/system.h"
#include "runtime/epologwriter.h"

namespace ctltest {
namespace {

// The ';'-separated fields of the ePO log lines with event `id`.
std::vector<std::vector<std::string>> epo_records(const std::string& log, int id) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields;
    std::stringstream parts(line);
    for (std::string f; std::getline(parts, f, ';');) fields.push_back(f);
    if (fields.size() == 10 && fields[2] == std::to_string(id)) out.push_back(fields);
  }
  return out;
}

class CtlEngineDutiesTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    install_helper_stand_ins();
    std::filesystem::create_directories(base_ + "/mcafee");
    std::filesystem::create_directories(base_ + "/sophos");
  }
  void TearDown() override {
    QFsem_close(epo_semaphore_);
    ServiceTest::TearDown();
  }
  // What vsa-core creates in process mode when its ePO log is on.
  void create_epo_semaphore() {
    epo_semaphore_ = QFsem_open(EPO_LOG_SEMAPHORE, QF_O_CREAT, QF_SEM_MODE, 1, 1);
    ASSERT_NE(epo_semaphore_, nullptr);
  }
  bool one_pass_after_start() {
    if (!wait_until([&] { return trace_has("Entering main loop"); }, 20000)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2700));
    return true;
  }
  std::string epolog() const { return read_file(base_ + "/mcafee/epolog"); }

  QFSem epo_semaphore_ = nullptr;
};

struct UpdaterRow {
  const char* service;
  const char* updater;
};

void PrintTo(const UpdaterRow& row, std::ostream* os) { *os << row.service; }

class CtlUpdaterTest : public CtlEngineDutiesTest, public ::testing::WithParamInterface<UpdaterRow> {};

TEST_P(CtlUpdaterTest, IsStartedAndStartedAgainWithTheSameArguments) {
  const UpdaterRow& row = GetParam();
  update_server_ = "";
  write_config("HEARTBEATDELAY = 1");
  start_process_mode(row.service, 1);
  ASSERT_TRUE(wait_until([&] { return helper_starts(row.updater).size() == 1; }, 15000));
  const std::vector<std::string> expected = {base_ + "/" + row.updater, base_, temp_};
  HelperStart first = helper_starts(row.updater)[0];
  EXPECT_EQ(first.argv, expected);
  EXPECT_TRUE(trace_has("CtlCheckAndStartUpdateProcess(): Started " + std::string(row.updater) + " with PID " +
                        std::to_string(first.pid)));

  ASSERT_EQ(kill(first.pid, SIGKILL), 0);
  // The loop looks at its helpers once a pass (about two seconds and a half); the wait leaves a
  // loaded machine several passes.
  ASSERT_TRUE(wait_until([&] { return helper_starts(row.updater).size() == 2; }, 15000));
  for (const HelperStart& h : helper_starts(row.updater)) {
    EXPECT_EQ(h.argv, expected);
    if (h.pid != first.pid) {
      EXPECT_TRUE(running(h.pid));
    }
  }
  EXPECT_TRUE(helper_starts(qf::names::kEpoNotifier).empty()) << "the ePO log is off";
}

INSTANTIATE_TEST_SUITE_P(Programs, CtlUpdaterTest,
                         ::testing::Values(UpdaterRow{"mcafee-service", qf::names::kMcAfeeUpdater},
                                           UpdaterRow{"sophos-service", qf::names::kSophosUpdater}),
                         [](const auto& info) { return std::string(info.param.service).substr(0, 6); });

// An updater that cannot be started (none installed) costs a trace line per pass, nothing more:
// the service is tried again at every pass and serves scans meanwhile.
TEST_F(CtlEngineDutiesTest, UpdaterThatCannotStartIsTriedAgainEveryPass) {
  std::filesystem::remove(base_ + "/" + qf::names::kMcAfeeUpdater);
  write_script("scan eicar-* infected QF-Test-Signature\n");
  update_server_ = "";
  write_config("HEARTBEATDELAY = 1");
  start_process_mode("mcafee-service", 1);
  ASSERT_TRUE(wait_for_first_worker(hash_));
  const std::string failed = "CtlCheckAndStartUpdateProcess(): Failed to start mcafee-updater: 2";
  auto failures = [&] {
    std::string t = trace();
    size_t n = 0;
    for (size_t at = t.find(failed); at != std::string::npos; at = t.find(failed, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return failures() >= 3; }, 10000));
  expect_detection_then_clean("eicar-1", "letter");
}

struct NoUpdateRow {
  const char* name;
  const char* service;
  std::string sections;
  bool started;
};

void PrintTo(const NoUpdateRow& row, std::ostream* os) { *os << row.name; }

class CtlNoUpdateTest : public CtlEngineDutiesTest, public ::testing::WithParamInterface<NoUpdateRow> {};

TEST_P(CtlNoUpdateTest, MarkerTurnsTheUpdaterOffForGood) {
  const NoUpdateRow& row = GetParam();
  update_server_ = "";
  write_config("HEARTBEATDELAY = 1", row.sections);
  start_process_mode(row.service, 1);
  ASSERT_TRUE(one_pass_after_start());
  const char* updater = std::string(row.service) == "sophos-service" ? qf::names::kSophosUpdater
                                                                      : qf::names::kMcAfeeUpdater;
  if (row.started) {
    EXPECT_EQ(helper_starts(updater).size(), 1u);
    EXPECT_FALSE(trace_has("Not starting"));
  } else {
    EXPECT_TRUE(helper_starts(updater).empty());
    EXPECT_TRUE(trace_has("Not starting " + std::string(updater)));
    EXPECT_FALSE(trace_has("CtlCheckAndStartUpdateProcess()"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, CtlNoUpdateTest,
    ::testing::Values(NoUpdateRow{"Marker", "mcafee-service", "[UPDATE]\nSERVER = NOUPDATE\n", false},
                      NoUpdateRow{"MarkerInsideTheValue", "mcafee-service", "[UPDATE]\nSERVER = xNOUPDATEy\n", false},
                      NoUpdateRow{"MarkerForThisHost", "mcafee-service",
                                  "[UPDATE]\nSERVER = http://updates.example\nSERVER_" +
                                      qf::platform::host_name() + " = NOUPDATE\n",
                                  false},
                      NoUpdateRow{"AnyCaseOfSectionAndKey", "sophos-service", "[update]\nserver = NOUPDATE\n", false},
                      NoUpdateRow{"LowerCaseValueIsAServerName", "mcafee-service", "[UPDATE]\nSERVER = noupdate\n",
                                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CtlEngineDutiesTest, EpoLogOnStartsTheSenderAndReportsStartAndEnd) {
  extra_env_.push_back("SAPSYSTEMNAME=QFT");
  create_epo_semaphore();
  // The versions the workers of an earlier start wrote. The test workers of this start replace the
  // file with their own (engine 1.0, no virus data), and the start record must carry theirs.
  std::ofstream(base_ + "/mcafee/EngineDetails", std::ios::binary)
      << "Engine Details:\r\r\nVersion: 4.0\r\r\n\r\r\nVirus Definitions Details:\r\r\nVersion: 900.0\r\r\n";
  // The service waits for them within its start delay: long enough for a loaded machine to start
  // the workers.
  write_config("HEARTBEATDELAY = 10", "[EPO]\nEPOLOG = 1\nINTERVAL = 45\n");
  qf::testing::ChildProcess& service = start_process_mode("mcafee-service", 2);

  ASSERT_TRUE(wait_until([&] { return helper_starts(qf::names::kEpoNotifier).size() == 1; }, 15000));
  const std::vector<std::string> expected = {base_ + "/epo-notifier", base_, "45"};
  HelperStart first = helper_starts(qf::names::kEpoNotifier)[0];
  EXPECT_EQ(first.argv, expected);
  ASSERT_EQ(kill(first.pid, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return helper_starts(qf::names::kEpoNotifier).size() == 2; }, 15000));
  for (const HelperStart& h : helper_starts(qf::names::kEpoNotifier)) EXPECT_EQ(h.argv, expected);
  for (auto& [slot, pid] : started_workers()) {
    EXPECT_NE(marker(slot, pid).find("\n1\n"), std::string::npos) << "workers are told to report too";
  }

  const std::string who = qf::platform::host_name() + "/QFT: ";
  auto started = epo_records(epolog(), EPO_EVENT_SERVICE_START);
  ASSERT_EQ(started.size(), 1u) << epolog();
  EXPECT_EQ(started[0], (std::vector<std::string>{"CTL", started[0][1], "202950", " ",
                                                  who + "quillfern service started", "ops.service.start", "none",
                                                  "none", "1.0", " "}));
  EXPECT_TRUE(trace_has("Engine Version: 1.0"));

  // The clients are gone: the service ends and says so.
  stop_heartbeats();
  EXPECT_EQ(service.wait_exit(15000), 0);
  auto ended = epo_records(epolog(), EPO_EVENT_SERVICE_END);
  ASSERT_EQ(ended.size(), 1u) << epolog();
  EXPECT_EQ(ended[0][4], who + "quillfern control (mcafee-service) shut down");
  EXPECT_EQ(ended[0][5], "ops.service.end");
  EXPECT_TRUE(epo_records(epolog(), EPO_EVENT_SERVICE_ERROR).empty());
}

TEST_F(CtlEngineDutiesTest, EpoLogOnReportsAFailedStart) {
  extra_env_.push_back("SAPSYSTEMNAME=QFT");
  create_epo_semaphore();
  std::filesystem::remove(base_ + "/" + qf::names::kMcAfeeWorker);
  write_config("HEARTBEATDELAY = 1", "[EPO]\nEPOLOG = 1\n");
  qf::testing::ChildProcess& service = start_process_mode("mcafee-service", 1);
  EXPECT_EQ(service.wait_exit(15000), 1);
  auto failed = epo_records(epolog(), EPO_EVENT_SERVICE_ERROR);
  ASSERT_EQ(failed.size(), 1u) << epolog();
  EXPECT_EQ(failed[0][4], qf::platform::host_name() + "/QFT: quillfern-mcafee service/mcafee-service failed to start");
  EXPECT_EQ(failed[0][5], "ops.service.error");
  EXPECT_EQ(failed[0][8], " ");
  EXPECT_EQ(failed[0][9], " ");
  EXPECT_TRUE(epo_records(epolog(), EPO_EVENT_SERVICE_START).empty());
}

TEST_F(CtlEngineDutiesTest, StartWhoseWorkersDieInTheStartDelayReportsOnlyTheFailure) {
  extra_env_.push_back("SAPSYSTEMNAME=QFT");
  create_epo_semaphore();
  // A worker that comes up, writes its engine details as a real one does, and ends when the test
  // says so: after the launch check, before the start delay is over.
  const std::string go = root_ + "/go";
  const std::string worker = base_ + "/" + qf::names::kMcAfeeWorker;
  std::filesystem::remove(worker);
  std::ofstream(worker) << "#!/bin/sh\n"
                        << "printf 'Engine Details:\\r\\r\\nVersion: 7.0\\r\\r\\n\\r\\r\\n"
                        << "Virus Definitions Details:\\r\\r\\nVersion: 800.0\\r\\r\\n' > \"" << base_
                        << "/mcafee/EngineDetails\"\n"
                        << "echo \"$$\" > \"" << markers_ << "/started-$1-$$\"\n"
                        << "while [ ! -e \"" << go << "\" ]; do sleep 0.05; done\n";
  std::filesystem::permissions(worker, std::filesystem::perms::owner_all);
  // A start delay far longer than the test needs: the service must not wait it out once its
  // workers are gone.
  write_config("HEARTBEATDELAY = 600", "[EPO]\nEPOLOG = 1\n");
  qf::testing::ChildProcess& service = start_process_mode("mcafee-service", 2);
  ASSERT_TRUE(wait_until([&] { return trace_has("DAT Version: 800.0"); }, 15000)) << trace();
  ASSERT_EQ(started_workers().size(), 2u);
  std::ofstream(go) << "";
  EXPECT_EQ(service.wait_exit(15000), 1);
  EXPECT_TRUE(trace_has("Could not start any scan engine"));
  EXPECT_TRUE(epo_records(epolog(), EPO_EVENT_SERVICE_START).empty()) << epolog();
  EXPECT_EQ(epo_records(epolog(), EPO_EVENT_SERVICE_ERROR).size(), 1u) << epolog();
  EXPECT_TRUE(epo_records(epolog(), EPO_EVENT_SERVICE_END).empty()) << epolog();
}

// ePO reporting is on only at EPOLOG = 1, as in vsa-core and the updater: any other value is off.
class CtlEpoLogOffTest : public CtlEngineDutiesTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CtlEpoLogOffTest, WritesNothingAndStartsNoSender) {
  create_epo_semaphore();
  write_config("HEARTBEATDELAY = 1", std::string("[EPO]\nEPOLOG = ") + GetParam() + "\nINTERVAL = 45\n");
  qf::testing::ChildProcess& service = start_process_mode("mcafee-service", 1);
  ASSERT_TRUE(one_pass_after_start());
  stop_heartbeats();
  EXPECT_EQ(service.wait_exit(15000), 0);
  EXPECT_TRUE(helper_starts(qf::names::kEpoNotifier).empty());
  EXPECT_FALSE(std::filesystem::exists(base_ + "/mcafee/epolog"));
  EXPECT_FALSE(trace_has("Logging to EPO"));
}

INSTANTIATE_TEST_SUITE_P(Values, CtlEpoLogOffTest, ::testing::Values("0", "2", "-1"));

TEST_F(CtlEngineDutiesTest, NewWorkersRunOnTheVersionMadeLive) {
  std::ofstream(base_ + "/mcafee/latest_timestamp") << "1700000000";
  write_config("HEARTBEATDELAY = 1");
  start_process_mode("mcafee-service", 1);
  ASSERT_TRUE(wait_for_first_worker(hash_));
  auto timestamps = [&] {
    std::vector<std::string> out;
    for (auto& [slot, pid] : started_workers()) {
      std::istringstream in(marker(slot, pid));
      std::string line;
      for (int i = 0; i <= 3 && std::getline(in, line); ++i) {
      }
      out.push_back(line);
    }
    return out;
  };
  EXPECT_EQ(timestamps(), std::vector<std::string>{"1700000000"});
  // Old enough to be started again once it ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));

  // The updater makes another version live: the worker notices and ends, and its successor is
  // started on the new version.
  std::ofstream(base_ + "/mcafee/latest_timestamp", std::ios::trunc) << "1700000999";
  ASSERT_TRUE(wait_until([&] { return started_workers().size() == 2; }, 30000));
  std::vector<std::string> seen = timestamps();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"1700000000", "1700000999"}));
  EXPECT_TRUE(trace_has("CtlReadLatestTimestamp(): Old timestamp: 1700000000"));
  EXPECT_TRUE(trace_has("CtlReadLatestTimestamp(): New timestamp: 1700000999"));
  EXPECT_EQ(running_workers(), 1);
}

}  // namespace
}  // namespace ctltest
