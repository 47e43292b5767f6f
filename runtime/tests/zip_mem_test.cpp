// Tests of archives held in memory: the pseudo name round-trips 64-bit addresses and refuses
// sizes the record cannot hold, the file functions keep their bounds, and minizip reads and
// writes real archives through them.
#include <cstring>
#include <random>
#include <vector>

#include "runtime/zip.h"
#include "zip_fixture.h"

namespace {

// Opens a name with the memory open function and gives back the parsed state (or NULL).
MemFile* open_name(const char* name, int mode = ZLIB_FILEFUNC_MODE_READ | ZLIB_FILEFUNC_MODE_EXISTING) {
  return static_cast<MemFile*>(fopen_mem_func(nullptr, name, mode));
}

TEST(MemZipName, RoundTripsAddressAndSize) {
  struct Case {
    uint64_t address;
    uint64_t size;
  } cases[] = {
      {0x00007F1234567000ull, 0x400},       // above 4 GiB: both halves matter
      {0x0000000000401000ull, 0x400},       // zero high half (printed as "(nil)")
      {0x0000000100000000ull, 1},           // zero low half
      {0xFFFFFFFFFFFFF000ull, 0xFFFFFFFF},  // the largest size the record holds
      {0x00007F0000000010ull, 0},
  };
  for (const Case& c : cases) {
    char name[QF_MEMZIPNAME_SIZE];
    ASSERT_EQ(MemZipName(name, sizeof name, reinterpret_cast<const void*>(c.address), c.size), 0);
    for (int mode : {ZLIB_FILEFUNC_MODE_READ | ZLIB_FILEFUNC_MODE_EXISTING, ZLIB_FILEFUNC_MODE_CREATE}) {
      MemFile* f = open_name(name, mode);
      ASSERT_NE(f, nullptr) << name;
      EXPECT_EQ(f->base, c.address) << name;
      EXPECT_EQ(f->size, c.size) << name;
      EXPECT_EQ(f->limit, mode == ZLIB_FILEFUNC_MODE_CREATE ? 0u : c.size) << name;
      EXPECT_EQ(f->cur_offset, 0u);
      EXPECT_EQ(fclose_mem_func(nullptr, f), 0);
    }
  }
}

TEST(MemZipName, RefusesWhatTheRecordCannotHold) {
  char name[QF_MEMZIPNAME_SIZE];
  int block = 0;
  EXPECT_EQ(MemZipName(name, sizeof name, &block, 0x100000000ull), -1);  // never cut to 0
  EXPECT_EQ(MemZipName(name, sizeof name, &block, 0x1FFFFFFFFull), -1);
  char tiny[8];
  EXPECT_EQ(MemZipName(tiny, sizeof tiny, &block, 4), -1);

  const char* badNames[] = {
      "garbage",
      "0x1_0x2",                 // two values
      "0x100000000_0x10_0x10",   // high half wider than 32 bits
      "0x1_0x100000000_0x10",    // low half wider than 32 bits
      "0x1_0x10_100000000",      // size wider than 32 bits
      "(nil)_(nil)_10",          // a NULL block cannot have data
  };
  for (const char* bad : badNames) EXPECT_EQ(open_name(bad), nullptr) << bad;
}

class MemFileTest : public ::testing::Test {
 protected:
  // Opens `block` (whose first `size` bytes count) in the given mode.
  MemFile* open(std::vector<unsigned char>& block, size_t size, int mode) {
    char name[QF_MEMZIPNAME_SIZE];
    EXPECT_EQ(MemZipName(name, sizeof name, block.data(), size), 0);
    return open_name(name, mode);
  }
};

TEST_F(MemFileTest, ReadAndSeekStayInsideTheBlock) {
  std::vector<unsigned char> block(100);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i);
  MemFile* f = open(block, 100, ZLIB_FILEFUNC_MODE_READ);
  ASSERT_NE(f, nullptr);

  EXPECT_EQ(fseek_mem_func(nullptr, f, 50, ZLIB_FILEFUNC_SEEK_SET), 0);
  unsigned char out[200];
  EXPECT_EQ(fread_mem_func(nullptr, f, out, 200), 50u);
  EXPECT_EQ(out[0], 50);
  EXPECT_EQ(out[49], 99);
  EXPECT_EQ(fread_mem_func(nullptr, f, out, 10), 0u);
  EXPECT_EQ(ftell_mem_func(nullptr, f), 100);

  struct Seek {
    uLong offset;
    int origin;
    long result;
    long position;  // after the seek
  } seeks[] = {
      {10, ZLIB_FILEFUNC_SEEK_SET, 0, 10},
      {120, ZLIB_FILEFUNC_SEEK_SET, 1, 10},  // beyond the block: nothing changes
      {5, ZLIB_FILEFUNC_SEEK_CUR, 0, 15},
      {static_cast<uLong>(-10), ZLIB_FILEFUNC_SEEK_CUR, 0, 5},  // backwards
      {static_cast<uLong>(-6), ZLIB_FILEFUNC_SEEK_CUR, 1, 5},   // before the start
      {static_cast<uLong>(-22), ZLIB_FILEFUNC_SEEK_END, 0, 78},
      {1, ZLIB_FILEFUNC_SEEK_END, 1, 78},
      {100, ZLIB_FILEFUNC_SEEK_SET, 0, 100},
      {0, 3, -1, 100},  // unknown origin
  };
  for (const Seek& s : seeks) {
    EXPECT_EQ(fseek_mem_func(nullptr, f, s.offset, s.origin), s.result) << s.offset << "/" << s.origin;
    EXPECT_EQ(ftell_mem_func(nullptr, f), s.position) << s.offset << "/" << s.origin;
  }
  EXPECT_EQ(ferror_mem_func(nullptr, f), 0);
  fclose_mem_func(nullptr, f);
  for (size_t i = 0; i < block.size(); ++i) ASSERT_EQ(block[i], i) << "reading changed the block";
}

