// Tests of whole files as memory: the bytes and sizes handed out per mode, the record handed out
// also on failure, files that cannot be represented (empty, beyond the 32-bit size field), and a
// file truncated by someone else while its bytes are in use.
#include "runtime/memmap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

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

std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

// Releases the record whatever the test's outcome.
struct Map {
  MemMap* m = nullptr;
  ~Map() { memunmap(&m); }
  std::string bytes() { return std::string(reinterpret_cast<char*>(memmap_addr(&m)), memmap_size(&m)); }
};

class MemMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qf_memmap_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(MemMapTest, ExistingFileInEveryMode) {
  const std::string data = pattern(1000, 'a');
  write_file(dir_ / "f", data);
  for (int mode : {MEMMAP_READ, MEMMAP_CREATE_READ, MEMMAP_CREATE_WRITE}) {
    Map map;
    ASSERT_EQ(memmap((dir_ / "f").c_str(), 1, 77, &map.m, mode), MEMMAP_OK) << mode;
    EXPECT_EQ(memmap_size(&map.m), 1000u) << mode;  // the file's size, not the requested one
    EXPECT_EQ(map.bytes(), data) << mode;
  }
}

TEST_F(MemMapTest, FailuresStillHandOutTheRecord) {
  write_file(dir_ / "empty", "");
  fs::create_directory(dir_ / "dir");
  struct Case {
    const char* what;
    fs::path path;
    int mode, expected;
  } cases[] = {
      {"missing in mode 0", dir_ / "missing", MEMMAP_READ, MEMMAP_NO_FILE},
      {"empty file", dir_ / "empty", MEMMAP_READ, MEMMAP_FAILED},
      {"directory", dir_ / "dir", MEMMAP_READ, MEMMAP_FAILED},
      {"missing parent in mode 1", dir_ / "none/f", MEMMAP_CREATE_READ, MEMMAP_FAILED},
      {"unknown mode", dir_ / "empty", 3, MEMMAP_FAILED},
  };
  for (const Case& c : cases) {
    Map map;
    EXPECT_EQ(memmap(c.path.c_str(), 0, 100, &map.m, c.mode), c.expected) << c.what;
    ASSERT_NE(map.m, nullptr) << c.what;  // released by memunmap; ASan reports a leak otherwise
    EXPECT_EQ(memmap_addr(&map.m), nullptr) << c.what;
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(MemMapTest, CreatingModesZeroFillNewFile) {
  {
    Map map;
    ASSERT_EQ(memmap((dir_ / "new1").c_str(), 0, 2500, &map.m, MEMMAP_CREATE_READ), MEMMAP_OK);
    EXPECT_EQ(map.bytes(), std::string(2500, '\0'));
  }
  EXPECT_EQ(read_file(dir_ / "new1"), std::string(2500, '\0'));
  EXPECT_EQ(fs::status(dir_ / "new1").permissions(), fs::perms(0660));

  {
    Map map;
    ASSERT_EQ(memmap((dir_ / "new2").c_str(), 0, 1024, &map.m, MEMMAP_CREATE_WRITE), MEMMAP_OK);
    std::memcpy(memmap_addr(&map.m) + 1000, "written", 7);
  }
  std::string expected(1024, '\0');
  expected.replace(1000, 7, "written");
  EXPECT_EQ(read_file(dir_ / "new2"), expected);

  Map zero;
  EXPECT_EQ(memmap((dir_ / "new3").c_str(), 0, 0, &zero.m, MEMMAP_CREATE_READ), MEMMAP_FAILED);
}

// Mode 0 is a copy: another process truncating the file cannot pull the bytes away (a mapping
// would raise SIGBUS in the reader here).
TEST_F(MemMapTest, ReadModeSurvivesTruncation) {
  const std::string data = pattern(64 * 1024, 'q');
  write_file(dir_ / "f", data);
  Map map;
  ASSERT_EQ(memmap((dir_ / "f").c_str(), 0, 0, &map.m, MEMMAP_READ), MEMMAP_OK);
  ASSERT_EQ(::truncate((dir_ / "f").c_str(), 0), 0);
  EXPECT_EQ(map.bytes(), data);
}

TEST_F(MemMapTest, SameKeyNeverSharesBytes) {
  write_file(dir_ / "one", "first file");
  write_file(dir_ / "two", "second file!");
  Map a, b;
  ASSERT_EQ(memmap((dir_ / "one").c_str(), 42, 0, &a.m, MEMMAP_READ), MEMMAP_OK);
  ASSERT_EQ(memmap((dir_ / "two").c_str(), 42, 0, &b.m, MEMMAP_READ), MEMMAP_OK);
  EXPECT_EQ(a.bytes(), "first file");
  EXPECT_EQ(b.bytes(), "second file!");
}

// A file beyond the 32-bit size field is an error, never a shortened object that a scan would
// pass as clean. The file is sparse: no disk space is used.
TEST_F(MemMapTest, FileTooLargeForRecordFails) {
  const fs::path big = dir_ / "big";
  int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  int rc = ::ftruncate(fd, (off_t{1} << 32) + 10);
  ::close(fd);
  if (rc != 0) GTEST_SKIP() << "file system refuses a sparse file of 4 GiB";
  for (int mode : {MEMMAP_READ, MEMMAP_CREATE_READ}) {
    Map map;
    EXPECT_EQ(memmap(big.c_str(), 0, 0, &map.m, mode), MEMMAP_FAILED) << mode;
    EXPECT_EQ(memmap_addr(&map.m), nullptr);
  }
}

TEST_F(MemMapTest, NullArguments) {
  EXPECT_EQ(memmap((dir_ / "x").c_str(), 0, 0, nullptr, MEMMAP_READ), MEMMAP_FAILED);
  MemMap* none = nullptr;
  memunmap(&none);
  memunmap(nullptr);
  EXPECT_EQ(memmap_addr(&none), nullptr);
  EXPECT_EQ(memmap_size(nullptr), 0u);
}

}  // namespace
