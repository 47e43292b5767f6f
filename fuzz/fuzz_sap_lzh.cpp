// Fuzzes the LZH decoder of SAP compressed streams and checks that its output does not depend on how
// input and output are split over calls: one start call with the whole input against many calls
// whose input and output sizes are taken from the input itself, down to one byte. The first input
// byte steers the run; its bit 0 repairs the header so that the fuzzer spends its time in blocks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sapcar/sap_decompress.h"

namespace {

constexpr size_t kMaxOutput = size_t{1} << 16;  // four passes over the window

struct Decoded {
  int result = 0;
  std::vector<uint8_t> bytes;
};

void Check(bool ok) {
  if (!ok) abort();
}

// A state as a careless caller hands it over: stale bytes everywhere.
SapDecompressState* StaleState(uint8_t fill) {
  static SapDecompressState* state = new SapDecompressState;
  std::memset(static_cast<void*>(state), fill, sizeof *state);
  return state;
}

Decoded Whole(const std::vector<uint8_t>& stream, SapDecompressState* state) {
  Decoded d;
  d.bytes.resize(kMaxOutput);
  int consumed = -1, produced = -1;
  d.result = SapLzhDecompress(state, stream.data(), static_cast<int>(stream.size()), d.bytes.data(),
                              static_cast<int>(kMaxOutput), SAP_DECOMP_START, &consumed, &produced);
  Check(consumed >= 0 && static_cast<size_t>(consumed) <= stream.size());
  Check(produced >= 0 && static_cast<size_t>(produced) <= kMaxOutput);
  d.bytes.resize(static_cast<size_t>(produced));
  return d;
}

// Chunk sizes read cyclically from `sizes`, scaled by `shift` so that runs range from one byte per
// call to tens of thousands.
struct Sizes {
  const std::vector<uint8_t>& sizes;
  size_t at;
  unsigned shift;
  size_t Next() {
    if (sizes.empty()) return 1;
    return 1 + ((size_t{sizes[at++ % sizes.size()]} << (2 * shift)) >> 4);
  }
};

Decoded Pieces(const std::vector<uint8_t>& stream, Sizes in, Sizes out, uint8_t fill) {
  SapDecompressState* state = StaleState(fill);
  Decoded d;
  std::vector<uint8_t> buffer;
  size_t at = 0;
  for (bool first = true;; first = false) {
    size_t inLength = std::min(in.Next(), stream.size() - at);
    if (first) inLength = std::max(inLength, std::min<size_t>(SAP_HEADER_SIZE, stream.size()));
    const size_t outLength = std::min(out.Next(), kMaxOutput - d.bytes.size());
    if (outLength == 0) return d;  // as far as the single call could go
    buffer.resize(outLength);
    int consumed = -1, produced = -1;
    d.result = SapLzhDecompress(state, stream.data() + at, static_cast<int>(inLength), buffer.data(),
                                static_cast<int>(outLength), first ? SAP_DECOMP_START : 0, &consumed, &produced);
    Check(consumed >= 0 && static_cast<size_t>(consumed) <= inLength);
    Check(produced >= 0 && static_cast<size_t>(produced) <= outLength);
    d.bytes.insert(d.bytes.end(), buffer.begin(), buffer.begin() + produced);
    at += static_cast<size_t>(consumed);
    if (d.result == SAP_DECOMP_OUTPUT_FULL) {
      Check(static_cast<size_t>(produced) == outLength);
      continue;
    }
    if (d.result == SAP_DECOMP_NEED_INPUT) {
      Check(static_cast<size_t>(consumed) == inLength);
      if (at < stream.size()) continue;
    }
    return d;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  std::vector<uint8_t> stream(data + 1, data + size);
  if ((control & 1) != 0 && stream.size() >= SAP_HEADER_SIZE) {
    stream[3] &= 0x7F;
    stream[4] = SAP_ALGORITHM_LZH;
    stream[5] = SAP_MAGIC_0;
    stream[6] = SAP_MAGIC_1;
  }

  SapDecompressState* state = StaleState(control);
  const Decoded whole = Whole(stream, state);
  // The same stream again in the same, now used, state object must give the same answer.
  const Decoded again = Whole(stream, state);
  Check(again.result == whole.result && again.bytes == whole.bytes);

  const unsigned inShift = (control >> 1) & 7;
  const unsigned outShift = (control >> 4) & 7;
  const Decoded pieces = Pieces(stream, Sizes{stream, control, inShift}, Sizes{stream, size / 2, outShift},
                                static_cast<uint8_t>(control ^ 0x5A));

  // Both runs see the same stream: one's bytes are a prefix of the other's.
  const size_t common = std::min(whole.bytes.size(), pieces.bytes.size());
  Check(std::equal(whole.bytes.begin(), whole.bytes.begin() + static_cast<long>(common), pieces.bytes.begin()));

  // They end alike, except where the split run stopped early by rule: a continuation call that
  // delivers owed bytes up to the header's length completes the stream there.
  uint32_t declared = 0;
  if (stream.size() >= 4)
    declared = uint32_t{stream[0]} | uint32_t{stream[1]} << 8 | uint32_t{stream[2]} << 16 | uint32_t{stream[3]} << 24;
  const bool stoppedAtDeclared = pieces.result == SAP_DECOMP_END && pieces.bytes.size() >= declared &&
                                 pieces.bytes.size() <= whole.bytes.size();
  if (whole.result == SAP_DECOMP_OUTPUT_FULL) {
    Check(pieces.bytes.size() == whole.bytes.size() || stoppedAtDeclared);
  } else if (!stoppedAtDeclared) {
    Check(pieces.result == whole.result);
    Check(pieces.bytes.size() == whole.bytes.size());
  }
  return 0;
}
