// Tests of packing files and folders: every file of a folder tree lands at the top level, special
// files are left out, and a failed packing leaves no archive that looks complete.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "runtime/zip.h"
#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using qf_test::read_archive;
using qf_test::write_file;

class ZipWriteTest : public qf_test::TempDirTest {};

TEST_F(ZipWriteTest, FileBecomesOneDeflatedMemberNamedAfterItsBaseName) {
  // The 251-byte pattern (content[251] is 0, content[300] is 49) does not line up with
  // power-of-two chunk sizes, so a chunk boundary that drops or repeats bytes shifts the data and
  // fails the comparison on content.
  std::string content(100000, '\0');  // several copy chunks
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  write_file(path("logs/scanlog.txt"), content);
  std::string zipPath = path("scanlog.zip");
  // The stale text must not survive: the archive has to list only scanlog.txt, so HlpZipFile
  // replaces whatever file sits at the archive path.
  write_file(zipPath, "an older file of the same name");

  ASSERT_EQ(HlpZipFile(path("logs/scanlog.txt").c_str(), zipPath.c_str()), 0);
  std::vector<std::string> order;
  auto members = read_archive(zipPath, &order);
  ASSERT_EQ(order, std::vector<std::string>{"scanlog.txt"});
  const auto& m = members["scanlog.txt"];
  EXPECT_EQ(m.content, content);
  EXPECT_EQ(m.info.compression_method, static_cast<uLong>(Z_DEFLATED));
  EXPECT_EQ(m.info.flag & 1u, 0u);  // no password
  EXPECT_EQ(m.info.size_file_extra, 0u);
  EXPECT_EQ(m.info.size_file_comment, 0u);
}

TEST_F(ZipWriteTest, MemberNameIsTextAfterEitherSeparator) {
  // A Windows-style name that reached the disk as one Linux file name.
  write_file(path("C:\\dir\\report.txt"), "r");
  zlib_filefunc64_def files;
  fill_cloexec_filefunc64(&files);
  std::string zipPath = path("names.zip");
  zipFile zf = zipOpen2_64(zipPath.c_str(), APPEND_STATUS_CREATE, nullptr, &files);
  ASSERT_NE(zf, nullptr);
  // On Linux the backslashes are ordinary characters of one file name, so only a split on '\' as
  // well as '/' yields "report.txt".
  EXPECT_EQ(HlpAddFileToZipFile(zf, path("C:\\dir\\report.txt").c_str()), 0);
  ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
  std::vector<std::string> order;
  read_archive(zipPath, &order);
  EXPECT_EQ(order, std::vector<std::string>{"report.txt"});
}

TEST_F(ZipWriteTest, FolderTreeIsFlattenedAndNoFileIsLeftOut) {
  write_file(path("tree/a.txt"), "A");
  write_file(path("tree/sub/b.txt"), "B");
  write_file(path("tree/sub/deeper/c.txt"), "C");
  // Enough names that the listing's order is anything but sorted, and one of them first.
  std::set<std::string> expected{"a.txt", "b.txt", "c.txt"};
  for (int i = 0; i < 40; ++i) {
    // Since 97 is prime and 7919 % 97 is 62, i from 0 to 39 gives 40 distinct numbers in 0..96,
    // out of order: i=0 gives f0.dat, i=1 gives f62.dat, i=2 gives f27.dat.
    std::string name = "f" + std::to_string(i * 7919 % 97) + ".dat";
    write_file(path("tree/" + name), name);
    expected.insert(name);
  }
  write_file(path("tree/readonly.txt"), "R");
  // The read-only bit is checked again after packing, where HlpZipFolder must have made the file
  // writable for its owner.
  chmod(path("tree/readonly.txt").c_str(), 0444);
  expected.insert("readonly.txt");
  // An empty folder holds no file, so it adds nothing to the expected names.
  fs::create_directories(path("tree/empty"));
  // Left out: a link to a file outside the folder, and a FIFO that would block the read.
  write_file(path("outside/secret.txt"), "S");
  // A followed link would add link.txt with outside content; it is not in the expected set.
  fs::create_symlink(path("outside/secret.txt"), path("tree/link.txt"));
  ASSERT_EQ(mkfifo(path("tree/pipe").c_str(), 0600), 0);

  std::string zipPath = path("tree.zip");
  ASSERT_EQ(HlpZipFolder(path("tree").c_str(), zipPath.c_str()), 0);
  std::vector<std::string> order;
  auto members = read_archive(zipPath, &order);
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), expected);
  // Set equality hides a file packed twice; the count catches it.
  EXPECT_EQ(order.size(), expected.size());
  EXPECT_EQ(members["b.txt"].content, "B");
  EXPECT_EQ(members["c.txt"].content, "C");
  EXPECT_EQ(members["f0.dat"].content, "f0.dat");
  struct stat st {};
  ASSERT_EQ(stat(path("tree/readonly.txt").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u) << "read-only file was not made writable";

  // A trailing separator on the folder changes nothing.
  ASSERT_EQ(HlpZipFolder((path("tree") + "/").c_str(), zipPath.c_str()), 0);
  // Packing again into the same tree.zip gives the same count, so the second run replaced the
  // archive instead of adding members to it.
  EXPECT_EQ(read_archive(zipPath).size(), expected.size());
}

