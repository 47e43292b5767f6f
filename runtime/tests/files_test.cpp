// Tests of the file and directory helpers against real temporary trees: results, the bytes and
// modes left on disk, the working directory the walks leave behind, and the failure paths that
// the updaters rely on (a failed nested copy, a full disk, a mapped library being replaced).
#include "runtime/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "platform/names.h"
#include "runtime/environment.h"
#include "runtime/log.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Names in the directory, to prove no temporary file was left behind.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qf_files_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = fs::canonical(tmpl);
    base_ = root_ / "base";
    fs::create_directory(base_);
    std::snprintf(gBaseDir, sizeof gBaseDir, "%s", base_.c_str());
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    gBaseDir[0] = '\0';
    for (auto& e : fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied))
      if (e.is_directory() && !e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  fs::path root_, base_, old_cwd_;
};

TEST_F(FilesTest, MetadataQueries) {
  write_file(root_ / "f", std::string(5000, 'x'));
  EXPECT_EQ(HlpFileExists((root_ / "f").c_str(), 0), 1);
  EXPECT_EQ(HlpFileExists((root_ / "missing").c_str(), 0), 0);
  EXPECT_EQ(HlpFileExists(nullptr, 0), 0);
  EXPECT_EQ(HlpIsReadWritable((root_ / "f").c_str()), 1);
  EXPECT_EQ(HlpIsReadWritable((root_ / "missing").c_str()), 0);

  uint64_t size = 0;
  EXPECT_EQ(HlpGetFileSize((root_ / "f").c_str(), &size), 0);
  EXPECT_EQ(size, 5000u);
  EXPECT_EQ(HlpGetFileSize((root_ / "missing").c_str(), &size), -1);
  EXPECT_EQ(HlpGetFileSize(nullptr, &size), -1);

  struct utimbuf times = {1000000000, 1234567890};
  ASSERT_EQ(::utime((root_ / "f").c_str(), &times), 0);
  EXPECT_EQ(HlpGet_mtime(root_.c_str(), "f", 0), 1234567890);
  EXPECT_EQ(HlpGet_mtime("", (root_ / "f").c_str(), 0), 1234567890);
  EXPECT_EQ(HlpGet_mtime(root_.c_str(), "missing", 0), -1);
}

// The joined path may have at most 259 characters, measured as the two lengths added.
TEST_F(FilesTest, MtimePathLimit) {
  const std::string dir = root_.string();
  const std::string at_limit(259 - dir.size(), 'n');
  const std::string over_limit(260 - dir.size(), 'n');
  write_file(root_ / at_limit, "x");
  write_file(root_ / over_limit, "x");
  EXPECT_GT(HlpGet_mtime(dir.c_str(), at_limit.c_str(), 0), 0);
  EXPECT_EQ(HlpGet_mtime(dir.c_str(), over_limit.c_str(), 0), -1);
}

TEST_F(FilesTest, DumpAndReadBuffers) {
  const std::string data("ab\0cd\r\n", 7);
  const fs::path p = root_ / "dump";
  write_file(p, std::string(100, 'z'));  // an older, longer content must not survive
  ASSERT_EQ(HlpDumpBufferToFile(data.data(), data.size(), p.c_str()), 0);
  EXPECT_EQ(read_file(p), data);

  char buffer[16];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(HlpReadBufferFromFile(buffer, sizeof buffer, p.c_str()), 0);  // a shorter file is no error
  EXPECT_EQ(std::string(buffer, data.size()), data);
  EXPECT_EQ(buffer[data.size()], '#');
  EXPECT_EQ(HlpReadBufferFromFile(buffer, 4, (root_ / "missing").c_str()), -1);
  EXPECT_EQ(HlpDumpBufferToFile(data.data(), data.size(), (root_ / "no/such/dir").c_str()), -1);
}

// A full disk (here /dev/full) must be reported: a shortened time stamp would be read as valid.
TEST_F(FilesTest, DumpReportsShortWrite) {
  std::string data(4096, 'x');
  EXPECT_EQ(HlpDumpBufferToFile(data.data(), data.size(), "/dev/full"), -1);
}

