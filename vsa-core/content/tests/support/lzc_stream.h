// Test support: LZC streams behind the SAP compression header. MakeLzcStream runs the compress
// program (an independent encoder) over plain bytes; MakeLzwStream is a small LZW encoder of our
// own for what compress cannot produce (no block mode, clear codes at chosen places); LzcCodeWriter
// packs hand-picked codes for edge cases. Header-only, no test framework inside: failures throw.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <unordered_map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"

namespace qf::testing {

// The 8-byte SAP compression header: u32 LE uncompressed length, algorithm, magic, LZC flags.
inline std::vector<uint8_t> SapHeader(uint32_t length, uint8_t flags, uint8_t algorithm = 1) {
  return {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 24), algorithm, 0x1F, 0x9D, flags};
}

// Runs a program with `input` on its standard input and returns its standard output. Throws when
// it cannot be started, takes longer than `timeoutMs` or exits with a code not in `okCodes`.
inline std::vector<uint8_t> RunFilter(const std::vector<std::string>& argv, const std::vector<uint8_t>& input,
                                      std::vector<int> okCodes = {0}, int timeoutMs = 60000) {
  // A filter that ends before reading all its input must fail the test, not kill it.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  qf::platform::SpawnOptions options;
  options.stdin_fd = in[0];
  options.stdout_fd = out[1];
  qf::platform::Process child = qf::platform::spawn(argv, options);
  close(in[0]);
  close(out[1]);
  if (!child.valid()) {
    close(in[1]);
    close(out[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);

  std::vector<uint8_t> output;
  size_t written = 0;
  int writeFd = in[1];
  if (input.empty()) {
    close(writeFd);
    writeFd = -1;
  }
  bool failed = false;
  for (;;) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {writeFd, POLLOUT, 0}};
    const int n = poll(fds, writeFd >= 0 ? 2 : 1, timeoutMs);
    if (n <= 0) {
      failed = true;
      break;
    }
    if (writeFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = write(writeFd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN) || written == input.size()) {
        close(writeFd);
        writeFd = -1;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      uint8_t chunk[65536];
      const ssize_t r = read(out[0], chunk, sizeof chunk);
      if (r > 0) {
        output.insert(output.end(), chunk, chunk + r);
      } else if (r == 0 || errno != EINTR) {
        break;
      }
    }
  }
  if (writeFd >= 0) close(writeFd);
  close(out[0]);
  if (failed) {
    child.terminate(5000);
    throw std::runtime_error(argv[0] + " timed out");
  }
  if (child.wait(timeoutMs) != qf::platform::WaitResult::kExited) {
    child.terminate(5000);
    throw std::runtime_error(argv[0] + " did not end");
  }
  bool ok = false;
  for (int code : okCodes) ok = ok || child.exit_code() == code;
  if (!ok) throw std::runtime_error(argv[0] + " exited with " + std::to_string(child.exit_code()));
  return output;
}

// `plain` compressed by the compress program with codes of at most maxBits (9-14) bits, block
// mode on, as a SAP stream: compress's 3-byte header (1F 9D flags) replaced by the SAP header
// with the same flags byte. gzip's own .Z reader must give `plain` back, else this throws: the
// compress program writes corrupt streams with 9-bit codes once its dictionary is full, so
// 9 bits is good only for inputs too short to fill it (use MakeLzwStream beyond that).
inline std::vector<uint8_t> MakeLzcStream(const std::vector<uint8_t>& plain, int maxBits = 14) {
  if (maxBits < 9 || maxBits > 14) throw std::invalid_argument("maxBits must be 9 to 14");
  // -f writes the output even when it is not smaller; exit code 2 then reports "no saving".
  const std::vector<uint8_t> z =
      RunFilter({"/usr/bin/compress", "-c", "-f", "-b", std::to_string(maxBits)}, plain, {0, 2});
  if (z.size() < 3 || z[0] != 0x1F || z[1] != 0x9D) throw std::runtime_error("compress wrote no .Z header");
  if (RunFilter({"/usr/bin/gzip", "-dc"}, z, {0, 1, 2}) != plain)
    throw std::runtime_error("compress -b " + std::to_string(maxBits) + " wrote a stream gzip cannot read back");
  std::vector<uint8_t> stream = SapHeader(static_cast<uint32_t>(plain.size()), z[2]);
  stream.insert(stream.end(), z.begin() + 3, z.end());
  return stream;
}

// The codes of a SAP LZC stream behind a .Z header (1F 9D flags), for a .Z reader to check.
inline std::vector<uint8_t> ZFileOf(const std::vector<uint8_t>& sapStream) {
  std::vector<uint8_t> z = {0x1F, 0x9D, sapStream.at(7)};
  z.insert(z.end(), sapStream.begin() + 8, sapStream.end());
  return z;
}

