// The SAPCAR reader over archives made by the test-side writer: listing, extraction of stored and
// compressed members with their checksums, the limits that keep every read inside the archive and
// every write inside the caller's capacity, and the dispatch of compressed blocks.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sapcar/sapcar.h"
#include "support/lzc_stream.h"
#include "support/lzh_stream.h"
#include "support/sapcar_writer.h"

namespace {

using sapcar_test::Block;
using sapcar_test::Bytes;
using sapcar_test::Compressed;
using sapcar_test::Entry;
using sapcar_test::Stored;
using sapcar_test::ToBytes;
using sapcar_test::WriteArchive;
using lzh_stream::MakeLzhStream;
using qf::testing::MakeLzcStream;

struct Listed {
  int kind;
  std::string name;
  uint32_t mode;
  uint64_t time;
  uint64_t size;
  uint64_t packed;
  bool operator==(const Listed&) const = default;
};

void PrintTo(const Listed& e, std::ostream* os) {
  *os << "{kind " << e.kind << ", \"" << e.name << "\", mode " << e.mode << ", time " << e.time << ", size "
      << e.size << ", packed " << e.packed << "}";
}

std::vector<Listed> List(const uint8_t* bytes, uint64_t length) {
  std::vector<Listed> out;
  SapcarEntry* list = SapcarOpenBuffer(bytes, length);
  for (const SapcarEntry* e = list; e; e = e->next) {
    EXPECT_EQ(e->checksum, 0u) << "the list does not read checksums";
    out.push_back({e->kind, e->name, e->mode, e->time, e->size, e->packed});
  }
  SapcarFreeEntries(list);
  return out;
}

std::vector<Listed> List(const Bytes& archive) { return List(archive.data(), archive.size()); }

std::vector<std::string> Names(const std::vector<Listed>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

struct Extracted {
  Bytes bytes;
  SapcarExtractReport report;
};

constexpr size_t kGuard = 32;
constexpr uint8_t kGuardByte = 0xEE;

// Extracts into a buffer with guard bytes after the capacity and checks that none was touched and
// that the plain and the reporting form agree.
Extracted Extract(const Bytes& archive, int index, uint64_t capacity) {
  Bytes out(capacity + kGuard, kGuardByte);
  SapcarExtractReport report;
  const uint64_t n =
      SapcarExtractBufferEntryReport(archive.data(), archive.size(), index, out.data(), capacity, &report);
  EXPECT_EQ(n, report.produced);
  EXPECT_LE(n, capacity);
  for (size_t i = 0; i < kGuard; ++i) EXPECT_EQ(out[capacity + i], kGuardByte) << "guard byte " << i;
  Bytes again(capacity + 1);
  EXPECT_EQ(SapcarExtractBufferEntry(archive.data(), archive.size(), index, again.data(), capacity), n);
  return {Bytes(out.begin(), out.begin() + static_cast<long>(std::min<uint64_t>(n, capacity))), report};
}

uint32_t Crc(const Bytes& bytes) {
  uint32_t crc = 0;
  SapcarCrcUpdate(&crc, bytes.data(), bytes.size());
  return crc;
}

Entry File(const std::string& name, std::vector<Block> blocks) {
  Entry e;
  e.name = name;
  e.blocks = std::move(blocks);
  return e;
}

// An anonymous mapping that reserves address space only: pages nobody touches cost nothing, so
// archives and outputs beyond 2^31 and 2^32 bytes can be described without being filled.
class Reservation {
 public:
  explicit Reservation(uint64_t size) : size_(size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    bytes_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  ~Reservation() {
    if (bytes_) munmap(bytes_, size_);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  uint8_t* bytes() const { return bytes_; }
  uint64_t size() const { return size_; }

 private:
  uint64_t size_;
  uint8_t* bytes_;
};

// ---------------------------------------------------------------------------------------------
// Listing

TEST(SapcarList, BuffersTooShortForAnEntryGiveNoList) {
  // One entry with an empty name and no blocks: exactly 8 + 34 bytes. Every shorter prefix, and the
  // magic alone, lists nothing and extracts nothing.
  Entry empty;
  empty.type = "DR";
  const Bytes archive = WriteArchive({empty});
  ASSERT_EQ(archive.size(), 42u);
  for (uint64_t length = 0; length < archive.size(); ++length) {
    EXPECT_EQ(SapcarOpenBuffer(archive.data(), length), nullptr) << length << " bytes";
    uint8_t out[4];
    EXPECT_EQ(SapcarExtractBufferEntry(archive.data(), length, 0, out, sizeof out), 0u) << length << " bytes";
  }
  EXPECT_EQ(List(archive), (std::vector<Listed>{{SAPCAR_KIND_DIRECTORY, "", 0100644, 0, 0, 0}}));
  EXPECT_EQ(SapcarOpenBuffer(nullptr, 100), nullptr);
}

TEST(SapcarList, TheMagicIsSkippedUnread) {
  const Bytes archive = WriteArchive({File("a", {Stored("abc", true)})}, "NOTACAR!");
  EXPECT_EQ(Names(List(archive)), (std::vector<std::string>{"a"}));
  EXPECT_EQ(Extract(archive, 0, 16).bytes, ToBytes("abc"));
}

TEST(SapcarList, EveryFieldOfEveryKind) {
  Entry dir;
  dir.type = "DR";
  dir.name = "top";
  dir.mode = 040755;
  dir.time = 0x1122334455667788u;

  Entry file = File("top/file.txt", {Stored("hello ", false), Stored("world", true)});
  file.mode = 0x01020304u;
  file.time = 1700000000u;
  file.user = ToBytes("user information that is skipped");
  file.reserved = 0xDEADBEEFu;

  Entry big = File("big", {Stored("x", true)});
  big.sizeLow = 5;
  big.sizeHigh = 1;

  Entry beyond = File("beyond", {});
  beyond.sizeLow = UINT64_MAX;
  beyond.sizeHigh = 1;

  std::vector<Entry> entries = {dir, file, big, beyond};
  for (const char* code : {"SC", "LK", "SV", "XX", "rg", "\x01\x02"}) {
    Entry e = File(std::string("kind-") + code, {Stored("k", true)});
    e.type = code;
    entries.push_back(e);
  }
  const std::vector<Listed> expected = {
      {SAPCAR_KIND_DIRECTORY, "top", 040755, 0x1122334455667788u, 0, 0},
      {SAPCAR_KIND_FILE, "top/file.txt", 0x01020304u, 1700000000u, 11, 11},
      {SAPCAR_KIND_FILE, "big", 0100644, 0, 4294967301u, 1},
      {SAPCAR_KIND_FILE, "beyond", 0100644, 0, UINT64_MAX, 0},  // saturates instead of wrapping
      {SAPCAR_KIND_SC, "kind-SC", 0100644, 0, 1, 1},
      {SAPCAR_KIND_LINK, "kind-LK", 0100644, 0, 1, 1},
      {SAPCAR_KIND_SV, "kind-SV", 0100644, 0, 1, 1},
      {SAPCAR_KIND_FILE, "kind-XX", 0100644, 0, 1, 1},
      {SAPCAR_KIND_FILE, "kind-rg", 0100644, 0, 1, 1},
      {SAPCAR_KIND_FILE, "kind-\x01\x02", 0100644, 0, 1, 1},
  };
  EXPECT_EQ(List(WriteArchive(entries)), expected);
}

TEST(SapcarList, NameLengthPastTheEndEndsTheListBeforeThatEntry) {
  Entry bad = File("second", {Stored("data", true)});
  bad.nameLength = 500;  // runs past everything that follows
  const Bytes archive = WriteArchive({File("first", {Stored("abc", true)}), bad});
  EXPECT_EQ(Names(List(archive)), (std::vector<std::string>{"first"}));
  EXPECT_EQ(Extract(archive, 0, 16).bytes, ToBytes("abc"));
  EXPECT_EQ(Extract(archive, 1, 16).bytes, Bytes());
}

// Cuts an archive of two entries at every length inside the second entry. Until the second entry's
// header, name and user information are complete it is not listed; from then on it is, and its
// extraction yields the blocks that were complete (an end block's bytes count even when its
// checksum is cut off). The first entry is never affected.
TEST(SapcarList, EveryCutInsideTheLastEntry) {
  Entry second = File("second", {Stored("hello", false), Stored("world", true)});
  second.user = ToBytes("uu");
  const Bytes first = WriteArchive({File("first", {Stored("abc", true)})});
  const Bytes whole = WriteArchive({File("first", {Stored("abc", true)}), second});
  const uint64_t start = first.size();
  const uint64_t named = start + 34 + 6 + 2;  // header, name, user information
  const uint64_t hello = named + 6 + 5;       // first block complete
  const uint64_t world = hello + 6 + 5;       // second block's data complete, checksum follows
  ASSERT_EQ(whole.size(), world + 4);

  for (uint64_t length = start; length <= whole.size(); ++length) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(length));
    SCOPED_TRACE("cut at " + std::to_string(length));
    const auto listed = List(cut);
    if (length < named) {
      EXPECT_EQ(Names(listed), (std::vector<std::string>{"first"}));
    } else {
      ASSERT_EQ(Names(listed), (std::vector<std::string>{"first", "second"}));
      EXPECT_EQ(listed[1].packed, length < hello ? 0u : length < world ? 5u : 10u);
    }
    EXPECT_EQ(Extract(cut, 0, 64).bytes, ToBytes("abc"));
    const Extracted x = Extract(cut, 1, 64);
    const std::string expected = length < hello ? "" : length < world ? "hello" : "helloworld";
    EXPECT_EQ(x.bytes, ToBytes(expected));
    EXPECT_EQ(x.report.checksumRead, length == whole.size());
    // A cut right after the user information or a block, or one byte later, leaves no block type to
    // read: the entry's blocks end there cleanly. Every other cut is inside a block.
    const bool clean = length < named || length == named || length == named + 1 || length == hello ||
                       length == hello + 1 || length == whole.size();
    EXPECT_EQ(x.report.stoppedEarly, !clean);
  }
}

// ---------------------------------------------------------------------------------------------
// Extraction of stored members

TEST(SapcarExtract, StoredMemberWithRightAndWrongChecksum) {
  struct Case {
    std::optional<uint32_t> stored;
    bool matches;
  } cases[] = {{std::nullopt, true}, {0xCA6598D0u, true}, {0xCA6598D1u, false}, {0u, false}};
  for (const auto& c : cases) {
    Block block = Stored("abc", true);
    block.checksum = c.stored;
    const Bytes archive = WriteArchive({File("abc.txt", {block})});
    const Extracted x = Extract(archive, 0, 3);
    EXPECT_EQ(x.bytes, ToBytes("abc"));
    EXPECT_TRUE(x.report.checksumRead);
    EXPECT_EQ(x.report.storedChecksum, c.stored.value_or(0xCA6598D0u));
    EXPECT_EQ(x.report.computedChecksum, 0xCA6598D0u);
    EXPECT_EQ(x.report.checksumMatches, c.matches);
    EXPECT_FALSE(x.report.stoppedEarly);
  }
}

TEST(SapcarExtract, ResultIsWhatTheBlocksProduceNotTheDeclaredSize) {
  Entry four = File("four", {Stored("ab", false), Stored("cd", true)});
  four.size = 10;
  Entry none = File("none", {});
  none.size = 10;
  Entry dir;
  dir.type = "DR";
  dir.name = "dir";
  const Bytes archive = WriteArchive({four, none, dir});
  EXPECT_EQ(Extract(archive, 0, 100).bytes, ToBytes("abcd"));
  const Extracted empty = Extract(archive, 1, 100);
  EXPECT_EQ(empty.bytes, Bytes());
  EXPECT_FALSE(empty.report.checksumRead);
  EXPECT_EQ(Extract(archive, 2, 100).bytes, Bytes());
  EXPECT_EQ(Extract(archive, 3, 100).bytes, Bytes()) << "index beyond the last entry";
  EXPECT_EQ(Extract(archive, -1, 100).bytes, Bytes()) << "negative index";
}

TEST(SapcarExtract, EntriesAreFoundByIndexAfterDirectoriesAndUnknownKinds) {
  Entry dir;
  dir.type = "DR";
  dir.name = "d";
  Entry odd = File("d/odd", {Stored("odd", true)});
  odd.type = "ZZ";
  const Bytes archive = WriteArchive({dir, File("d/a", {Stored("first ", false), Stored("one", true)}), odd,
                                      File("d/b", {Stored("second", true)})});
  EXPECT_EQ(Names(List(archive)), (std::vector<std::string>{"d", "d/a", "d/odd", "d/b"}));
  const std::vector<std::string> expected = {"", "first one", "odd", "second"};
  for (int i = 0; i < 4; ++i) {
    const Extracted x = Extract(archive, i, 64);
    EXPECT_EQ(x.bytes, ToBytes(expected[i])) << i;
    EXPECT_EQ(x.report.checksumMatches, i > 0) << i;
  }
}

// The capacity is never exceeded: a stored block that does not fit in what remains ends the
// extraction; blocks before it stay.
TEST(SapcarExtract, StoredBlockBeyondTheCapacityEndsTheExtraction) {
  const Bytes archive = WriteArchive({File("m", {Stored("0123456789", false), Stored("abcdef", true)})});
  struct Case {
    uint64_t capacity;
    std::string bytes;
    bool stopped;
  } cases[] = {{100, "0123456789abcdef", false}, {16, "0123456789abcdef", false}, {15, "0123456789", true},
               {10, "0123456789", true},         {9, "", true},                   {0, "", true}};
  for (const auto& c : cases) {
    const Extracted x = Extract(archive, 0, c.capacity);
    EXPECT_EQ(x.bytes, ToBytes(c.bytes)) << "capacity " << c.capacity;
    EXPECT_EQ(x.report.stoppedEarly, c.stopped) << "capacity " << c.capacity;
  }
  uint8_t out[16];
  EXPECT_EQ(SapcarExtractBufferEntry(archive.data(), archive.size(), 0, nullptr, 16), 0u) << "no output buffer";
  EXPECT_EQ(SapcarExtractBufferEntry(nullptr, 100, 0, out, sizeof out), 0u) << "no archive";
}

TEST(SapcarExtract, NeverWritesIntoTheArchive) {
  Bytes archive = WriteArchive({File("m", {Stored("0123456789", true)})});
  const Bytes before = archive;
  // An output that overlaps the archive, at its start and in its middle.
  EXPECT_EQ(SapcarExtractBufferEntry(archive.data(), archive.size(), 0, archive.data(), archive.size()), 0u);
  EXPECT_EQ(SapcarExtractBufferEntry(archive.data(), archive.size(), 0, archive.data() + 20, 10), 0u);
  EXPECT_EQ(SapcarExtractBufferEntry(archive.data() + 4, archive.size() - 4, 0, archive.data(), 10), 0u)
      << "an output that begins before the archive and reaches into it";
  EXPECT_EQ(archive, before);
  // Right after the archive is fine.
  Bytes joined = archive;
  joined.resize(archive.size() + 10);
  EXPECT_EQ(SapcarExtractBufferEntry(joined.data(), archive.size(), 0, joined.data() + archive.size(), 10), 10u);
}

// Block lengths of 2^31 or more are never narrowed into a decoder's int: such a block ends the
// extraction with what was produced before it, even when it lies inside the archive and blocks
// follow it. The archive is a reservation of more than 2^31 bytes of which only the ends are
// written; listing skips the block without reading it.
TEST(SapcarExtract, BlockOfTwoGigabytesOrMoreEndsTheExtraction) {
  constexpr uint64_t kHuge = 0x80000000u;
  for (const char* type : {"DA", "UD"}) {
    SCOPED_TRACE(type);
    Block huge{type, {}, {}, static_cast<uint32_t>(kHuge), {}};
    const Bytes head = WriteArchive({File("m", {Stored("abc", false), huge})});
    const Bytes tail = [] {
      Bytes t;
      const Bytes ue = WriteArchive({File("", {Stored("tail", true)})});
      t.assign(ue.begin() + 8 + 34, ue.end());  // the block alone
      return t;
    }();
    Reservation archive(head.size() + kHuge + tail.size());
    ASSERT_NE(archive.bytes(), nullptr);
    std::memcpy(archive.bytes(), head.data(), head.size());
    std::memcpy(archive.bytes() + head.size() + kHuge, tail.data(), tail.size());

    const auto listed = List(archive.bytes(), archive.size());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].packed, 3 + kHuge + 4);

    uint8_t out[64];
    SapcarExtractReport report;
    EXPECT_EQ(SapcarExtractBufferEntryReport(archive.bytes(), archive.size(), 0, out, sizeof out, &report), 3u);
    EXPECT_TRUE(report.stoppedEarly);
    EXPECT_EQ(std::memcmp(out, "abc", 3), 0);
  }
}

