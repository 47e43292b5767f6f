// Fuzzes the LZC decoder of SAP compressed streams and checks that it is resumable: each input is
// decoded once in one call (plus the empty continuation that ends the input) and once in chunks
// of input and output whose sizes come from the input, through the same state object, which the
// first run leaves full of its own dictionary. The two runs must agree on every byte and on the
// result; a difference aborts.
//
// Input: byte 0 steers (bit 0: force a plausible header; bits 1-2: chunk-size regime), the rest is
// the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sapcar/sap_decompress.h"

namespace {

// Output bound per run, so that a small input that expands to gigabytes costs only this much.
constexpr int kOutputCap = 1 << 20;

struct Run {
  std::vector<uint8_t> out;
  int result = 0;
};

// Chunk sizes from a small generator seeded with the input's bytes.
class Sizes {
 public:
  Sizes(const uint8_t* data, size_t size, int regime) : regime_(regime) {
    for (size_t i = 0; i < size; ++i) state_ = (state_ ^ data[i]) * 0x100000001B3ull;
  }
  int Next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    const uint32_t r = static_cast<uint32_t>(state_ >> 33);
    switch (regime_) {
      case 0:
        return 1;
      case 1:
        return static_cast<int>(r % 9);  // 0: an empty call in the middle of the stream
      case 2:
        return static_cast<int>(r % 300) + 1;
      default:
        return (r & 1) ? 1 : static_cast<int>(r % 4096) + 1;
    }
  }

 private:
  uint64_t state_ = 0xCBF29CE484222325ull;
  int regime_;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

// The decoder refuses a missing input, so an empty one is passed as a byte that is not read.
const uint8_t kNone = 0;
const uint8_t* InputAt(const std::vector<uint8_t>& s, size_t pos) { return pos < s.size() ? s.data() + pos : &kNone; }

Run DecodeWhole(SapDecompressState* st, const std::vector<uint8_t>& stream, std::vector<uint8_t>& buffer) {
  Run run;
  int consumed = 0, produced = 0;
  run.result = SapLzcDecompress(st, InputAt(stream, 0), static_cast<int>(stream.size()), buffer.data(), kOutputCap,
                                SAP_DECOMP_START, &consumed, &produced);
  Check(consumed >= 0 && consumed <= static_cast<int>(stream.size()) && produced >= 0 && produced <= kOutputCap);
  run.out.assign(buffer.begin(), buffer.begin() + produced);
  if (run.result != SAP_DECOMP_NEED_INPUT) return run;
  Check(consumed == static_cast<int>(stream.size()));
  run.result = SapLzcDecompress(st, &kNone, 0, buffer.data() + produced, kOutputCap - produced, 0, &consumed,
                                &produced);
  Check(consumed == 0 && produced >= 0 && produced <= kOutputCap - static_cast<int>(run.out.size()));
  run.out.insert(run.out.end(), buffer.begin() + static_cast<long>(run.out.size()),
                 buffer.begin() + static_cast<long>(run.out.size()) + produced);
  return run;
}

Run DecodeChunked(SapDecompressState* st, const std::vector<uint8_t>& stream, std::vector<uint8_t>& buffer,
                  Sizes& sizes) {
  Run run;
  size_t pos = 0;
  size_t inLen = stream.size() < 8 ? stream.size() : 8 + static_cast<size_t>(sizes.Next());
  if (inLen > stream.size()) inLen = stream.size();
  int flags = SAP_DECOMP_START;
  bool emptyDone = false;
  for (int calls = 0;; ++calls) {
    Check(calls < 8 * (static_cast<int>(stream.size()) + kOutputCap) + 64);
    const int room = kOutputCap - static_cast<int>(run.out.size());
    if (room == 0) return run;
    int outLen = sizes.Next();
    if (outLen < 1) outLen = 1;
    if (outLen > room) outLen = room;
    int consumed = 0, produced = 0;
    run.result = SapLzcDecompress(st, InputAt(stream, pos), static_cast<int>(inLen), buffer.data(), outLen, flags, &consumed,
                                  &produced);
    flags = 0;
    Check(consumed >= 0 && consumed <= static_cast<int>(inLen) && produced >= 0 && produced <= outLen);
    run.out.insert(run.out.end(), buffer.begin(), buffer.begin() + produced);
    pos += static_cast<size_t>(consumed);
    inLen -= static_cast<size_t>(consumed);
    if (run.result != SAP_DECOMP_NEED_INPUT && run.result != SAP_DECOMP_OUTPUT_FULL) return run;
    if (run.result == SAP_DECOMP_NEED_INPUT) {
      Check(inLen == 0);
      if (pos == stream.size()) {
        if (emptyDone) return run;
        emptyDone = true;
        continue;
      }
    }
    if (inLen == 0 && pos < stream.size()) {
      inLen = static_cast<size_t>(sizes.Next());
      if (inLen > stream.size() - pos) inLen = stream.size() - pos;
    }
  }
}

uint32_t DeclaredLength(const std::vector<uint8_t>& s) {
  return static_cast<uint32_t>(s[0]) | static_cast<uint32_t>(s[1]) << 8 | static_cast<uint32_t>(s[2]) << 16 |
         static_cast<uint32_t>(s[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  std::vector<uint8_t> stream(data + 1, data + size);
  if ((control & 1) && stream.size() >= 8) {
    // Keep the declared length modest and the header valid, so the codes themselves get fuzzed.
    stream[3] = 0;
    stream[2] &= 0x0F;
    stream[5] = SAP_MAGIC_0;
    stream[6] = SAP_MAGIC_1;
    stream[7] = static_cast<uint8_t>((stream[7] & 0xE0) | (9 + (stream[7] & 0x1F) % 6));
  }

  static std::vector<uint8_t> buffer(kOutputCap);
  // Kept between inputs on purpose: a start call must not depend on what an earlier stream left.
  static SapDecompressState* state = new SapDecompressState();

  const Run whole = DecodeWhole(state, stream, buffer);
  Sizes sizes(data, size, (control >> 1) & 3);
  const Run chunked = DecodeChunked(state, stream, buffer, sizes);

  if (whole.out.size() == static_cast<size_t>(kOutputCap) || chunked.out.size() == static_cast<size_t>(kOutputCap)) {
    // At the output bound the runs may stop at different codes; the bytes they share must agree.
    const size_t n = whole.out.size() < chunked.out.size() ? whole.out.size() : chunked.out.size();
    Check(std::memcmp(whole.out.data(), chunked.out.data(), n) == 0);
    return 0;
  }
  Check(whole.result != SAP_DECOMP_OUTPUT_FULL);
  Check(whole.result == chunked.result);
  Check(whole.out == chunked.out);
  if (whole.result == SAP_DECOMP_END) Check(whole.out.size() == DeclaredLength(stream));
  return 0;
}