// Packs codes least significant bit first, the way the LZC stream stores them. Codes are written
// in groups of eight; a reader drops the rest of a group when the code width changes or after a
// clear code, so the writer must pad the group at exactly those places (EndGroup).
class LzcCodeWriter {
 public:
  void Put(int code, int width) {
    for (int i = 0; i < width; ++i) PutBit((code >> i) & 1);
  }
  // Pads the current group to its full size: `width` bytes from where the group began.
  void EndGroup(int width) {
    const size_t groupBits = static_cast<size_t>(width) * 8;
    while ((bits_ - groupStart_) % groupBits != 0) PutBit(0);
    groupStart_ = bits_;
  }
  // The packed bytes; a last partial byte is padded with zero bits.
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  void PutBit(int bit) {
    if (bits_ % 8 == 0) bytes_.push_back(0);
    bytes_.back() = static_cast<uint8_t>(bytes_.back() | bit << (bits_ % 8));
    ++bits_;
  }
  std::vector<uint8_t> bytes_;
  size_t bits_ = 0;
  size_t groupStart_ = 0;
};

// Options of the test-side LZW encoder.
struct LzwOptions {
  int maxBits = 14;         // 9-14
  bool blockMode = false;   // header bit 7; first free code 257 instead of 256
  size_t clearEvery = 0;    // block mode: a clear code after every this many codes (0: never)
};

// Packs LZW codes the way the reader takes them apart: before each code, when the next free code
// the reader will have has passed the largest code of the width, the group ends and the width
// grows; a clear code ends its group and the width starts again at 9 bits.
class LzwCodePacker {
 public:
  explicit LzwCodePacker(const LzwOptions& o)
      : maxBits_(o.maxBits), limit_(1 << o.maxBits), readerNext_(o.blockMode ? 257 : 256) {}
  void Code(int code) {
    Widen();
    w_.Put(code, width_);
    // The reader defines no entry for the stream's first code.
    if (!readerFirst_ && readerNext_ < limit_) ++readerNext_;
    readerFirst_ = false;
  }
  void Clear() {
    Widen();
    w_.Put(256, width_);
    w_.EndGroup(width_);
    width_ = 9;
    maxCode_ = 511;
    readerNext_ = 256;
  }
  const std::vector<uint8_t>& bytes() const { return w_.bytes(); }

 private:
  void Widen() {
    if (readerNext_ <= maxCode_) return;
    w_.EndGroup(width_);
    ++width_;
    maxCode_ = width_ == maxBits_ ? limit_ : (1 << width_) - 1;
  }
  LzcCodeWriter w_;
  int maxBits_;
  int limit_;
  int width_ = 9;
  int maxCode_ = 511;
  int readerNext_;
  bool readerFirst_ = true;
};

// The LZW code stream of `plain` (without any header), grouped and padded as compress does.
inline std::vector<uint8_t> EncodeLzw(const std::vector<uint8_t>& plain, const LzwOptions& o) {
  if (plain.empty()) return {};
  LzwCodePacker packer(o);
  const int first = o.blockMode ? 257 : 256;
  const int limit = 1 << o.maxBits;
  std::unordered_map<int, int> dict;  // (prefix code << 8 | byte) -> code
  int encoderNext = first;
  size_t codesSinceClear = 0;

  int current = plain[0];
  for (size_t i = 1; i < plain.size(); ++i) {
    const int c = plain[i];
    const auto it = dict.find(current << 8 | c);
    if (it != dict.end()) {
      current = it->second;
      continue;
    }
    packer.Code(current);
    if (encoderNext < limit) dict[current << 8 | c] = encoderNext++;
    current = c;
    if (o.blockMode && o.clearEvery && ++codesSinceClear == o.clearEvery) {
      packer.Clear();
      dict.clear();
      encoderNext = 257;
      codesSinceClear = 0;
    }
  }
  packer.Code(current);
  return packer.bytes();
}

// The stream of LZW's largest expansion at `maxBits` (no block mode), what EncodeLzw makes of a
// long run of one byte value but without that run: code 0, then every code from 256 to the last
// (each standing for one zero more than the one before), then the last code `repeats` times.
// `plainLength` receives the number of zeros the codes stand for.
inline std::vector<uint8_t> MaximalLzwCodes(int maxBits, size_t repeats, uint64_t* plainLength) {
  LzwCodePacker packer(LzwOptions{maxBits, false, 0});
  const int last = (1 << maxBits) - 1;
  packer.Code(0);
  uint64_t length = 1;
  for (int code = 256; code <= last; ++code) {
    packer.Code(code);
    length += static_cast<uint64_t>(code - 254);
  }
  for (size_t i = 0; i < repeats; ++i) packer.Code(last);
  *plainLength = length + repeats * static_cast<uint64_t>(last - 254);
  return packer.bytes();
}

// EncodeLzw's codes behind a SAP header with the matching flags byte.
inline std::vector<uint8_t> MakeLzwStream(const std::vector<uint8_t>& plain, const LzwOptions& o) {
  const uint8_t flags = static_cast<uint8_t>((o.blockMode ? 0x80 : 0) | o.maxBits);
  std::vector<uint8_t> stream = SapHeader(static_cast<uint32_t>(plain.size()), flags);
  const std::vector<uint8_t> codes = EncodeLzw(plain, o);
  stream.insert(stream.end(), codes.begin(), codes.end());
  return stream;
}

}  // namespace qf::testing