// Text that both encoders shrink: words from a small vocabulary in a fixed pseudo-random order.
Bytes Text(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"scan", "guard", "archive", "member", "block", "stream", "window",
                                       "code", "table", "entry", "transport", "kernel", "patch", "\n"};
  Bytes out;
  uint32_t x = seed * 2654435761u + 1;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    const char* w = kWords[(x >> 16) % (sizeof kWords / sizeof kWords[0])];
    out.insert(out.end(), w, w + std::strlen(w));
    out.push_back(' ');
  }
  out.resize(size);
  return out;
}

Block Lzh(const Bytes& plain, bool last) { return Compressed(MakeLzhStream(plain), plain, last); }
Block Lzc(const Bytes& plain, bool last, int maxBits = 14) {
  return Compressed(MakeLzcStream(plain, maxBits), plain, last);
}

// ---------------------------------------------------------------------------------------------
// Compressed members

TEST(SapcarArchive, StoredLzhAndLzcMembersListAndExtractWithTheirChecksums) {
  const Bytes readme = ToBytes("read me first\n");
  const Bytes report = Text(50000, 1);
  const Bytes table = Text(30000, 2);
  const Bytes tiny = ToBytes("0123456");

  Entry dir;
  dir.type = "DR";
  dir.name = "docs";
  dir.mode = 040755;
  Entry stored = File("docs/readme.txt", {Stored(Bytes(readme.begin(), readme.begin() + 5), false),
                                          Stored(Bytes(readme.begin() + 5, readme.end()), true)});
  stored.user = ToBytes("owner=sap; group=sapsys");
  stored.time = 1699999999;
  Entry lzh = File("docs/report.txt", {Lzh(report, true)});
  Entry lzc = File("docs/table.txt", {Lzc(table, true)});
  Entry big = File("big.bin", {Lzh(tiny, true)});
  big.size = (uint64_t{1} << 32) + 7;  // declared beyond 32 bits; the blocks hold 7 bytes
  const std::vector<Entry> entries = {dir, stored, lzh, lzc, big};
  const Bytes archive = WriteArchive(entries);

  const std::vector<Listed> expected = {
      {SAPCAR_KIND_DIRECTORY, "docs", 040755, 0, 0, 0},
      {SAPCAR_KIND_FILE, "docs/readme.txt", 0100644, 1699999999, readme.size(), readme.size()},
      {SAPCAR_KIND_FILE, "docs/report.txt", 0100644, 0, report.size(), lzh.blocks[0].data.size()},
      {SAPCAR_KIND_FILE, "docs/table.txt", 0100644, 0, table.size(), lzc.blocks[0].data.size()},
      {SAPCAR_KIND_FILE, "big.bin", 0100644, 0, 4294967303u, big.blocks[0].data.size()},
  };
  EXPECT_EQ(List(archive), expected);
  EXPECT_LT(expected[2].packed, report.size() / 2) << "the LZH member is really compressed";
  EXPECT_LT(expected[3].packed, table.size() / 2) << "the LZC member is really compressed";

  const std::vector<Bytes> contents = {{}, readme, report, table, tiny};
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    const Extracted x = Extract(archive, static_cast<int>(i), contents[i].size() + 100);
    EXPECT_EQ(x.bytes, contents[i]);
    EXPECT_EQ(x.report.checksumRead, i > 0);
    if (i > 0) {
      EXPECT_EQ(x.report.storedChecksum, Crc(contents[i]));
      EXPECT_TRUE(x.report.checksumMatches);
    }
    EXPECT_FALSE(x.report.stoppedEarly);
  }
}

