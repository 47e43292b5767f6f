// SAPCAR archives held in memory: the entry list, the extraction of one entry into the caller's
// buffer and the dispatch of compressed blocks to their decoder. The archive comes from outside:
// every read is checked against its end, nothing is written to it, and no length taken from it is
// narrowed before it has been checked against the limits of the decoders' int arguments.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "sapcar/sapcar.h"

namespace {

constexpr uint64_t kMagicSize = 8;
constexpr uint64_t kHeaderSize = 34;
constexpr uint64_t kBlockHeaderSize = 6;
constexpr uint64_t kChecksumSize = 4;
constexpr char kArchiveMagic[] = "CAR 2.00";
constexpr uint64_t kMagicCompared = 7;

// Little-endian integer of `width` bytes, read byte-wise so neither the host's byte order nor the
// alignment of the archive in memory matters.
uint64_t ReadLE(const uint8_t* p, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// A cursor over the archive that never moves past its end.
class Reader {
 public:
  Reader(const uint8_t* bytes, uint64_t length) : bytes_(bytes), length_(length), pos_(kMagicSize) {}
  uint64_t left() const { return length_ - pos_; }
  uint64_t position() const { return pos_; }
  const uint8_t* here() const { return bytes_ + pos_; }
  bool Skip(uint64_t n) {
    if (n > left()) return false;
    pos_ += n;
    return true;
  }

 private:
  const uint8_t* bytes_;
  uint64_t length_;
  uint64_t pos_;
};

int KindOf(const uint8_t* code) {
  static constexpr struct {
    char code[3];
    int kind;
  } kKinds[] = {{"RG", SAPCAR_KIND_FILE},
                {"DR", SAPCAR_KIND_DIRECTORY},
                {"SC", SAPCAR_KIND_SC},
                {"LK", SAPCAR_KIND_LINK},
                {"SV", SAPCAR_KIND_SV}};
  for (const auto& k : kKinds) {
    if (code[0] == static_cast<uint8_t>(k.code[0]) && code[1] == static_cast<uint8_t>(k.code[1])) return k.kind;
  }
  return SAPCAR_KIND_FILE;
}

// The declared size is low + high * 2^32. A sum beyond 64 bits saturates rather than wrapping to a
// small number.
uint64_t SizeOf(uint64_t low, uint64_t high) {
  const uint64_t highPart = high << 32;
  return low > UINT64_MAX - highPart ? UINT64_MAX : low + highPart;
}

struct Header {
  int kind;
  uint32_t mode;
  uint64_t size;
  uint64_t time;
  const uint8_t* name;
  uint16_t nameLength;
};

// Reads an entry header with its name and skips its user information. False, with the reader
// where it was, when any of them runs past the end of the archive.
bool ReadHeader(Reader& reader, Header* header) {
  if (reader.left() < kHeaderSize) return false;
  const uint8_t* p = reader.here();
  const auto userLength = static_cast<uint16_t>(ReadLE(p + 30, 2));
  const auto nameLength = static_cast<uint16_t>(ReadLE(p + 32, 2));
  if (kHeaderSize + nameLength + userLength > reader.left()) return false;
  header->kind = KindOf(p);
  header->mode = static_cast<uint32_t>(ReadLE(p + 2, 4));
  header->size = SizeOf(ReadLE(p + 6, 8), ReadLE(p + 14, 4));
  header->time = ReadLE(p + 18, 8);
  header->name = p + kHeaderSize;
  header->nameLength = nameLength;
  reader.Skip(kHeaderSize + nameLength + userLength);
  return true;
}

struct Block {
  const uint8_t* data;
  uint64_t length;
  bool compressed;
  bool last;  // an end block: its checksum follows the data
};

enum class BlockRead { kBlock, kNoMore, kTruncated };

// Reads the next block of the current entry, up to and without its checksum. Two bytes that are no
// block type end the entry's blocks and stay unread: they begin the next entry's header.
BlockRead NextBlock(Reader& reader, Block* block) {
  if (reader.left() < 2) return BlockRead::kNoMore;
  const uint8_t* p = reader.here();
  if (p[0] == 'D' && p[1] == 'A') {
    *block = {nullptr, 0, true, false};
  } else if (p[0] == 'E' && p[1] == 'D') {
    *block = {nullptr, 0, true, true};
  } else if (p[0] == 'U' && p[1] == 'D') {
    *block = {nullptr, 0, false, false};
  } else if (p[0] == 'U' && p[1] == 'E') {
    *block = {nullptr, 0, false, true};
  } else {
    return BlockRead::kNoMore;
  }
  if (reader.left() < kBlockHeaderSize) return BlockRead::kTruncated;
  block->length = ReadLE(p + 2, 4);
  reader.Skip(kBlockHeaderSize);
  block->data = reader.here();
  return reader.Skip(block->length) ? BlockRead::kBlock : BlockRead::kTruncated;
}

// Reads the checksum that follows an end block.
bool ReadChecksum(Reader& reader, uint32_t* checksum) {
  if (reader.left() < kChecksumSize) return false;
  *checksum = static_cast<uint32_t>(ReadLE(reader.here(), 4));
  reader.Skip(kChecksumSize);
  return true;
}

// Walks the blocks of the current entry without decoding them. False when one runs past the end.
bool SkipBlocks(Reader& reader, uint64_t* packed) {
  Block block;
  for (;;) {
    const BlockRead read = NextBlock(reader, &block);
    if (read == BlockRead::kNoMore) return true;
    if (read == BlockRead::kTruncated) return false;
    *packed += block.length;
    uint32_t checksum;
    if (block.last && !ReadChecksum(reader, &checksum)) return false;
  }
}

SapcarEntry* NewEntry(const Header& header) {
  auto* entry = new (std::nothrow) SapcarEntry{};
  if (!entry) return nullptr;
  entry->name = new (std::nothrow) char[header.nameLength + 1u];
  if (!entry->name) {
    delete entry;
    return nullptr;
  }
  if (header.nameLength) std::memcpy(entry->name, header.name, header.nameLength);
  entry->name[header.nameLength] = '\0';
  entry->kind = header.kind;
  entry->mode = header.mode;
  entry->time = header.time;
  entry->size = header.size;
  return entry;
}

// Decodes one compressed block into at most `room` bytes and returns the bytes produced. The start
// call alone may leave a block unfinished: an LZC stream whose codes end in a short group stops
// with "needs input" before that group, and a block whose output exceeds one call's int length
// stops with "output full". The block is therefore continued (with the rest of its input, usually
// none) for as long as the calls make progress.
uint64_t DecodeBlock(SapDecompressState* state, const uint8_t* data, int length, uint8_t* out, uint64_t room) {
  uint64_t produced = 0;
  int used = 0;
  int flags = SAP_DECOMP_START;
  while (produced < room) {
    const int outLength = static_cast<int>(std::min<uint64_t>(room - produced, INT_MAX));
    int consumed = 0;
    int made = 0;
    const int result =
        SapcarDecompress(state, data + used, length - used, out + produced, outLength, flags, &consumed, &made);
    // The decoders never report more than they were given; the clamps keep the positions inside the
    // block and the output even if one did.
    consumed = std::clamp(consumed, 0, length - used);
    made = std::clamp(made, 0, outLength);
    used += consumed;
    produced += static_cast<uint64_t>(made);
    const bool progress = flags != 0 || consumed > 0 || made > 0;
    flags = 0;
    if (!progress) break;
    if (result != SAP_DECOMP_NEED_INPUT && result != SAP_DECOMP_OUTPUT_FULL) break;
  }
  return produced;
}

// Whether writing `capacity` bytes at `output` could touch the archive.
bool Overlaps(const uint8_t* archive, uint64_t length, const uint8_t* output, uint64_t capacity) {
  const auto a = reinterpret_cast<uintptr_t>(archive);
  const auto o = reinterpret_cast<uintptr_t>(output);
  return a <= o ? o - a < length : a - o < capacity;
}

// Produces the blocks of the entry whose header was just read.
void ExtractBlocks(Reader& reader, uint8_t* output, uint64_t capacity, SapcarExtractReport* report) {
  uint64_t total = 0;
  uint32_t crc = 0;
  // One decoder state per extraction, on the heap (it is large), made at the first compressed block.
  std::unique_ptr<SapDecompressState> state;
  Block block;
  for (;;) {
    const BlockRead read = NextBlock(reader, &block);
    if (read == BlockRead::kNoMore) break;
    // Longer blocks do not exist in archives and could not be handed to a decoder's int length.
    if (read == BlockRead::kTruncated || block.length > INT_MAX) {
      report->stoppedEarly = true;
      break;
    }
    uint8_t* at = output + total;
    const uint64_t room = capacity - total;
    uint64_t produced = 0;
    if (!block.compressed) {
      if (block.length > room) {
        report->stoppedEarly = true;
        break;
      }
      if (block.length) std::memcpy(at, block.data, block.length);
      produced = block.length;
    } else if (room > 0) {
      if (!state) state.reset(new (std::nothrow) SapDecompressState());
      if (!state) {
        report->stoppedEarly = true;
        break;
      }
      produced = DecodeBlock(state.get(), block.data, static_cast<int>(block.length), at, room);
    }
    SapcarCrcUpdate(&crc, at, produced);
    total += produced;
    report->produced = total;
    report->computedChecksum = crc;
    if (!block.last) continue;
    uint32_t stored;
    if (!ReadChecksum(reader, &stored)) {
      report->stoppedEarly = true;
      break;
    }
    // A mismatch is recorded, never acted on: the caller scans what was produced either way.
    report->checksumRead = true;
    report->storedChecksum = stored;
    report->checksumMatches = stored == crc;
  }
}

// Reads the header of entry `index`, passing over the entries before it; false when there is none.
bool SeekEntry(Reader& reader, int index, Header* header) {
  for (int i = 0; i < index; ++i) {
    uint64_t packed = 0;
    if (!ReadHeader(reader, header) || !SkipBlocks(reader, &packed)) return false;
  }
  return ReadHeader(reader, header);
}

}  // namespace

SapcarEntry* SapcarOpenBuffer(const uint8_t* archive, uint64_t length) {
  return SapcarOpenBufferListed(archive, length, nullptr);
}

SapcarEntry* SapcarOpenBufferListed(const uint8_t* archive, uint64_t length, uint64_t* listed) {
  if (listed) *listed = 0;
  if (!archive || length < kMagicSize) return nullptr;
  Reader reader(archive, length);
  // Where the walk ends, however it ends: after the last block of the last complete entry.
  struct Report {
    const Reader& reader;
    uint64_t* listed;
    ~Report() {
      if (listed) *listed = reader.position();
    }
  } report{reader, listed};
  SapcarEntry* first = nullptr;
  SapcarEntry** tail = &first;
  Header header;
  while (ReadHeader(reader, &header)) {
    SapcarEntry* entry = NewEntry(header);
    if (!entry) break;
    *tail = entry;
    tail = &entry->next;
    // An entry whose blocks run past the end stays listed (its name is known and its complete
    // blocks can be extracted), but nothing after it can be read.
    if (!SkipBlocks(reader, &entry->packed)) break;
  }
  return first;
}

uint64_t SapcarExtractBufferEntryReport(const uint8_t* archive, uint64_t length, int index, uint8_t* output,
                                        uint64_t capacity, SapcarExtractReport* report) {
  SapcarExtractReport local;
  if (!report) report = &local;
  *report = {};
  if (!archive || length < kMagicSize || index < 0) return 0;
  if (!output) capacity = 0;
  if (capacity > 0 && Overlaps(archive, length, output, capacity)) {
    report->stoppedEarly = true;
    return 0;
  }
  Reader reader(archive, length);
  Header header;
  if (!SeekEntry(reader, index, &header)) return 0;
  ExtractBlocks(reader, output, capacity, report);
  return report->produced;
}

uint64_t SapcarExtractBufferEntry(const uint8_t* archive, uint64_t length, int index, uint8_t* output,
                                  uint64_t capacity) {
  return SapcarExtractBufferEntryReport(archive, length, index, output, capacity, nullptr);
}

unsigned SapcarEntryAlgorithms(const uint8_t* archive, uint64_t length, int index) {
  if (!archive || length < kMagicSize || index < 0) return 0;
  Reader reader(archive, length);
  Header header;
  if (!SeekEntry(reader, index, &header)) return 0;
  unsigned algorithms = 0;
  Block block;
  while (NextBlock(reader, &block) == BlockRead::kBlock) {
    // The algorithm field of the block's compression header (SapcarDecompress reads the same).
    if (block.compressed && block.length >= SAP_HEADER_SIZE) algorithms |= 1u << (block.data[4] & 0x0F);
    uint32_t checksum;
    if (block.last && !ReadChecksum(reader, &checksum)) break;
  }
  return algorithms;
}

void SapcarFreeEntries(SapcarEntry* list) {
  while (list) {
    SapcarEntry* next = list->next;
    delete[] list->name;
    delete list;
    list = next;
  }
}

int SapcarDecompress(SapDecompressState* state, const uint8_t* input, int inputLength, uint8_t* output,
                     int outputLength, int flags, int* consumed, int* produced) {
  *consumed = 0;
  *produced = 0;
  if (flags & SAP_DECOMP_START) {
    state->algorithm = 0;
    if (inputLength < SAP_HEADER_SIZE) return SAP_DECOMP_INPUT_SHORT;
    if (!input) return SAP_DECOMP_MISSING_BUFFER;
    state->algorithm = input[4] & 0x0F;
  }
  // A continuation call carries coded data only; its fifth byte says nothing about the algorithm
  // (and an empty continuation has none), so the start call's choice holds for the whole stream.
  switch (state->algorithm) {
    case SAP_ALGORITHM_LZC:
      return SapLzcDecompress(state, input, inputLength, output, outputLength, flags, consumed, produced);
    case SAP_ALGORITHM_LZH:
      return SapLzhDecompress(state, input, inputLength, output, outputLength, flags, consumed, produced);
    default:
      return SAP_DECOMP_BAD_ALGORITHM;
  }
}

bool SapcarIsArchive(const uint8_t* bytes, uint64_t length) {
  return bytes && length >= kMagicCompared && std::memcmp(bytes, kArchiveMagic, kMagicCompared) == 0;
}

bool SapcarStreamBufferEntry(const uint8_t* archive, uint64_t length, int index,
                             bool (*sink)(void* context, const uint8_t* bytes, uint64_t count), void* context) {
  constexpr uint64_t kBlockMax = 65536;
  if (!archive || length < kMagicSize || index < 0) return false;
  Reader reader(archive, length);
  Header header;
  if (!SeekEntry(reader, index, &header)) return false;
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[kBlockMax]);
  std::unique_ptr<SapDecompressState> state;
  if (!out) return false;
  uint32_t crc = 0;
  Block block;
  for (;;) {
    const BlockRead read = NextBlock(reader, &block);
    if (read == BlockRead::kNoMore) return true;
    if (read == BlockRead::kTruncated || block.length > kBlockMax) return false;
    const uint8_t* produced = block.data;
    uint64_t count = block.length;
    if (block.compressed) {
      if (!state) state.reset(new (std::nothrow) SapDecompressState());
      if (!state) return false;
      count = DecodeBlock(state.get(), block.data, static_cast<int>(block.length), out.get(), kBlockMax);
      produced = out.get();
    }
    SapcarCrcUpdate(&crc, produced, count);
    if (count && !sink(context, produced, count)) return false;
    if (!block.last) continue;
    uint32_t stored;
    if (!ReadChecksum(reader, &stored) || stored != crc) return false;
  }
}

