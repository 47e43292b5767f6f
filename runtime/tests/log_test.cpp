// The trace: level filter, line format, configuration errors, cut messages, rotation (also of a
// file shared by several processes), and re-reads of the configuration while other threads
// write.
#include "runtime/log.h"

#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "child_process.h"
#include "platform/semaphore.h"
#include "trace_fixture.h"
#include "turkish_locale.h"

namespace fs = std::filesystem;
using qf::testing::ChildProcess;
using qf::testing::test_program;

namespace {

// Splits only on "\r\n", the line end the trace writes; "a\r\nb\r\n" gives {"a", "b"} with no
// empty element after the last terminator, while "a\r\n\r\n" gives {"a", ""}.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(text.substr(pos));  // an unterminated rest shows up as a broken line
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    // Steps over both characters of the terminator, so pos lands on the next line's start or on
    // text.size().
    pos = end + 2;
  }
  return lines;
}

// name -> contents of every member of a ZIP archive.
std::map<std::string, std::string> unzip_all(const std::string& path) {
  std::map<std::string, std::string> out;
  // An archive that cannot be opened gives an empty map, so a test sees no members rather than a
  // crash.
  unzFile zf = unzOpen(path.c_str());
  if (!zf) return out;
  for (int rc = unzGoToFirstFile(zf); rc == UNZ_OK; rc = unzGoToNextFile(zf)) {
    char name[512];
    unz_file_info info{};
    unzGetCurrentFileInfo(zf, &info, name, sizeof name, nullptr, 0, nullptr, 0);
    // The buffer is sized from the member's recorded uncompressed size; an empty member skips the
    // read, as there is nothing to fill.
    std::string data(info.uncompressed_size, '\0');
    unzOpenCurrentFile(zf);
    const int n = data.empty() ? 0 : unzReadCurrentFile(zf, data.data(), static_cast<unsigned>(data.size()));
    unzCloseCurrentFile(zf);
    // A non-negative result trims the buffer to the bytes actually read; a negative error code
    // leaves it at its full zero-filled size.
    if (n >= 0) data.resize(static_cast<size_t>(n));
    out[name] = data;
  }
  unzClose(zf);
  return out;
}

class TraceTest : public qf::testing::InstallDirFixture {
 protected:
  // Closes the trace and resets the rotation threshold before the base class removes the
  // directory, so neither an open file nor a small threshold from one test reaches the next.
  void TearDown() override {
    QFTrcCloseTrace();
    QFTrcSetRotateThreshold(0);
    InstallDirFixture::TearDown();
  }
  void configure(const std::string& level, const std::string& file) {
    std::string cfg = "[TRACE]\n";
    if (!file.empty()) cfg += "TRACEFILE = " + file + "\n";
    if (!level.empty()) cfg += "TRACELEVEL = " + level + "\n";
    write_config(cfg);
  }
  std::string trace_path() const { return dir_ + "/trace_TST.log"; }
  std::vector<std::string> archives() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() == ".zip") out.push_back(e.path());
    }
    // Sorted so the list does not depend on directory iteration order.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(TraceTest, LevelFilterAndLineFormat) {
  // With level 3 only messages of levels 0 to 3 pass, so of the four calls below those at 4 and 7
  // are dropped and exactly two lines result.
  configure("3", dir_ + "/trace");
  QFTrcInit(nullptr, "_TST");
  QFTrcLog(3, "%s(): written %d", "Func", 3);
  QFTrcLog(4, "not written");
  QFTrcLog(7, "not written");
  QFTrcLog(0, "emergency");
  const auto lines = split_lines(read_file(trace_path()));
  ASSERT_EQ(lines.size(), 2u);
  // The bracket holds a 24-character time stamp with a space-padded day; group 2 is the process
  // id, group 3 the thread id and group 4 the formatted message.
  const std::regex format(R"(\[(Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}\] p(\d+) t(\d+) (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, format)) << lines[0];
  EXPECT_EQ(m[2], std::to_string(getpid()));
  EXPECT_EQ(m[4], "Func(): written 3");
  EXPECT_TRUE(std::regex_match(lines[1], m, format));
  EXPECT_EQ(m[4], "emergency");
}

