// Tests of unpacking archives into a folder: directories created as needed, member names that
// would leave the target refused, symbolic links in the target never followed, and every
// refused or failed member reported as a failed extraction.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <filesystem>

#include "runtime/log.h"
#include "runtime/zip.h"
#include "trace_fixture.h"
#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using qf_test::Member;
using qf_test::read_file;
using qf_test::write_archive;
using qf_test::write_file;

// Gives each test an existing, empty target folder inside the private temporary folder. target_
// holds its full path, so tests can pass it to zipDecompress and compare it with the working
// directory the call leaves behind.
class ZipExtractTest : public qf_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(path("target"));
    target_ = path("target");
  }
  std::string target_;
};

// One archive mixes nested file names, names ending in a slash (directory members) and a
// 50,000-byte member. Folders must be made as their members need them, and a directory member must
// yield an empty folder.
TEST_F(ZipExtractTest, NestedMembersAndDirectoryMembers) {
  ASSERT_TRUE(write_archive(path("pkg.zip"), {{"a/b/c.txt", "deep"},
                                              {"dir/", ""},
                                              {"top.txt", "top"},
                                              {"lib/", ""},
                                              {"lib/engine.so", std::string(50000, 'E')}}));
  EXPECT_EQ(zipDecompress(path("pkg.zip").c_str(), target_.c_str()), 0);
  EXPECT_EQ(read_file(path("target/a/b/c.txt")), "deep");
  EXPECT_EQ(read_file(path("target/top.txt")), "top");
  EXPECT_EQ(read_file(path("target/lib/engine.so")), std::string(50000, 'E'));
  EXPECT_TRUE(fs::is_directory(path("target/dir")));
  EXPECT_TRUE(fs::is_empty(path("target/dir")));
  // The process stays in the target folder.
  EXPECT_EQ(fs::current_path(), fs::canonical(target_));
  // Files are created without world write permission.
  struct stat st {};
  ASSERT_EQ(stat(path("target/top.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IWOTH, 0u);
}

TEST_F(ZipExtractTest, ArchiveNameWithZipAppendedAndOpenFailures) {
  ASSERT_TRUE(write_archive(path("x.zip"), {{"from-x.txt", "x"}}));
  // Only x.zip exists, so a successful extraction from the name x shows that the name is also
  // tried with .zip appended.
  EXPECT_EQ(zipDecompress(path("x").c_str(), target_.c_str()), 0);
  EXPECT_EQ(read_file(path("target/from-x.txt")), "x");

  write_file(path("notzip"), "this is not an archive");
  // Joined to the temporary folder, the 255 z's make a full name longer than 255 characters.
  std::string tooLong = path(std::string(255, 'z'));
  // The expected result is 1 for every archive that cannot be opened and -1 when the target folder
  // cannot be entered.
  struct Case {
    const char* what;
    const char* zipPath;
    const char* targetDir;
    int expected;
  } cases[] = {
      {"missing archive", "/nonexistent/none", target_.c_str(), 1},
      {"not an archive", "notzip", target_.c_str(), 1},
      {"NULL archive name", nullptr, target_.c_str(), 1},
      {"name beyond 255 characters", tooLong.c_str(), target_.c_str(), 1},
      {"target cannot be entered", "x.zip", "/nonexistent/target", -1},
  };
  for (const Case& c : cases) {
    // Each case starts in the temporary folder, because the relative names notzip and x.zip
    // resolve there and an earlier zipDecompress may have left the process in the target.
    fs::current_path(dir_);
    EXPECT_EQ(zipDecompress(c.zipPath, c.targetDir), c.expected) << c.what;
  }
}

TEST_F(ZipExtractTest, UnsafeMemberNamesAreRefusedAndFailTheExtraction) {
  const std::string absolute = path("absolute-victim.txt");
  struct Case {
    std::string name;
    std::string mustNotExist;  // where the member would have landed
  } cases[] = {
      {"../evil.txt", path("evil.txt")},
      {"a/../../evil2.txt", path("evil2.txt")},
      {absolute, absolute},
      {"..\\evil3.txt", path("target/..\\evil3.txt")},
      {"sub\\file.txt", path("target/sub\\file.txt")},
      {"C:evil4.txt", path("target/C:evil4.txt")},
      {"../", path("target/../")},  // harmless on its own, but not a name a package may carry
      {"a/..", path("target/a")},
  };
  // Every case builds a fresh archive with the unsafe name between two plain members, so the
  // result must be QF_UNZ_INCOMPLETE while both neighbours still land in the target.
  for (const Case& c : cases) {
    std::string zipPath = path("evil.zip");
    ASSERT_TRUE(write_archive(zipPath, {{"before.txt", "1"}, {c.name, "payload"}, {"after.txt", "2"}}));
    fs::current_path(dir_);
    EXPECT_EQ(zipDecompress(zipPath.c_str(), target_.c_str()), QF_UNZ_INCOMPLETE) << c.name;
    // For ../ the path that must not exist is the temporary folder itself, and a/.. is covered by
    // the target/a check below, so neither case takes this check.
    if (c.name != "../" && c.name != "a/..") {
      EXPECT_FALSE(fs::exists(c.mustNotExist)) << c.name;
    }
    // No case may leave a folder a in the target, including a/../../evil2.txt, whose first level
    // lies inside it.
    EXPECT_FALSE(fs::exists(path("target/a"))) << c.name;
    // The refused member does not stop the others.
    EXPECT_EQ(read_file(path("target/before.txt")), "1") << c.name;
    EXPECT_EQ(read_file(path("target/after.txt")), "2") << c.name;
    // Removed so that the next case proves its neighbours were extracted again rather than left
    // over from this one.
    fs::remove(path("target/before.txt"));
    fs::remove(path("target/after.txt"));
  }
}

// target/lib links to a folder outside the target and target/engine.so links to a file there.
// Writing either member through its link would change the outside folder, so both members must
// fail while ok.txt is still extracted.
TEST_F(ZipExtractTest, SymbolicLinksInTheTargetAreNotFollowed) {
  fs::create_directories(path("outside"));
  write_file(path("outside/victim.so"), "original");
  fs::create_directory_symlink(path("outside"), path("target/lib"));
  fs::create_symlink(path("outside/victim.so"), path("target/engine.so"));
  ASSERT_TRUE(write_archive(path("pkg.zip"), {{"lib/planted.so", "x"}, {"engine.so", "replaced"}, {"ok.txt", "ok"}}));

  EXPECT_EQ(zipDecompress(path("pkg.zip").c_str(), target_.c_str()), QF_UNZ_INCOMPLETE);
  EXPECT_FALSE(fs::exists(path("outside/planted.so")));
  EXPECT_EQ(read_file(path("outside/victim.so")), "original");
  EXPECT_EQ(read_file(path("target/ok.txt")), "ok");
}

// A member whose file cannot be opened for writing, here because a folder has its name, fails the
// run but does not stop the members after it.
TEST_F(ZipExtractTest, MemberThatCannotBeWrittenFailsTheExtraction) {
  fs::create_directories(path("target/occupied"));  // a folder where the file should go
  ASSERT_TRUE(write_archive(path("pkg.zip"), {{"occupied", "data"}, {"next.txt", "next"}}));
  EXPECT_EQ(zipDecompress(path("pkg.zip").c_str(), target_.c_str()), QF_UNZ_INCOMPLETE);
  EXPECT_EQ(read_file(path("target/next.txt")), "next");

  // A file where a folder of the member's path should go.
  write_file(path("target2/plain"), "file");
  // write_file above made target2 as the parent of plain, so target2 exists and only the folder
  // level of the member's path is blocked.
  ASSERT_TRUE(write_archive(path("pkg2.zip"), {{"plain/inner.txt", "x"}}));
  EXPECT_EQ(zipDecompress(path("pkg2.zip").c_str(), path("target2").c_str()), QF_UNZ_INCOMPLETE);
}

// The member is stored (method 0), so its bytes appear verbatim in the archive file and find can
// locate them. Any nonzero result is accepted, but the undamaged member before it must still be
// written.
TEST_F(ZipExtractTest, CorruptMemberDataIsReportedNotPublished) {
  const std::string payload = "0123456789-engine-code-0123456789";
  ASSERT_TRUE(write_archive(path("pkg.zip"), {{"good.txt", "good"}, {"engine.so", payload, 0}}));
  // Flip one byte of the stored member's data: the CRC no longer matches.
  std::string bytes = read_file(path("pkg.zip"));
  size_t at = bytes.find(payload);
  ASSERT_NE(at, std::string::npos);
  bytes[at + 5] ^= 0x20;
  write_file(path("pkg.zip"), bytes);

  EXPECT_NE(zipDecompress(path("pkg.zip").c_str(), target_.c_str()), 0);
  EXPECT_EQ(read_file(path("target/good.txt")), "good");
}

// tm_zip takes the full year while struct tm counts from 1900, hence 2021 against 121. tm_isdst =
// -1 lets mktime decide daylight saving, as reading the DOS time as local time requires.
TEST_F(ZipExtractTest, MemberTimeIsTheDosTimeReadAsLocalTime) {
  Member m{"dated.txt", "d"};
  m.date.tm_year = 2021;
  m.date.tm_mon = 2;  // March
  m.date.tm_mday = 4;
  m.date.tm_hour = 5;
  m.date.tm_min = 6;
  m.date.tm_sec = 8;
  ASSERT_TRUE(write_archive(path("pkg.zip"), {m}));
  ASSERT_EQ(zipDecompress(path("pkg.zip").c_str(), target_.c_str()), 0);
  struct tm local {};
  local.tm_year = 121;
  local.tm_mon = 2;
  local.tm_mday = 4;
  local.tm_hour = 5;
  local.tm_min = 6;
  local.tm_sec = 8;
  local.tm_isdst = -1;
  struct stat st {};
  ASSERT_EQ(stat(path("target/dated.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, mktime(&local));

  // HlpSetFileTime on its own: the access time stays.
  write_file(path("touched"), "t");
  // Both times are set to 1,000,000 seconds, so an access time changed by HlpSetFileTime would
  // show.
  struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("touched").c_str(), times, 0), 0);
  // The DOS date sits in the high half: 2021 - 1980 = 41 from bit 9 up, month 3, day 4. The time
  // sits in the low half: hour 5, minute 6, and seconds in two-second steps, so 4 means 8 seconds,
  // matching local above.
  uLong dos = (static_cast<uLong>((2021 - 1980) << 9 | 3 << 5 | 4) << 16) | (5 << 11 | 6 << 5 | 4);
  // The zeroed tm_unz leaves the DOS value as the only source of the time this test expects.
  HlpSetFileTime(path("touched").c_str(), dos, tm_unz{});
  ASSERT_EQ(stat(path("touched").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, mktime(&local));
  EXPECT_EQ(st.st_atime, 1000000);
}

TEST_F(ZipExtractTest, ExtractOneMemberOrReportItMissing) {
  ASSERT_TRUE(write_archive(path("pkg.zip"), {{"a.txt", "a"}, {"dir/b.txt", "b"}}));
  unzFile uf = unzOpen(path("pkg.zip").c_str());
  ASSERT_NE(uf, nullptr);
  // do_extract_onefile writes relative to the working directory, so the process moves into the
  // target first.
  fs::current_path(target_);
  EXPECT_EQ(do_extract_onefile(uf, "dir/b.txt", 0, 1, nullptr), 0);
  // A name the archive lacks returns 2 and writes nothing.
  EXPECT_EQ(do_extract_onefile(uf, "nope.txt", 0, 1, nullptr), 2);
  EXPECT_EQ(do_extract_onefile(uf, "dir/b.txt", 1, 1, nullptr), 0);  // without its path
  unzClose(uf);
  EXPECT_EQ(read_file(path("target/dir/b.txt")), "b");
  EXPECT_EQ(read_file(path("target/b.txt")), "b");
  // a.txt was never named, so only the requested member is written.
  EXPECT_FALSE(fs::exists(path("target/a.txt")));
}

// makedir returns 1 when every level exists afterwards, whether made now or already present. It
// returns 0 for an empty path or a level that cannot be made. Relative cases land under the
// temporary folder, which is set as the working directory first.
TEST_F(ZipExtractTest, MakedirCreatesEachLevel) {
  fs::current_path(dir_);
  write_file(path("blocker"), "a file");
  struct Case {
    std::string path;
    int expected;
    std::string mustExist;  // empty: nothing to check
  } cases[] = {
      {"m1/m2/m3", 1, path("m1/m2/m3")},
      {"m4/", 1, path("m4")},
      {path("abs1/abs2"), 1, path("abs1/abs2")},
      {"m1/m2/m3", 1, path("m1/m2/m3")},  // existing levels are no failure
      {"", 0, ""},
      {"blocker/below/deeper", 0, ""},  // a level under a file cannot be made
  };
  for (const Case& c : cases) {
    EXPECT_EQ(makedir(c.path.c_str()), c.expected) << c.path;
    if (!c.mustExist.empty()) {
      EXPECT_TRUE(fs::is_directory(c.mustExist)) << c.path;
    }
  }
}

// What an administrator finds in the updater's trace after a refused package.
class ZipExtractTraceTest : public qf::testing::InstallDirFixture {
 protected:
  // The working directory is saved before the install fixture runs, because zipDecompress moves
  // into a folder that TearDown deletes.
  void SetUp() override {
    cwd_ = fs::current_path();
    InstallDirFixture::SetUp();
  }
  void TearDown() override {
    // The trace is closed before the folder holding it is removed, and the working directory is
    // restored so the process does not stay inside a deleted folder.
    QFTrcCloseTrace();
    fs::current_path(cwd_);
    InstallDirFixture::TearDown();
  }
  fs::path cwd_;
};

TEST_F(ZipExtractTraceTest, RefusedAndFailedMembersAreTracedAtLevel3) {
  // The config goes into the installation directory that the registry file names. With the suffix
  // _UPD the trace lands in trace_UPD.log, which is read below.
  write_config("[TRACE]\nTRACEFILE = " + dir_ + "/trace\nTRACELEVEL = 3\n");
  QFTrcInit(nullptr, "_UPD");
  fs::create_directories(dir_ + "/target/occupied");
  const std::string zipPath = dir_ + "/pkg.zip";
  // One refused name, one member blocked by the folder made just above and one plain member, so
  // both kinds of failure appear in one trace.
  ASSERT_TRUE(write_archive(zipPath, {{"../evil.txt", "x"}, {"occupied", "y"}, {"fine.txt", "z"}}));
  EXPECT_EQ(zipDecompress(zipPath.c_str(), (dir_ + "/target").c_str()), QF_UNZ_INCOMPLETE);

  const std::string trace = read_file(dir_ + "/trace_UPD.log");
  EXPECT_NE(trace.find("do_extract_currentfile: refusing member ../evil.txt"), std::string::npos) << trace;
  EXPECT_NE(trace.find("do_extract_currentfile:error opening occupied"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("Extracting all files"), std::string::npos) << "a level-7 line at level 3";
}

}  // namespace
