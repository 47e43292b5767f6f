// ZIP inspection through the central directory: the bomb ratios with declared sizes forged by a
// small test-side writer (32-bit and ZIP64 directory entries), member-name and encryption searches,
// and archives made by minizip the ordinary way.
#include "content/zip_inspect.h"

#include <gtest/gtest.h>
#include <minizip/zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive_check.h"
#include "zip_layout.h"

namespace {

struct ForgedMember {
  std::string name;
  uint64_t compressed = 0;    // declared in the directory
  uint64_t uncompressed = 0;  // declared in the directory
  uint16_t flags = 0;
};

void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
void put64(std::string& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v));
  put32(out, static_cast<uint32_t>(v >> 32));
}

// A stored archive whose directory declares the given sizes (the members hold no data): what a
// bomb's directory looks like to a reader that does not decompress. Sizes that do not fit 32 bits
// go into a ZIP64 extra field, as real ZIP64 writers do. `padding` bytes after the directory let
// a test choose the container length.
std::string forge_zip(const std::vector<ForgedMember>& members, size_t padding = 0) {
  std::string out;
  std::vector<uint32_t> offsets;
  for (const auto& m : members) {
    offsets.push_back(static_cast<uint32_t>(out.size()));
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, m.flags);
    put16(out, 0);  // stored
    put16(out, 0);
    put16(out, 0x21);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put16(out, static_cast<uint32_t>(m.name.size()));
    put16(out, 0);
    out += m.name;
  }
  const uint32_t directoryStart = static_cast<uint32_t>(out.size());
  for (size_t i = 0; i < members.size(); ++i) {
    const auto& m = members[i];
    const bool wide = m.compressed >= 0xFFFFFFFFu || m.uncompressed >= 0xFFFFFFFFu;
    put32(out, 0x02014b50);
    put16(out, 45);
    put16(out, wide ? 45 : 20);
    put16(out, m.flags);
    put16(out, 8);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, 0);
    put32(out, wide ? 0xFFFFFFFFu : static_cast<uint32_t>(m.compressed));
    put32(out, wide ? 0xFFFFFFFFu : static_cast<uint32_t>(m.uncompressed));
    put16(out, static_cast<uint32_t>(m.name.size()));
    put16(out, wide ? 20 : 0);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put32(out, 0);
    put32(out, offsets[i]);
    out += m.name;
    if (wide) {
      put16(out, 0x0001);
      put16(out, 16);
      put64(out, m.uncompressed);
      put64(out, m.compressed);
    }
  }
  const uint32_t directorySize = static_cast<uint32_t>(out.size()) - directoryStart;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(members.size()));
  put16(out, static_cast<uint32_t>(members.size()));
  put32(out, directorySize);
  put32(out, directoryStart);
  put16(out, static_cast<uint32_t>(padding));
  out.append(padding, ' ');  // the archive comment carries the padding
  return out;
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint32_t size32(const std::string& s) { return static_cast<uint32_t>(s.size()); }

// Pads the forged archive up to `length` bytes through its comment.
std::string forge_zip_of_length(const std::vector<ForgedMember>& members, size_t length) {
  const std::string bare = forge_zip(members);
  EXPECT_LE(bare.size(), length);
  return forge_zip(members, length - bare.size());
}

TEST(ZipBomb, RatiosOfDeclaredSizesDecide) {
  struct Case {
    const char* what;
    std::vector<ForgedMember> members;
    size_t length;
    int expected;
  };
  const Case cases[] = {
      {"total ratio 1033 exceeds the threshold", {{"a.txt", 1, 1033}}, 2000, 1},
      {"total ratio 1032 does not", {{"a.txt", 1, 1032}}, 2000, 0},
      {"container ratio decides when the total ratio is 1000",
       {{"a.txt", 2000000, 2000000000}},
       1000,
       1},
      {"a member with compressed size 0 adds nothing", {{"empty", 0, 4000000000u}, {"b.txt", 10, 20}}, 2000, 0},
      {"the sum over members counts", {{"a", 1, 600}, {"b", 1, 1500}}, 4000, 1},
      // 4 GiB + 100 declared through ZIP64: read as 32 bits it would be 100 bytes out of a
      // compressed size of 0, and the member would count for nothing.
      {"ZIP64 sizes are read whole", {{"big.bin", 0x100000000ull, 0x100000064ull}}, 1000, 1},
  };
  for (const auto& c : cases) {
    const std::string zip = forge_zip_of_length(c.members, c.length);
    uint64_t entries = 999;
    EXPECT_EQ(CheckForZIPbomb(bytes(zip), zip.size(), &entries), c.expected) << c.what;
    EXPECT_EQ(entries, c.members.size()) << c.what;
  }
}