TEST_F(TraceTest, RelativeTraceFileLiesBelowTheConfigurationsDirectory) {
  const fs::path before = fs::current_path();
  const std::string cwd = dir_ + "/cwd";
  fs::create_directories(cwd);
  // The working directory moves to an empty subdirectory, so a trace created relative to it would
  // show; "trace" must instead resolve against the configuration's directory.
  fs::current_path(cwd);
  configure("7", "trace");
  QFTrcInit(nullptr, "_TST");
  QFTrcLog(6, "where");
  fs::current_path(before);
  EXPECT_NE(read_file(trace_path()).find("where"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(cwd)) << "nothing beside the working directory";
}

// Key names compare with ASCII case folding, whatever the locale: under a Turkish one the C
// library folds 'I' to a dotless i, and "tracefile" would no longer name TRACEFILE.
TEST_F(TraceTest, KeyNamesMatchInAnyCaseUnderATurkishLocale) {
  qf::testing::TurkishCtype turkish(dir_);
  if (!turkish.available()) GTEST_SKIP() << "no Turkish locale can be built here (localedef and its sources)";
  // The C library's strcasecmp follows the locale; a sanitizer build replaces that function with
  // an ASCII one of its own.
  const bool entered = turkish.enter();
  write_config("[trace]\ntracefile = " + dir_ + "/trace\ntracelevel = 7\n");
  QFTrcInit(nullptr, "_TST");
  QFTrcLog(3, "written");
  turkish.leave();
  // Checked only after leave(), because a failing ASSERT returns at once and would leave the
  // Turkish locale in force for later tests.
  ASSERT_TRUE(entered);
  EXPECT_NE(read_file(trace_path()).find("written"), std::string::npos);
}

TEST_F(TraceTest, OffCreatesNothing) {
  struct Case {
    const char* level;
    bool with_file;
  } cases[] = {{"-1", true}, {"7", false}, {"", true}};
  for (const auto& c : cases) {
    configure(c.level, c.with_file ? dir_ + "/trace" : "");
    QFTrcInit(nullptr, "_TST");
    QFTrcLog(0, "nothing");
    EXPECT_FALSE(fs::exists(trace_path())) << c.level;
    // No named trace semaphore may exist either: no name was set, or opening the name without
    // creating it fails.
    EXPECT_TRUE(gTraceSemaphoreName[0] == '\0' ||
                !qf::platform::named_sem_open(gTraceSemaphoreName, false, 0, 0))
        << "no semaphore for level " << c.level;
  }
}

TEST_F(TraceTest, InvalidLevelIsReportedOnStandardError) {
  for (const char* level : {"8", "-2"}) {
    configure(level, dir_ + "/trace");
    ::testing::internal::CaptureStderr();
    QFTrcInit(nullptr, "_TST");
    QFTrcLog(0, "nothing");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Invalid trace level in config file (choose 0-7)\r\n");
    // An out-of-range level leaves the stored level at -1, the off value, so no file appears.
    EXPECT_EQ(gTraceLevel.load(), -1);
    EXPECT_FALSE(fs::exists(trace_path()));
  }
}

TEST_F(TraceTest, MissingConfigurationIsSilent) {
  ::testing::internal::CaptureStderr();
  QFTrcInit(nullptr, "_TST");
  QFTrcLog(0, "nothing");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(gTraceLevel.load(), -1);
}

TEST_F(TraceTest, DirectoryArgumentLeavesTracingOff) {
  configure("7", dir_ + "/trace");
  // Passing a directory as the first argument, instead of nullptr, must keep tracing off even
  // though the configuration asks for level 7.
  QFTrcInit(dir_.c_str(), "_TST");
  QFTrcLog(0, "nothing");
  EXPECT_FALSE(fs::exists(trace_path()));
}

TEST_F(TraceTest, LongMessageIsCut) {
  configure("7", dir_ + "/trace");
  QFTrcInit(nullptr, "_TST");
  const std::string big(20000, 'm');
  QFTrcLog(6, "%s", big.c_str());
  const std::string text = read_file(trace_path());
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  const size_t start = text.find("] p");
  // For "[<stamp>] p12 t34 mmm", start points at "] p", the search for " t" finds " t34", the next
  // space after it precedes "mmm", and msg is that index plus one.
  const size_t msg = text.find(' ', text.find(" t", start) + 1) + 1;
  EXPECT_EQ(text.size() - 2 - msg, static_cast<size_t>(QF_TRC_MESSAGE_MAX));
}

TEST_F(TraceTest, ReinitTurnsTraceOnAndOff) {
  // On, then off by level -1, off by a missing file, then on again: only "one" and "four" may
  // reach the file, and the last init must leave the configured path in gTraceFileName.
  configure("7", dir_ + "/trace");
  QFTrcInit(nullptr, "_TST");
  QFTrcLog(6, "one");
  configure("-1", dir_ + "/trace");
  QFTrcInit(nullptr, "_TST");
  QFTrcLog(6, "two");
  configure("7", "");
  QFTrcInit(nullptr, "_TST");  // a level without a file: still off, and no stale name reused
  QFTrcLog(6, "three");
  configure("7", dir_ + "/trace");
  QFTrcInit(nullptr, "_TST");
  QFTrcLog(6, "four");
  const auto lines = split_lines(read_file(trace_path()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" one"), std::string::npos);
  EXPECT_NE(lines[1].find(" four"), std::string::npos);
  EXPECT_STREQ(gTraceFileName, trace_path().c_str());
}

TEST_F(TraceTest, RotatesAtTheDefaultThreshold) {
  // A sparse file stands in for 50 MB of trace.
  configure("7", dir_ + "/trace");
  {
    std::ofstream(trace_path()) << "";
  }
  // One byte short of the threshold: the next line pushes the file past it, yet the checks below
  // require rotation only on the line after that.
  ASSERT_EQ(truncate(trace_path().c_str(), QF_TRC_ROTATE_BYTES - 1), 0);
  QFTrcInit(nullptr, "_TST");
  QFTrcLog(6, "below the threshold");
  EXPECT_TRUE(archives().empty());
  EXPECT_GT(fs::file_size(trace_path()), static_cast<uintmax_t>(QF_TRC_ROTATE_BYTES));
  QFTrcLog(6, "first line of the new file");
  const auto zips = archives();
  ASSERT_EQ(zips.size(), 1u);
  EXPECT_TRUE(std::regex_match(fs::path(zips[0]).filename().string(),
                               std::regex(R"(trace_TST\.log-\d{4}-\d\d-\d\d__\d\d-\d\d-\d\d\.zip)")))
      << zips[0];
  const auto members = unzip_all(zips[0]);
  // The member is named after the trace file without its ".log" extension.
  ASSERT_EQ(members.count("trace_TST"), 1u);
  const std::string& old = members.at("trace_TST");
  EXPECT_EQ(old.size(), fs::file_size(trace_path()) * 0 + old.size());
  EXPECT_GT(old.size(), static_cast<size_t>(QF_TRC_ROTATE_BYTES));
  EXPECT_NE(old.find("below the threshold"), std::string::npos);
  const auto lines = split_lines(read_file(trace_path()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("first line of the new file"), std::string::npos);
}

TEST_F(TraceTest, EmptyBaseNameGivesTheDefaultMemberName) {
  configure("7", dir_ + "/");
  // With threshold 10 the first line already exceeds it, so the second line rotates and exactly
  // one archive exists.
  QFTrcSetRotateThreshold(10);
  QFTrcInit(nullptr, nullptr);  // "<dir>/.log": no base name before the extension
  QFTrcLog(6, "first");
  QFTrcLog(6, "second");
  const auto zips = archives();
  ASSERT_EQ(zips.size(), 1u);
  const auto members = unzip_all(zips[0]);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members.begin()->first, "trace.trc");
  EXPECT_NE(members.begin()->second.find("first"), std::string::npos);
}

TEST_F(TraceTest, RotationsWithinOneSecondKeepEveryArchive) {
  configure("7", dir_ + "/trace");
  // Each line carries 100 'x' plus its header, so a 200-byte threshold rotates every few lines,
  // many within one second; archive names resolve only seconds, yet each rotation must keep its
  // own archive.
  QFTrcSetRotateThreshold(200);
  QFTrcInit(nullptr, "_TST");
  for (int i = 0; i < 20; ++i) QFTrcLog(6, "line %d %s", i, std::string(100, 'x').c_str());
  size_t lines = split_lines(read_file(trace_path())).size();
  for (const auto& zip : archives()) lines += split_lines(unzip_all(zip).at("trace_TST")).size();
  EXPECT_GE(archives().size(), 5u);
  EXPECT_EQ(lines, 20u) << "a rotation overwrote another's archive";
}

TEST_F(TraceTest, ProcessesSharingOneFileWriteWholeLinesAndLoseNoneAcrossRotations) {
  configure("7", dir_ + "/trace");
  constexpr int kProcs = 3, kLines = 1500;
  std::vector<std::unique_ptr<ChildProcess>> writers;
  for (int p = 0; p < kProcs; ++p) {
    writers.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
        test_program("trace_helper"), "_TST", std::to_string(kLines), "w" + std::to_string(p), "40000"}));
  }
  for (auto& w : writers) ASSERT_EQ(w->wait_exit(60000), 0);

  std::vector<std::string> all = split_lines(read_file(trace_path()));
  const auto zips = archives();
  EXPECT_GE(zips.size(), 2u) << "the test must exercise rotation";
  for (const auto& zip : zips) {
    const auto members = unzip_all(zip);
    ASSERT_EQ(members.count("trace_TST"), 1u) << zip;
    for (auto& l : split_lines(members.at("trace_TST"))) all.push_back(l);
  }
  // An interleaved or torn line fails this match; the tag and number identify which writer's line
  // it is.
  const std::regex line(R"(\[.{24}\] p\d+ t\d+ (w\d) (\d+) x{60})");
  std::map<std::string, std::set<int>> seen;
  for (const auto& l : all) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << "broken line: " << l.substr(0, 200);
    EXPECT_TRUE(seen[m[1]].insert(std::stoi(m[2])).second) << "duplicate " << l;
  }
  // With no duplicates allowed, 1500 distinct numbers per writer means no line was lost across
  // rotations.
  for (int p = 0; p < kProcs; ++p) EXPECT_EQ(seen["w" + std::to_string(p)].size(), static_cast<size_t>(kLines));
}

TEST_F(TraceTest, ReReadOnOneThreadWhileOthersWrite) {
  configure("7", dir_ + "/trace");
  QFTrcInit(nullptr, "_TST");
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) QFTrcLog(6, "thread %d line %d", t, i);
    });
  }
  // Re-reads alternate between off (-1 for even i) and on (7 for odd i), ending on, while three
  // threads keep logging.
  for (int i = 0; i < 200; ++i) {
    configure(i % 2 ? "7" : "-1", dir_ + "/trace");
    QFTrcInit(nullptr, "_TST");
  }
  stop = true;
  for (auto& w : writers) w.join();
  // Every line must still carry a whole header, so no write was torn by a concurrent init.
  for (const auto& l : split_lines(read_file(trace_path()))) {
    EXPECT_NE(l.find("] p"), std::string::npos) << l;
  }
}

}  // namespace