// A member's bytes are its blocks' output in order, whatever their kinds; every compressed block
// is a stream of its own and is decoded from its start, also after a block of the other algorithm
// or of the same one.
TEST(SapcarArchive, BlocksOfOneMemberAreConcatenatedAndDecodedAfresh) {
  const Bytes a = Text(20000, 3), b = ToBytes("stored in between"), c = Text(9000, 4), d = Text(20000, 3),
              e = Text(777, 5);
  const std::vector<Block> blocks = {Lzh(a, false), Stored(b, false), Lzc(c, false), Lzh(d, false), Lzc(e, false),
                                     Lzc(c, false), Lzh(e, true)};
  Bytes plain;
  for (const auto& block : blocks) plain.insert(plain.end(), block.plain.begin(), block.plain.end());
  const Bytes archive = WriteArchive({File("multi", blocks)});
  const Extracted x = Extract(archive, 0, plain.size());
  EXPECT_EQ(x.bytes.size(), plain.size());
  EXPECT_TRUE(x.bytes == plain);
  EXPECT_TRUE(x.report.checksumMatches);
}

// Nearly every LZC stream ends in a code group shorter than the code width; the first decoding call
// stops before that group's codes for want of input. The reader finishes the block, so the member
// comes out whole. Each case first shows what one call leaves: short by the last group's codes, or
// (for a stream whose last group happens to be full) already complete.
TEST(SapcarArchive, LzcMemberEndingInAShortGroupIsExtractedCompletely) {
  struct Case {
    size_t size;
    int maxBits;
    bool shortTail;
  } cases[] = {{100, 9, true},     {200, 12, true},     {3001, 14, true},
               {40000, 14, true},  {40001, 12, true},   {65536, 10, true},  {40001, 10, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + ", " + std::to_string(c.maxBits) + " bits");
    const Bytes plain = Text(c.size, static_cast<uint32_t>(c.size));
    const Bytes stream = MakeLzcStream(plain, c.maxBits);

    auto state = std::make_unique<SapDecompressState>();
    Bytes out(plain.size());
    int consumed = 0, produced = 0;
    const int first = SapcarDecompress(state.get(), stream.data(), static_cast<int>(stream.size()), out.data(),
                                       static_cast<int>(out.size()), SAP_DECOMP_START, &consumed, &produced);
    if (c.shortTail) {
      ASSERT_EQ(first, SAP_DECOMP_NEED_INPUT);
      ASSERT_LT(produced, static_cast<int>(plain.size())) << "one call leaves the last group undecoded";
    } else {
      ASSERT_EQ(first, SAP_DECOMP_END);
      ASSERT_EQ(produced, static_cast<int>(plain.size()));
    }

    // Alone, after stored bytes, and twice in a row in one member.
    const std::vector<std::vector<Block>> members = {
        {Compressed(stream, plain, true)},
        {Stored("head", false), Compressed(stream, plain, true)},
        {Compressed(stream, plain, false), Compressed(stream, plain, true)},
    };
    for (const auto& blocks : members) {
      Bytes expected;
      for (const auto& block : blocks) expected.insert(expected.end(), block.plain.begin(), block.plain.end());
      const Extracted x = Extract(WriteArchive({File("table.lzc", blocks)}), 0, expected.size());
      EXPECT_TRUE(x.bytes == expected) << x.bytes.size() << " of " << expected.size() << " bytes";
      EXPECT_TRUE(x.report.checksumMatches);
    }
  }
}