// Files the SAP user and the service user share are 0660 whatever the umask, and a link planted
// under the name is refused rather than followed to its target.
TEST_F(FilesTest, SharedFilesHaveModeAndNeverFollowLinks) {
  mode_t old_umask = ::umask(077);
  EXPECT_EQ(HlpCreateIntValueFile((root_ / "pid").c_str(), 1234), 0);
  EXPECT_EQ(HlpDumpBufferToFile("x", 1, (root_ / "dump").c_str()), 0);
  ::umask(old_umask);
  EXPECT_EQ(mode_of(root_ / "pid"), 0660u);
  EXPECT_EQ(mode_of(root_ / "dump"), 0660u);

  write_file(root_ / "victim", "precious");
  fs::create_symlink(root_ / "victim", root_ / "link");
  EXPECT_EQ(HlpCreateIntValueFile((root_ / "link").c_str(), 1), -1);
  EXPECT_EQ(HlpStoreIntValue((root_ / "link").c_str(), 1), -1);
  EXPECT_EQ(HlpDumpBufferToFile("x", 1, (root_ / "link").c_str()), -1);
  EXPECT_EQ(read_file(root_ / "victim"), "precious");
}

TEST_F(FilesTest, IntValueFilesRoundTrip) {
  const fs::path p = root_ / "value";
  ASSERT_EQ(HlpCreateIntValueFile(p.c_str(), 1234), 0);
  EXPECT_EQ(read_file(p), "1234");
  EXPECT_EQ(HlpReadIntValue(p.c_str(), 0), 1234);
  ASSERT_EQ(HlpStoreIntValue(p.c_str(), -56), 0);
  EXPECT_EQ(read_file(p), "-56  ");
  EXPECT_EQ(HlpReadIntValue(p.c_str(), 0), -56);
  EXPECT_EQ(HlpCreateIntValueFile((root_ / "no/dir/value").c_str(), 1), -1);

  struct Case {
    const char* content;
    int expected;
  } cases[] = {
      {"42\n17\n", 42}, {"  7  ", 7}, {"abc", 0}, {"2147483647", 2147483647}, {"-1", -1},
  };
  for (const Case& c : cases) {
    write_file(p, c.content);
    EXPECT_EQ(HlpReadIntValue(p.c_str(), 0), c.expected) << c.content;
  }
}

