// gzip and .Z decompression between open files. Neither format is scanned through these readers
// today; they are kept ready for callers that unpack single-file archives.
#include "content/compressed_files.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "runtime/log.h"

// ---- gzip -------------------------------------------------------------------------------------

namespace {

// A zero count succeeds without calling fread at all.
bool ReadExact(FILE* in, void* buffer, size_t n) { return n == 0 || std::fread(buffer, 1, n, in) == n; }

// Assembles `width` bytes, least significant first; callers pass only 2 or 4. For example, bytes
// 0x34 0x12 with width 2 give 0x1234.
bool ReadLE(FILE* in, int width, uint32_t* value) {
  uint8_t b[4];
  if (!ReadExact(in, b, static_cast<size_t>(width))) return false;
  *value = 0;
  for (int i = width - 1; i >= 0; --i) *value = *value << 8 | b[i];
  return true;
}

// A NUL-terminated text: its length is found first, then the file is positioned back and the text
// read into an allocation of that size.
char* ReadText(FILE* in) {
  // The stream must be seekable: the text is read twice, once to count its bytes and once to copy
  // them.
  const long start = std::ftell(in);
  if (start < 0) return nullptr;
  size_t length = 0;
  for (int c; (c = std::fgetc(in)) != 0; ++length) {
    if (c == EOF) return nullptr;
  }
  if (std::fseek(in, start, SEEK_SET) != 0) return nullptr;
  char* text = static_cast<char*>(std::malloc(length + 1));
  if (!text) return nullptr;
  // The copy includes the terminating NUL, and checking it confirms that the second read met the
  // same text as the first.
  if (!ReadExact(in, text, length + 1) || text[length] != '\0') {
    std::free(text);
    return nullptr;
  }
  return text;
}

}  // namespace

GzipHeader* GzipReadHeader(FILE* in) {
  if (!in) return nullptr;
  uint8_t magic[2];
  if (!ReadExact(in, magic, 2) || magic[0] != 0x1F || magic[1] != 0x8B) return nullptr;
  // Zeroed, so that every optional pointer is null and GzipFreeHeader can release a header that is
  // only partly read.
  auto* h = static_cast<GzipHeader*>(std::calloc(1, sizeof(GzipHeader)));
  if (!h) return nullptr;
  uint32_t v = 0;
  // The fields are read in the order RFC 1952 lays them out; on success the file stands at the
  // first byte after the header.
  bool ok = ReadExact(in, &h->method, 1) && ReadExact(in, &h->flags, 1) && ReadLE(in, 4, &h->mtime) &&
            ReadExact(in, &h->extraFlags, 1) && ReadExact(in, &h->os, 1);
  if (ok && (h->flags & GZIP_FEXTRA)) {
    ok = ReadLE(in, 2, &v);
    h->extraLength = static_cast<uint16_t>(v);
    // At least one byte is allocated, so an extra field of length 0 still gets a non-null pointer
    // and does not count as a failed allocation.
    h->extra = ok ? static_cast<uint8_t*>(std::malloc(h->extraLength ? h->extraLength : 1)) : nullptr;
    ok = ok && h->extra && ReadExact(in, h->extra, h->extraLength);
  }
  if (ok && (h->flags & GZIP_FNAME)) ok = (h->name = ReadText(in)) != nullptr;
  if (ok && (h->flags & GZIP_FCOMMENT)) ok = (h->comment = ReadText(in)) != nullptr;
  if (ok && (h->flags & GZIP_FHCRC)) {
    ok = ReadLE(in, 2, &v);
    h->headerCrc = static_cast<uint16_t>(v);
  }
  if (!ok) {
    GzipFreeHeader(h);
    return nullptr;
  }
  return h;
}

void GzipFreeHeader(GzipHeader* header) {
  if (!header) return;
  std::free(header->extra);
  std::free(header->name);
  std::free(header->comment);
  std::free(header);
}

