// Whole objects that are an encoded payload: base64 text and uuencoded blocks, decoded into a
// buffer no longer than the object and scanned as objects of their own.
#include <cctype>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "content/embedded.h"
#include "runtime/log.h"

namespace {

constexpr size_t kLineMax = 127;

std::unique_ptr<uint8_t[]> AllocatePlain(uint64_t size) {
  // One byte more, so an empty object still gets a buffer.
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size + 1]);
}

// Reads the next line: at most 127 bytes up to a line feed (not kept) or the end of the text.
// False for a longer line.
bool ReadLine(const char* text, uint64_t size, uint64_t* at, std::string* line, uint64_t* consumed) {
  const uint64_t start = *at;
  uint64_t end = start;
  while (end < size && text[end] != '\n') ++end;
  if (end - start > kLineMax) return false;
  line->assign(text + start, end - start);
  *consumed = end - start + (end < size ? 1 : 0);
  *at = start + *consumed;
  return true;
}

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

uint8_t Sixbits(char c) { return static_cast<uint8_t>((static_cast<unsigned char>(c) - 0x20) & 0x3F); }

}  // namespace

int64_t uudecode(const char* text, uint8_t* output, std::string* fileName, uint64_t size) {
  fileName->clear();
  uint64_t at = 0;
  uint64_t consumed = 0;
  std::string line;
  if (!text || !ReadLine(text, size, &at, &line, &consumed)) {
    QFTrcLog(QF_TRC_ERROR, "uudecode(): Error reading line");
    return -1;
  }
  QFTrcLog(QF_TRC_DEBUG, "uudecode(): read line: %s", line.c_str());
  std::string tokens[3];
  {
    size_t n = 0;
    size_t i = 0;
    while (n < 3 && i < line.size()) {
      while (i < line.size() && IsSeparator(line[i])) ++i;
      const size_t from = i;
      while (i < line.size() && !IsSeparator(line[i])) ++i;
      if (i > from) tokens[n++] = line.substr(from, i - from);
    }
  }
  if (tokens[0] != "begin") {
    QFTrcLog(QF_TRC_ERROR, "uudecode(): ERROR: Bad format - missing \"begin\"\n");
    return -1;
  }
  if (tokens[1].empty() || !std::isdigit(static_cast<unsigned char>(tokens[1][0]))) {
    QFTrcLog(QF_TRC_ERROR, "uudecode(): ERROR: Bad format - missing mode specifier\n");
    return -1;
  }
  *fileName = tokens[2];
  QFTrcLog(QF_TRC_DEBUG, "uudecode(): filename: %s, len=%zu", fileName->c_str(), fileName->size());

  uint64_t written = 0;
  uint64_t total = consumed;
  while (total < size) {
    if (!ReadLine(text, size, &at, &line, &consumed)) {
      QFTrcLog(QF_TRC_ERROR, "uudecode(): Error reading line");
      return -1;
    }
    total += consumed;
    if (line.empty()) break;
    QFTrcLog(QF_TRC_DEBUG, "uudecode(): read line: %s", line.c_str());
    if (line.compare(0, 3, "end") == 0) break;
    uint32_t count = Sixbits(line[0]);
    // Characters the line does not hold count as zero bits; the count character alone decides
    // how many bytes the line stands for, but never beyond the output buffer.
    for (size_t g = 1; count > 0; g += 4) {
      uint8_t v[4];
      for (size_t k = 0; k < 4; ++k) v[k] = g + k < line.size() ? Sixbits(line[g + k]) : 0;
      const uint8_t bytes[3] = {static_cast<uint8_t>(v[0] << 2 | v[1] >> 4), static_cast<uint8_t>(v[1] << 4 | v[2] >> 2),
                                static_cast<uint8_t>(v[2] << 6 | v[3])};
      for (int k = 0; k < 3 && count > 0; ++k, --count) {
        if (written >= size) {
          QFTrcLog(QF_TRC_WARNING, "uudecode(): line promises more bytes than the block holds - truncated");
          return static_cast<int64_t>(written);
        }
        output[written++] = bytes[k];
      }
    }
  }
  QFTrcLog(QF_TRC_DEBUG, "uudecode(): decoded %" PRIu64 " bytes", written);
  return static_cast<int64_t>(written);
}

int scan_base64(int slot, const uint8_t* data, uint64_t length, VsaScanOptions* options, const char* mimeType,
                const char*) {
  QFTrcLog(QF_TRC_DEBUG, "scanallembedded(): Scanning potential base64 content: buffer at %p, len: %" PRIu64,
           static_cast<const void*>(data), length);
  auto plain = AllocatePlain(length);
  if (!plain) {
    QFTrcLog(QF_TRC_ERROR, "scanallembedded(): Memory allocation failed (plain)");
    options->outOfMemory = 1;
    return 1;
  }
  QFTrcLog(QF_TRC_DEBUG, "scan_base64(): allocated plain buffer at %p", static_cast<void*>(plain.get()));
  const uint64_t n = EmbeddedBase64Decode(reinterpret_cast<const char*>(data), length, plain.get());
  if (n == 0) {
    QFTrcLog(QF_TRC_DEBUG, "scan_base64(): base64 decoded zero bytes.");
    return 14;
  }
  QFTrcLog(QF_TRC_DEBUG, "scan_base64(): base64 decoded %" PRIu64 " bytes.", n);
  const int r = VsaScanEmbedded(slot, options, "base64 encoded content", "base64 encoded content", mimeType,
                                plain.get(), n);
  QFTrcLog(QF_TRC_DEBUG, "scan_base64():VsaScanBuffer() returns %d", r);
  if (r != 0) {
    QFTrcLog(QF_TRC_DEBUG, "scan_base64(): File was blocked!");
    if (r == -6 || r == -2) QFTrcLog(QF_TRC_DEBUG, "scan_base64(): Blocking reason: %s,", options->blockingReason);
  }
  QFTrcLog(QF_TRC_DEBUG, "scan_base64(): freeing plain buffer at %p", static_cast<void*>(plain.get()));
  return r;
}

int scan_uuencoded(int slot, const uint8_t* data, uint64_t length, VsaScanOptions* options, const char*,
                   const char*) {
  auto plain = AllocatePlain(length);
  if (!plain) {
    QFTrcLog(QF_TRC_ERROR, "scanallembedded(): Memory allocation failed (scan)");
    options->outOfMemory = 1;
    return 1;
  }
  QFTrcLog(QF_TRC_DEBUG, "scan_uuencoded(): Allocated plain buffer: %" PRIu64 " bytes at %p", length,
           static_cast<void*>(plain.get()));
  std::string fileName;
  const int64_t n = uudecode(reinterpret_cast<const char*>(data), plain.get(), &fileName, length);
  if (n < 0) return 14;
  const std::string name = fileName + kUudecodedSuffix;
  return VsaScanEmbedded(slot, options, name.c_str(), "uuencoded content", nullptr, plain.get(),
                         static_cast<uint64_t>(n), fileName.c_str());
}