// Compressed blocks are cut at the remaining capacity; a stored block after them that no longer
// fits ends the extraction. The guard bytes of the helper show that nothing is written beyond.
TEST(SapcarExtract, CompressedOutputIsBoundedByTheCapacity) {
  const Bytes plain = Text(1000, 6);
  for (const bool lzc : {false, true}) {
    SCOPED_TRACE(lzc ? "LZC" : "LZH");
    const Bytes archive = WriteArchive({File("m", {lzc ? Lzc(plain, false) : Lzh(plain, false), Stored("tail", true)})});
    Bytes whole = plain;
    whole.insert(whole.end(), {'t', 'a', 'i', 'l'});
    struct Case {
      uint64_t capacity;
      size_t bytes;
      bool stopped;
    } cases[] = {{2000, 1004, false}, {1004, 1004, false}, {1003, 1000, true}, {1000, 1000, true},
                 {999, 999, true},    {1, 1, true},         {0, 0, true}};
    for (const auto& c : cases) {
      const Extracted x = Extract(archive, 0, c.capacity);
      EXPECT_TRUE(x.bytes == Bytes(whole.begin(), whole.begin() + static_cast<long>(c.bytes)))
          << "capacity " << c.capacity << ": " << x.bytes.size() << " bytes";
      EXPECT_EQ(x.report.stoppedEarly, c.stopped) << "capacity " << c.capacity;
    }
  }
}

