// Tests of the MD5 digest (published vectors, lengths around the padding boundary, piecewise and
// unaligned feeding) and of the file check against an md5 file.
#include "runtime/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Writes each byte as two lower-case hex digits, high nibble first, so byte 0x3c gives "3c" and 16
// bytes give 32 characters.
std::string hex(const unsigned char d[16]) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

std::string md5_of(const void* data, size_t n) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  // The length goes through int because MD5Update takes an int count.
  MD5Update(&ctx, data, static_cast<int>(n));
  unsigned char d[16];
  MD5Final(&ctx, d);
  return hex(d);
}

std::string md5_of(const std::string& s) { return md5_of(s.data(), s.size()); }

TEST(Md5, PublishedTestSuite) {
  struct Case {
    const char* message;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) EXPECT_EQ(md5_of(c.message), c.digest) << '"' << c.message << '"';
}

TEST(Md5, LengthsAroundThePaddingBoundary) {
  // The trailer needs a second block from 56 bytes on; a fault there shows at exactly these sizes.
  struct Case {
    size_t n;
    const char* digest;
  } cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},  {56, "3b0c8ac703f828b04c6c197006d17218"},
      {57, "652b906d60af96844ebd21b674f35e93"},  {63, "b06521f39153d618550606be297466d5"},
      {64, "014842d480b571495a4a0363793f7367"},  {65, "c743a45e0d2e6a95cb859adae0248435"},
      {119, "8a7bd0732ed6a28ce75f6dabc90e1613"}, {120, "5f61c0ccad4cac44c75ff505e1f1e537"},
      {128, "e510683b3f5ffe4093d021808bc6ff70"}, {1000000, "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const Case& c : cases) EXPECT_EQ(md5_of(std::string(c.n, 'a')), c.digest) << c.n << " x 'a'";
}

TEST(Md5, PiecewiseAndUnalignedFeedingGivesTheSameDigest) {
  std::vector<unsigned char> message(5000);
  // A xorshift generator with a fixed seed gives the same 5000 pseudo-random bytes on every run.
  uint32_t x = 2463534242u;
  for (auto& b : message) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<unsigned char>(x);
  }
  const std::string whole = md5_of(message.data(), message.size());
  // Sizes one below, at and one above the 64-byte block, plus a large one; in pieces of 64 the
  // 5000 bytes end with a short piece of 8 (78 × 64 = 4992), which the min below allows for.
  for (size_t piece : {1, 63, 64, 65, 127, 4096}) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    for (size_t at = 0; at < message.size(); at += piece)
      MD5Update(&ctx, message.data() + at, static_cast<int>(std::min(piece, message.size() - at)));
    unsigned char d[16];
    MD5Final(&ctx, d);
    EXPECT_EQ(hex(d), whole) << "pieces of " << piece;
  }
  // The same bytes from every misalignment of the source.
  std::vector<unsigned char> shifted(message.size() + 8);
  // The eight spare bytes let the whole message fit at every offset from 1 to 7.
  for (size_t offset = 1; offset < 8; ++offset) {
    std::copy(message.begin(), message.end(), shifted.begin() + offset);
    EXPECT_EQ(md5_of(shifted.data() + offset, message.size()), whole) << "offset " << offset;
  }
}

TEST(Md5, NonPositiveLengthAddsNothing) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  // Counts of 0 and -5 must change nothing, so the digest equals that of "abc" alone.
  MD5Update(&ctx, "abc", 0);
  MD5Update(&ctx, "abc", -5);
  MD5Update(&ctx, "abc", 3);
  unsigned char d[16];
  MD5Final(&ctx, d);
  EXPECT_EQ(hex(d), "900150983cd24fb0d6963f7d28e17f72");
}

class CheckMd5Test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qf_md5_XXXXXX").string();
    // mkdtemp fills in the X's in place, so the pattern goes through the string's writable buffer.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(CheckMd5Test, ComparesFirst32CharactersCaseSensitively) {
  // The explicit length 31 keeps the bytes after the embedded NUL; built from the pointer alone
  // the string would stop at 16 characters.
  const std::string package("engine package\r\n\x00\x01\xff binary tail", 31);
  const std::string sum = md5_of(package);
  std::string upper = sum;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  std::string oneOff = sum;
  // Changes only the last of the 32 digits, so a check of fewer digits would wrongly pass this
  // case.
  oneOff[31] = oneOff[31] == '0' ? '1' : '0';
  const std::string data = write("download", package);
  // Expected results: 0 for a match, 1 for a digest that differs, -1 when the md5 file holds fewer
  // than 32 characters.
  struct Case {
    const char* what;
    std::string md5Content;
    int expected;
  } cases[] = {
      {"one digit different", oneOff, 1},  // the check can say "differs" at all
      {"exact", sum, 0},
      {"listing line", sum + "  download\n", 0},
      {"followed by garbage", sum + "garbage without separator", 0},
      {"upper case", upper, 1},
      {"31 characters", sum.substr(0, 31), -1},
      {"empty", "", -1},
  };
  for (const Case& c : cases) {
    std::string md5File = write("download.md5", c.md5Content);
    EXPECT_EQ(CheckMD5(data.c_str(), md5File.c_str()), c.expected) << c.what;
  }
}

TEST_F(CheckMd5Test, FileLargerThanOneChunkAndMissingFiles) {
  // 3 × 8192 + 17 = 24593 bytes, a size that is a multiple of neither 8192 nor 64.
  std::string package(3 * 8192 + 17, '\0');
  // Bytes follow i * 7 modulo 256, so the content is not all one value.
  for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7);
  const std::string data = write("download", package);
  const std::string md5File = write("download.md5", md5_of(package) + "\n");
  EXPECT_EQ(CheckMD5(data.c_str(), md5File.c_str()), 0);

  // Content one byte shorter, checked against the same md5 file, must give 1 and not an error.
  const std::string other = write("other", package.substr(1));
  EXPECT_EQ(CheckMD5(other.c_str(), md5File.c_str()), 1);

  const std::string missing = (dir_ / "missing").string();
  // A missing file on either side gives -1.
  EXPECT_EQ(CheckMD5(missing.c_str(), md5File.c_str()), -1);
  EXPECT_EQ(CheckMD5(data.c_str(), missing.c_str()), -1);
  // A directory opens but cannot be read: an error, not a digest of nothing.
  EXPECT_EQ(CheckMD5(dir_.c_str(), md5File.c_str()), -1);
}

}  // namespace
