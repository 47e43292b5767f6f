// SAPCAR archives on disk: the file variants of the reader, the unpacking of a whole archive into a
// folder (names that climb out, links and existing files refused), the check of SAPCARPATH, and
// the routines that run the external program (arguments passed as they are, never to a shell).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "content/sapcar_ext.h"
#include "content/tests/support/lzh_stream.h"
#include "content/tests/support/sapcar_writer.h"
#include "core_fixture.h"
#include "runtime/log.h"
#include "sapcar/sapcar.h"
#include "settings.h"

namespace qf::coretest {
namespace {

namespace fs = std::filesystem;
using sapcar_test::Bytes;
using sapcar_test::Entry;

Entry File(const std::string& name, const std::string& content, bool compressed = false) {
  Entry e;
  e.name = name;
  const Bytes plain = sapcar_test::ToBytes(content);
  e.blocks.push_back(compressed ? sapcar_test::Compressed(lzh_stream::MakeLzhStream(plain), plain, true)
                                : sapcar_test::Stored(plain, true));
  return e;
}

Entry Folder(const std::string& name) {
  Entry e;
  e.type = "DR";
  e.name = name;
  return e;
}

class SapcarFiles : public BaseDirFixture {
 protected:
  void SetUp() override {
    BaseDirFixture::SetUp();
    VsaSetDefaults();
    gSettings.tempDir = temp_;
  }
  std::string WriteArchive(const std::string& name, const std::vector<Entry>& entries) {
    const Bytes bytes = sapcar_test::WriteArchive(entries);
    const std::string path = temp_ + "/" + name;
    write_file(path, std::string(bytes.begin(), bytes.end()));
    return path;
  }
  size_t Count(SapcarEntry* list) {
    size_t n = 0;
    for (SapcarEntry* e = list; e; e = e->next) ++n;
    SapcarFreeEntries(list);
    return n;
  }
};

// Checks the file-based reader against an archive of one folder, one stored file and one
// LZH-compressed 5000-byte file.
TEST_F(SapcarFiles, FileVariantsListAndExtractLikeTheBufferOnes) {
  const std::string path = WriteArchive("a.sar", {Folder("d"), File("d/one.txt", "first\n"),
                                                  File("two.txt", std::string(5000, 'z'), true)});
  // The count is three because the folder entry is listed alongside the two files.
  EXPECT_EQ(Count(SapcarOpenFile(path.c_str())), 3u);
  EXPECT_EQ(SapcarOpenFile((temp_ + "/missing.sar").c_str()), nullptr);
  std::vector<uint8_t> out(8000);
  // Index 2 is the third entry: the folder is 0 and d/one.txt is 1. The compressed 5000 bytes fit
  // the 8000-byte buffer, and the return value is the number of bytes written.
  EXPECT_EQ(SapcarExtractFileEntry(path.c_str(), 2, out.data(), out.size()), 5000u);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 5000), std::string(5000, 'z'));
  // A capacity of 100, below the 5000-byte content, gives 0 rather than a partial copy.
  EXPECT_EQ(SapcarExtractFileEntry(path.c_str(), 2, out.data(), 100), 0u);  // never past the capacity
}