// A capacity beyond 2^32 is not narrowed to an int (which would leave 10 bytes here): a decoder is
// given at most INT_MAX bytes per call and the member is produced whole. The output is a
// reservation of which only the first pages are written.
TEST(SapcarExtract, CapacityBeyondFourGigabytesIsNotNarrowed) {
  constexpr uint64_t kCapacity = (uint64_t{1} << 32) + 10;
  Reservation output(kCapacity);
  ASSERT_NE(output.bytes(), nullptr);
  const Bytes plain = Text(1000, 7);
  for (const Block& block : {Lzh(plain, true), Lzc(plain, true), Stored(plain, true)}) {
    SCOPED_TRACE(block.type);
    const Bytes archive = WriteArchive({File("m", {block})});
    std::memset(output.bytes(), 0, plain.size());
    SapcarExtractReport report;
    EXPECT_EQ(SapcarExtractBufferEntryReport(archive.data(), archive.size(), 0, output.bytes(), kCapacity, &report),
              plain.size());
    EXPECT_EQ(std::memcmp(output.bytes(), plain.data(), plain.size()), 0);
    EXPECT_TRUE(report.checksumMatches);
  }
}

// ---------------------------------------------------------------------------------------------
// Dispatch of compressed blocks

// An input in a heap buffer of exactly its size, so that any read past it is caught.
struct ExactInput {
  explicit ExactInput(const Bytes& bytes) : data(std::make_unique<uint8_t[]>(bytes.size())), size(bytes.size()) {
    std::memcpy(data.get(), bytes.data(), size);
  }
  std::unique_ptr<uint8_t[]> data;
  size_t size;
};

