// SAPCAR archives and directory-traversal names through the real buffer scan: members unpacked and
// scanned under their composed names, what reaches the engine when an archive cannot be listed,
// the limits that refuse a member before anything is allocated for it, and the names refused.
#include <minizip/zip.h>

#include <string>
#include <vector>

#include "content/mime_policy.h"
#include "content/sapcar_front.h"
#include "content/tests/support/lzc_stream.h"
#include "content/tests/support/lzh_stream.h"
#include "content/tests/support/sapcar_writer.h"
#include "content/traversal.h"
#include "content/zip_members.h"
#include "content_scan_fixture.h"
#include "office_fixture.h"

namespace qf::coretest {
namespace {

using sapcar_test::Bytes;
using sapcar_test::Entry;
using sapcar_test::ToBytes;
using sapcar_test::WriteArchive;

std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

Entry StoredFile(const std::string& name, const std::string& content) {
  Entry e;
  e.name = name;
  e.blocks.push_back(sapcar_test::Stored(content, true));
  return e;
}

Entry LzhFile(const std::string& name, const std::string& content) {
  Entry e;
  e.name = name;
  const Bytes plain = ToBytes(content);
  e.blocks.push_back(sapcar_test::Compressed(lzh_stream::MakeLzhStream(plain), plain, true));
  return e;
}

Entry Folder(const std::string& name) {
  Entry e;
  e.type = "DR";
  e.name = name;
  return e;
}

// A ZIP archive written by minizip with the given member names (each holding `content`).
std::string ZipWithNames(const std::string& dir, const std::vector<std::string>& names,
                         const std::string& content = "payload") {
  const std::string path = dir + "/names.zip";
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  EXPECT_NE(zip, nullptr);
  for (const auto& name : names) {
    zip_fileinfo info{};
    EXPECT_EQ(zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0),
              ZIP_OK);
    zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size()));
    zipCloseFileInZip(zip);
  }
  zipClose(zip, nullptr);
  return read_file(path);
}

class SapcarScan : public ContentScan {
 protected:
  int scanArchive(const std::vector<Entry>& entries, const char* name = "archive.sar") {
    archive_ = AsString(WriteArchive(entries));
    return scan(name, archive_);
  }
  std::vector<std::string> contentNames() const {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < si_->uiScanned; ++i) names.push_back(si_->p_contentinfo[i].pszObjectName);
    return names;
  }
  std::string archive_;
};

TEST_F(SapcarScan, AnInfectedCompressedMemberIsFoundUnderItsComposedName) {
  const std::string eicar = std::string("X5O!P%@AP ") + kMarker + " test file";
  ASSERT_EQ(scanArchive({StoredFile("readme.txt", "Release notes of the transport.\n"),
                         LzhFile("eicar.com", eicar + std::string(4000, 'A')), StoredFile("later.txt", "never\n")}),
            -2);
  EXPECT_EQ(reply_.rc, SEA_RC_INFECTED);
  EXPECT_EQ(message_, "Malware detected in virus scan");
  ASSERT_EQ(si_->uiInfections, 1u);
  EXPECT_STREQ(si_->p_virusinfo[0].pszObjectName, "archive.sar/eicar.com");
  // The engine saw the decompressed member, never the archive; the member after it was not read.
  ASSERT_EQ(engine_->requests(), 2u);
  EXPECT_EQ(engine_->data(0), "Release notes of the transport.\n");
  EXPECT_EQ(engine_->data(1).substr(0, eicar.size()), eicar);
  EXPECT_EQ(engine_->data(1).size(), eicar.size() + 4000);
  EXPECT_EQ(si_->p_contentinfo[si_->uiScanned - 1].iContentCode, VSA_CONTENT_SAPCAR);
}