int GzipDecompress(FILE* in, FILE* out) {
  constexpr size_t kChunk = 65536;
  z_stream stream{};
  // A window-bits value of 31 (15 plus 16) makes zlib expect and check the gzip wrapper itself.
  if (inflateInit2(&stream, 31) != Z_OK) return GZIP_INIT_FAILED;
  // Ends the inflate state on every return path below.
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&stream};
  std::unique_ptr<uint8_t[]> input(new (std::nothrow) uint8_t[kChunk]);
  std::unique_ptr<uint8_t[]> output(new (std::nothrow) uint8_t[kChunk]);
  // A failed buffer allocation is reported as GZIP_CORRUPT.
  if (!input || !output) return GZIP_CORRUPT;
  int rc = Z_OK;
  do {
    stream.avail_in = static_cast<uInt>(std::fread(input.get(), 1, kChunk, in));
    if (std::ferror(in)) return GZIP_READ_ERROR;
    // End of input: if the stream end has not been seen, rc is not Z_STREAM_END and the result is
    // GZIP_TRUNCATED.
    if (stream.avail_in == 0) break;
    stream.next_in = input.get();
    do {
      stream.avail_out = kChunk;
      stream.next_out = output.get();
      rc = inflate(&stream, Z_NO_FLUSH);
      // Z_BUF_ERROR is not in this list; it only means no progress could be made, and the loop
      // goes on to read more input.
      if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) return GZIP_CORRUPT;
      const size_t have = kChunk - stream.avail_out;
      if (have && std::fwrite(output.get(), 1, have, out) != have) return GZIP_WRITE_ERROR;
    } while (stream.avail_out == 0 && rc != Z_STREAM_END);
  } while (rc != Z_STREAM_END);
  if (std::fflush(out) != 0) return GZIP_WRITE_ERROR;
  return rc == Z_STREAM_END ? GZIP_OK : GZIP_TRUNCATED;
}

// ---- .Z ---------------------------------------------------------------------------------------

namespace {

constexpr int kInitBits = 9;
constexpr int kMaxBits = 16;
constexpr int kClear = 256;
// Output is gathered into blocks of this many bytes before each write.
constexpr size_t kOutBlock = 512;

class Messages {
 public:
  explicit Messages(std::string* sink) : sink_(sink) {}
  // The message is cut to 511 characters; each one goes to the trace and, when a sink is given, is
  // also appended to it.
  __attribute__((format(printf, 2, 3))) void say(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    QFTrcLog(QF_TRC_ERROR, "CompressDecompress(): %s", line);
    if (sink_) *sink_ += line;
  }

 private:
  std::string* sink_;
};

// The whole input is held in memory, because code positions are computed in bits from its start.
bool ReadAll(int fd, std::vector<uint8_t>* bytes) {
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes->insert(bytes->end(), chunk, chunk + n);
  }
}

bool WriteAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as a failure, so the loop cannot spin forever.
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The next multiple of the group size (the code width in bytes, as bits) from the start of the
// current width's codes.
uint64_t AlignToGroup(uint64_t position, uint64_t groupStart, int bits) {
  const uint64_t group = static_cast<uint64_t>(bits) * 8;
  const uint64_t used = position - groupStart;
  // Codes come in groups of eight, which fill `bits` bytes. With 9 bits, a group is 72 bits; from
  // a groupStart of 24 and a pos of 114 (10 codes), the used 90 bits round up to 144, so reading
  // resumes at bit 168.
  return groupStart + (used + group - 1) / group * group;
}

}  // namespace