TEST_F(MemFileTest, WritesGrowTheDataAndSeekingPastItZeroFills) {
  std::vector<unsigned char> block(110, 0xAA);  // 10 guard bytes behind the 100 that count
  MemFile* f = open(block, 100, ZLIB_FILEFUNC_MODE_CREATE | ZLIB_FILEFUNC_MODE_WRITE);
  ASSERT_NE(f, nullptr);
  std::vector<unsigned char> data(60, 0x11);
  EXPECT_EQ(fwrite_mem_func(nullptr, f, data.data(), 60), 60u);
  EXPECT_EQ(f->limit, 60u);

  EXPECT_EQ(fseek_mem_func(nullptr, f, 80, ZLIB_FILEFUNC_SEEK_SET), 0);
  for (size_t i = 60; i < 80; ++i) EXPECT_EQ(block[i], 0) << i;
  EXPECT_EQ(block[80], 0xAA);
  EXPECT_EQ(f->limit, 60u);  // the gap is filled, the data does not grow

  std::vector<unsigned char> more(50, 0x22);
  EXPECT_EQ(fwrite_mem_func(nullptr, f, more.data(), 50), 20u);  // cut at the block's end
  EXPECT_EQ(f->limit, 100u);
  EXPECT_EQ(fwrite_mem_func(nullptr, f, more.data(), 1), 0u);
  for (size_t i = 100; i < 110; ++i) EXPECT_EQ(block[i], 0xAA) << "guard byte " << i;
  fclose_mem_func(nullptr, f);
}

// The memory table with a close that remembers how much data the archive wrote.
uint32_t gLastLimit = 0;
int close_and_remember(voidpf opaque, voidpf stream) {
  gLastLimit = static_cast<MemFile*>(stream)->limit;
  return fclose_mem_func(opaque, stream);
}

TEST_F(MemFileTest, MinizipWritesAndReadsArchivesInMemory) {
  std::string big(200000, '\0');
  std::mt19937 rng(7);  // incompressible, so the archive really fills most of the block
  for (char& c : big) c = static_cast<char>(rng());
  std::vector<unsigned char> block(300000);
  char name[QF_MEMZIPNAME_SIZE];
  ASSERT_EQ(MemZipName(name, sizeof name, block.data(), block.size()), 0);

  zlib_filefunc_def table;
  fill_memory_filefunc(&table);
  EXPECT_EQ(table.opaque, nullptr);
  table.zclose_file = close_and_remember;
  zipFile zf = zipOpen2(name, APPEND_STATUS_CREATE, nullptr, &table);
  ASSERT_NE(zf, nullptr);
  for (const auto& [memberName, content] : {std::pair<std::string, std::string>{"a.txt", "alpha"}, {"big.bin", big}}) {
    zip_fileinfo info{};
    ASSERT_EQ(zipOpenNewFileInZip(zf, memberName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                  Z_DEFAULT_COMPRESSION),
              ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zf, content.data(), static_cast<unsigned>(content.size())), ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
  }
  ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
  ASSERT_GT(gLastLimit, 200000u);

  // Two archives open on different blocks at once: the written one and a copy of it.
  std::vector<unsigned char> copy(block.begin(), block.begin() + gLastLimit);
  char copyName[QF_MEMZIPNAME_SIZE];
  ASSERT_EQ(MemZipName(name, sizeof name, block.data(), gLastLimit), 0);
  ASSERT_EQ(MemZipName(copyName, sizeof copyName, copy.data(), copy.size()), 0);
  fill_memory_filefunc(&table);
  unzFile first = unzOpen2(name, &table);
  unzFile second = unzOpen2(copyName, &table);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  std::vector<std::string> order;
  auto members = qf_test::read_members(first, &order);
  auto again = qf_test::read_members(second);
  unzClose(first);
  unzClose(second);
  EXPECT_EQ(order, (std::vector<std::string>{"a.txt", "big.bin"}));
  EXPECT_EQ(members["a.txt"].content, "alpha");
  EXPECT_EQ(members["big.bin"].content, big);
  EXPECT_EQ(again["big.bin"].content, big);
}

TEST(MemArchive, GarbageAndTruncatedArchivesAreRejected) {
  std::vector<unsigned char> garbage(1000, 'x');
  char name[QF_MEMZIPNAME_SIZE];
  zlib_filefunc_def table;
  fill_memory_filefunc(&table);
  ASSERT_EQ(MemZipName(name, sizeof name, garbage.data(), garbage.size()), 0);
  EXPECT_EQ(unzOpen2(name, &table), nullptr);
  ASSERT_EQ(MemZipName(name, sizeof name, garbage.data(), 0), 0);
  EXPECT_EQ(unzOpen2(name, &table), nullptr);
}

}  // namespace