TEST_F(SapcarScan, ACleanArchiveRecordsEveryMemberAndSendsNoRequestForItself) {
  ASSERT_EQ(scanArchive({StoredFile("x", std::string("a") + kMarker)}, "probe.sar"), -2);  // the route detects

  ASSERT_EQ(scanArchive({Folder("a"), StoredFile("a/b.txt", "first member\n"), LzhFile("c.txt", "second member\n"),
                         StoredFile("empty.txt", "")},
                        "x.sar"),
            0);
  EXPECT_EQ(reply_.rc, SEA_RC_OK);
  const std::vector<std::string> expected = {"x.sar/a/b.txt", "x.sar/c.txt", "x.sar/empty.txt", "x.sar"};
  EXPECT_EQ(contentNames(), expected);
  EXPECT_EQ(si_->p_contentinfo[2].ObjectSize, 0u);  // handed on with length 0, accepted without the engine
  ASSERT_EQ(engine_->requests(), 1u + 2u);
  EXPECT_EQ(engine_->data(1), "first member\n");
  EXPECT_EQ(engine_->data(2), "second member\n");
}

// Members take the host's MIME and active-content requests with them, as every nested object
// does; the clean action stays with the archive the host handed in.
TEST_F(SapcarScan, MembersKeepTheHostsChecksButAreNeverCleaned) {
  ASSERT_EQ(gSettings.blockActiveContent, 0);
  const auto page = StoredFile("help.html", "<html><body><script>alert(1)</script></body></html>\n");
  ASSERT_EQ(scanArchive({page}), 0);
  ASSERT_EQ(scan("archive.sar", archive_, VSA_ACTION_SCAN | VSA_ACTION_BLOCKACTIVE), -3);
  EXPECT_STREQ(si_->p_virusinfo[0].pszObjectName, "archive.sar/help.html");

  const size_t before = engine_->requests();
  archive_ = AsString(WriteArchive({StoredFile("tool.exe", std::string("MZ ") + kMarker)}));
  ASSERT_EQ(scan("archive.sar", archive_, VSA_ACTION_SCAN | VSA_ACTION_CLEAN), -2);
  ASSERT_EQ(engine_->requests(), before + 1);
  EXPECT_EQ(engine_->request(before).action, static_cast<int32_t>(SeaAction::SCAN_BUFFER));
}

TEST_F(SapcarScan, EntriesOtherThanFilesAndFoldersMakeTheArchiveNotScanned) {
  Entry link = StoredFile("lnk", "target");
  link.type = "LK";
  ASSERT_EQ(scanArchive({StoredFile("one", "1\n"), StoredFile("two", "2\n"), link}), 14);
  EXPECT_EQ(reply_.rc, SEA_RC_NOT_SCANNED);
  EXPECT_EQ(engine_->requests(), 2u);
}

TEST_F(SapcarScan, BytesTheListCannotAccountForReachTheEngineWithTheArchive) {
  // Garbage after the magic: no entry can be read, so the archive itself is scanned.
  std::string garbage = std::string("CAR 2.00") + "\x01\x02garbage that parses as nothing" + std::string(40, '\xff');
  garbage += std::string(" ") + kMarker + "\n";
  ASSERT_EQ(scan("garbage.sar", garbage), -2);
  ASSERT_EQ(engine_->requests(), 1u);
  EXPECT_EQ(engine_->data(0), garbage);
  ASSERT_EQ(si_->uiInfections, 1u);
  EXPECT_STREQ(si_->p_virusinfo[0].pszObjectName, "garbage.sar");

  // A clean member, then an entry whose block claims more bytes than the archive has: the payload
  // in it belongs to no member that can be extracted, but the whole archive holds it.
  Entry hidden = StoredFile("hidden", std::string("....") + kMarker);
  hidden.blocks[0].length = 1000;
  archive_ = AsString(WriteArchive({StoredFile("clean.txt", "clean text\n"), hidden}));
  ASSERT_EQ(scan("cut.sar", archive_), -2);
  ASSERT_EQ(engine_->requests(), 2u);
  EXPECT_EQ(engine_->data(1), archive_);

  // An archive cut inside its last checksum, without a payload: the whole is clean, and its
  // members are scanned too.
  Bytes plainCut = WriteArchive({StoredFile("clean.txt", "clean text\n"), StoredFile("more.txt", "more text\n")});
  plainCut.resize(plainCut.size() - 3);
  archive_ = AsString(plainCut);
  ASSERT_EQ(scan("cut2.sar", archive_), 0);
  ASSERT_EQ(engine_->requests(), 2u + 3u);
  EXPECT_EQ(engine_->data(2), archive_);
  EXPECT_EQ(engine_->data(3), "clean text\n");
  EXPECT_EQ(engine_->data(4), "more text\n");
}

