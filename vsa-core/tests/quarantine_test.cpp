// Quarantine archives: names built from cleaned base names that stay in the quarantine directory,
// an encrypted data member that unzip opens with the password (and not without it), the info
// member, no archive replaced by another, nothing left behind by a failure, no password traced.
#include "quarantine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "archive_check.h"
#include "core_fixture.h"
#include "runtime/log.h"

namespace qf::coretest {
namespace {

// Fixture that gives each test a fresh quarantine directory under the base directory and an open
// core trace, so that trace() can be searched for what the code under test logged.
class Quarantine : public BaseDirFixture {
 protected:
  void SetUp() override {
    BaseDirFixture::SetUp();
    write_config("");
    QFTrcInit(nullptr, QF_TRC_SUFFIX_CORE);
    dir_ = base_ + "/quarantine";
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The trace is closed before the base fixture tears down, in the reverse of SetUp's order.
    QFTrcCloseTrace();
    BaseDirFixture::TearDown();
  }
  // Only names with the _quarantined.zip suffix count, so comparing this list with {written}
  // proves that exactly one archive was made and that it is the one reported.
  std::vector<std::string> archives() const { return files_ending_with(dir_, "_quarantined.zip"); }
  std::string dir_;
};

TEST_F(Quarantine, ABufferBecomesAnEncryptedArchiveThatUnzipOpensWithThePassword) {
  const std::string data = "%PDF-1.4 the blocked bytes";
  std::string written;
  // The object name has a backslash path and a space: only the last component is kept, and the
  // space and dot become underscores, so "C:\data\report 2024.pdf" gives the base name
  // "report_2024_pdf". The password holds a dollar sign, a space and a semicolon, so it must reach
  // the archive as one value.
  ASSERT_EQ(quarantine_buffer(reinterpret_cast<const uint8_t*>(data.data()), data.size(), "C:\\data\\report 2024.pdf",
                              "Blocked by MIME filters", dir_.c_str(), "pa$$ word;1", &written),
            0);
  ASSERT_EQ(archives(), std::vector<std::string>{written});
  const std::string pid = std::to_string(getpid());
  // Further digits follow the process id with no separator before the suffix.
  EXPECT_TRUE(std::regex_match(written, std::regex(dir_ + "/report_2024_pdf_" + pid + "[0-9]+_quarantined\\.zip")))
      << written;

  bool ok = false;
  // Extracts into base_/out and returns member name to content; ok reports whether the extraction
  // succeeded.
  const auto files = unzip_with_password(written, "pa$$ word;1", base_ + "/out", &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.at("report_2024_pdf"), data);
  // The info member keeps the object name exactly as given, backslashes and space included, and
  // ends each line with CRLF.
  EXPECT_EQ(files.at("report_2024_pdf_info.txt"),
            "Filename: C:\\data\\report 2024.pdf\r\nBlocked because of: Blocked by MIME filters\r\n");
  unzip_with_password(written, "wrong", base_ + "/out", &ok);
  EXPECT_FALSE(ok);

  // The info member comes first and is stored without encryption; the data member second is
  // encrypted. Method 8 is deflate in the ZIP format.
  const std::vector<Member> members = zip_members(written);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].name, "report_2024_pdf_info.txt");
  EXPECT_FALSE(members[0].encrypted);
  EXPECT_EQ(members[0].method, 8);
  EXPECT_EQ(members[0].level, 3);  // level 1 is flagged "super fast"
  EXPECT_EQ(members[1].name, "report_2024_pdf");
  EXPECT_TRUE(members[1].encrypted);
  EXPECT_EQ(members[1].method, 8);
  // Dated now, in local time.
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  // Member::date holds the full year while struct tm counts years from 1900, hence the added 1900.
  EXPECT_EQ(static_cast<int>(members[1].date.tm_year), local.tm_year + 1900);
  EXPECT_EQ(static_cast<int>(members[1].date.tm_mday), local.tm_mday);

