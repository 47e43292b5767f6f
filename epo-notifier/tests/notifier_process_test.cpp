// epo-notifier as a process: its command line and /register, passes over a base directory of its
// own with records appended by the runtime's writer (in this process and in writer processes),
// the agent runtime's journal as what reached ePO, failures of the agent, hostile log files, and
// its end when its parent ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "journal_reader.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "runtime/epologwriter.h"

namespace {

namespace fs = std::filesystem;
using ma_testing::Json;

// Waits for an event the notifier makes visible (a journal line, a file gone, a message). The
// limit only keeps a broken build from hanging: no passing run comes near it, however loaded the
// machine.
constexpr int kEventLimitMs = 120000;
template <typename Predicate>
bool WaitUntil(Predicate done, int limit_ms = kEventLimitMs) {
  const int64_t until = qf::platform::monotonic_ms() + limit_ms;
  while (!done()) {
    if (qf::platform::monotonic_ms() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The worker's engine details, as it writes them (CR CR LF).
const char kEngineDetails[] =
    "Product Version: 3.1.13\r\r\nBuild: 873\r\r\n\r\r\nEngine Details:\r\r\nVersion: 5.8\r\r\n\r\r\n"
    "Virus Definitions Details:\r\r\nVersion: 1001.0\r\r\n\r\r\nFile: /b/dat/avvscan.dat\r\r\nDate: 2.6.2025\r\r\n\r\r\n"
    "Last successful update installed on:Tue Nov 14 22:13:20 2023\r\n\r\r\n";

// The filter as an editor on Windows saves it.
const char kFilter[] = "# ePO events\r\n202953=IGNORE\r\n202954=FORWARD\r\n202950=FORWARD_AGGREGATED\r\n";

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qf_eponXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    // A path with "register" in it must not switch the program into registration.
    base_ = root_ + "/register/base";
    fs::create_directories(base_ + "/mcafee");
    fs::create_directories(base_ + "/lib");
    InstallRuntime(QF_MA_RUNTIME_SO);
    std::ofstream(base_ + "/mcafee/EngineDetails", std::ios::binary) << kEngineDetails;
    std::ofstream(base_ + "/epo-events-filter.cfg", std::ios::binary) << kFilter;
    registry_ = root_ + "/registry.ini";
    std::ofstream(registry_) << "[HKLM\\Software\\quillfern\\ScanGuard3]\nInstall_Dir=" << base_ << "\n";
  }
  void TearDown() override {
    for (auto& p : notifiers_) {
      if (p.running()) p.terminate(5000);
    }
    if (!HasFailure() || !std::getenv("QF_KEEP_TEST_DIRS")) fs::remove_all(root_);
  }

  void InstallRuntime(const std::string& library) {
    fs::remove(base_ + "/lib/ma_client.so");
    fs::create_symlink(library, base_ + "/lib/ma_client.so");
  }
  std::string Log() const { return base_ + "/mcafee/epolog"; }
  std::string OldLog() const { return Log() + "_OLD"; }
  std::string Journal() const { return base_ + "/mcafee/agent-events.jsonl"; }
  std::string Stderr() const { return ReadFile(root_ + "/stderr"); }
  std::vector<Json> Events() const { return ma_testing::SentEvents(ma_testing::ReadJournal(Journal())); }

  std::vector<std::string> Environment() const {
    std::vector<std::string> env = {"QF_REGISTRY=" + registry_, "QF_MA_FAULTS=" + faults_};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return env;
  }

  // Starts epo-notifier with the arguments (the program path first is added); its output goes to
  // files, so the test never has to read it to keep it going.
  qf::platform::Process& Start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QF_EPO_NOTIFIER};
    argv.insert(argv.end(), args.begin(), args.end());
    qf::platform::SpawnOptions options;
    options.env = Environment();
    const int out = ::open((root_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int err = ::open((root_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    options.stdout_fd = out;
    options.stderr_fd = err;
    notifiers_.push_back(qf::platform::spawn(argv, options));
    ::close(out);
    ::close(err);
    EXPECT_TRUE(notifiers_.back().valid());
    return notifiers_.back();
  }
  // Runs it to its end; the exit code (255 for -1, 254 for -2), or -1000 on a time-out.
  int Run(const std::vector<std::string>& args, int timeout_ms = 15000) {
    qf::platform::Process& p = Start(args);
    if (p.wait(timeout_ms) != qf::platform::WaitResult::kExited) return -1000;
    return p.exit_code();
  }

  void Write(int id, const std::string& target, const std::string& threat) {
    ASSERT_EQ(WriteEPOlogLine(Log().c_str(), nullptr, id == 202954 ? "SEA" : "VSA", id, target.c_str(),
                              threat.c_str(), id == 202954 ? "virus" : "none",
                              id == 202954 ? "av.detect" : "ops.task.end", id == 202954 ? "blocked" : "none", "5.8",
                              "1001.0"),
              0);
  }

  std::string root_, base_, registry_, faults_;
  std::vector<std::string> extra_env_;
  std::vector<qf::platform::Process> notifiers_;
};

TEST_F(NotifierTest, CommandLineErrors) {
  struct Row {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  const std::vector<Row> rows = {
      {{}, 255, "Usage Error: Proper usage -> epo-notifier <Basedir> [interval]"},
      {{base_, "1", "extra"}, 255, "Usage Error: Proper usage -> epo-notifier <Basedir> [interval]"},
      {{"/register"}, 255, "Base key \"SOFTWARE\\WOW6432Node\\McAfee\\Agent\\Applications\\\" doesn't exist. "
                           "Register failed."},
      // Its log and take-over files would land beside the working directory.
      {{"", "0"}, 255, "Base directory \"\" is empty. Terminating"},
      {{base_ + "/missing", "0"}, 255, "Base directory \"" + base_ + "/missing\" does not exist. Terminating"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    fs::remove(root_ + "/stderr");
    EXPECT_EQ(Run(row.args), row.exit_code);
    const std::string err = Stderr();
    EXPECT_NE(err.find(row.message), std::string::npos) << err;
    // "<ctime>: <message>\r\n"
    EXPECT_NE(err.find(": " + row.message + "\r\n"), std::string::npos);
  }
}

TEST_F(NotifierTest, RegisterCreatesTheProductKey) {
  std::ofstream(registry_, std::ios::app) << "\n[HKLM\\SOFTWARE\\WOW6432Node\\McAfee\\Agent\\Applications]\n"
                                          << "Other=1\n";
  EXPECT_EQ(Run({"/register"}), 0);
  EXPECT_NE(Stderr().find("Register mode"), std::string::npos);
  setenv("QF_REGISTRY", registry_.c_str(), 1);
  std::string value;
  EXPECT_EQ(qf::platform::registry_read("HKLM\\SOFTWARE\\WOW6432Node\\McAfee\\Agent\\Applications\\S_QFRSAP3000",
                                        "ServiceRequired", &value),
            qf::platform::RegistryResult::kOk);
  EXPECT_EQ(value, "qword:ffffffffffffffff");
  EXPECT_EQ(qf::platform::registry_read("HKLM\\Software\\quillfern\\ScanGuard3", "Install_Dir", &value),
            qf::platform::RegistryResult::kOk);
  EXPECT_EQ(value, base_) << "the other keys are kept";
  EXPECT_EQ(Run({"/register"}), 0) << "registering again is no error";
  unsetenv("QF_REGISTRY");
}

// The main road: records in the log reach the journal as the filter says, the log is gone after
// the pass, the properties carry the worker's versions, and the process ends with its parent.
TEST_F(NotifierTest, ForwardsFiltersAggregatesAndPublishesProperties) {
  Write(202954, "/sap/upload/eicar.com", "host/SID: EICAR test file");
  for (int i = 0; i < 3; ++i) Write(202953, "clean" + std::to_string(i) + ".txt", "host/SID: File clean");
  for (int i = 0; i < 3; ++i) Write(202950, " ", "host/SID: VSA started in Process " + std::to_string(100 + i));
  // The launcher is the notifier's parent; the test ends it later.
  qf::testing::ChildProcess launcher(
      {"/bin/sh", "-c", "\"$@\" >/dev/null 2>>\"$0\" & echo $!; wait $!", root_ + "/stderr", QF_EPO_NOTIFIER, base_,
       "0"},
      Environment());
  ASSERT_TRUE(launcher.started());
  const pid_t notifier = static_cast<pid_t>(std::atoi(launcher.read_line().c_str()));
  ASSERT_GT(notifier, 0);

  ASSERT_TRUE(WaitUntil([&] { return Events().size() >= 2; })) << Stderr();
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(Log()) && !fs::exists(OldLog()); }));
  std::vector<Json> events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["id"].integer(), 202954);
  EXPECT_EQ(events[0]["fields"]["TargetFileName"].text, "/sap/upload/eicar.com");
  EXPECT_EQ(events[0]["fields"]["ThreatName"].text, "host/SID: EICAR test file");
  EXPECT_EQ(events[1]["id"].integer(), 202950);
  EXPECT_EQ(events[1]["fields"]["ThreatName"].text, "host/SID: VSA started (3 times)");

  // A record written after the first pass comes in a later bag.
  Write(202954, "second.doc", "host/SID: found");
  ASSERT_TRUE(WaitUntil([&] { return Events().size() == 3; }));
  EXPECT_EQ(Events()[2]["fields"]["TargetFileName"].text, "second.doc");

  // The agent asks for the properties from its own thread (the trigger file).
  std::ofstream(base_ + "/mcafee/agent-collect-properties").close();
  auto properties = [&] { return ma_testing::JournalOf(ma_testing::ReadJournal(Journal()), "properties"); };
  ASSERT_TRUE(WaitUntil([&] { return properties().size() >= 2; }));
  const std::vector<Json> collections = properties();
  const Json& collected = collections.back();
  std::map<std::string, std::string> values;
  for (const Json& p : collected["properties"].items) values[p["name"].text] = p["value"].text;
  EXPECT_EQ(values["ProductVersion"], "3.1.13");
  EXPECT_EQ(values["Hotfix"], "873");
  EXPECT_EQ(values["EngineVer"], "5.8");
  EXPECT_EQ(values["DatVer"], "1001.0");
  EXPECT_EQ(values["DAT File 1"], "/b/dat/avvscan.dat");

  // The parent ends: the notifier follows it.
  qf::platform::Process handle = qf::platform::open_process(notifier);
  ASSERT_TRUE(handle.valid());
  launcher.kill_now();
  EXPECT_EQ(handle.wait(kEventLimitMs), qf::platform::WaitResult::kExited);
  EXPECT_EQ(ReadFile(Journal()).find("null,\"productFamily\""), std::string::npos);
}

// A file left from an earlier run goes first; a take-over file of which nothing can be read is
// set aside (with invalid UTF-8 on its first line) and does not stop the passes after it.
TEST_F(NotifierTest, LeftOverAndUnreadableTakeOverFiles) {
  std::ofstream(OldLog(), std::ios::binary) << "SEA;1;202954;left-over;t;av.detect;virus;blocked;5.8;1\r\n";
  Write(202954, "newer", "t");
  Start({base_, "0"});
  ASSERT_TRUE(WaitUntil([&] { return Events().size() == 2; })) << Stderr();
  std::vector<Json> bags = ma_testing::JournalOf(ma_testing::ReadJournal(Journal()), "events");
  ASSERT_GE(bags.size(), 2u);
  EXPECT_EQ(bags[0]["events"][0]["fields"]["TargetFileName"].text, "left-over");
  EXPECT_EQ(Events()[1]["fields"]["TargetFileName"].text, "newer");
  EXPECT_NE(Stderr().find("Using previously created temp epolog file"), std::string::npos);

  // Nothing in it parses: set aside, with the time in its name. (Put in place whole: the running
  // notifier must not meet it half written.)
  std::ofstream(OldLog() + ".tmp", std::ios::binary) << "\xFF\xFE garbage\r\nXYZ;1;2;3\r\n";
  fs::rename(OldLog() + ".tmp", OldLog());
  // The message follows the rename: wait for the message, not for the file to go.
  ASSERT_TRUE(WaitUntil([&] { return Stderr().find("set aside as ") != std::string::npos; })) << Stderr();
  EXPECT_FALSE(fs::exists(OldLog()));
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(base_ + "/mcafee")) {
    if (e.path().filename().string().rfind("epolog_OLD.unread.", 0) == 0) aside.push_back(e.path().string());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFile(aside[0]), "\xFF\xFE garbage\r\nXYZ;1;2;3\r\n");
  EXPECT_NE(Stderr().find("set aside as " + aside[0]), std::string::npos);
  // Invalid UTF-8 on the first line of a log with records after it costs no record.
  std::ofstream(Log(), std::ios::binary | std::ios::app) << "\xE4\xF6\xFC;\r\n";
  Write(202954, "after-bad-bytes", "t");
  ASSERT_TRUE(WaitUntil([&] { return Events().size() == 3; }));
  EXPECT_EQ(Events()[2]["fields"]["TargetFileName"].text, "after-bad-bytes");
  EXPECT_TRUE(notifiers_.back().running());
  const auto mode = fs::status(Log() + ".notifier-lock").permissions();
  EXPECT_EQ(mode & fs::perms::others_all, fs::perms::none);
}

// The runtime that is installed has no fault switch: the environment that makes the tests' build
// refuse to start a client changes nothing in it, and the record is forwarded.
TEST_F(NotifierTest, TheInstalledRuntimeHasNoFaultSwitch) {
  faults_ = "ma_client_start=42";
  InstallRuntime(QF_MA_SWITCHABLE_RUNTIME_SO);
  EXPECT_EQ(Run({base_, "0"}), 255);
  EXPECT_NE(Stderr().find("Agent call failed with code 42"), std::string::npos) << Stderr();
  Write(202954, "installed", "t");
  InstallRuntime(QF_MA_RUNTIME_SO);
  Start({base_, "0"});
  ASSERT_TRUE(WaitUntil([&] { return Events().size() == 1; })) << Stderr();
  EXPECT_EQ(Events()[0]["fields"]["TargetFileName"].text, "installed");
}

TEST_F(NotifierTest, MissingEngineDetailsEndsWithMinusTwo) {
  fs::remove(base_ + "/mcafee/EngineDetails");
  EXPECT_EQ(Run({base_, "0"}), 254);
  EXPECT_NE(Stderr().find("Failed to set the properties"), std::string::npos);
}

// Failing agent calls end the program with -1 and keep the taken-over file, whose records a
// later run sends: a call the runtime lacks (705), a client that will not start, a send that
// fails. (The failures are made by the fault switch of the tests' own build of the runtime.)
TEST_F(NotifierTest, AgentFailuresKeepTheRecordsForTheNextRun) {
  struct Row {
    const char* name;
    std::string faults;
    bool without_send;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"missing function", "", true, "Agent call failed with code 705"},
      {"client start", "ma_client_start=42", false, "Agent call failed with code 42"},
      {"bag send", "ma_event_bag_send=43", false, "Agent call failed with code 43"},
  };
  int sent = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(root_ + "/stderr");
    Write(202954, row.name, "t");
    faults_ = row.faults;
    InstallRuntime(row.without_send ? QF_MA_RUNTIME_WITHOUT_SEND_SO : QF_MA_SWITCHABLE_RUNTIME_SO);
    EXPECT_EQ(Run({base_, "0"}), 255);
    EXPECT_NE(Stderr().find(row.message), std::string::npos) << Stderr();
    EXPECT_EQ(static_cast<int>(Events().size()), sent);
    faults_.clear();
    InstallRuntime(QF_MA_RUNTIME_SO);
    Start({base_, "0"});
    ASSERT_TRUE(WaitUntil([&] { return static_cast<int>(Events().size()) == sent + 1; })) << Stderr();
    EXPECT_EQ(Events().back()["fields"]["TargetFileName"].text, row.name);
    // Ended only once the pass has deleted what it sent.
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(OldLog()); }));
    notifiers_.back().terminate(5000);
    ++sent;
  }
}