// Unpacks a valid archive into a fresh target, then runs one archive per case holding a name that
// must be refused.
TEST_F(SapcarFiles, UnpackingCreatesFilesBelowTheTargetOnly) {
  const std::string target = temp_ + "/out";
  fs::create_directories(target);
  // The backslash in "d\\two.txt" is treated as a separator, since the content is later read back
  // from d/two.txt.
  const std::string path = WriteArchive("a.sar", {Folder("d"), File("d/one.txt", "first\n"),
                                                  File("d\\two.txt", "second\n", true)});
  // The buffer starts non-empty, so the empty-string check afterwards shows that the call cleared
  // it on success.
  char error[256] = "x";
  SapcarEntry* list = SapcarExtractFile(path.c_str(), target.c_str(), error);
  EXPECT_EQ(Count(list), 3u);
  EXPECT_STREQ(error, "");
  EXPECT_EQ(read_file(target + "/d/one.txt"), "first\n");
  EXPECT_EQ(read_file(target + "/d/two.txt"), "second\n");

  struct Case {
    const char* what;
    std::vector<Entry> entries;
    size_t extracted;
  };
  // Each case gets its own target folder holding taken.txt and a link to outside. extracted is the
  // length of the returned list. For example, "climbs out" expects 1 because ok.txt comes before
  // the escaping name.
  const std::vector<Case> cases = {
      {"climbs out", {File("ok.txt", "ok"), File("../escaped.txt", "x")}, 1},
      {"climbs out with backslashes", {File("..\\escaped.txt", "x")}, 0},
      {"absolute", {File("/tmp/escaped.txt", "x")}, 0},
      {"drive", {File("C:escaped.txt", "x")}, 0},
      {"an existing file", {File("taken.txt", "new")}, 0},
      {"through a link", {File("link/escaped.txt", "x")}, 0},
  };
  const std::string outside = temp_ + "/outside";
  fs::create_directories(outside);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The folder name comes from the case's index in the vector, t_0 to t_5, so no case sees files
    // left by another.
    const std::string t = temp_ + "/t_" + std::to_string(&c - cases.data());
    fs::create_directories(t);
    write_file(t + "/taken.txt", "old");
    // The link inside the target points at outside. An entry under "link/" must not be written
    // through it, which the check that outside stays empty confirms.
    fs::create_directory_symlink(outside, t + "/link");
    // The buffer is cleared so that a non-empty message afterwards can only come from this case's
    // call.
    error[0] = '\0';
    EXPECT_EQ(Count(SapcarExtractFile(WriteArchive("c.sar", c.entries).c_str(), t.c_str(), error)), c.extracted);
    // Every case contains a refused entry, so a message is expected even when some entries were
    // unpacked.
    EXPECT_STRNE(error, "");
    EXPECT_EQ(read_file(t + "/taken.txt"), "old");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(temp_ + "/escaped.txt"));
  }
  // A missing archive yields a null list and this fixed message.
  EXPECT_EQ(SapcarExtractFile((temp_ + "/none.sar").c_str(), target.c_str(), error), nullptr);
  EXPECT_STREQ(error, "Failed to open archive");
}