TEST(SapcarDecompressDispatch, ShortStartAndUnknownAlgorithmFailBeforeAnyDecoder) {
  auto state = std::make_unique<SapDecompressState>();
  const Bytes stream = MakeLzhStream(ToBytes("hello hello hello"));
  uint8_t out[64];
  int consumed = 99, produced = 99;
  EXPECT_EQ(SapcarDecompress(state.get(), stream.data(), 7, out, sizeof out, SAP_DECOMP_START, &consumed, &produced),
            SAP_DECOMP_INPUT_SHORT);
  EXPECT_EQ(consumed, 0);
  EXPECT_EQ(produced, 0);
  for (const uint8_t algorithm : {0x00, 0x03, 0x0F, 0x20, 0xF0}) {
    Bytes bad = stream;
    bad[4] = algorithm;
    consumed = produced = 99;
    EXPECT_EQ(SapcarDecompress(state.get(), bad.data(), static_cast<int>(bad.size()), out, sizeof out,
                               SAP_DECOMP_START, &consumed, &produced),
              SAP_DECOMP_BAD_ALGORITHM)
        << int{algorithm};
    EXPECT_EQ(consumed, 0);
    EXPECT_EQ(produced, 0);
    // A continuation of a stream whose start failed has no decoder either.
    EXPECT_EQ(SapcarDecompress(state.get(), stream.data(), static_cast<int>(stream.size()), out, sizeof out, 0,
                               &consumed, &produced),
              SAP_DECOMP_BAD_ALGORITHM);
  }
}