// Every archive a reader may open in the object is judged: a bomb behind a decoy record or inside
// the comment of a clean archive counts as much as one alone.
TEST(ZipBomb, EveryArchiveIsJudged) {
  const std::string clean = forge_zip({{"readme.txt", 10, 20}});
  const std::string bomb = forge_zip({{"zeros.bin", 1, 1033}});
  const std::string mild = forge_zip({{"zeros.bin", 1, 1032}});
  const struct {
    const char* what;
    std::string data;
    int expected;
  } cases[] = {
      {"alone", bomb, 1},
      {"behind a decoy record", qf::ziptest::with_comment(clean, bomb), 1},
      {"with a decoy inside its comment", qf::ziptest::with_comment(bomb, clean), 1},
      {"behind a stub", std::string(1000, '\0') + bomb, 1},
      {"within the ratio, behind a decoy record", qf::ziptest::with_comment(clean, mild), 0},
  };
  for (const auto& c : cases) {
    uint64_t entries = 0;
    EXPECT_EQ(CheckForZIPbomb(bytes(c.data), c.data.size(), &entries), c.expected) << c.what;
  }
}

TEST(ZipBomb, EmptyArchiveAndNonArchives) {
  const std::string empty = forge_zip({});
  uint64_t entries = 999;
  EXPECT_EQ(CheckForZIPbomb(bytes(empty), empty.size(), &entries), 0);
  EXPECT_EQ(entries, 0u);
  EXPECT_EQ(ZpsSearchZipBufferForPattern(bytes(empty), size32(empty), "dummy"), 0);
  EXPECT_EQ(ZpsSearchZipBufferForEncrypted(bytes(empty), size32(empty)), 0);

  const std::string texts[] = {"", "PK", "plain text, no archive at all", std::string(100, '\0')};
  for (const auto& t : texts) {
    uint64_t untouched = 7;
    EXPECT_EQ(CheckForZIPbomb(bytes(t), t.size(), &untouched), -1);
    EXPECT_EQ(untouched, 7u);
    EXPECT_EQ(ZpsSearchZipBufferForPattern(bytes(t), size32(t), ""), -1);
    EXPECT_EQ(ZpsSearchZipBufferForEncrypted(bytes(t), size32(t)), -1);
  }
}

TEST(ZipSearch, NamesAndEncryptedMembers) {
  const std::string longName = std::string(1000, 'd') + "/vbaProject.bin";
  const std::string zip = forge_zip({{"[Content_Types].xml", 10, 20},
                                     {"word/vbaProject.bin", 10, 20},
                                     {longName, 10, 20},
                                     {"last.bin", 10, 20, 1}});
  EXPECT_EQ(ZpsSearchZipBufferForPattern(bytes(zip), size32(zip), "VBAPROJECT.BIN"), 1);
  EXPECT_EQ(ZpsSearchZipBufferForPattern(bytes(zip), size32(zip), "vbaProjectSignature.bin"), 0);
  EXPECT_EQ(ZpsSearchZipBufferForPattern(bytes(zip), size32(zip), ""), 1);
  EXPECT_EQ(ZpsSearchZipBufferForPattern(bytes(zip), size32(zip), "dummy"), 0);
  // A name longer than any fixed buffer is compared whole: the pattern sits at its end.
  const std::string onlyLong = forge_zip({{longName, 10, 20}});
  EXPECT_EQ(ZpsSearchZipBufferForPattern(bytes(onlyLong), size32(onlyLong), "ddd/VBAproject"), 1);
  // Only the last member is encrypted.
  EXPECT_EQ(ZpsSearchZipBufferForEncrypted(bytes(zip), size32(zip)), 1);
  const std::string plain = forge_zip({{"a", 1, 1}, {"b", 1, 1}});
  EXPECT_EQ(ZpsSearchZipBufferForEncrypted(bytes(plain), size32(plain)), 0);
}