TEST_F(SapcarScan, DeclaredSizesBeyondTheLimitsAreRefusedBeforeAnyAllocation) {
  struct Case {
    const char* what;
    uint64_t size;
    int64_t maxSizeKb;
    const char* virus;
  };
  const Case cases[] = {
      {"2^40 bytes with no size limit", 1ull << 40, -1, "Maximum file size exceeded"},
      {"over MAXSIZE_KB", 2048, 1, "Maximum file size exceeded"},
      {"1 GiB from 9 stored bytes", 1ull << 30, -1, "Invalid ZIP compression ratio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gSettings.maxSizeKb = c.maxSizeKb;
    Entry big = StoredFile("big.bin", "123456789");
    big.size = c.size;
    ASSERT_EQ(scanArchive({StoredFile("ok.txt", "fine\n"), big}), -6);
    EXPECT_EQ(reply_.rc, SEA_RC_BLOCKED_BY_POLICY);
    ASSERT_EQ(si_->uiInfections, 1u);
    EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, c.virus);
    EXPECT_STREQ(si_->p_virusinfo[0].pszObjectName, "archive.sar/big.bin");
    EXPECT_EQ(message_, c.virus);
  }
  gSettings.maxSizeKb = -1;
  // A member that declares more than its blocks give is scanned with what they give.
  Entry lying = StoredFile("short.txt", "four");
  lying.size = 10;
  ASSERT_EQ(scanArchive({lying}), 0);
  EXPECT_EQ(si_->p_contentinfo[0].ObjectSize, 4u);
}

// LZC codes a run of one byte value far tighter than deflate: a few MiB of zeros pack beyond the
// 1032 that bounds stored and LZH members. An LZC member is refused only when it declares more
// than LZC's own largest expansion could make of its blocks.
TEST_F(SapcarScan, LzcMembersAreBoundByLzcsOwnLargestExpansion) {
  gSettings.maxSizeKb = -1;
  ASSERT_EQ(scanArchive({StoredFile("m", kMarker)}), -2);

  const Bytes zeros(4u << 20, 0);
  const Bytes compressed = qf::testing::MakeLzcStream(zeros, 14);  // the compress program's coding
  ASSERT_GT(zeros.size() / compressed.size(), SAPCAR_RATIO_LIMIT);
  Entry zeroFile;
  zeroFile.name = "zeros.bin";
  zeroFile.blocks.push_back(sapcar_test::Compressed(compressed, zeros, true));
  const size_t before = engine_->requests();
  ASSERT_EQ(scanArchive({zeroFile}), 0) << message_;
  ASSERT_EQ(engine_->requests(), before + 1);
  EXPECT_TRUE(engine_->data(before) == AsString(zeros));

  // The codes of the largest expansion at 12 bits, each standing for one zero more than the last
  // until the dictionary is full, then the longest one again and again.
  uint64_t length = 0;
  const Bytes codes = qf::testing::MaximalLzwCodes(12, 800, &length);
  Bytes maximal = qf::testing::SapHeader(static_cast<uint32_t>(length), 12);
  maximal.insert(maximal.end(), codes.begin(), codes.end());
  ASSERT_GT(length / maximal.size(), SAPCAR_RATIO_LIMIT);
  Entry longest;
  longest.name = "longest.bin";
  longest.blocks.push_back(sapcar_test::Compressed(maximal, Bytes(length, 0), true));
  ASSERT_EQ(scanArchive({longest}), 0);
  EXPECT_EQ(si_->p_contentinfo[0].ObjectSize, length);

  // Declared sizes beyond what the blocks' coding can make are refused before any allocation.
  const Bytes lzh = lzh_stream::MakeLzhStream(Bytes(64u << 10, 0));
  struct Case {
    const char* what;
    sapcar_test::Block block;
    uint64_t size;
  };
  const Case cases[] = {
      {"LZC beyond its largest expansion", sapcar_test::Compressed(compressed, {}, true),
       compressed.size() * (SAPCAR_LZC_RATIO_LIMIT + 1)},
      {"LZH beyond 1032", sapcar_test::Compressed(lzh, {}, true), lzh.size() * (SAPCAR_RATIO_LIMIT + 1)},
      {"stored beyond 1032", sapcar_test::Stored(ToBytes("0123456789"), true), 10 * (SAPCAR_RATIO_LIMIT + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Entry e;
    e.name = "lying.bin";
    e.size = c.size;
    e.blocks.push_back(c.block);
    ASSERT_EQ(scanArchive({e}), -6);
    EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, "Invalid ZIP compression ratio");
    EXPECT_STREQ(si_->p_virusinfo[0].pszObjectName, "archive.sar/lying.bin");
  }
}

// A ZIP archive larger when unpacked than MAXSIZE_KB allows is still only as large as it is: the
// size limit judges the object alone, not what its members or its inner archives declare.
TEST_F(ContentScan, ZipArchivesAgainstTheSizeLimit) {
  gSettings.maxSizeKb = 10240;
  gSettings.scanExtractDepth = 20;
  // 12 MiB of which 9 MiB do not compress (as media or packed data do) and 3 MiB of text do.
  std::string content;
  content.reserve(12u << 20);
  uint32_t seed = 2024;
  while (content.size() < (9u << 20)) {
    seed = seed * 1664525u + 1013904223u;
    content.push_back(static_cast<char>(seed >> 24));
  }
  while (content.size() < (12u << 20)) content += "Quarterly report, unit 42, all figures in EUR.\n";
  const std::string plain = qf::officetest::make_zip({{"media.bin", content}, {"readme.txt", "see media.bin\n"}});
  ASSERT_GT(plain.size(), 9000000u);
  ASSERT_LT(plain.size(), 10240u * 1024u);
  // The same member inside an inner archive: the inner archives declare more than the limit.
  const std::string nested = qf::officetest::make_zip({{"inner.zip", plain}});
  // And the archive itself over the limit.
  const std::string twice = qf::officetest::make_zip({{"media.bin", content}, {"copy.bin", content + "2"}});
  ASSERT_GT(twice.size(), 10240u * 1024u);

  ASSERT_EQ(scan("twice.zip", twice), -6);
  EXPECT_EQ(message_, "Maximum file size exceeded");
  EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, "Maximum file size exceeded");
  EXPECT_EQ(engine_->requests(), 0u);

  ASSERT_EQ(scan("media.zip", plain), 0) << message_;
  ASSERT_EQ(engine_->requests(), 1u);
  EXPECT_EQ(engine_->data(0).size(), plain.size());

  ASSERT_EQ(scan("nested.zip", nested), 0) << message_;
  ASSERT_EQ(engine_->requests(), 2u);
  EXPECT_EQ(engine_->data(1).size(), nested.size());
}