// Only a path naming an executable file survives SapcarExtInit; anything else is cleared from the
// settings.
TEST_F(SapcarFiles, SapcarPathIsUsedOnlyWhenItNamesAProgram) {
  write_file(temp_ + "/notes.txt", "not a program\n");
  // An executable shell script, in contrast to notes.txt, which has no execute bits.
  write_file(temp_ + "/sapcar", "#!/bin/sh\nexit 0\n");
  ::chmod((temp_ + "/sapcar").c_str(), 0755);
  struct Case {
    std::string path;
    bool usable;
    bool kept;
  };
  // usable is SapcarExtInit's result and kept is whether sapcarPath is still set afterwards. The
  // empty case starts with the setting unset.
  const Case cases[] = {
      {"", false, false},
      {temp_ + "/missing", false, false},
      {temp_ + "/notes.txt", false, false},
      {temp_ + "/sapcar", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The setting is reset before each case so that a path kept by one case cannot carry over to
    // the next.
    gSettings.sapcarPath.reset();
    if (!c.path.empty()) gSettings.sapcarPath = c.path;
    EXPECT_EQ(SapcarExtInit(), c.usable);
    EXPECT_EQ(static_cast<bool>(gSettings.sapcarPath), c.kept);
  }
}

// Runs a script as the external program to check the argument vector, the output folder, and
// cleanup on success and on failure.
TEST_F(SapcarFiles, TheExternalProgramGetsItsArgumentsAsTheyAre) {
  // A stand-in program that records its arguments and unpacks one file into the folder it is given.
  const std::string record = temp_ + "/args.txt";
  // The script appends each argument on its own line to args.txt and exits 3 unless the first
  // argument is -xvf. It then writes member.txt into the fifth argument, the folder after -R.
  write_file(temp_ + "/sapcar",
             "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record +
                 "'; done\n[ \"$1\" = -xvf ] || exit 3\necho unpacked > \"$5/member.txt\"\n");
  ::chmod((temp_ + "/sapcar").c_str(), 0755);
  gSettings.sapcarPath = temp_ + "/sapcar";
  ASSERT_TRUE(SapcarExtInit());

  // The name holds a semicolon, a touch command and $(id); if it were passed through a shell, a
  // file named pwned would appear in temp_.
  const std::string odd = temp_ + "/odd name; touch " + temp_ + "/pwned $(id).sar";
  write_file(odd, "CAR 2.00");
  std::string zip, folder;
  ASSERT_EQ(SapcarExtSarToTar(odd.c_str(), &zip, &folder, temp_.c_str()), 0);
  EXPECT_FALSE(fs::exists(temp_ + "/pwned"));
  const std::string args = read_file(record);
  // The exact list is -xvf, the archive, -flat, -R and the folder, with the odd name arriving as
  // one unsplit argument.
  EXPECT_EQ(args, "-xvf\n" + odd + "\n-flat\n-R\n" + folder + "\n");
  EXPECT_EQ(read_file(folder + "/member.txt"), "unpacked\n");
  EXPECT_GT(fs::file_size(zip), 0u);
  // The new folder is created directly under the directory passed as the last argument.
  EXPECT_EQ(fs::path(folder).parent_path(), fs::path(temp_));

  // From a buffer: the archive goes to a new file first, which is gone afterwards.
  fs::remove(record);
  std::string tar, folder2;
  const std::string bytes = "CAR 2.00 in memory";
  ASSERT_EQ(SapcarExtSarBufferToTar(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &tar, &folder2,
                                    temp_.c_str()),
            0);
  EXPECT_EQ(read_file(folder2 + "/member.txt"), "unpacked\n");
  // The first recorded line "-xvf\n" is 6 characters long, so the substring from 6 up to the next
  // newline is the archive path the buffer was written to.
  const std::string sar = read_file(record).substr(6, read_file(record).find('\n', 6) - 6);
  // That temporary archive file is removed once the program has run.
  EXPECT_FALSE(fs::exists(sar));

  // A failing program: -1, empty paths, nothing left behind.
  write_file(temp_ + "/sapcar", "#!/bin/sh\nexit 4\n");
  // The entries in temp_ are counted first; an equal count afterwards shows that the failing call
  // removed anything it created.
  const size_t before = std::distance(fs::directory_iterator(temp_), fs::directory_iterator());
  // Exit status 4 gives -1, and both output strings are emptied even though they held paths from
  // the earlier call.
  EXPECT_EQ(SapcarExtSarToTar(odd.c_str(), &zip, &folder, temp_.c_str()), -1);
  EXPECT_TRUE(zip.empty());
  EXPECT_TRUE(folder.empty());
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(temp_), fs::directory_iterator())), before);
}

TEST_F(SapcarFiles, BuiltInUnpackingIntoANewFolder) {
  const std::string path = WriteArchive("a.sar", {File("x.txt", "x content\n", true)});
  std::string zip, folder;
  ASSERT_EQ(ExtractSapcarInt(path.c_str(), &zip, &folder, temp_.c_str()), 0);
  EXPECT_EQ(read_file(folder + "/x.txt"), "x content\n");
  // zip receives a path, but no file is created there.
  EXPECT_FALSE(fs::exists(zip));  // a name only
  // A missing archive gives -1 and empties folder, which held the previous path.
  EXPECT_EQ(ExtractSapcarInt((temp_ + "/none.sar").c_str(), &zip, &folder, temp_.c_str()), -1);
  EXPECT_TRUE(folder.empty());

  std::string written;
  const std::string bytes = "CAR 2.00 bytes";
  // The buffer variant writes the bytes unchanged to a new file and returns its path, without
  // parsing them as an archive.
  ASSERT_EQ(SapcarIntSarBufferToTar(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &written), 0);
  EXPECT_EQ(read_file(written), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(written.c_str(), &st), 0);
  // The written file has no group or other permission bits.
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

}  // namespace
}  // namespace qf::coretest
