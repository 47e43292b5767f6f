// The end of a ZIP archive as every reader finds it: comments of any length up to 65,535 bytes,
// records that a comment or a member holds, ZIP64 locators, and the file readers that open an
// archive at the record found.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/zip.h"
#include "zip_fixture.h"

namespace {

using qf_test::Member;
using qf_test::TempDirTest;

class ZipEndTest : public TempDirTest {
 protected:
  std::string archive(const std::vector<Member>& members) {
    const std::string p = path("a.zip");
    EXPECT_TRUE(qf_test::write_archive(p, members));
    return qf_test::read_file(p);
  }
  std::string twoMembers() { return archive({{"a.txt", "first member"}, {"sub/b.txt", std::string(300, 'b')}}); }
};

uint16_t le16At(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

// The archive (written without a comment) with `comment` after its end record, as zip -z writes it.
std::string withComment(std::string zip, const std::string& comment) {
  const size_t n = comment.size();
  zip[zip.size() - 2] = static_cast<char>(n & 0xFF);
  zip[zip.size() - 1] = static_cast<char>(n >> 8);
  return zip + comment;
}

// An end record of an archive without members, whose comment length is `comment`.
std::string emptyEnd(uint16_t comment = 0) {
  std::string end("PK\x05\x06", 4);
  end += std::string(16, '\0');
  end += static_cast<char>(comment & 0xFF);
  end += static_cast<char>(comment >> 8);
  return end;
}

bool find(const std::string& data, ZipEnd* found) {
  return HlpZipFindEnd(reinterpret_cast<const uint8_t*>(data.data()), data.size(), found);
}

// Comments up to the longest one a record can declare: the record is found before each, and the
// file readers read every member.
TEST_F(ZipEndTest, RecordIsFoundBeforeCommentsOfAnyLength) {
  const std::string plain = twoMembers();
  const uint64_t record = plain.size() - QF_ZIP_END_RECORD_SIZE;
  for (size_t length : {size_t{0}, size_t{1}, size_t{65513}, size_t{65514}, size_t{65515}, size_t{65535}}) {
    SCOPED_TRACE(length);
    const std::string zip = withComment(plain, std::string(length, 'c'));
    ZipEnd found;
    ASSERT_TRUE(find(zip, &found));
    EXPECT_EQ(found.record, record);
    EXPECT_EQ(found.end(), plain.size());
    EXPECT_EQ(found.entries, 2u);
    EXPECT_FALSE(found.zip64);
    qf_test::write_file(path("c.zip"), zip);
    unzFile archive = HlpUnzOpenFile(path("c.zip").c_str());
    ASSERT_NE(archive, nullptr);
    const auto members = qf_test::read_members(archive);
    unzClose(archive);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members.at("a.txt").content, "first member");
    const std::string target = path("out" + std::to_string(length));
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    EXPECT_EQ(zipDecompress(path("c.zip").c_str(), target.c_str()), 0);
    EXPECT_EQ(qf_test::read_file(target + "/sub/b.txt"), std::string(300, 'b'));
  }
}

// A record inside the comment belongs to the comment, whether it lies in its middle or ends it, and
// whatever it declares; a record of an archive stored inside a member is not the archive's.
TEST_F(ZipEndTest, RecordsThatCommentsOrMembersHoldAreNotTheArchives) {
  const std::string plain = twoMembers();
  const uint64_t record = plain.size() - QF_ZIP_END_RECORD_SIZE;
  const std::string inner = archive({{"inner.txt", "x"}});
  const struct {
    const char* what;
    std::string comment;
  } cases[] = {
      {"an empty archive's record in the middle", std::string(100, 'c') + emptyEnd() + std::string(100, 'c')},
      {"an empty archive's record ending the comment", std::string(100, 'c') + emptyEnd()},
      {"a record claiming the rest as its comment", std::string(100, 'c') + emptyEnd(10) + std::string(10, 'c')},
      {"a whole archive", inner},
      {"a signature alone at the end", std::string(100, 'c') + "PK\x05\x06"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ZipEnd found;
    ASSERT_TRUE(find(withComment(plain, c.comment), &found));
    EXPECT_EQ(found.record, record);
    EXPECT_EQ(found.entries, 2u);
  }
  // An archive stored as the last member of another, and bytes after the outer archive.
  const std::string outer =
      archive({{"a.txt", "first"}, {"inner.zip", inner, 0}}) + std::string(50, 'j');
  ZipEnd found;
  ASSERT_TRUE(find(outer, &found));
  EXPECT_EQ(found.end(), outer.size() - 50);
  EXPECT_EQ(found.entries, 2u);
}

// Input that is no archive, or a broken one, is answered without reading outside the object.
TEST_F(ZipEndTest, BrokenEndsAreAnsweredSafely) {
  ZipEnd found;
  EXPECT_FALSE(find("", &found));
  EXPECT_FALSE(find("PK\x05\x06", &found));
  EXPECT_FALSE(find(std::string(100000, 'P'), &found));
  // An archive that is only a record and its comment: an archive without members.
  ASSERT_TRUE(find(emptyEnd(65535) + std::string(65535, 'c'), &found));
  EXPECT_EQ(found.record, 0u);
  EXPECT_EQ(found.entries, 0u);
  // A record whose comment runs past the end, and one whose directory lies outside the object.
  const std::string plain = twoMembers();
  std::string truncated = plain;
  truncated[truncated.size() - 1] = 0x10;
  ASSERT_TRUE(find(truncated, &found));
  EXPECT_EQ(found.end(), plain.size());
  std::string outside = plain;
  outside[outside.size() - 3] = '\x7F';  // directory offset far beyond the object
  EXPECT_FALSE(find(outside, &found));
  // Two records: the second is an empty archive's, the first's directory is where it says.
  ASSERT_TRUE(find(plain + emptyEnd(), &found));
  EXPECT_EQ(found.entries, 0u);
  EXPECT_EQ(found.record, plain.size());
}

// Every record whose directory stands where it says is handed over, in the order they stand, for
// the readers that take another than the one found: the last of a decoy and the archive its
// comment covers, one whose member count is lower than its directory holds (or none). Records that
// stand nowhere an archive ends are not.
TEST_F(ZipEndTest, EveryRecordOfAnArchiveIsHandedOver) {
  const std::string plain = twoMembers();
  const std::string inner = archive({{"inner.txt", "x"}});
  auto counting = [](std::string zip, uint16_t n) {
    const size_t record = zip.size() - QF_ZIP_END_RECORD_SIZE;
    for (size_t field : {record + 8, record + 10}) {
      zip[field] = static_cast<char>(n & 0xFF);
      zip[field + 1] = static_cast<char>(n >> 8);
    }
    return zip;
  };
  const struct {
    const char* what;
    std::string data;
    std::vector<uint64_t> entries;  // of each record handed over, in order
  } cases[] = {
      {"one archive", plain, {2}},
      {"an archive inside the comment of another", withComment(plain, inner), {2, 1}},
      {"a record counting one member of two", counting(plain, 1), {1}},
      {"a record counting none of two", counting(plain, 0), {0}},
      {"an empty archive's record in a comment", withComment(plain, emptyEnd()), {2, 0}},
      {"a signature alone at the end", withComment(plain, std::string(100, 'c') + "PK\x05\x06"), {2}},
      // Records that no reader opens the object by are member data.
      {"an archive, then another archive's bytes", plain + inner, {1}},
      {"an archive written twice over its directory", plain + plain.substr(plain.size() - QF_ZIP_END_RECORD_SIZE),
       {2}},
      // Without a valid record in the search window, the whole object is searched backwards.
      {"an archive followed by 70,000 bytes", plain + std::string(70000, 'x'), {2}},
      {"no archive", std::string(1000, 'P'), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint64_t> entries;
    // Where each directory stands: right before its record, or at its declared offset.
    std::vector<std::pair<uint64_t, uint64_t>> directories;
    const auto* data = reinterpret_cast<const uint8_t*>(c.data.data());
    const size_t count = HlpZipFindEnds(data, c.data.size(), [&](const ZipEnd& end) {
      entries.push_back(end.entries);
      directories.emplace_back(end.directoryEnd - end.directorySize, end.directoryOffset);
      return true;
    });
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(count, c.entries.size());
    for (size_t i = 0; i < directories.size(); ++i) {
      if (c.entries[i] != 0 || i == 0) {
        EXPECT_TRUE(c.data.compare(directories[i].first, 4, "PK\x01\x02") == 0 ||
                    c.data.compare(directories[i].second, 4, "PK\x01\x02") == 0)
            << i;
      }
    }
  }
  // A visitor that stops ends the search.
  size_t visits = 0;
  const std::string two = withComment(plain, inner);
  HlpZipFindEnds(reinterpret_cast<const uint8_t*>(two.data()), two.size(), [&](const ZipEnd&) {
    ++visits;
    return false;
  });
  EXPECT_EQ(visits, 1u);
}

// A ZIP64 locator right before the record is followed when the ZIP64 record is where it points;
// one that points outside the object or at something else is not, as minizip does not.
TEST_F(ZipEndTest, Zip64LocatorIsFollowedOnlyToAZip64Record) {
  const std::string plain = twoMembers();
  const uint64_t record = plain.size() - QF_ZIP_END_RECORD_SIZE;
  const std::string body = plain.substr(0, record);
  const std::string end = plain.substr(record);
  const uint32_t directorySize = le16At(end, 12) | static_cast<uint32_t>(le16At(end, 14)) << 16;
  const uint32_t directoryOffset = le16At(end, 16) | static_cast<uint32_t>(le16At(end, 18)) << 16;
  auto le = [](uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  const auto zip64 = [&](uint64_t pointsAt) {
    std::string z("PK\x06\x06", 4);
    z += le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) + le(2, 8) + le(2, 8) + le(directorySize, 8) +
         le(directoryOffset, 8);
    std::string locator("PK\x06\x07", 4);
    locator += le(0, 4) + le(pointsAt, 8) + le(1, 4);
    // The 32-bit record says "see the ZIP64 record".
    std::string end32("PK\x05\x06", 4);
    end32 += le(0, 2) + le(0, 2) + le(0xFFFF, 2) + le(0xFFFF, 2) + le(0xFFFFFFFF, 4) + le(0xFFFFFFFF, 4) + le(0, 2);
    return body + z + locator + end32;
  };
  ZipEnd found;
  const std::string good = zip64(record);
  ASSERT_TRUE(find(good, &found));
  EXPECT_TRUE(found.zip64);
  EXPECT_EQ(found.entries, 2u);
  EXPECT_EQ(found.directoryOffset, directoryOffset);
  qf_test::write_file(path("z64.zip"), good);
  unzFile archive = HlpUnzOpenFile(path("z64.zip").c_str());
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(qf_test::read_members(archive).size(), 2u);
  unzClose(archive);
  for (uint64_t pointsAt : {uint64_t{1} << 40, uint64_t{good.size() - 10}, uint64_t{0}}) {
    SCOPED_TRACE(pointsAt);
    // Without the ZIP64 record, the 32-bit record's values are the archive's, and they do not
    // describe a directory.
    EXPECT_FALSE(find(zip64(pointsAt), &found));
    qf_test::write_file(path("bad.zip"), zip64(pointsAt));
    EXPECT_EQ(HlpUnzOpenFile(path("bad.zip").c_str()), nullptr);
  }
}

}  // namespace
