// ZIP archives inside ZIP archives: a 42.zip-style bomb (deflate at every layer) passes the
// ratio of its top layer, so the declared sizes of the members of inner archives are summed too,
// down to the extraction depth and reading only what it takes to reach their directories.
#include <minizip/zip.h>

#include <string>
#include <vector>

#include "content/zip_inspect.h"
#include "content/zip_members.h"
#include "core_fixture.h"
#include "settings.h"

namespace qf::coretest {
namespace {

// A ZIP archive of the members (name, bytes), deflated, written through a file.
std::string Zip(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& members) {
  const std::string path = dir + "/layer.zip";
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  for (const auto& [name, bytes] : members) {
    zip_fileinfo info{};
    zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9, 0);
    zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size()));
    zipCloseFileInZip(zip);
  }
  zipClose(zip, nullptr);
  return read_file(path);
}

// `layers` levels of 16 copies of the level below, the bottom one holding 16 MiB of zeros.
std::string NestedBomb(const std::string& dir, int layers) {
  std::string layer = Zip(dir, {{"zeros.bin", std::string(16u << 20, '\0')}});
  for (int level = 0; level < layers; ++level) {
    std::vector<std::pair<std::string, std::string>> copies;
    for (int i = 0; i < 16; ++i) copies.push_back({"l" + std::to_string(level) + "_" + std::to_string(i) + ".zip", layer});
    layer = Zip(dir, copies);
  }
  return layer;
}

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

class ZipNested : public BaseDirFixture {};

TEST_F(ZipNested, InnerDirectoriesAreSummedDownToTheDepth) {
  const std::string bomb = NestedBomb(temp_, 3);  // 16^3 copies of 16 MiB: 64 GiB declared
  ASSERT_LT(bomb.size(), 2u << 20);
  constexpr uint64_t kNoStop = UINT64_MAX;
  // Depth 0 sees only the top layer, 16 small archives: within the ratio of the top layer.
  EXPECT_LT(ZipNestedDeclaredSize(Bytes(bomb), bomb.size(), 0, 64u << 20, kNoStop), 1032u * bomb.size());
  EXPECT_GE(ZipNestedDeclaredSize(Bytes(bomb), bomb.size(), 3, 64u << 20, kNoStop), 4096ull * (16u << 20));
  // The walk stops once the sum passes what the caller needs to know.
  const uint64_t stopped = ZipNestedDeclaredSize(Bytes(bomb), bomb.size(), 3, 64u << 20, 1u << 30);
  EXPECT_GT(stopped, 1u << 30);
  EXPECT_LT(stopped, 4096ull * (16u << 20));
  // Data that is no archive sums to nothing.
  EXPECT_EQ(ZipNestedDeclaredSize(Bytes(std::string("no zip here")), 11, 3, 64u << 20, kNoStop), 0u);
}

TEST_F(ZipNested, FiftyLevelsDeepEndAtTheDepthBound) {
  std::string layer = Zip(temp_, {{"x.txt", "inner text"}});
  for (int i = 0; i < 50; ++i) layer = Zip(temp_, {{"level.zip", layer}});
  const uint64_t sum = ZipNestedDeclaredSize(Bytes(layer), layer.size(), 20, 64u << 20, UINT64_MAX);
  EXPECT_GT(sum, 0u);
  EXPECT_LT(sum, 21u * layer.size());
}

TEST_F(ZipNested, TheBombCheckCatchesNestedLayersAndTheSizeLimit) {
  uint64_t entries = 0;
  gSettings.maxSizeKb = -1;
  const std::string bomb = NestedBomb(temp_, 3);
  // The top layer alone passes the ratio test: only the nested sum finds the bomb.
  gSettings.scanExtractDepth = 0;
  EXPECT_EQ(CheckForZIPbomb(Bytes(bomb), bomb.size(), &entries), 0);
  EXPECT_EQ(entries, 16u);
  gSettings.scanExtractDepth = 20;
  EXPECT_EQ(CheckForZIPbomb(Bytes(bomb), bomb.size(), &entries), 1);

  // Ordinary archives inside an archive pass.
  const std::string inner = Zip(temp_, {{"a.txt", "alpha text\n"}, {"b.txt", "beta text\n"}});
  const std::string outer = Zip(temp_, {{"one.zip", inner}, {"two.zip", inner}, {"readme.txt", "outer\n"}});
  EXPECT_EQ(CheckForZIPbomb(Bytes(outer), outer.size(), &entries), 0);
}

// The size limit and archives: MAXSIZE_KB judges the object's own size, never what its members or
// the members of its inner archives declare. Inner archives that together declare more than the
// limit, far within the bomb ratio, pass the bomb check; a nested bomb is one whatever the limit.
TEST_F(ZipNested, InnerArchivesAreJudgedByTheRatioNotTheSizeLimit) {
  uint64_t entries = 0;
  gSettings.scanExtractDepth = 20;
  // 4 MiB of report lines: they deflate to about a fifth, far within the ratio.
  std::string report;
  for (int row = 0; report.size() < (4u << 20); ++row) {
    report += "row " + std::to_string(row) + ";" + std::to_string(row * 7919 % 100003) + ";EUR;" +
              std::to_string(row % 97) + "\n";
  }
  const std::string flat = Zip(temp_, {{"report.csv", report}, {"notes.txt", "see the report\n"}});
  const std::string inner = Zip(temp_, {{"report.csv", report}});
  const std::string nested = Zip(temp_, {{"readme.txt", "the report is inside\n"}, {"report.zip", inner}});
  const std::string bomb = NestedBomb(temp_, 2);
  ASSERT_LT(nested.size(), 2u << 20);
  // The inner archive does declare more than the smallest limit below.
  ASSERT_GT(ZipNestedDeclaredSize(Bytes(nested), nested.size(), 20, 64u << 20, UINT64_MAX), 4u << 20);

  struct Case {
    const char* what;
    const std::string* archive;
    int64_t maxSizeKb;
    int expected;
  };
  const Case cases[] = {
      {"nested bomb, beyond the limit", &bomb, 1024, 1},
      {"nested bomb, no limit", &bomb, -1, 1},
      {"nested, beyond the limit", &nested, 1024, 0},
      {"nested, within the limit", &nested, 8192, 0},
      {"nested, no limit", &nested, -1, 0},
      {"flat, members beyond the limit", &flat, 1024, 0},
      {"flat, no limit", &flat, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gSettings.maxSizeKb = c.maxSizeKb;
    EXPECT_EQ(CheckForZIPbomb(Bytes(*c.archive), c.archive->size(), &entries), c.expected);
  }
  // An inner archive too large to be looked into still counts as one.
  gSettings.maxSizeKb = 1024;
  const std::string big = Zip(temp_, {{"big.zip", Zip(temp_, {{"big.csv", report + report}})}});
  const uint64_t sum = ZipNestedDeclaredSize(Bytes(big), big.size(), 20, 1024, UINT64_MAX, nullptr);
  bool bigIsNested = false;
  EXPECT_EQ(ZipNestedDeclaredSize(Bytes(big), big.size(), 20, 1024, UINT64_MAX, &bigIsNested), sum);
  EXPECT_TRUE(bigIsNested);
  EXPECT_EQ(CheckForZIPbomb(Bytes(big), big.size(), &entries), 0);
  bool none = true;
  ZipNestedDeclaredSize(Bytes(flat), flat.size(), 20, 64u << 20, 0, &none);
  EXPECT_FALSE(none);
  gSettings.maxSizeKb = -1;
}

}  // namespace
}  // namespace qf::coretest