  struct stat st {};
  ASSERT_EQ(stat(written.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits, so only the permission bits are compared: read and
  // write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the archive holds malware
  EXPECT_EQ(trace().find("pa$$ word;1"), std::string::npos);
}

// Two quarantines of one name and reason in quick succession must get distinct paths, and each
// archive must keep its own content; each is unzipped into its own folder so that the contents
// cannot mix.
TEST_F(Quarantine, TwoObjectsOfOneNameInOneSecondKeepTwoArchives) {
  const std::string first = "first copy", second = "second copy";
  std::string a, b;
  ASSERT_EQ(quarantine_buffer(reinterpret_cast<const uint8_t*>(first.data()), first.size(), "same.txt", "r",
                              dir_.c_str(), "pw", &a),
            0);
  ASSERT_EQ(quarantine_buffer(reinterpret_cast<const uint8_t*>(second.data()), second.size(), "same.txt", "r",
                              dir_.c_str(), "pw", &b),
            0);
  EXPECT_NE(a, b);
  ASSERT_EQ(archives().size(), 2u);
  bool ok = false;
  // operator[] yields an empty string for a missing member, so a missing member fails the
  // comparison instead of throwing.
  EXPECT_EQ(unzip_with_password(a, "pw", base_ + "/a", &ok)["same_txt"], first);
  EXPECT_EQ(unzip_with_password(b, "pw", base_ + "/b", &ok)["same_txt"], second);
}

TEST_F(Quarantine, NamesFromOutsideStayInTheDirectory) {
  struct Case {
    const char* object;
    const char* base;
  };
  // Worked cases: "../../etc/passwd" keeps "passwd"; in "..\\..\\x\\.." the last component ".."
  // has each dot mapped to underscore, giving "__"; "dir/" and "" leave nothing and become
  // "empty_filename"; in "a\r\nb c.d" the CR, LF, space and dot each become one underscore, giving
  // "a__b_c_d".
  const Case cases[] = {
      {"../../etc/passwd", "passwd"}, {"..\\..\\x\\..", "__"}, {"dir/", "empty_filename"},
      {"a\r\nb c.d", "a__b_c_d"},     {"", "empty_filename"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    // The directory is recreated for each case, so archives() sees only this case's archive.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::string written;
    ASSERT_EQ(quarantine_buffer(reinterpret_cast<const uint8_t*>("x"), 1, c.object, "r", dir_.c_str(), "pw", &written),
              0);
    ASSERT_EQ(archives(), std::vector<std::string>{written});
    // rfind at position 0 is a prefix test: the path must begin with the directory, the base name
    // and an underscore.
    EXPECT_EQ(written.rfind(dir_ + "/" + c.base + "_", 0), 0u) << written;
    // Index 1 is the data member, which is named by the bare base name.
    EXPECT_EQ(zip_members(written)[1].name, c.base);
  }
  // A very long name still gives a file name the system accepts.
  std::string written;
  // With 5000 characters only the return code is checked.
  EXPECT_EQ(quarantine_buffer(reinterpret_cast<const uint8_t*>("x"), 1, std::string(5000, 'n').c_str(), "r",
                              dir_.c_str(), "pw", &written),
            0);
}

// quarantine_file names both members after the cleaned base name of the path, and, unlike
// quarantine_buffer, also puts that cleaned name on the Filename line.
TEST_F(Quarantine, AFileIsQuarantinedUnderItsBaseName) {
  const std::string path = temp_ + "/upload 1.bin";
  write_file(path, "file bytes");
  std::string written;
  ASSERT_EQ(quarantine_file(path.c_str(), "QF-Fake-Malware", dir_.c_str(), "", &written), 0);
  std::vector<Member> members = zip_members(written);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].content, "Filename: upload_1_bin\r\nBlocked because of: QF-Fake-Malware\r\n");
  // No password configured: the data member is still encrypted, with the empty password.
  EXPECT_TRUE(members[1].encrypted);
  bool ok = false;
  EXPECT_EQ(unzip_with_password(written, "", base_ + "/out", &ok)["upload_1_bin"], "file bytes");
  EXPECT_TRUE(ok);

  // An empty file gives an empty encrypted member.
  write_file(path, "");
  ASSERT_EQ(quarantine_file(path.c_str(), "r", dir_.c_str(), "pw", &written), 0);
  members = zip_members(written);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_TRUE(members[1].encrypted);
  const auto files = unzip_with_password(written, "pw", base_ + "/out", &ok);
  EXPECT_TRUE(ok);
  // count() is checked before at(), so a missing member fails the test instead of throwing.
  ASSERT_EQ(files.count("upload_1_bin"), 1u);
  EXPECT_EQ(files.at("upload_1_bin"), "");
}

TEST_F(Quarantine, AFailureLeavesNoArchive) {
  const uint8_t byte = 'x';
  // Each failing call returns -1: a missing directory, an empty directory string, null data, a
  // null path and a missing source file.
  EXPECT_EQ(quarantine_buffer(&byte, 1, "a.txt", "r", (base_ + "/missing").c_str(), "pw"), -1);
  EXPECT_EQ(quarantine_buffer(&byte, 1, "a.txt", "r", "", "pw"), -1);
  EXPECT_EQ(quarantine_buffer(nullptr, 1, "a.txt", "r", dir_.c_str(), "pw"), -1);
  EXPECT_EQ(quarantine_file(nullptr, "r", dir_.c_str(), "pw"), -1);
  EXPECT_EQ(quarantine_file((temp_ + "/missing").c_str(), "r", dir_.c_str(), "pw"), -1);
  EXPECT_TRUE(archives().empty());
  // The missing directory is not created as a side effect.
  EXPECT_FALSE(std::filesystem::exists(base_ + "/missing"));
  // A name taken by a link planted in the directory is never written through.
  const std::string target = base_ + "/target";
  write_file(target, "keep");
  // Each round quarantines under the same name, then replaces the archive with a symlink to target
  // at that path; every later call must still return 0 without writing through the link, so target
  // keeps its content after three rounds.
  for (int n = 0; n < 3; ++n) {
    std::string path;
    ASSERT_EQ(quarantine_buffer(&byte, 1, "link", "r", dir_.c_str(), "pw", &path), 0);
    std::filesystem::remove(path);
    std::filesystem::create_symlink(target, path);
  }
  EXPECT_EQ(read_file(target), "keep");
}

}  // namespace
}  // namespace qf::coretest