// Each member is a nested scan with its own type detection: 2,000 keep the test short under the
// sanitizers (10,000 take about 6 s in a normal build).
TEST_F(SapcarScan, ThousandsOfEmptyMembersPassWithoutTheEngine) {
  ASSERT_EQ(scanArchive({StoredFile("m", kMarker)}), -2);
  std::vector<Entry> entries;
  for (int i = 0; i < 2000; ++i) entries.push_back(StoredFile("m" + std::to_string(i), ""));
  ASSERT_EQ(scanArchive(entries), 0);
  EXPECT_EQ(si_->uiScanned, 2001u);
  EXPECT_EQ(engine_->requests(), 1u);
}

TEST_F(SapcarScan, ArchivesNestedBeyondTheExtractionDepthAreRefused) {
  ASSERT_EQ(scanArchive({StoredFile("m", kMarker)}), -2);
  gSettings.scanExtractDepth = 3;
  Bytes inner = ToBytes("harmless\n");
  for (int level = 0; level < 6; ++level) {
    Entry e;
    e.name = "level" + std::to_string(level) + ".sar";
    e.blocks.push_back(sapcar_test::Stored(inner, true));
    inner = WriteArchive({e});
  }
  archive_ = AsString(inner);
  ASSERT_EQ(scan("outer.sar", archive_), -6);
  EXPECT_EQ(message_, "Maximum extraction depth exceeded");
}