// The low four bits of byte 4 choose the decoder; the high four are not looked at. A continuation
// call goes to the decoder its stream started with, whatever its own bytes hold, also when it has
// no bytes at all.
TEST(SapcarDecompressDispatch, StartCallChoosesTheDecoderForTheWholeStream) {
  const Bytes plain = Text(5000, 8);
  struct Case {
    const char* name;
    Bytes stream;
    uint8_t highBits;
  } cases[] = {{"LZH", MakeLzhStream(plain), 0x00}, {"LZC", MakeLzcStream(plain), 0x00},
               {"LZH, high bits set", MakeLzhStream(plain), 0xA0}, {"LZC, high bits set", MakeLzcStream(plain), 0x50}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.stream[4] |= c.highBits;
    auto state = std::make_unique<SapDecompressState>();
    Bytes out(plain.size());
    // The first call may fill only the first 100 bytes; the rest of the input follows in pieces
    // whose fifth bytes hold any value, then empty calls finish the stream.
    const ExactInput head(Bytes(c.stream.begin(), c.stream.begin() + 200));
    int consumed = 0, produced = 0;
    int result = SapcarDecompress(state.get(), head.data.get(), static_cast<int>(head.size), out.data(), 100,
                                  SAP_DECOMP_START, &consumed, &produced);
    ASSERT_TRUE(result == SAP_DECOMP_OUTPUT_FULL || result == SAP_DECOMP_NEED_INPUT) << result;
    size_t in = static_cast<size_t>(consumed);
    size_t made = static_cast<size_t>(produced);
    for (int calls = 0; result != SAP_DECOMP_END && calls < 10000; ++calls) {
      ASSERT_GT(result, 0) << "decoding failed after " << made << " bytes";
      const ExactInput piece(Bytes(c.stream.begin() + static_cast<long>(in),
                                   c.stream.begin() + static_cast<long>(std::min(in + 37, c.stream.size()))));
      result = SapcarDecompress(state.get(), piece.data.get(), static_cast<int>(piece.size), out.data() + made,
                                static_cast<int>(std::min<size_t>(out.size() - made, 500)), 0, &consumed, &produced);
      in += static_cast<size_t>(consumed);
      made += static_cast<size_t>(produced);
    }
    EXPECT_EQ(result, SAP_DECOMP_END);
    EXPECT_TRUE(out == plain) << made << " bytes";
  }
}

// ---------------------------------------------------------------------------------------------
// Magic test

TEST(SapcarMagic, OnlyTheFirstSevenBytesCount) {
  struct Case {
    std::string bytes;
    bool archive;
  } cases[] = {{"CAR 2.00", true},  {"CAR 2.01", true},   {"CAR 2.0", true},  {"CAR 2.0\xff rest", true},
               {"CAR 2.", false},   {"CAR 3.00", false},  {"car 2.00", false}, {" CAR 2.00", false},
               {"", false},         {std::string("CAR\0 2.00", 9), false}};
  for (const auto& c : cases) {
    EXPECT_EQ(SapcarIsArchive(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.archive)
        << '"' << c.bytes << '"';
  }
  const uint8_t magic[] = {'C', 'A', 'R', ' ', '2', '.', '0', '0'};
  EXPECT_TRUE(SapcarIsArchive(magic, 7));
  EXPECT_FALSE(SapcarIsArchive(magic, 6));
  EXPECT_FALSE(SapcarIsArchive(nullptr, 8));
}

}  // namespace