TEST_F(ZipWriteTest, FailedPackingLeavesNoArchive) {
  fs::create_directories(path("adir"));
  write_file(path("okdir/x.txt"), "x");
  write_file(path("long/" + std::string(250, 'n')), "fits on disk, not in 259 characters");

  struct Case {
    const char* what;
    bool folder;
    std::string source;
  } cases[] = {
      {"missing file", false, path("missing.txt")},
      {"a directory read as a file", false, path("adir")},
      {"missing folder", true, path("nofolder")},
      {"folder path and name beyond 259 characters", true, path("long")},
  };
  for (const Case& c : cases) {
    std::string zipPath = path("out.zip");
    // The stale file is written before each case, so the check below proves a failed packing
    // deletes what sits at the archive path, not merely that it never created one.
    write_file(zipPath, "stale");
    int rc = c.folder ? HlpZipFolder(c.source.c_str(), zipPath.c_str()) : HlpZipFile(c.source.c_str(), zipPath.c_str());
    EXPECT_EQ(rc, -1) << c.what;
    EXPECT_FALSE(fs::exists(zipPath)) << c.what << ": an archive without a complete member was left";
  }
  // The positive counterpart of the same set-up works.
  EXPECT_EQ(HlpZipFolder(path("okdir").c_str(), path("out.zip").c_str()), 0);
  // okdir holds only x.txt, hence one member.
  EXPECT_EQ(read_archive(path("out.zip")).size(), 1u);
}

TEST_F(ZipWriteTest, ArchiveThatCannotBeCreatedIsReportedOnStandardError) {
  write_file(path("in.txt"), "x");
  std::string zipPath = path("no/such/dir/out.zip");
  testing::internal::CaptureStderr();
  EXPECT_EQ(HlpZipFile(path("in.txt").c_str(), zipPath.c_str()), -1);
  // Packing the whole test folder fails the same way because the archive's directory does not
  // exist.
  EXPECT_EQ(HlpZipFolder(dir_.c_str(), zipPath.c_str()), -1);
  std::string err = testing::internal::GetCapturedStderr();
  // Both messages end in "\r\n"; the search fails on a bare "\n".
  EXPECT_NE(err.find("HlpZipFile: " + path("in.txt") + " could not be compressed. Error in zipOpen2().\r\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("HlpZipFolder: " + dir_.string() + " could not be compressed. Error in zipOpen2().\r\n"),
            std::string::npos)
      << err;
}

TEST_F(ZipWriteTest, ArchiveDescriptorIsCloseOnExec) {
  write_file(path("in.txt"), "x");
  zlib_filefunc64_def files;
  fill_cloexec_filefunc64(&files);
  zipFile zf = zipOpen2_64(path("c.zip").c_str(), APPEND_STATUS_CREATE, nullptr, &files);
  ASSERT_NE(zf, nullptr);
  int archiveFd = -1;
  // Each /proc/self/fd entry is a link to the open file; canonical() resolves any link in the
  // folder's path so the two paths can compare equal.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error code keeps an entry that vanishes or cannot be read (such as the iterator's own
    // descriptor) from throwing.
    if (fs::read_symlink(entry.path(), ec) == fs::canonical(path("c.zip"))) archiveFd = std::stoi(entry.path().filename());
  }
  ASSERT_GE(archiveFd, 0);
  int flags = fcntl(archiveFd, F_GETFD);
  EXPECT_NE(flags, -1);
  // FD_CLOEXEC closes the descriptor in any program started through exec, so a child never
  // inherits the open archive.
  EXPECT_NE(flags & FD_CLOEXEC, 0);
  EXPECT_EQ(zipClose(zf, nullptr), ZIP_OK);
}

}  // namespace
