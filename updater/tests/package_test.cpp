// Unpacking of update packages: a good package lands below its fresh target folder; a package
// with any member that could reach outside it, a link, too many members or a member too large is
// refused as a whole, and nothing is written outside the target.
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mscan_test_support.h"
#include "update_fixture.h"
#include "updater.h"

namespace {

namespace fs = std::filesystem;
using mscan::testing::TempDir;

// One archive entry to build: its path inside the package, its bytes, the Unix file type and
// permission bits to record, and an optional size to claim for it.
struct Member {
  std::string name;
  std::string data;
  unsigned mode = 0100644;  // Unix mode recorded in the external attributes
  // When nonzero, the member is written raw and closed with this value as its uncompressed size,
  // so the package claims a size its data lacks; for example, uint64_t{10} << 30 claims 10 GiB for
  // a single byte.
  uint64_t declared = 0;    // 0: the real size
};

// A package of the members, written by minizip with Unix attributes.
std::string MakePackage(const std::string& path, const std::vector<Member>& members) {
  // APPEND_STATUS_CREATE starts a new archive at path; any minizip failure throws, so a test stops
  // instead of extracting a package that was never written.
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!zf) throw std::runtime_error("zipOpen64");
  for (const Member& m : members) {
    zip_fileinfo info{};
    // The Unix mode sits in the high 16 bits of the external attributes: 0100644 is a regular
    // rw-r--r-- file, 040755 a directory, 0120777 a symlink and 010644 a fifo.
    info.external_fa = static_cast<uLong>(m.mode) << 16;
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size()));
    // A raw member is stored with method 0 and its CRC given up front, because minizip does not
    // compress or checksum raw data itself.
    const int raw = m.declared != 0 ? 1 : 0;
    // Version-made-by (3 << 8) | 20 names host system 3, Unix, so a reader takes the external
    // attributes as a Unix mode; the final 1 writes zip64 headers.
    if (zipOpenNewFileInZip4_64(zf, m.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, raw ? 0 : Z_DEFLATED,
                                raw ? 0 : Z_DEFAULT_COMPRESSION, raw, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                nullptr, crc, (3 << 8) | 20, 0, 1) != ZIP_OK ||
        zipWriteInFileInZip(zf, m.data.data(), static_cast<unsigned>(m.data.size())) != ZIP_OK) {
      throw std::runtime_error("cannot add " + m.name);
    }
    // Only the raw close records m.declared as the size; a normal close records the bytes actually
    // written.
    int rc = raw ? zipCloseFileInZipRaw64(zf, m.declared, crc) : zipCloseFileInZip(zf);
    if (rc != ZIP_OK) throw std::runtime_error("cannot close " + m.name);
  }
  zipClose(zf, nullptr);
  return path;
}

// Each test gets a fresh temporary directory in which version/ exists but version/.package does
// not, because extraction wants its target to be absent.
class Package : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string zip_ = dir_ / "package.zip";
  std::string target_ = dir_ / "version/.package";
  void SetUp() override { fs::create_directories(dir_ / "version"); }
};

TEST_F(Package, AGoodPackageLandsBelowItsFreshTarget) {
  MakePackage(zip_, {{"lib/", "", 040755}, {"lib/mscan64a.so", "engine"}, {"avvscan.dat", "data"}});
  ASSERT_EQ(UpdExtractPackage(zip_.c_str(), target_.c_str()), UPD_UNZ_OK);
  EXPECT_EQ(mscan::testing::ReadFile(target_ + "/lib/mscan64a.so"), "engine");
  EXPECT_EQ(mscan::testing::ReadFile(target_ + "/avvscan.dat"), "data");
  struct stat st {};
  ASSERT_EQ(stat((target_ + "/avvscan.dat").c_str(), &st), 0);
  // The 0644 permissions come from the mode recorded in the member; the file type bits are masked
  // off.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The target is always fresh: a second extraction into it is refused.
  EXPECT_EQ(UpdExtractPackage(zip_.c_str(), target_.c_str()), UPD_UNZ_NO_TARGET);
}

