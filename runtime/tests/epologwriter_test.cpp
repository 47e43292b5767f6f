// Tests of the ePO log writer: the line as epo-notifier splits it, fields that try to break out
// of their place, over-long records, a lock byte that is never released, and records appended by
// several processes while the log is taken over by renaming it.
#include "runtime/epologwriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/filelock.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t pos; (pos = s.find(sep, start)) != std::string::npos; start = pos + sep.size())
    parts.push_back(s.substr(start, pos - start));
  parts.push_back(s.substr(start));
  return parts;
}

// The records of a log: every line must end with CR LF and no CR or LF may appear elsewhere.
std::vector<std::vector<std::string>> records(const std::string& content) {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> lines = split(content, "\r\n");
  EXPECT_EQ(lines.back(), "") << "log does not end with CR LF";
  lines.pop_back();
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    out.push_back(split(line, ";"));
  }
  return out;
}

bool valid_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

class EpoLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qf_epolog_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "epolog").string();
    EPOlogSetLockWait(EPO_LOG_LOCK_WAIT_MS);
  }
  void TearDown() override { fs::remove_all(dir_); }
  int write(const char* target, const char* threat = "host/SID: text") {
    return WriteEPOlogLine(path_.c_str(), nullptr, EPO_SOURCE_VSA, EPO_EVENT_DETECT, target, threat, "app",
                           "policy.detect", "blocked", " ", ".");
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(EpoLogTest, CreatesThenAppendsWithFieldOrder) {
  const int before = static_cast<int>(std::time(nullptr));
  mode_t old_umask = ::umask(077);
  ASSERT_EQ(WriteEPOlogLine(path_.c_str(), nullptr, "SEA", 202954, "/data/eicar.com", "host/SID: EICAR", "virus",
                            "av.detect", "blocked", "6010", "10965"),
            0);
  ::umask(old_umask);
  ASSERT_EQ(write("second"), 0);
  const int after = static_cast<int>(std::time(nullptr));

  auto recs = records(read_file(path_));
  ASSERT_EQ(recs.size(), 2u);
  const auto& r = recs[0];
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r[0], "SEA");
  EXPECT_GE(std::stoi(r[1]), before);
  EXPECT_LE(std::stoi(r[1]), after);
  EXPECT_EQ(r[2], "202954");
  EXPECT_EQ(r[3], "/data/eicar.com");
  EXPECT_EQ(r[4], "host/SID: EICAR");
  EXPECT_EQ(r[5], "av.detect");  // category before type in the line
  EXPECT_EQ(r[6], "virus");
  EXPECT_EQ(r[7], "blocked");
  EXPECT_EQ(r[8], "6010");
  EXPECT_EQ(r[9], "10965");
  EXPECT_EQ(recs[1][3], "second");
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms(0660));
}

// An object name comes from an SAP user; whatever it holds, the record keeps its ten fields and
// stays one record.
TEST_F(EpoLogTest, FieldsCannotShiftOrForgeRecords) {
  struct Case {
    const char* target;
    const char* written;
  } cases[] = {
      {"a;b;c", "a_b_c"},
      {"x\r\nVSA;1;202954;forged;t;c;t;a;e;d", "x__VSA_1_202954_forged_t_c_t_a_e_d"},
      {"tab\there\x01\x1f\x7f", "tab_here___"},
      {"", " "},
      {nullptr, " "},
      {"Gr\xC3\xB6\xC3\x9F" "e.pdf", "Gr\xC3\xB6\xC3\x9F" "e.pdf"},  // valid UTF-8 stays
      {"c1\xC2\x85" "ctl", "c1_ctl"},                                   // U+0085, a C1 line break
      {"bad\xFF\xC3(utf8", "bad__(utf8"},                               // the reader stops at such bytes
      {"over\xE0\x80\x80long", "over___long"},
  };
  for (const Case& c : cases) ASSERT_EQ(write(c.target), 0);
  auto recs = records(read_file(path_));
  ASSERT_EQ(recs.size(), std::size(cases));
  for (size_t i = 0; i < recs.size(); ++i) {
    ASSERT_EQ(recs[i].size(), 10u) << i;
    EXPECT_EQ(recs[i][3], cases[i].written) << i;
  }
}