int CompressDecompress(int inFd, int outFd, const char* inName, const char* outName, std::string* messages) {
  Messages say(messages);
  const char* in = inName ? inName : "stdin";
  const char* out = outName ? outName : "stdout";
  std::vector<uint8_t> input;
  if (!ReadAll(inFd, &input)) {
    say.say("\nread error on%s: %s\n", in, std::strerror(errno));
    return COMPRESS_READ_ERROR;
  }
  if (input.empty()) return COMPRESS_NOT_COMPRESSED;
  if (input.size() < 3 || input[0] != 0x1F || input[1] != 0x9D) {
    say.say("%s: not in compressed format\n", in);
    return COMPRESS_NOT_COMPRESSED;
  }
  // The third header byte holds the largest code width in its low five bits and the block-mode
  // flag in bit 0x80.
  const int maxBits = input[2] & 0x1F;
  const bool blockMode = (input[2] & 0x80) != 0;
  if (maxBits > kMaxBits) {
    say.say("%s: compressed with %d bits, can only handle %d bits\n", in, maxBits, kMaxBits);
    return COMPRESS_TOO_MANY_BITS;
  }
  const uint32_t maxMaxCode = 1u << maxBits;
  // Sized for 16-bit codes whatever the header says. The first 256 suffixes are the literal bytes
  // and are never reset.
  std::vector<uint16_t> prefix(1u << kMaxBits, 0);
  std::vector<uint8_t> suffix(1u << kMaxBits, 0);
  for (int i = 0; i < 256; ++i) suffix[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  // Strings are built backward from the end of `stack`: a code's chain gives its bytes last to
  // first.
  std::vector<uint8_t> stack(1u << kMaxBits);
  std::vector<uint8_t> output;
  output.reserve(kOutBlock);
  auto flush = [&]() {
    const bool ok = WriteAll(outFd, output.data(), output.size());
    output.clear();
    return ok;
  };

  int bits = kInitBits;
  uint32_t maxCode = (1u << bits) - 1;
  // In block mode, code 256 is the clear code, so new entries begin at 257.
  uint32_t freeEnt = blockMode ? 257 : 256;
  int64_t oldCode = -1;
  uint8_t finChar = 0;
  const uint64_t totalBits = static_cast<uint64_t>(input.size()) * 8;
  // Bit 24 is the first bit after the 3-byte header.
  uint64_t pos = 24;
  uint64_t groupStart = 24;
  // A code that would run past the input's last bit is not read, so trailing fill bits are
  // ignored.
  while (pos + static_cast<uint64_t>(bits) <= totalBits) {
    // The width grows as the compress program grows it, also past a maximum of 9 bits, where the
    // dictionary is full at 512 codes and later codes are 10 bits wide.
    if (freeEnt > maxCode && bits < kMaxBits) {
      pos = AlignToGroup(pos, groupStart, bits);
      groupStart = pos;
      ++bits;
      // Once the header's width is reached, maxCode becomes maxMaxCode. freeEnt stops rising at
      // that value and never exceeds it, so the width grows no further.
      maxCode = bits == maxBits ? maxMaxCode : (1u << bits) - 1;
      continue;
    }
    // Codes are packed from the least significant bit of each byte on.
    uint32_t code = 0;
    for (int b = 0; b < bits; ++b) {
      const uint64_t at = pos + static_cast<uint64_t>(b);
      // For example, with pos 24 and 9 bits, a code takes all 8 bits of byte 3 as bits 0 to 7 and
      // bit 0 of byte 4 as bit 8.
      code |= static_cast<uint32_t>((input[at >> 3] >> (at & 7)) & 1u) << b;
    }
    const uint64_t codePos = pos;
    pos += static_cast<uint64_t>(bits);
    // The first code must be a literal byte, which is output as it stands; it has no earlier code
    // to build a dictionary entry from.
    if (oldCode == -1) {
      if (code >= 256) {
        say.say("oldcode:-1 code:%i\n", static_cast<int>(code));
        say.say("uncompress: corrupt input\n");
        // The bytes decoded before the bad code are still written.
        flush();
        return COMPRESS_CORRUPT;
      }
      finChar = static_cast<uint8_t>(code);
      oldCode = code;
      output.push_back(finChar);
      if (output.size() >= kOutBlock && !flush()) {
        say.say("\nwrite error on%s: %s\n", out, std::strerror(errno));
        return COMPRESS_WRITE_ERROR;
      }
      continue;
    }
    if (code == kClear && blockMode) {
      // Only the prefixes are cleared. With freeEnt at 256, the next code stores its entry at 256,
      // and new codes resume at 257.
      std::fill(prefix.begin(), prefix.end(), 0);
      freeEnt = 256;
      pos = AlignToGroup(pos, groupStart, bits);
      groupStart = pos;
      bits = kInitBits;
      maxCode = (1u << bits) - 1;
      continue;
    }
    const uint32_t inCode = code;
    size_t top = stack.size();
    // A code equal to freeEnt names the entry being defined right now. Its string is the previous
    // string followed by that string's first byte, so finChar is pushed first and the previous
    // code is expanded in front of it.
    if (code >= freeEnt) {
      if (code > freeEnt) {
        const uint64_t byte = codePos >> 3;
        // Bytes outside the input read as 0. This includes byte - 1 when the code begins in byte
        // 0, where the subtraction wraps around.
        auto at = [&](uint64_t i) { return i < input.size() ? input[i] : 0u; };
        say.say("insize:%d posbits:%d inbuf:%02X %02X %02X %02X %02X (%d)\n", static_cast<int>(input.size()),
                static_cast<int>(codePos), at(byte - 1), at(byte), at(byte + 1), at(byte + 2), at(byte + 3),
                static_cast<int>(codePos & 7));
        say.say("uncompress: corrupt input\n");
        flush();
        return COMPRESS_CORRUPT;
      }
      stack[--top] = finChar;
      code = static_cast<uint32_t>(oldCode);
    }
    while (code >= 256) {
      // A well-formed dictionary never chains longer than its size; a corrupt one cannot either,
      // because every entry points to an older code.
      if (top == 0) {
        say.say("uncompress: corrupt input\n");
        return COMPRESS_CORRUPT;
      }
      stack[--top] = suffix[code];
      code = prefix[code];
    }
    if (top == 0) {
      say.say("uncompress: corrupt input\n");
      return COMPRESS_CORRUPT;
    }
    // After the walk, `code` is a literal, and that literal is the first byte of the string.
    finChar = suffix[code];
    stack[--top] = finChar;
    for (size_t i = top; i < stack.size(); ++i) {
      output.push_back(stack[i]);
      if (output.size() >= kOutBlock && !flush()) {
        say.say("\nwrite error on%s: %s\n", out, std::strerror(errno));
        return COMPRESS_WRITE_ERROR;
      }
    }
    if (freeEnt < maxMaxCode) {
      // The new entry is the previous string extended by the first byte of the current one.
      prefix[freeEnt] = static_cast<uint16_t>(oldCode);
      suffix[freeEnt] = finChar;
      ++freeEnt;
    }
    // The code as read is kept, not its replacement from the case above, because the next entry is
    // built on it.
    oldCode = inCode;
  }
  if (!flush()) {
    say.say("\nwrite error on%s: %s\n", out, std::strerror(errno));
    return COMPRESS_WRITE_ERROR;
  }
  return COMPRESS_OK;
}

void CompressPrintRatio(FILE* stream, int64_t num, int64_t den) {
  // q is the ratio in hundredths of a percent; 10000 prints "100.00%".
  int64_t q = 10000;
  if (den > 0) {
    // The classic form divides by den / 10000 for large numerators to stay within 32 bits; for
    // denominators below 10000 that is a division by zero, and 64 bits hold the exact product.
    if (num < 214749 || den < 10000) {
      // For num 1 and den 100, q is 10000 / 100 = 100, printed as "1.00%". A negative num also
      // takes this path.
      q = static_cast<int64_t>(static_cast<__int128>(num) * 10000 / den);
    } else {
      // For num 500000 and den 1000000, q is 500000 / 100 = 5000, printed as "50.00%".
      q = num / (den / 10000);
    }
  }
  // The sign is printed separately so that the division and remainder below work on a positive
  // value: q = -150 prints "-1.50%".
  if (q < 0) {
    std::fputc('-', stream);
    q = -q;
  }
  std::fprintf(stream, "%" PRId64 ".%02d%%", q / 100, static_cast<int>(q % 100));
}