// Four writer processes append 10,000 records, paced over about a second each, while the notifier
// takes the log over at every pass (interval 0): every record reaches the journal exactly once.
TEST_F(NotifierTest, EveryRecordOfConcurrentWritersExactlyOnce) {
  Start({base_, "0"});
  constexpr int kWriters = 4;
  constexpr int kRecords = 2500;
  std::vector<qf::platform::Process> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(qf::platform::spawn(
        {qf::testing::test_program("epolog_helper"), Log(), "w" + std::to_string(w), std::to_string(kRecords),
         "400"}));
    ASSERT_TRUE(writers.back().valid());
  }
  for (auto& w : writers) {
    ASSERT_EQ(w.wait(120000), qf::platform::WaitResult::kExited);
    EXPECT_EQ(w.exit_code(), 0) << "appends that failed";
  }
  // Once the log and its take-over file are gone, everything written has been sent. (The journal is
  // read once: parsing it over and over would slow the notifier down.)
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(Log()) && !fs::exists(OldLog()); }));
  // Ended, nothing more can reach the journal: a duplicate sent late would be in it now.
  notifiers_.back().terminate(kEventLimitMs);
  std::map<std::string, int> seen;
  for (const Json& e : Events()) ++seen[e["fields"]["TargetFileName"].text];
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kRecords));
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kRecords; ++i) {
      const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
      auto it = seen.find(name);
      ASSERT_TRUE(it != seen.end()) << name << " lost";
      ASSERT_EQ(it->second, 1) << name << " sent " << it->second << " times";
    }
  }
  const size_t bags = ma_testing::JournalOf(ma_testing::ReadJournal(Journal()), "events").size();
  EXPECT_GE(bags, 3u) << "the writers were never interrupted by a take-over";
}