// A record never runs past 1023 bytes; it is shortened in its texts, keeps ten fields and its
// line end, and is never cut inside a UTF-8 character.
TEST_F(EpoLogTest, OverlongRecordsAreShortenedNotCut) {
  const std::string long_name(2000, 'n');
  std::string umlauts;
  for (int i = 0; i < 1000; ++i) umlauts += "\xC3\xA4";
  const std::string long_text(600, 't');
  ASSERT_EQ(write(long_name.c_str()), 0);
  ASSERT_EQ(write(umlauts.c_str()), 0);
  ASSERT_EQ(WriteEPOlogLine(path_.c_str(), nullptr, long_text.c_str(), 1, long_text.c_str(), long_text.c_str(),
                            long_text.c_str(), long_text.c_str(), long_text.c_str(), long_text.c_str(),
                            long_text.c_str()),
            0);
  const std::string content = read_file(path_);
  auto lines = split(content, "\r\n");
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_LE(lines[i].size() + 2, 1023u) << i;
    EXPECT_GE(lines[i].size() + 2, 1021u) << i;  // shortened only as far as needed
    EXPECT_TRUE(valid_utf8(lines[i])) << i;
  }
  auto recs = records(content);
  ASSERT_EQ(recs.size(), 3u);
  for (const auto& r : recs) ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(recs[0][4], "host/SID: text");  // the object name gives way first
  EXPECT_EQ(recs[0][3], long_name.substr(0, recs[0][3].size()));
  EXPECT_EQ(recs[2][0], long_text);  // the source tag gives way last
  EXPECT_EQ(recs[2][2], "1");
  EXPECT_EQ(recs[2][3], "t");
}

TEST_F(EpoLogTest, MissingDirectoryFails) {
  const std::string bad = (dir_ / "none/epolog").string();
  EXPECT_EQ(WriteEPOlogLine(bad.c_str(), nullptr, "VSA", 1, "t", "n", "y", "c", "a", "e", "d"), -1);
  EXPECT_FALSE(fs::exists(bad));
}

// A holder that never lets go of the lock byte costs a bounded wait and the record, never a
// stopped scan.
TEST_F(EpoLogTest, LockWaitIsBounded) {
  ASSERT_EQ(write("first"), 0);
  int holder = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(qf::platform::ofd_lock(holder, 0, 1, qf::platform::LockKind::kExclusive, false), 0);

  // The writer gives up (with the lock still held: its wait is bounded) after waiting its time.
  EPOlogSetLockWait(300);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(write("blocked"), -1);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(250));

  // Released while a writer waits: the writer gets it. (A wait no release misses, however slow
  // the releasing thread.)
  EPOlogSetLockWait(120000);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    qf::platform::ofd_unlock(holder, 0, 1);
  });
  EXPECT_EQ(write("late"), 0);
  release.join();
  EPOlogSetLockWait(EPO_LOG_LOCK_WAIT_MS);
  ::close(holder);
  auto recs = records(read_file(path_));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1][3], "late");
}

TEST_F(EpoLogTest, ThreadsOfOneProcessAppendWholeLines) {
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_EQ(write(("t" + std::to_string(t) + "-" + std::to_string(i)).c_str()), 0);
    });
  for (auto& t : threads) t.join();
  std::map<std::string, int> seen;
  for (const auto& r : records(read_file(path_))) {
    ASSERT_EQ(r.size(), 10u);
    ++seen[r[3]];
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

// The take-over as epo-notifier does it (lock byte 0 of the open log, rename, unlock, then read
// the renamed file) while several processes append: every record is found exactly once, whole.
TEST_F(EpoLogTest, RecordsSurviveTakeOverByRename) {
  // The writers pause between records, so that they are still appending while the log is taken
  // over again and again however busy the machine is (without a pause they can be done before the
  // third take-over).
  constexpr int kWriters = 4, kEach = 400, kPauseUs = 500;
  std::vector<std::unique_ptr<qf::testing::ChildProcess>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::make_unique<qf::testing::ChildProcess>(
        std::vector<std::string>{qf::testing::test_program("epolog_helper"), path_, "w" + std::to_string(w),
                                 std::to_string(kEach), std::to_string(kPauseUs)}));
    ASSERT_TRUE(writers.back()->started());
  }
  std::map<std::string, int> seen;
  int takeovers_with_records = 0;
  int malformed = 0;
  auto take_over = [&](int n) {
    int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    ASSERT_EQ(qf::platform::ofd_lock(fd, 0, 1, qf::platform::LockKind::kExclusive, true), 0);
    const fs::path taken = dir_ / ("epolog_OLD." + std::to_string(n));
    ASSERT_EQ(std::rename(path_.c_str(), taken.c_str()), 0);
    qf::platform::ofd_unlock(fd, 0, 1);
    ::close(fd);
    const std::string content = read_file(taken);
    if (!content.empty()) ++takeovers_with_records;
    for (const auto& r : records(content)) {
      if (r.size() != 10) {
        ++malformed;
        continue;
      }
      ++seen[r[3]];
    }
  };
  int n = 0;
  auto all_done = [&] {
    for (auto& w : writers)
      if (w->process().running()) return false;
    return true;
  };
  while (!all_done()) {
    take_over(n++);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  take_over(n++);
  for (auto& w : writers) EXPECT_EQ(w->process().exit_code(), 0) << "appends failed in a writer";

  EXPECT_EQ(malformed, 0);
  EXPECT_GE(takeovers_with_records, 3) << "the writers were never interrupted by a take-over";
  int missing = 0, duplicated = 0;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) {
      auto it = seen.find("w" + std::to_string(w) + "-" + std::to_string(i));
      if (it == seen.end()) ++missing;
      else if (it->second != 1) ++duplicated;
    }
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(duplicated, 0);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kEach));
}

}  // namespace