TEST_F(SapcarScan, TraversalNamesBlockTheArchiveBeforeItIsUnpacked) {
  ASSERT_EQ(scanArchive({StoredFile("../../etc/cron.d/x", "* * * * * root sh\n")}), -6);
  EXPECT_EQ(message_, "Directory traversal detected");
  EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, "Directory traversal");
  EXPECT_EQ(engine_->requests(), 0u);

  const std::string zip = ZipWithNames(temp_, {"ok.txt", "..\\..\\x"});
  ASSERT_EQ(scan("upload.zip", zip), -6);
  EXPECT_EQ(message_, "Directory traversal detected");
}

// ---- The check on its own -----------------------------------------------------------------------

TEST_F(ContentScan, TraversalCheckJudgesZipMemberNames) {
  struct Case {
    std::string name;
    int expected;
  };
  const Case cases[] = {
      {"a/../../x", -6},
      {"..\\x", -6},
      {"/etc/passwd", -6},
      {"\\windows\\x", -6},
      {"C:evil.dll", -6},
      {std::string(300, 'd') + "/../x", -6},  // far beyond any short name buffer
      {"docs\\..\\..\\x", -6},
      {"..", -6},
      {"..x", 0},
      {"dir/file..txt", 0},
      // Only a segment that is exactly ".." climbs out; these are names.
      {".../evil.txt", 0},
      {"a/.../b", 0},
      {".. /evil.txt", 0},
      {"...\\evil.txt", 0},
      {"normal/path.txt", 0},
  };
  char text[1024];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string zip = ZipWithNames(temp_, {"first.txt", c.name});
    text[0] = '\0';
    EXPECT_EQ(CheckBufferForDirectoryTraversal(reinterpret_cast<const uint8_t*>(zip.data()), zip.size(), "x.zip",
                                               "Zip archive data", text),
              c.expected);
    if (c.expected == -6) {
      EXPECT_STREQ(text, "Directory traversal detected in ZIP file");
    }
  }
}

TEST_F(ContentScan, TraversalCheckJudgesSapcarMemberNames) {
  struct Case {
    const char* name;
    int expected;
    const char* text;
  };
  const Case cases[] = {
      {"../x", -6, "Directory traversal detected in SAPCAR archive"},
      {"a/../../x", -6, "Directory traversal detected in SAPCAR archive"},
      {"..\\..\\x", -6, "Directory traversal detected in SAPCAR archive"},
      {"/etc/x", -6, "Absolute path in SAR-archive"},
      {"\\x", -6, "Absolute path in SAR-archive"},
      {"C:x", -6, "Absolute path in SAR-archive"},
      {"dir/a:b", -6, "Absolute path in SAR-archive"},
      {"..x", 0, ""},
      {".../x", 0, ""},
      {"dir/.. /x", 0, ""},
      {"dir/sub/file.txt", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes archive = WriteArchive({StoredFile("fine.txt", "x"), StoredFile(c.name, "y")});
    char text[1024] = "";
    EXPECT_EQ(CheckBufferForDirectoryTraversal(archive.data(), archive.size(), "a.sar", "SAPCAR archive data", text),
              c.expected);
    EXPECT_STREQ(text, c.text);
    // Without "SAPCAR" in the description the entries are not examined.
    EXPECT_EQ(CheckBufferForDirectoryTraversal(archive.data(), archive.size(), "a.sar", "data", text), 0);
  }
}

TEST_F(ContentScan, FileVariantOfTheTraversalCheck) {
  const std::string zipPath = temp_ + "/names.zip";
  ZipWithNames(temp_, {"../up.txt"});
  char text[1024] = "";
  EXPECT_EQ(CheckForDirectoryTraversal(zipPath.c_str(), "Zip archive data", text), -6);
  EXPECT_EQ(std::string(text), "Directory traversal in " + zipPath);

  const std::string sarPath = temp_ + "/abs.sar";
  write_file(sarPath, AsString(WriteArchive({StoredFile("/abs", "x")})));
  EXPECT_EQ(CheckForDirectoryTraversal(sarPath.c_str(), "SAPCAR archive data", text), -6);
  EXPECT_STREQ(text, "Absolute path in SAR-archive /abs");
  write_file(sarPath, AsString(WriteArchive({StoredFile("rel/ok", "x")})));
  EXPECT_EQ(CheckForDirectoryTraversal(sarPath.c_str(), "SAPCAR archive data", text), 0);
}

}  // namespace
}  // namespace qf::coretest