// A take-over file of 100 MB: clean-scan records (ignored), lines with ";" and CR inside fields,
// invalid UTF-8, an event id past 32 bits, a line far longer than any record, and detections
// spread through it. Every detection is forwarded, the file is gone, and the next pass works.
TEST_F(NotifierTest, HundredMegabyteTakeOverFile) {
  std::string chunk;
  const std::string clean = "VSA;1700000000;202953;/sap/very/long/path/to/a/clean/object/number/";
  int detections = 0;
  {
    std::ofstream out(OldLog(), std::ios::binary);
    size_t written = 0;
    for (int i = 0; written < 100u * 1024 * 1024; ++i) {
      chunk.clear();
      for (int j = 0; j < 1000; ++j) {
        chunk += clean + std::to_string(j) + ".txt;host/SID: File clean;ops.task.end;none;none; ; \r\n";
      }
      chunk += "SEA;1700000000;202954;semi;colon;inside;av.detect;virus;blocked;5.8;1001.0\r\n";
      chunk += "SEA;1700000000;202954;cr\rinside;host/SID: X;av.detect;virus;blocked;5.8;1001.0\r\n";
      chunk += "SEA;1700000000;4294967296;too-big-id;x;av.detect;virus;blocked;5.8;1001.0\r\n";
      chunk += "SEA;1700000000;202954;\xFF\xFE" "bad;x;av.detect;virus;blocked;5.8;1001.0\r\n";
      if (i == 3) chunk += std::string(3 << 20, 'L') + "\r\n";
      chunk += "SEA;1700000000;202954;detection-" + std::to_string(detections++) +
               ";host/SID: EICAR;av.detect;virus;blocked;5.8;1001.0\r\n";
      out << chunk;
      written += chunk.size();
    }
  }
  Start({base_, "0"});
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(OldLog()); })) << Stderr();
  std::set<std::string> found;
  size_t with_semicolons = 0, with_cr = 0, with_bad_bytes = 0;
  for (const Json& e : Events()) {
    const std::string& name = e["fields"]["TargetFileName"].text;
    if (name.rfind("detection-", 0) == 0) found.insert(name);
    with_semicolons += name == "semi";
    with_cr += name == "cr\rinside";
    with_bad_bytes += name == "\xEF\xBF\xBD\xEF\xBF\xBD" "bad";
    EXPECT_NE(name, "too-big-id");
  }
  EXPECT_EQ(found.size(), static_cast<size_t>(detections));
  EXPECT_EQ(with_semicolons, static_cast<size_t>(detections));
  EXPECT_EQ(with_cr, static_cast<size_t>(detections));
  EXPECT_EQ(with_bad_bytes, static_cast<size_t>(detections));
  Write(202954, "next-pass", "t");
  ASSERT_TRUE(WaitUntil([&] { return Events().back()["fields"]["TargetFileName"].text == "next-pass"; }));
}

}  // namespace
