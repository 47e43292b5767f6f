// Where a deflate stream ends, found by walking its codes, against zlib inflating the same bytes:
// streams of every block kind and of writers' usual settings end where zlib ends them and stand for
// as many bytes; streams zlib refuses are refused.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "content/deflate_end.h"

namespace {

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string deflateRaw(const std::string& text, int level, int strategy, int flushEvery = 0) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, strategy);
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 1024 + text.size() / 100, '\0');
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  size_t at = 0;
  do {
    const size_t piece = flushEvery > 0 ? std::min<size_t>(flushEvery, text.size() - at) : text.size() - at;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + at));
    z.avail_in = static_cast<uInt>(piece);
    at += piece;
    deflate(&z, at == text.size() ? Z_FINISH : Z_FULL_FLUSH);
  } while (at < text.size());
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// What zlib makes of the stream: where it ends and how much it inflates to; false when it refuses
// it or it does not end.
bool zlibEnd(const std::string& stream, DeflateEnd* end) {
  z_stream z{};
  inflateInit2(&z, -MAX_WBITS);
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  end->consumed = z.total_in;
  end->produced = z.total_out;
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

// A text of fixed pseudo-random words, numbers and repeats, as documents hold them.
std::string sampleText(size_t size) {
  static const char* const kWords[] = {"invoice", "total", "the", "quarterly", "<row r=\"", "\"/>", "SAP", "\n"};
  std::string text;
  uint32_t state = 12345;
  while (text.size() < size) {
    state = state * 1103515245u + 12345u;
    text += kWords[(state >> 16) % 8];
    if ((state >> 8) % 5 == 0) text += std::to_string(state % 100000);
    if ((state >> 4) % 7 == 0) text.push_back(static_cast<char>(state >> 24));
  }
  text.resize(size);
  return text;
}

TEST(DeflateEnd, EndsWhereZlibEndsIt) {
  const std::string text = sampleText(300000);
  const std::string zeros(2u << 20, '\0');
  const std::string trailer = "PK\x07\x08 and whatever follows the stream";
  const struct {
    const char* what;
    std::string stream;
  } cases[] = {
      {"default level", deflateRaw(text, Z_DEFAULT_COMPRESSION, Z_DEFAULT_STRATEGY)},
      {"fixed codes only", deflateRaw(text, 9, Z_FIXED)},
      {"stored blocks (level 0)", deflateRaw(text, 0, Z_DEFAULT_STRATEGY)},
      {"fastest level", deflateRaw(text, 1, Z_DEFAULT_STRATEGY)},
      {"Huffman codes only", deflateRaw(text, 6, Z_HUFFMAN_ONLY)},
      {"full flushes every 10,000 bytes", deflateRaw(text, 6, Z_DEFAULT_STRATEGY, 10000)},
      {"2 MiB of zeros, run-length", deflateRaw(zeros, 9, Z_RLE)},
      {"2 MiB of zeros, full flushes", deflateRaw(zeros, 9, Z_DEFAULT_STRATEGY, 65536)},
      {"empty", deflateRaw("", 6, Z_DEFAULT_STRATEGY)},
      {"one byte", deflateRaw("x", 6, Z_DEFAULT_STRATEGY)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string input = c.stream + trailer;
    DeflateEnd expected;
    ASSERT_TRUE(zlibEnd(input, &expected));
    DeflateEnd found;
    ASSERT_TRUE(DeflateFindEnd(bytes(input), input.size(), &found));
    EXPECT_EQ(found.consumed, expected.consumed);
    EXPECT_EQ(found.consumed, c.stream.size());
    EXPECT_EQ(found.produced, expected.produced);
  }
}

TEST(DeflateEnd, RefusesWhatZlibRefuses) {
  const std::string good = deflateRaw(sampleText(50000), 6, Z_DEFAULT_STRATEGY);
  std::string badType = good;
  badType[0] = static_cast<char>(badType[0] | 0x06);  // block type 3
  std::string badStored = deflateRaw("stored text", 0, Z_DEFAULT_STRATEGY);
  badStored[3] = static_cast<char>(badStored[3] ^ 0x01);  // the length's complement no longer matches
  // A fixed block whose first code is a match: its distance reaches before the stream.
  const std::string tooFar("\x03\x02\x00", 3);
  const struct {
    const char* what;
    std::string stream;
  } cases[] = {
      {"cut short", good.substr(0, good.size() / 2)},
      {"block type 3", badType},
      {"stored length without its complement", badStored},
      {"a distance before the first byte", tooFar},
      {"nothing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeflateEnd zlib;
    EXPECT_FALSE(zlibEnd(c.stream, &zlib));
    DeflateEnd found;
    EXPECT_FALSE(DeflateFindEnd(bytes(c.stream), c.stream.size(), &found));
  }
}

// Corrupted copies of good streams: wherever a byte is changed, the walk and zlib agree on whether
// the stream ends and where.
TEST(DeflateEnd, AgreesWithZlibOnDamagedStreams) {
  const std::vector<std::string> streams = {deflateRaw(sampleText(4000), 6, Z_DEFAULT_STRATEGY),
                                            deflateRaw(sampleText(4000), 9, Z_FIXED)};
  int refused = 0;
  for (const std::string& good : streams) {
    for (size_t at = 0; at < good.size(); at += 7) {
      for (const uint8_t flip : {0x01, 0x10, 0x80}) {
        std::string stream = good;
        stream[at] = static_cast<char>(stream[at] ^ flip);
        DeflateEnd expected;
        const bool zlibEnds = zlibEnd(stream, &expected);
        DeflateEnd found;
        const bool walkEnds = DeflateFindEnd(bytes(stream), stream.size(), &found);
        ASSERT_EQ(walkEnds, zlibEnds) << "byte " << at << " flipped by " << int(flip);
        if (zlibEnds) {
          EXPECT_EQ(found.consumed, expected.consumed) << at;
          EXPECT_EQ(found.produced, expected.produced) << at;
        } else {
          ++refused;
        }
      }
    }
  }
  EXPECT_GT(refused, 0) << "some damage is refused";
}

}  // namespace