// A member name's first path component is the name up to its first "/", the whole name when it
// has none; it is compared with A-Z folded, as the pattern search compares.
TEST(ZipSearch, FirstPathComponents) {
  struct Case {
    std::vector<std::string> names;
    const char* component;
    int expected;
  };
  const Case cases[] = {
      {{"[Content_Types].xml", "_rels/.rels", "word/document.xml"}, "word", 1},
      {{"Word/document.xml"}, "word", 1},
      {{"xl/workbook.xml"}, "XL", 1},
      {{"word/"}, "word", 1},  // a folder's own entry
      {{"word", "ppt"}, "ppt", 1},
      {{"ppt/embeddings/Microsoft_Word_Document1.docx", "customXml/word/item1.xml"}, "word", 0},
      {{"words/document.xml", "wor/document.xml", "xword/document.xml"}, "word", 0},
      {{"/word/document.xml", "./word/document.xml"}, "word", 0},
      {{std::string("word\0/document.xml", 18), std::string("wo\0d/x", 6)}, "word", 0},
      {{std::string(65535, 'w')}, "word", 0},
      {{std::string(65535, 'w'), "word/" + std::string(65530, 'a')}, "word", 1},
  };
  for (const Case& c : cases) {
    std::vector<ForgedMember> members;
    for (const std::string& name : c.names) members.push_back({name, 1, 1});
    const std::string zip = forge_zip(members);
    EXPECT_EQ(ZpsSearchZipBufferForFirstComponent(bytes(zip), size32(zip), c.component), c.expected)
        << c.names.front().substr(0, 40) << " / " << c.component;
  }
  const std::string empty = forge_zip({});
  EXPECT_EQ(ZpsSearchZipBufferForFirstComponent(bytes(empty), size32(empty), "word"), 0);
  const std::string text = "word/document.xml";
  EXPECT_EQ(ZpsSearchZipBufferForFirstComponent(bytes(text), size32(text), "word"), -1);
}

// An archive cut before its directory is still read by a streaming reader, from its first local
// header on: the members whose headers stand whole are found. Cut inside its first header, it is
// no archive at all.
TEST(ZipSearch, TruncatedArchiveIsReadAsAStreamingReaderReadsIt) {
  const std::string zip = forge_zip({{"word/vbaProject.bin", 10, 20}});
  for (size_t cut : {zip.size() - 12, zip.size() - 22, size_t{30 + 19}}) {
    const std::string part = zip.substr(0, cut);
    EXPECT_EQ(ZpsSearchZipBufferForPattern(bytes(part), size32(part), "vba"), 1) << cut;
  }
  for (size_t cut : {size_t{30 + 18}, size_t{29}, size_t{4}}) {
    const std::string part = zip.substr(0, cut);
    EXPECT_EQ(ZpsSearchZipBufferForPattern(bytes(part), size32(part), "vba"), -1) << cut;
  }
}

// Archives written by minizip and by the zip program, in memory and on disk.
TEST(ZipSearch, RealArchives) {
  const auto dir = std::filesystem::temp_directory_path() / ("qf_zipinspect_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "real.zip").string();
  {
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zf, nullptr);
    const std::string text(100000, 'a');
    zip_fileinfo info{};
    ASSERT_EQ(zipOpenNewFileInZip(zf, "xl/embeddings/oleObject1.bin", &info, nullptr, 0, nullptr, 0, nullptr,
                                  Z_DEFLATED, 9),
              ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zf, text.data(), static_cast<unsigned>(text.size())), ZIP_OK);
    zipCloseFileInZip(zf);
    zipClose(zf, nullptr);
  }
  const std::string zip = qf::coretest::read_file(path);
  uint64_t entries = 0;
  EXPECT_EQ(CheckForZIPbomb(bytes(zip), zip.size(), &entries), 0);
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(ZpsSearchZipBufferForPattern(bytes(zip), size32(zip), "/EMBEDDINGS/"), 1);
  EXPECT_EQ(ZpsSearchZipFileForPattern(path.c_str(), "oleobject"), 1);
  EXPECT_EQ(ZpsSearchZipFileForPattern(path.c_str(), "macros"), 0);
  EXPECT_EQ(ZpsSearchZipFileForPattern((dir / "missing.zip").c_str(), ""), -1);

  // Deflate stops near 1032:1, the threshold; bzip2 packs 20 MiB of zeros into about 200 bytes.
  // A real bomb's directory is read the same way as the forged ones.
  const std::string zeros = (dir / "zeros.bin").string();
  { std::ofstream(zeros, std::ios::binary) << std::string(20 * 1024 * 1024, '\0'); }
  const std::string bomb = (dir / "bomb.zip").string();
  ASSERT_EQ(qf::coretest::run_program({"/usr/bin/zip", "-q", "-Z", "bzip2", "-j", bomb, zeros}), 0);
  const std::string bombBytes = qf::coretest::read_file(bomb);
  EXPECT_EQ(CheckForZIPbomb(bytes(bombBytes), bombBytes.size(), &entries), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