TEST_F(FilesTest, ReadIntValueFailsWithoutWaitingWhenRetriesAreZero) {
  const fs::path empty = root_ / "empty";
  write_file(empty, "");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(HlpReadIntValue(empty.c_str(), 0), -1);
  EXPECT_EQ(HlpReadIntValue((root_ / "missing").c_str(), 0), -1);
  // A file that exists but cannot be opened (its "directory" is a file) ends the call at once,
  // although retries were asked for.
  write_file(root_ / "plain", "1");
  EXPECT_EQ(HlpReadIntValue((root_ / "plain/value").c_str(), 3), -1);
  // All three together took less than the one pause any of them would have made.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

// A file created after the reader's second failed attempt (seen in its trace) is read by a later
// attempt, after a pause per failure; one never created costs one pause per attempt.
TEST_F(FilesTest, ReadIntValueWaitsForLateFile) {
  const fs::path registry = root_ / "registry.ini";
  write_file(registry, std::string("[") + qf::names::kProductRegistryKey + "]\nInstall_Dir=" + root_.string() + "\n");
  write_file(root_ / qf::names::kConfigFile,
             "[TRACE]\nTRACEFILE = " + (root_ / "trace").string() + "\nTRACELEVEL = 7\n");
  setenv(qf::names::kRegistryEnv, registry.c_str(), 1);
  QFTrcInit(nullptr, "_TST");
  const fs::path p = root_ / "late";
  const std::string failed = "HlpReadIntValue(): Failed to open " + p.string();
  std::atomic<bool> reading_done{false};
  std::thread writer([&] {
    auto failures = [&] {
      std::ifstream in(root_ / "trace_TST.log");
      int n = 0;
      for (std::string line; std::getline(in, line);) n += line.find(failed) != std::string::npos;
      return n;
    };
    // A reader that returned without two traced failures ends the wait too: the test then fails
    // on its result instead of hanging.
    while (failures() < 2 && !reading_done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    write_file(p, "77");
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(HlpReadIntValue(p.c_str(), 30), 77);
  auto took = std::chrono::steady_clock::now() - start;
  reading_done = true;
  writer.join();
  QFTrcCloseTrace();
  unsetenv(qf::names::kRegistryEnv);
  EXPECT_GE(took, std::chrono::milliseconds(1900));

  start = std::chrono::steady_clock::now();
  EXPECT_EQ(HlpReadIntValue((root_ / "never").c_str(), 1), -1);
  took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
}

TEST_F(FilesTest, CopyKeepsBytesAndMode) {
  const std::string data = random_bytes(300 * 1024 + 17, 1);
  write_file(root_ / "src", data);
  fs::permissions(root_ / "src", fs::perms(0750));
  struct utimbuf times = {1000000000, 1234567890};
  ASSERT_EQ(::utime((root_ / "src").c_str(), &times), 0);
  fs::create_directory(root_ / "out");
  ASSERT_EQ(HlpCopyFile((root_ / "src").c_str(), (root_ / "out/dst").c_str()), 0);
  EXPECT_EQ(read_file(root_ / "out/dst"), data);
  EXPECT_EQ(mode_of(root_ / "out/dst"), 0750u);
  EXPECT_EQ(HlpGet_mtime("", (root_ / "out/dst").c_str(), 0), 1234567890);
  EXPECT_EQ(names_in(root_ / "out"), std::vector<std::string>{"dst"});

  // Relative names resolve against the working directory.
  ASSERT_EQ(HlpCopyOverwriteFile("src", "rel"), 0);
  EXPECT_EQ(read_file(root_ / "rel"), data);
}

// A worker that has mapped the old library keeps seeing the old bytes: the copy replaces the
// name, never the contents of the file in place.
TEST_F(FilesTest, CopyOverLoadedFileLeavesItsMappingIntact) {
  const std::string old_data = random_bytes(8192, 2);
  const std::string new_data = random_bytes(8192, 3);
  write_file(root_ / "engine.so", old_data);
  write_file(root_ / "new.so", new_data);
  int fd = ::open((root_ / "engine.so").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* view = ::mmap(nullptr, old_data.size(), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(view, MAP_FAILED);

  for (auto copy : {&HlpCopyFile, &HlpCopyOverwriteFile}) {
    ASSERT_EQ(copy((root_ / "new.so").c_str(), (root_ / "engine.so").c_str()), 0);
    EXPECT_EQ(read_file(root_ / "engine.so"), new_data);
    EXPECT_EQ(std::memcmp(view, old_data.data(), old_data.size()), 0);
  }
  ASSERT_EQ(HlpCopyOverwriteFileChown((root_ / "new.so").c_str(), (root_ / "engine.so").c_str(), 0, 0), 0);
  EXPECT_EQ(std::memcmp(view, old_data.data(), old_data.size()), 0);
  ::munmap(view, old_data.size());
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"base", "engine.so", "new.so"}));
}

TEST_F(FilesTest, CopyFailuresLeaveNothingBehind) {
  write_file(root_ / "src", "data");
  fs::create_directory(root_ / "out");
  ::mkfifo((root_ / "fifo").c_str(), 0600);
  fs::create_directory(root_ / "out/dir");

  struct Case {
    const char* what;
    fs::path source, target;
  } cases[] = {
      {"missing source", root_ / "missing", root_ / "out/a"},
      {"missing target directory", root_ / "src", root_ / "out/none/a"},
      {"source is a directory", root_ / "out/dir", root_ / "out/b"},
      {"source is a pipe (would block)", root_ / "fifo", root_ / "out/c"},
      {"target is a directory", root_ / "src", root_ / "out/dir"},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(HlpCopyFile(c.source.c_str(), c.target.c_str()), -1) << c.what;
    EXPECT_NE(errno, 0) << c.what;
    EXPECT_EQ(HlpCopyFileChown(c.source.c_str(), c.target.c_str(), 0, 0), -1) << c.what;
  }
  EXPECT_EQ(names_in(root_ / "out"), std::vector<std::string>{"dir"});
  EXPECT_TRUE(fs::is_empty(root_ / "out/dir"));
}

TEST_F(FilesTest, ExclusiveAndOverwritingChownCopies) {
  write_file(root_ / "ten", std::string(10, 's'));
  write_file(root_ / "hundred", std::string(100, 't'));

  errno = 0;
  EXPECT_EQ(HlpCopyFileChown((root_ / "ten").c_str(), (root_ / "hundred").c_str(), 0, 0), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_file(root_ / "hundred"), std::string(100, 't'));

  EXPECT_EQ(HlpCopyOverwriteFileChown((root_ / "ten").c_str(), (root_ / "hundred").c_str(), 0, 0), 0);
  EXPECT_EQ(read_file(root_ / "hundred"), std::string(10, 's'));

  fs::permissions(root_ / "ten", fs::perms(0604));
  EXPECT_EQ(HlpCopyFileChown((root_ / "ten").c_str(), (root_ / "new").c_str(), 0, 0), 0);
  EXPECT_EQ(read_file(root_ / "new"), std::string(10, 's'));
  EXPECT_EQ(mode_of(root_ / "new"), 0604u);
}

class TreeCopyTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    src_ = root_ / "a";
    fs::create_directories(src_ / "b/c");
    write_file(src_ / "x", "X");
    write_file(src_ / "z", "Z");
    write_file(src_ / "b/y", "Y");
    write_file(src_ / "b/c/deep", "D");
  }
  void expect_tree(const fs::path& t) {
    EXPECT_EQ(read_file(t / "x"), "X");
    EXPECT_EQ(read_file(t / "z"), "Z");
    EXPECT_EQ(read_file(t / "b/y"), "Y");
    EXPECT_EQ(read_file(t / "b/c/deep"), "D");
  }
  fs::path src_;
};

TEST_F(TreeCopyTest, CopiesWholeTreeAndEndsInBaseDir) {
  ASSERT_EQ(HlpRecursiveDirCopy(src_.c_str(), (root_ / "t").c_str()), 0);
  expect_tree(root_ / "t");
  EXPECT_EQ(mode_of(root_ / "t"), 0755u);
  EXPECT_EQ(mode_of(root_ / "t/b/c"), 0755u);
  EXPECT_EQ(fs::current_path(), base_);

  // Into an existing tree: files are replaced.
  write_file(src_ / "b/y", "Y2");
  ASSERT_EQ(HlpRecursiveDirCopy(src_.c_str(), (root_ / "t").c_str()), 0);
  EXPECT_EQ(read_file(root_ / "t/b/y"), "Y2");

  fs::current_path(root_);
  write_file(src_ / "b/y", "Y");
  ASSERT_EQ(HlpRecursiveDirCopyChown("a", "rel", 0, 0), 0);
  expect_tree(root_ / "rel");
  EXPECT_EQ(fs::current_path(), base_);
}

// A failure deep inside the tree fails the whole copy: an updater must never publish half an
// engine folder as a success.
TEST_F(TreeCopyTest, NestedFailureFailsTheCopy) {
  fs::create_directories(root_ / "t");
  write_file(root_ / "t/b", "a file where the copy needs a directory");
  EXPECT_EQ(HlpRecursiveDirCopy(src_.c_str(), (root_ / "t").c_str()), -1);
  EXPECT_EQ(fs::current_path(), base_);

  fs::create_directories(root_ / "t2/b/c");
  write_file(root_ / "t2/b/c/deep", "old");  // the exclusive copy refuses to replace it
  EXPECT_EQ(HlpRecursiveDirCopyChown(src_.c_str(), (root_ / "t2").c_str(), 0, 0), -1);
  EXPECT_EQ(read_file(root_ / "t2/b/c/deep"), "old");

  EXPECT_EQ(HlpRecursiveDirCopy((root_ / "missing").c_str(), (root_ / "t3").c_str()), -1);
  EXPECT_FALSE(fs::exists(root_ / "t3"));
}

TEST_F(TreeCopyTest, LinkToAncestorDoesNotLoop) {
  fs::create_directory_symlink(src_, src_ / "b/loop");
  fs::create_symlink(src_ / "x", src_ / "xlink");
  ASSERT_EQ(HlpRecursiveDirCopy(src_.c_str(), (root_ / "t").c_str()), 0);
  expect_tree(root_ / "t");
  EXPECT_FALSE(fs::exists(root_ / "t/b/loop"));
  EXPECT_EQ(read_file(root_ / "t/xlink"), "X");  // a link to a file is copied as the file
  EXPECT_FALSE(fs::is_symlink(root_ / "t/xlink"));
}

TEST_F(TreeCopyTest, EndsWithFailureWhenBaseDirIsGone) {
  gBaseDir[0] = '\0';
  EXPECT_EQ(HlpRecursiveDirCopy(src_.c_str(), (root_ / "t").c_str()), -1);
  expect_tree(root_ / "t");  // the copy itself was done
}

TEST_F(FilesTest, WildcardCopyAndUnlink) {
  fs::create_directories(root_ / "src/c.dat");
  fs::create_directories(root_ / "dst");
  for (const char* name : {"A.DAT", "b.dat", "other.txt", "x.dat.bak"}) write_file(root_ / "src" / name, name);
  const fs::path cwd = root_ / "src";
  fs::current_path(cwd);

  ASSERT_EQ(HlpWildcardCopy((root_ / "src").c_str(), (root_ / "dst").c_str(), "*.dat", 0), 0);
  EXPECT_EQ(names_in(root_ / "dst"), (std::vector<std::string>{"A.DAT", "b.dat"}));
  EXPECT_EQ(read_file(root_ / "dst/A.DAT"), "A.DAT");
  EXPECT_EQ(fs::current_path(), cwd);

  fs::remove_all(root_ / "dst");
  fs::create_directories(root_ / "dst");
  ASSERT_EQ(HlpWildcardCopy((root_ / "src").c_str(), (root_ / "dst").c_str(), "*.dat", 1), 0);
  EXPECT_EQ(names_in(root_ / "dst"), std::vector<std::string>{"b.dat"});

  EXPECT_EQ(HlpWildcardCopy((root_ / "src").c_str(), (root_ / "none").c_str(), "*", 0), -1);
  EXPECT_EQ(HlpWildcardCopy((root_ / "none").c_str(), (root_ / "dst").c_str(), "*", 0), -1);
  EXPECT_EQ(fs::current_path(), cwd);

  ASSERT_EQ(HlpWildcardUnlink((root_ / "src").c_str(), "*.DAT", 0), 0);
  EXPECT_EQ(names_in(root_ / "src"), (std::vector<std::string>{"c.dat", "other.txt", "x.dat.bak"}));
  EXPECT_EQ(fs::current_path(), base_);
  EXPECT_EQ(HlpWildcardUnlink((root_ / "none").c_str(), "*", 0), -1);
}

TEST_F(FilesTest, MakeDirs) {
  fs::create_directory(root_ / "t");
  const std::string path = (root_ / "t/a/b").string();
  EXPECT_EQ(HlpMakeDirs(path.c_str()), 0);
  EXPECT_TRUE(fs::is_directory(root_ / "t/a/b"));
  EXPECT_EQ(HlpMakeDirs(path.c_str()), -1);  // the full path exists already
  write_file(root_ / "f", "");
  EXPECT_EQ(HlpMakeDirs((root_ / "f/sub").c_str()), -1);
}

TEST_F(FilesTest, FindPathSeparator) {
  struct Case {
    const char* s;
    int index;  // -1: none
  } cases[] = {{"abc", -1}, {"", -1}, {"a/b\\c", 1}, {"ab\\c/d", 2}, {"/x", 0}};
  for (const Case& c : cases) {
    const char* got = HlpFindPathSeparator(c.s);
    if (c.index < 0) {
      EXPECT_EQ(got, nullptr) << c.s;
    } else {
      EXPECT_EQ(got, c.s + c.index) << c.s;
    }
  }
  EXPECT_EQ(HlpFindPathSeparator(nullptr), nullptr);
}

// The tree goes, read-only levels included; a link inside it is removed without touching what it
// points to.
TEST_F(FilesTest, RemoveDirNeverFollowsLinks) {
  fs::create_directories(root_ / "victim");
  write_file(root_ / "victim/keep", "keep");
  fs::create_directories(root_ / "tree/ro/sub");
  write_file(root_ / "tree/ro/sub/f", "f");
  write_file(root_ / "tree/g", "g");
  fs::create_directory_symlink(root_ / "victim", root_ / "tree/link");
  fs::permissions(root_ / "tree/ro", fs::perms(0555));

  EXPECT_EQ(HlpRemoveDir((root_ / "tree").c_str()), 0);
  EXPECT_FALSE(fs::exists(root_ / "tree"));
  EXPECT_EQ(read_file(root_ / "victim/keep"), "keep");
  EXPECT_EQ(HlpRemoveDir((root_ / "tree").c_str()), -1);

  fs::create_directory_symlink(root_ / "victim", root_ / "dirlink");
  EXPECT_EQ(HlpRemoveDir((root_ / "dirlink").c_str()), 0);
  EXPECT_TRUE(fs::exists(root_ / "victim/keep"));
}

}  // namespace
