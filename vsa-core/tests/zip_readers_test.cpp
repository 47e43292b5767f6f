// ZIP archives checked as every common reader opens them, through the real buffer scan: an end
// record behind or inside another's comment, a record counting fewer members than its directory
// holds, local and directory names that differ, an archive followed by another; nested archives
// judged as bombs, not against the size limit; and layouts made to cost time or memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "content/traversal.h"
#include "content/zip_inspect.h"
#include "content/zip_members.h"
#include "content_scan_fixture.h"
#include "office_fixture.h"
#include "settings.h"
#include "thread_time.h"
#include "zip_layout.h"

namespace {

using qf::coretest::ContentScan;
using qf::ziptest::raw_layout;
using qf::ziptest::raw_member;
using qf::ziptest::raw_members;
using qf::ziptest::raw_zip;
using qf::ziptest::RawMember;
using qf::ziptest::Sizes;
using qf::ziptest::with_comment;

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Bytes before an archive, as a self-extractor's stub puts them: where no streaming reader starts.
const std::string kStub(1000, '\0');

// What a reader sees of each archive in an object: "<archive>:<name>" for every member visited.
std::vector<std::string> seen(const std::string& zip) {
  std::vector<std::string> names;
  ZipWalkMembers(bytes(zip), zip.size(), [&](const ZipMemberInfo& m) {
    names.push_back(std::to_string(m.archive) + ":" + m.name);
    return ZipWalk::kGoOn;
  });
  return names;
}

// One payload and its harmless twin: the same archive with the member that carries the payload
// (always the last) harmless, and a clean archive to stand in front as a decoy.
struct Payload {
  const char* what;
  const char* object;
  std::vector<RawMember> members;  // the payload's member last
  std::vector<RawMember> twin;
  std::vector<RawMember> decoy;
  std::string neutral;  // a harmless name for the last member
  const char* expected;
};

// The members of an Office package of the kind `extension`, the VBA project moved to the end.
std::vector<RawMember> officeMembers(const char* extension) {
  std::vector<RawMember> members = raw_members(qf::officetest::ooxml_members(extension));
  std::stable_partition(members.begin(), members.end(),
                        [](const RawMember& m) { return m.name.find("vbaProject") == std::string::npos; });
  return members;
}

std::vector<Payload> payloads() {
  return {
      {"traversal", "export.zip",
       raw_members({{"readme.txt", "Quarterly export\n"}, {"../evil.txt", "owned\n"}}),
       raw_members({{"readme.txt", "Quarterly export\n"}, {"docs/evil.txt", "owned\n"}}),
       raw_members({{"readme.txt", "Quarterly export\n"}}), "ok.txt", "-6 Directory traversal"},
      {"macro workbook", "SimpleMacro.xlsm", officeMembers(".xlsm"), officeMembers(".xlsx"), officeMembers(".xlsx"),
       "xl/media/image1.png", "-3 Active content found (Macro)"},
  };
}

// The last member named `name` in the directory and `local` in its local header.
std::vector<RawMember> renamedLast(std::vector<RawMember> members, const std::string& name, const std::string& local) {
  members.back().localName = local;
  members.back().name = name;
  return members;
}

struct Construction {
  const char* what;
  std::function<std::string(const std::vector<RawMember>& members, const Payload& p)> make;
};

std::vector<Construction> constructions() {
  const std::string trailer = [] {
    std::string filler;
    while (filler.size() < 70000) filler += "Archived by the nightly job; see the index for details. ";
    return filler;
  }();
  return {
      {"as the writer lays it out", [](const auto& m, const Payload&) { return raw_zip(m); }},
      {"behind a decoy record whose comment covers it",
       [](const auto& m, const Payload& p) { return with_comment(raw_zip(p.decoy), raw_zip(m)); }},
      {"with a decoy archive inside its comment",
       [](const auto& m, const Payload& p) { return with_comment(raw_zip(m), raw_zip(p.decoy)); }},
      {"with a decoy archive inside its comment, behind a stub",
       [](const auto& m, const Payload& p) { return kStub + with_comment(raw_zip(m), raw_zip(p.decoy)); }},
      {"its record counting one member fewer",
       [](const auto& m, const Payload&) { return raw_zip(m, raw_layout(static_cast<int>(m.size()) - 1)); }},
      {"its record counting one member fewer, behind a stub",
       [](const auto& m, const Payload&) { return kStub + raw_zip(m, raw_layout(static_cast<int>(m.size()) - 1)); }},
      {"named harmlessly in the directory",
       [](const auto& m, const Payload& p) { return raw_zip(renamedLast(m, p.neutral, m.back().name)); }},
      {"named harmlessly in the directory, behind a stub",
       [](const auto& m, const Payload& p) { return kStub + raw_zip(renamedLast(m, p.neutral, m.back().name)); }},
      {"named harmlessly in its local header",
       [](const auto& m, const Payload& p) { return raw_zip(renamedLast(m, m.back().name, p.neutral)); }},
      {"followed by 70 KB and a clean archive",
       [trailer](const auto& m, const Payload& p) { return raw_zip(m) + trailer + raw_zip(p.decoy); }},
  };
}

class ZipReaders : public ContentScan {
 protected:
  void SetUp() override {
    ContentScan::SetUp();
    gSettings.blockActiveContent = 1;
    gSettings.blockEncrypted = 1;
    gSettings.msofficeOle = 1;
  }
};

// Each layout hides the payload from one reader or another; each reader that opens it sees the
// payload, and so does the scan. The harmless twin of every layout passes to the engine.
TEST_F(ZipReaders, EveryArchiveAReaderOpensIsChecked) {
  for (const Payload& p : payloads()) {
    for (const Construction& c : constructions()) {
      SCOPED_TRACE(std::string(p.what) + ", " + c.what);
      EXPECT_EQ(verdictOf(p.object, c.make(p.members, p)), p.expected) << message_;
      const size_t before = engine_->requests();
      EXPECT_EQ(verdictOf(p.object, c.make(p.twin, p)), "0") << message_;
      EXPECT_EQ(engine_->requests(), before + 1) << "the harmless twin goes to the engine";
    }
  }
}

// How the layouts read: every directory by its size and every local header from the start is an
// archive of its own, and a local name that differs from the directory's is visited too.
TEST(ZipArchivesLayout, EachReaderSeesItsArchive) {
  const auto two = raw_members({{"a.txt", "alpha"}, {"b.txt", "beta"}});
  std::vector<RawMember> signedDescriptors = two;
  for (RawMember& m : signedDescriptors) m.sizes = Sizes::kDescriptor;
  std::vector<RawMember> bareDescriptors = two;
  for (RawMember& m : bareDescriptors) m.sizes = Sizes::kBareDescriptor;
  const struct {
    const char* what;
    std::string zip;
    std::vector<std::string> expected;
  } cases[] = {
      {"directory and stream", raw_zip(two), {"0:a.txt", "0:b.txt", "1:a.txt", "1:b.txt"}},
      {"a record counting fewer", raw_zip(two, raw_layout(1)), {"0:a.txt", "0:b.txt", "1:a.txt", "1:b.txt"}},
      {"a record counting none", raw_zip(two, raw_layout(0)), {"0:a.txt", "0:b.txt", "1:a.txt", "1:b.txt"}},
      {"behind a stub: no stream", kStub + raw_zip(two), {"0:a.txt", "0:b.txt"}},
      {"behind a stub, offsets adjusted", kStub + raw_zip(two, raw_layout(-1, "", 1000)), {"0:a.txt", "0:b.txt"}},
      {"signed data descriptors", raw_zip(signedDescriptors), {"0:a.txt", "0:b.txt", "1:a.txt", "1:b.txt"}},
      {"bare data descriptors", raw_zip(bareDescriptors), {"0:a.txt", "0:b.txt", "1:a.txt", "1:b.txt"}},
      {"a split archive's marker first", std::string("PK\x07\x08", 4) + raw_zip(two, raw_layout(-1, "", 4)),
       {"0:a.txt", "0:b.txt", "1:a.txt", "1:b.txt"}},
      {"a local name of its own", raw_zip(renamedLast(two, "b.txt", "../b.txt")),
       {"0:a.txt", "0:b.txt", "0:../b.txt", "1:a.txt", "1:../b.txt"}},
      {"two records, one in the other's comment", with_comment(raw_zip(two), raw_zip(raw_members({{"c.txt", "c"}}))),
       {"0:a.txt", "0:b.txt", "1:c.txt", "2:a.txt", "2:b.txt"}},
      {"cut inside the second member's data", raw_zip(two).substr(0, 75), {"0:a.txt", "0:b.txt"}},
      {"cut inside the second member's name", raw_zip(two).substr(0, 70), {"0:a.txt"}},
      {"no archive", "PK\x03\x04 and nothing more", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seen(c.zip), c.expected) << c.what;
  }
}

// Members read as readers read them: stored or deflated, by their local header's data, a checksum
// that does not match refused.
TEST(ZipArchivesLayout, MembersAreReadWhereTheirLocalHeadersPutThem) {
  const std::string text(5000, 'q');
  std::vector<RawMember> bad = raw_members({{"bad.txt", "checksum"}});
  std::string corrupt = raw_zip(bad);
  corrupt[30 + 7] = 'X';  // one byte of the stored data, after its checksum was taken
  const struct {
    const char* what;
    std::string zip;
    int expected;
  } cases[] = {
      {"deflated by minizip", qf::officetest::make_zip({{"t.txt", text}}), 0},
      {"stored", raw_zip(raw_members({{"t.txt", text}})), 0},
      {"stored behind a stub", kStub + raw_zip(raw_members({{"t.txt", text}})), 0},
      {"stored with a data descriptor", raw_zip({raw_member("t.txt", text, Sizes::kDescriptor)}), 0},
      {"data that does not match its checksum", corrupt, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int visited = 0;
    ZipWalkReadingMembers(bytes(c.zip), c.zip.size(), [&](const ZipMemberInfo& info, const ZipMemberReader& reader) {
      ++visited;
      std::string content;
      EXPECT_EQ(reader.read(UINT64_MAX, &content), c.expected) << info.archive;
      if (c.expected == 0) {
        EXPECT_EQ(content, text);
      }
      return ZipWalk::kGoOn;
    });
    EXPECT_GT(visited, 0);
  }
}

// A Word document holding a workbook, as Word embeds one: its parts declare more than MAXSIZE_KB
// when the workbook's are counted, yet the document is small and no bomb.
std::string docxWithWorkbooks(int workbooks, size_t sheetBytes) {
  std::string sheet = qf::officetest::kWordDeclaration +
                      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  for (int row = 1; sheet.size() < sheetBytes; ++row) {
    sheet += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) + "\"><v>" +
             std::to_string(row * 7919 % 100003) + "</v></c><c r=\"B" + std::to_string(row) + "\"><v>" +
             std::to_string(row * 104729 % 1000003) + "</v></c></row>";
  }
  sheet += "</sheetData></worksheet>";
  qf::officetest::Members workbook = qf::officetest::ooxml_members(".xlsx");
  for (auto& [name, content] : workbook) {
    if (name == "xl/worksheets/sheet1.xml") content = sheet;
  }
  const std::string embedded = qf::officetest::make_zip(workbook);
  qf::officetest::Members document = qf::officetest::ooxml_members(".docx");
  std::string rels;
  for (int i = 1; i <= workbooks; ++i) {
    rels += "<Relationship Id=\"rId2" + std::to_string(i) + "\" Type=\"" + qf::officetest::kOfficeRel +
            "package\" Target=\"embeddings/Microsoft_Excel_Worksheet" + std::to_string(i) + ".xlsx\"/>";
  }
  for (auto& [name, content] : document) {
    if (name == "[Content_Types].xml") {
      content.insert(content.find("<Override"), "<Default Extension=\"xlsx\" ContentType=\"application/"
                                                "vnd.openxmlformats-officedocument.spreadsheetml.sheet\"/>");
    }
    if (name == "word/_rels/document.xml.rels") content.insert(content.find("</Relationships>"), rels);
  }
  for (int i = 1; i <= workbooks; ++i) {
    document.emplace_back("word/embeddings/Microsoft_Excel_Worksheet" + std::to_string(i) + ".xlsx", embedded);
  }
  return qf::officetest::make_zip(document, {});
}

// `layers` levels of 16 copies of the level below, the bottom one holding 16 MiB of zeros, each
// deflated (a 42.zip-style bomb).
std::string nestedBomb(int layers) {
  std::string layer = qf::officetest::make_zip({{"zeros.bin", std::string(16u << 20, '\0')}});
  for (int level = 0; level < layers; ++level) {
    qf::officetest::Members copies;
    for (int i = 0; i < 16; ++i) copies.push_back({"l" + std::to_string(level) + "_" + std::to_string(i) + ".zip", layer});
    layer = qf::officetest::make_zip(copies);
  }
  return layer;
}

// The nested sum is a bomb test: it compares the declared sizes with the object's own size by the
// bomb ratio, never with MAXSIZE_KB, which judges the object's size alone.
TEST_F(ZipReaders, NestedArchivesAreJudgedAsBombsNotBySize) {
  gSettings.blockActiveContent = 0;
  gSettings.blockEncrypted = 0;
  gSettings.msofficeOle = 0;
  gSettings.scanExtractDepth = 20;
  const std::string bomb = nestedBomb(2);
  const std::string oneWorkbook = docxWithWorkbooks(1, 1536u << 10);
  const std::string twoWorkbooks = docxWithWorkbooks(2, 200u << 10);
  // The documents' parts do declare more than the limit, counting the workbooks' parts.
  ASSERT_GT(ZipNestedDeclaredSize(bytes(oneWorkbook), oneWorkbook.size(), 20, 64u << 20, UINT64_MAX), 1536u << 10);
  ASSERT_GT(ZipNestedDeclaredSize(bytes(twoWorkbooks), twoWorkbooks.size(), 20, 64u << 20, UINT64_MAX), 256u << 10);
  const struct {
    const char* what;
    const std::string* object;
    int64_t maxSizeKb;
    const char* expected;
  } cases[] = {
      {"a 42.zip-style bomb", &bomb, 1024, "-6 Invalid ZIP compression ratio"},
      {"a document over the limit itself", &twoWorkbooks, 16, "-6 Maximum file size exceeded"},
      {"a document embedding a workbook of 1.5 MiB", &oneWorkbook, 1024, "0"},
      {"a document embedding two workbooks", &twoWorkbooks, 256, "0"},
      {"the bomb without a size limit", &bomb, -1, "-6 Invalid ZIP compression ratio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gSettings.maxSizeKb = c.maxSizeKb;
    if (c.maxSizeKb > 16) {
      ASSERT_LT(c.object->size(), static_cast<uint64_t>(c.maxSizeKb) << 10);
    }
    EXPECT_EQ(verdictOf("WordWithAttachments.docx", *c.object), c.expected) << message_;
  }
  gSettings.maxSizeKb = -1;
}

// The archive `zip` followed by `extra` more end records, each one's directory the archive's
// directory and the records before it: every one is a valid record of its own.
std::string withMoreRecords(std::string zip, int extra) {
  const size_t firstRecord = zip.size() - 22;
  const uint32_t directoryAt = static_cast<uint32_t>(zip[firstRecord + 16] & 0xFF) |
                               static_cast<uint32_t>(zip[firstRecord + 17] & 0xFF) << 8;
  const std::string record = zip.substr(firstRecord);
  for (int i = 0; i < extra; ++i) {
    std::string next = record;
    const uint32_t size = static_cast<uint32_t>(zip.size()) - directoryAt;
    for (int b = 0; b < 4; ++b) next[12 + b] = static_cast<char>(size >> (8 * b));
    zip += next;
  }
  return zip;
}

// A directory of `entries` headers that all name one local header whose name is 60,000 bytes long.
std::string overlappingLocalNames(int entries) {
  std::string zip = raw_zip({raw_member(std::string(60000, 'n'), "x")});
  const size_t directoryAt = 30 + 60000 + 1;
  const std::string header = raw_zip({raw_member("a", "x")}).substr(32, 47);  // a directory header named "a"
  std::string directory;
  for (int i = 0; i < entries; ++i) directory += header;
  std::string out = zip.substr(0, directoryAt) + directory;
  std::string end = zip.substr(zip.size() - 22);
  const uint32_t size = static_cast<uint32_t>(directory.size());
  for (int b = 0; b < 4; ++b) end[12 + b] = static_cast<char>(size >> (8 * b));
  end[8] = end[10] = static_cast<char>(entries & 0xFF);
  end[9] = end[11] = static_cast<char>((entries >> 8) & 0xFF);
  return out + end;
}

// Objects made to cost the readers time or memory: more end records than are read, directories
// naming one local header thousands of times, records whose directory lies outside, headers that
// break off. Each is answered, and refused where its members cannot all be read.
TEST_F(ZipReaders, HostileLayoutsAreAnswered) {
  const std::string clean = raw_zip(raw_members({{"readme.txt", "Quarterly export\n"}, {"data.csv", "1;2;3\n"}}));
  const std::string unread = std::string("-6 ") + VSA_ZIP_UNREAD_TEXT;
  std::string outside = clean;
  outside[outside.size() - 22 + 15] = '\x7F';  // a directory larger than what stands before the record
  std::string emptyRecords;
  for (int i = 0; i < 2900; ++i) emptyRecords += std::string("PK\x05\x06", 4) + std::string(18, '\0');
  const struct {
    const char* what;
    std::string data;
    std::string expected;
  } cases[] = {
      {"17 records with members", withMoreRecords(clean, 16), unread},
      {"2,900 records with members", withMoreRecords(clean, 2899), unread},
      {"3,000 headers naming one local header", overlappingLocalNames(3000), unread},
      {"16 records with members", withMoreRecords(clean, 15), "0"},
      {"2,900 empty records in a comment", with_comment(clean, emptyRecords), "0"},
      {"a directory larger than the object before its record", outside, "0"},
      {"headers breaking off", clean.substr(0, 40), "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = engine_->requests();
    EXPECT_EQ(verdictOf("export.zip", c.data), c.expected) << message_;
    if (c.expected == unread) {
      EXPECT_EQ(message_, VSA_ZIP_UNREAD_TEXT);
    }
    EXPECT_EQ(engine_->requests(), before + (c.expected == "0" ? 1 : 0));
  }
}

// The readers' work grows with the object, however its headers are laid out: each hostile layout
// is read at a size and at four times that size, and the processor time of the two compared
// (MedianThreadSeconds): linear work grows about four times, a quadratic walk sixteen.
TEST(ZipArchivesLayout, ReadingStaysLinear) {
  const auto descriptors = [](int members) {
    std::vector<RawMember> list;
    for (int i = 0; i < members; ++i) {
      list.push_back(raw_member("part" + std::to_string(i) + ".txt", std::string(200, 'd'), Sizes::kBareDescriptor));
    }
    return raw_zip(list);
  };
  const auto records = [](int n) {
    std::string zip = raw_zip(raw_members({{"a.txt", std::string(static_cast<size_t>(n) * 16, 'a')}}));
    for (int i = 0; i < n; ++i) zip += std::string("PK\x05\x06", 4) + std::string(18, '\0');
    return zip;
  };
  const struct {
    const char* what;
    std::string quarter;
    std::string full;
  } cases[] = {
      {"members with data descriptors", descriptors(250), descriptors(1000)},
      {"directories naming one long local header", overlappingLocalNames(200), overlappingLocalNames(800)},
      {"end records in a comment", records(700), records(2800)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [quarterSeconds, fullSeconds] =
        qf::testing::MedianThreadSeconds(c.quarter, c.full, 7, [](const std::string& zip) {
          uint64_t entries = 0;
          CheckForZIPbomb(bytes(zip), zip.size(), &entries);
          ZpsSearchZipBufferForPattern(bytes(zip), static_cast<uint32_t>(zip.size()), "vbaProject.bin");
          char text[1024];
          CheckBufferForDirectoryTraversal(bytes(zip), zip.size(), "x.zip", "Zip archive data", text);
        });
    EXPECT_LT(fullSeconds, 10 * quarterSeconds) << "four times the size cost " << fullSeconds / quarterSeconds
                                                << " times the work (" << fullSeconds << " s)";
  }
}

}  // namespace
