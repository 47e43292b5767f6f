// ZIP archives with comments of every length a record can declare, through the real buffer scan:
// the active-content, traversal and encryption checks see one archive whatever its comment holds.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "content/zip_inspect.h"
#include "content/zip_members.h"
#include "content_scan_fixture.h"
#include "office_fixture.h"
#include "settings.h"

namespace {

using qf::coretest::ContentScan;

// An end record of an archive without members.
const std::string kEmptyEnd = std::string("PK\x05\x06", 4) + std::string(18, '\0');

// The archive (as minizip and zip write it, without a comment) with `comment` after its end record,
// as "zip -z" leaves it.
std::string withComment(std::string zip, const std::string& comment) {
  EXPECT_EQ(zip.compare(zip.size() - 22, 4, "PK\x05\x06"), 0) << "the end record closes the archive";
  zip[zip.size() - 2] = static_cast<char>(comment.size() & 0xFF);
  zip[zip.size() - 1] = static_cast<char>(comment.size() >> 8);
  return zip + comment;
}

// A comment of `length` bytes of text, ending with `tail`.
std::string commentText(size_t length, const std::string& tail = "") {
  std::string text;
  while (text.size() + tail.size() < length) text += "Exported by the accounting run of the quarter. ";
  return text.substr(0, length - tail.size()) + tail;
}

class ZipCommentScan : public ContentScan {
 protected:
  void SetUp() override {
    ContentScan::SetUp();
    gSettings.blockActiveContent = 1;
    gSettings.blockEncrypted = 1;
  }
};

TEST_F(ZipCommentScan, ArchivesAreSeenWhateverTheirCommentHolds) {
  const std::string encrypted = qf::officetest::make_encrypted_zip("Salaries of the quarter");
  ASSERT_FALSE(encrypted.empty()) << "the zip program made no archive";
  const struct {
    const char* what;
    const char* name;
    std::string archive;
    const char* expected;
  } samples[] = {
      {"macro workbook", "SimpleMacro.xlsm", qf::officetest::make_ooxml_package(".xlsm"),
       "-3 Active content found (Macro)"},
      {"member named ../evil.txt", "evil.zip", qf::officetest::make_zip({{"../evil.txt", "owned"}}),
       "-6 Directory traversal"},
      {"password-protected member", "secret.zip", encrypted, "-6 Content encrypted or password-protected"},
      {"clean document", "report.docx", qf::officetest::make_ooxml_package(".docx"), "0"},
  };
  const struct {
    const char* what;
    std::string comment;
  } comments[] = {
      {"no comment", ""},
      {"65,513 bytes", commentText(65513)},
      {"65,514 bytes", commentText(65514)},
      {"65,535 bytes", commentText(65535)},
      {"65,535 bytes ending with an empty archive's end record", commentText(65535, kEmptyEnd)},
      {"an end record in the middle", commentText(1000) + kEmptyEnd + commentText(1000)},
  };
  for (const auto& s : samples) {
    for (const auto& c : comments) {
      SCOPED_TRACE(std::string(s.what) + ", " + c.what);
      const std::string archive = withComment(s.archive, c.comment);
      EXPECT_EQ(verdictOf(s.name, archive), s.expected) << message_;
      // The readers of the checks agree with the scan: the archive has its members, read through
      // its directory and by a streaming reader alike.
      uint64_t entries = 0;
      EXPECT_EQ(CheckForZIPbomb(reinterpret_cast<const uint8_t*>(archive.data()), archive.size(), &entries), 0);
      EXPECT_GT(entries, 0u);
      std::map<size_t, uint64_t> members;
      EXPECT_EQ(ZipWalkMembers(reinterpret_cast<const uint8_t*>(archive.data()), archive.size(),
                               [&](const ZipMemberInfo& m) {
                                 ++members[m.archive];
                                 return ZipWalk::kGoOn;
                               }),
                0);
      EXPECT_GE(members.size(), 2u);
      for (const auto& [index, count] : members) EXPECT_EQ(count, entries) << "archive " << index;
    }
  }
}

// Objects that are only comments or hold broken end records pass as what they are, and the scan
// answers them.
TEST_F(ZipCommentScan, BrokenEndRecordsAreAnswered) {
  const std::string traversal = qf::officetest::make_zip({{"../evil.txt", "owned"}});
  std::string zip64Outside = traversal;
  // A ZIP64 locator pointing beyond the object, right before the end record.
  std::string locator("PK\x06\x07", 4);
  locator += std::string(4, '\0') + std::string(7, '\0') + std::string(1, '\x7F') + std::string("\x01\0\0\0", 4);
  zip64Outside.insert(zip64Outside.size() - 22, locator);
  const struct {
    const char* what;
    std::string data;
    const char* expected;
  } cases[] = {
      {"only an end record and its comment", withComment(kEmptyEnd, commentText(65535)), "0"},
      // A writer that wrote the end twice: the copy's directory is not right before it.
      {"the end record written twice", traversal + traversal.substr(traversal.size() - 22), "-6 Directory traversal"},
      // The locator names no ZIP64 record: the record's own values hold, and its directory is no
      // longer right before it. No reader finds an archive through the directory; a streaming
      // reader still reads the member from its local header.
      {"a ZIP64 locator pointing outside", zip64Outside, "-6 Directory traversal"},
      // Behind a stub the broken record opens nothing, but a reader that looks for the first
      // local header after the stub (7-Zip) still opens the archive there.
      {"a ZIP64 locator pointing outside, behind a stub", std::string(64, '\0') + zip64Outside,
       "-6 Directory traversal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(verdictOf("archive.zip", c.data), c.expected) << message_;
  }
}

}  // namespace