TEST_F(Package, HostileMembersRefuseTheWholePackageAndWriteNothingOutside) {
  struct Case {
    const char* what;
    std::vector<Member> members;
  };
  const std::vector<Case> cases = {
      {"parent", {{"ok.dat", "x"}, {"../x", "escaped"}}},
      {"deep parent", {{"a/../../x", "escaped"}}},
      {"absolute", {{"/abs", "escaped"}}},
      {"backslash", {{"..\\x", "escaped"}}},
      {"drive", {{"c:x", "escaped"}}},
      {"symlink", {{"link", "/etc/passwd", 0120777}}},
      {"fifo", {{"pipe", "", 010644}}},
      {"10 GB member", {{"avvscan.dat", "x", 0100644, uint64_t{10} << 30}}},
      {"duplicate", {{"a.dat", "one"}, {"a.dat", "two"}}},
  };
  // Every case builds its package in its own directory, so a file that escaped in one case cannot
  // hide or fake the result of another.
  for (const Case& c : cases) {
    TempDir work;
    fs::create_directories(work / "version");
    const std::string zip = MakePackage(work / "p.zip", c.members);
    const std::string target = work / "version/.package";
    EXPECT_EQ(UpdExtractPackage(zip.c_str(), target.c_str()), UPD_UNZ_REFUSED) << c.what;
    EXPECT_FALSE(fs::exists(work / "x")) << c.what;
    EXPECT_FALSE(fs::exists(work / "version/x")) << c.what;
    EXPECT_FALSE(fs::exists(target + "/link")) << c.what;
  }
}

TEST_F(Package, MemberCountAndTotalSizeAreCapped) {
  UpdPackageLimits limits;
  limits.max_members = 3;
  limits.max_total_bytes = 1000;
  // Four members against a limit of 3 are refused before the target is created.
  MakePackage(zip_, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}});
  EXPECT_EQ(UpdExtractPackage(zip_.c_str(), target_.c_str(), limits), UPD_UNZ_REFUSED);
  EXPECT_FALSE(fs::exists(target_)) << "refused before anything was created";

  const std::string big = dir_ / "big.zip";
  // Two members of 600 bytes make 1200 in total: refused under a cap of 1000 and accepted under
  // 1200, so a total equal to the cap passes.
  MakePackage(big, {{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}});
  EXPECT_EQ(UpdExtractPackage(big.c_str(), target_.c_str(), limits), UPD_UNZ_REFUSED);
  limits.max_total_bytes = 1200;
  EXPECT_EQ(UpdExtractPackage(big.c_str(), target_.c_str(), limits), UPD_UNZ_OK);
}

TEST_F(Package, DamagedOrMissingArchivesFail) {
  EXPECT_EQ(UpdExtractPackage((dir_ / "missing.zip").c_str(), target_.c_str()), UPD_UNZ_CANNOT_OPEN);
  // A file that starts with a local-header signature but holds no valid archive fails to open,
  // just like a missing file.
  mscan::testing::WriteFile(zip_, "PK\x03\x04 this is not an archive");
  EXPECT_EQ(UpdExtractPackage(zip_.c_str(), target_.c_str()), UPD_UNZ_CANNOT_OPEN);
  // A member whose bytes were changed after packing fails its CRC.
  MakePackage(zip_, {{"a.dat", std::string(5000, 'q')}});
  std::string bytes = mscan::testing::ReadFile(zip_);
  // The test expects offset 60 to fall inside the member's data; only failure is checked, because
  // the damage may show as a CRC mismatch or as a decompression error.
  bytes[60] = static_cast<char>(bytes[60] ^ 0x55);
  mscan::testing::WriteFile(zip_, bytes);
  EXPECT_NE(UpdExtractPackage(zip_.c_str(), target_.c_str()), UPD_UNZ_OK);
}

TEST(PackageNames, SafeNames) {
  // Dots count only as a whole path component: "..a", "a.." and "..." pass, while an empty name, a
  // leading slash, any ".." component, a backslash or a drive prefix are refused.
  for (const char* ok : {"a", "lib/mscan64a.so", "a/b/c/", "..a", "a..", "a/.../b"}) {
    EXPECT_TRUE(UpdMemberNameIsSafe(ok)) << ok;
  }
  for (const char* bad : {"", "/a", "..", "../a", "a/..", "a/../b", "a\\b", "c:a"}) {
    EXPECT_FALSE(UpdMemberNameIsSafe(bad)) << bad;
  }
}

}  // namespace
