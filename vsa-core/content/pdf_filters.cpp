/*
 * Decodes the filters of PDF streams under a byte limit. filterChain turns /Filter and
 * /DecodeParms, or their abbreviations, into a list of Filter stages. decodeAllButLast runs every
 * stage but the last, each stage reading the output of the one before and all of them charging one
 * shared budget. decodeLast runs the final stage under its own limit. decodeFilter runs one stage
 * and undoes TIFF or PNG predictors after Flate or LZW. Each decoder appends through put, so
 * output stops at the limit, and a cut flag reports that the limit was reached. zlib failing to
 * start or running out of memory throws FilterFailure; other bad data returns false or is traced,
 * and the bytes decoded so far are kept.
 */
#include "content/pdf_filters.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include "runtime/log.h"
#include "alloc.h"

namespace qf::pdf {

namespace {

struct KnownFilter {
  std::string_view name;
  std::string_view abbreviation;
  FilterKind kind;
};
// Both the full name and the abbreviation are matched. Crypt has no abbreviation, and the empty
// one is skipped when comparing.
constexpr KnownFilter kFilters[] = {
    {"FlateDecode", "Fl", FilterKind::kFlate},         {"LZWDecode", "LZW", FilterKind::kLzw},
    {"ASCIIHexDecode", "AHx", FilterKind::kAsciiHex},  {"ASCII85Decode", "A85", FilterKind::kAscii85},
    {"RunLengthDecode", "RL", FilterKind::kRunLength}, {"Crypt", "", FilterKind::kCrypt},
};

// Appends to out without passing `limit`; false when the limit cut the bytes short.
bool put(std::string* out, uint64_t limit, const char* data, size_t n) {
  // The limit bounds the whole length of out. For example, with limit 10, out holding 8 bytes and
  // n of 5, it appends 2 bytes and returns false.
  const uint64_t room = limit > out->size() ? limit - out->size() : 0;
  out->append(data, static_cast<size_t>(std::min<uint64_t>(n, room)));
  return n <= room;
}

// zlib's memory comes from the allocator of vsa-core, whose test seam can make it fail.
voidpf zlibAlloc(voidpf, uInt items, uInt size) { return VsaCalloc(items, size); }
void zlibFree(voidpf, voidpf block) { std::free(block); }

// Returns true when the stream ended or the limit stopped the output, and false on other zlib
// errors, keeping the output decoded before them.
bool inflateData(std::string_view in, uint64_t limit, std::string* out) {
  z_stream zs{};
  zs.zalloc = zlibAlloc;
  zs.zfree = zlibFree;
  if (const int init = inflateInit(&zs); init != Z_OK) {
    QFTrcLog(QF_TRC_ERROR, "PDFscan(): Flate decoding could not start (zlib error %d)", init);
    throw FilterFailure("Flate decoding could not start");
  }
  // The output string may run out of memory inside the loop: zlib's state goes with the stream.
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&zs};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  // zlib takes a 32-bit length, so input past UINT32_MAX bytes is not read.
  zs.avail_in = static_cast<uInt>(std::min<uint64_t>(in.size(), UINT32_MAX));
  char chunk[16384];
  int rc = Z_OK;
  while (out->size() < limit) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    // Each call gets room for at most 16384 bytes and never more than what is left of the limit,
    // so out cannot pass it. Any result other than Z_OK, including Z_STREAM_END and Z_BUF_ERROR,
    // ends the loop.
    zs.avail_out = static_cast<uInt>(std::min<uint64_t>(sizeof chunk, limit - out->size()));
    rc = inflate(&zs, Z_NO_FLUSH);
    out->append(chunk, static_cast<size_t>(reinterpret_cast<char*>(zs.next_out) - chunk));
    if (rc != Z_OK) break;
  }
  if (rc == Z_MEM_ERROR) {
    QFTrcLog(QF_TRC_ERROR, "PDFscan(): Flate decoding ran out of memory after %zu bytes", out->size());
    throw FilterFailure("Flate decoding ran out of memory");
  }
  if (rc != Z_STREAM_END && rc != Z_OK) {
    QFTrcLog(QF_TRC_DEBUG, "PDFscan(): object stream inflated with error %d after %zu bytes", rc, out->size());
  }
  if (out->size() >= limit) QFTrcLog(QF_TRC_DEBUG, "PDFscan(): inflating stopped at %llu bytes", static_cast<unsigned long long>(limit));
  return rc == Z_STREAM_END || rc == Z_OK;
}

// LZW with 9- to 12-bit codes, 256 clearing the table and 257 ending the data. With EarlyChange 1
// (the default) the code grows one code early.
bool lzwDecode(std::string_view in, int earlyChange, uint64_t limit, std::string* out) {
  // Each code's entry is stored as its prefix code, last byte, first byte and length, so no entry
  // needs its own buffer.
  constexpr int kTable = 4096;
  std::vector<uint16_t> prefix(kTable), length(kTable);
  std::vector<uint8_t> suffix(kTable), first(kTable);
  for (int i = 0; i < 256; ++i) {
    suffix[i] = first[i] = static_cast<uint8_t>(i);
    length[i] = 1;
  }
  // The first free code is 258, after the 256 literals, the clear code and the end code.
  int next = 258, bits = 9, previous = -1;
  uint32_t buffer = 0;
  int held = 0;
  size_t p = 0;
  std::string entry;
  for (;;) {
    // Codes are read most significant bit first. The buffer never holds more than 19 bits, because
    // it is refilled only while it has fewer than the code width.
    while (held < bits && p < in.size()) {
      buffer = (buffer << 8) | static_cast<uint8_t>(in[p++]);
      held += 8;
    }
    if (held < bits) return true;  // the data ends without an end code
    const int code = static_cast<int>((buffer >> (held - bits)) & ((1u << bits) - 1));
    held -= bits;
    if (code == 256) {
      next = 258;
      bits = 9;
      previous = -1;
      continue;
    }
    if (code == 257) return true;
    int emit = code;
    // The first code after the start or a clear must be a literal.
    if (previous < 0) {
      if (code > 255) return false;
    } else if (code < next || code == next) {
      // When the table is full, no entry is added and the width stays at 12 bits. Only an
      // undefined code then fails.
      if (code == next && next >= kTable) return false;
      if (next < kTable) {
        prefix[next] = static_cast<uint16_t>(previous);
        suffix[next] = code < next ? first[code] : first[previous];
        first[next] = first[previous];
        length[next] = static_cast<uint16_t>(length[previous] + 1);
        ++next;
        // With EarlyChange 1 the width grows to 10 bits when next reaches 511; with 0, it grows
        // when next reaches 512.
        if (next + earlyChange >= (1 << bits) && bits < 12) ++bits;
      }
    } else {
      QFTrcLog(QF_TRC_DEBUG, "PDFscan(): LZW code %d beyond the table (%d entries)", code, next);
      return false;
    }
    // The entry's bytes, written from its end back along the prefixes.
    entry.assign(length[emit], '\0');
    for (int c = emit, k = length[emit]; k > 0; c = prefix[c]) entry[--k] = static_cast<char>(suffix[c]);
    // Reaching the limit ends decoding successfully, so the caller sees the cut only from the
    // output size.
    if (!put(out, limit, entry.data(), entry.size())) return true;
    previous = code;
  }
}

int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '>' ends the data and white space is skipped. Any other character that is not a hex digit
// stops decoding with false, and the bytes decoded before it are kept.
bool asciiHexDecode(std::string_view in, uint64_t limit, std::string* out) {
  int high = -1;
  bool ok = true;
  for (const char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '>') break;
    if (isPdfWhiteSpace(c)) continue;
    const int v = hexDigit(c);
    if (v < 0) {
      ok = false;
      break;
    }
    if (high < 0) {
      high = v;
      continue;
    }
    const char byte = static_cast<char>(high * 16 + v);
    high = -1;
    if (!put(out, limit, &byte, 1)) return true;
  }
  // For example, "A>" gives one byte, 0xA0.
  if (high >= 0) {  // an odd digit counts as followed by 0
    const char byte = static_cast<char>(high * 16);
    put(out, limit, &byte, 1);
  }
  return ok;
}

bool ascii85Decode(std::string_view in, uint64_t limit, std::string* out) {
  uint64_t value = 0;
  int count = 0;
  size_t i = 0;
  // A leading "<~" is skipped and a '~' ends the data.
  if (in.size() >= 2 && in[0] == '<' && in[1] == '~') i = 2;
  bool ok = true;
  for (; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (isPdfWhiteSpace(c)) continue;
    if (c == '~') break;
    if (c == 'z') {
      if (count != 0) {
        ok = false;  // "z" only stands for a whole group
        break;
      }
      if (!put(out, limit, "\0\0\0\0", 4)) return true;
      continue;
    }
    if (c < '!' || c > 'u') {
      ok = false;
      break;
    }
    // Five digits can reach 85^5 − 1, which is more than 32 bits. A group above 0xFFFFFFFF fails
    // below.
    value = value * 85 + (c - '!');
    if (++count < 5) continue;
    if (value > UINT32_MAX) {
      ok = false;
      break;
    }
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    if (!put(out, limit, bytes, 4)) return true;
    value = 0;
    count = 0;
  }
  if (!ok) return false;
  // A final group of k characters, for k from 2 to 4, is padded with 'u' (84) and gives k − 1
  // bytes. For example, 3 characters give 2 bytes.
  if (count == 1) return false;  // a final group of one character holds no byte
  if (count > 1) {
    for (int k = count; k < 5; ++k) value = value * 85 + 84;
    if (value > UINT32_MAX) return false;
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    put(out, limit, bytes, static_cast<size_t>(count - 1));
  }
  return true;
}

// A length byte below 128 copies the next n + 1 bytes. A byte above 128 repeats the next byte 257
// − n times, so 129 gives 128 copies and 255 gives 2. The byte 128 ends the data.
bool runLengthDecode(std::string_view in, uint64_t limit, std::string* out) {
  size_t p = 0;
  while (p < in.size()) {
    const auto n = static_cast<uint8_t>(in[p++]);
    if (n == 128) return true;
    if (n < 128) {
      const size_t take = std::min<size_t>(n + 1u, in.size() - p);
      if (!put(out, limit, in.data() + p, take)) return true;
      p += take;
      if (take < n + 1u) return false;  // the literal run is cut short
    } else {
      if (p >= in.size()) return false;
      const std::string run(257u - n, in[p++]);
      if (!put(out, limit, run.data(), run.size())) return true;
    }
  }
  return true;
}

// The predictor parameters of Flate and LZW.
struct Predictor {
  // These defaults apply when an entry is absent. A present entry that is not an integer reads as
  // −1 and is refused.
  int64_t predictor = 1, colors = 1, bits = 8, columns = 1;
};

// Rows larger than this are refused: no image row of a real object stream comes near it.
constexpr uint64_t kMaxRowBytes = 1u << 24;

// Predictor 1 returns true without checking the other entries. Otherwise only predictor 2 or 10 to
// 15 is accepted, with 1 to 32 colors, 1, 2, 4, 8 or 16 bits, and a row of at most kMaxRowBytes.
// For example, 32 colors of 16 bits allow at most 262144 columns.
bool readPredictor(const Object& parms, Predictor* p) {
  p->predictor = parms.get("Predictor") ? parms.get("Predictor")->asInteger(-1) : 1;
  p->colors = parms.get("Colors") ? parms.get("Colors")->asInteger(-1) : 1;
  p->bits = parms.get("BitsPerComponent") ? parms.get("BitsPerComponent")->asInteger(-1) : 8;
  p->columns = parms.get("Columns") ? parms.get("Columns")->asInteger(-1) : 1;
  if (p->predictor == 1) return true;
  if (p->predictor != 2 && (p->predictor < 10 || p->predictor > 15)) return false;
  if (p->colors < 1 || p->colors > 32) return false;
  if (p->bits != 1 && p->bits != 2 && p->bits != 4 && p->bits != 8 && p->bits != 16) return false;
  if (p->columns < 1) return false;
  const uint64_t rowBits = static_cast<uint64_t>(p->colors) * static_cast<uint64_t>(p->bits);
  if (static_cast<uint64_t>(p->columns) > kMaxRowBytes * 8 / rowBits) return false;
  return true;
}

// Returns whichever of a, b and c is nearest to a + b − c. A tie goes to a, then to b.
uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// PNG: each row starts with its own filter type. A short last row is kept as far as it goes.
bool undoPng(const std::string& in, const Predictor& pr, std::string* out) {
  // For example, 3 colors of 8 bits over 5 columns give 15-byte rows with bpp 3. Fewer than 8 bits
  // per pixel give a bpp of 1.
  const uint64_t rowBits = static_cast<uint64_t>(pr.colors * pr.bits);
  const auto rowBytes = static_cast<size_t>((rowBits * static_cast<uint64_t>(pr.columns) + 7) / 8);
  const auto bpp = static_cast<size_t>(std::max<uint64_t>(1, rowBits / 8));
  // A row wider than the data is held only as far as the data goes.
  const size_t held = std::min(rowBytes, in.size());
  // The prior row starts as zeros, so the first row's "up" value is 0.
  std::vector<uint8_t> prior(held, 0), row(held, 0);
  size_t p = 0;
  while (p < in.size()) {
    // Predictors 10 to 15 are all handled alike: each row's own type byte, from 0 to 4, picks the
    // filter, and any other type fails.
    const auto type = static_cast<uint8_t>(in[p++]);
    const size_t n = std::min(rowBytes, in.size() - p);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t x = static_cast<uint8_t>(in[p + i]);
      const uint8_t a = i >= bpp ? row[i - bpp] : 0;
      const uint8_t b = prior[i];
      const uint8_t c = i >= bpp ? prior[i - bpp] : 0;
      switch (type) {
        case 0: row[i] = x; break;
        case 1: row[i] = static_cast<uint8_t>(x + a); break;
        case 2: row[i] = static_cast<uint8_t>(x + b); break;
        case 3: row[i] = static_cast<uint8_t>(x + ((a + b) >> 1)); break;
        case 4: row[i] = static_cast<uint8_t>(x + paeth(a, b, c)); break;
        default:
          QFTrcLog(QF_TRC_DEBUG, "PDFscan(): PNG predictor row of type %u", type);
          return false;
      }
    }
    out->append(reinterpret_cast<const char*>(row.data()), n);
    p += n;
    // After the swap, prior holds the row just decoded. A short last row overwrites only its first
    // n bytes, which are the only ones appended.
    prior.swap(row);
  }
  return true;
}

// TIFF predictor 2: each sample is the difference to the one of its colour before it in the row.
bool undoTiff(const std::string& in, const Predictor& pr, std::string* out) {
  const auto colors = static_cast<size_t>(pr.colors);
  const auto columns = static_cast<uint64_t>(pr.columns);
  const auto bits = static_cast<unsigned>(pr.bits);
  const auto rowBytes = static_cast<size_t>((colors * bits * columns + 7) / 8);
  out->reserve(out->size() + in.size());
  std::vector<uint32_t> last(colors);
  for (size_t start = 0; start < in.size(); start += rowBytes) {
    const size_t n = std::min(rowBytes, in.size() - start);
    std::string row(in, start, n);
    // The running value of each colour restarts at 0 on every row.
    std::fill(last.begin(), last.end(), 0u);
    // With 8 bits, byte i belongs to colour i mod colors. For example, with 3 colors, bytes 0, 3
    // and 6 form one chain of differences.
    if (bits == 8) {
      for (size_t i = 0; i < n; ++i) {
        row[i] = static_cast<char>(static_cast<uint8_t>(row[i]) + last[i % colors]);
        last[i % colors] = static_cast<uint8_t>(row[i]);
      }
    } else if (bits == 16) {
      // Samples of 16 bits are big-endian. An odd trailing byte is left as it is.
      for (size_t i = 0; i + 1 < n; i += 2) {
        const size_t color = (i / 2) % colors;
        const uint32_t v = ((static_cast<uint8_t>(row[i]) << 8 | static_cast<uint8_t>(row[i + 1])) + last[color]) & 0xffff;
        row[i] = static_cast<char>(v >> 8);
        row[i + 1] = static_cast<char>(v);
        last[color] = v;
      }
    } else {
      const uint32_t mask = (1u << bits) - 1;
      const uint64_t samples = static_cast<uint64_t>(n) * 8 / bits;
      for (uint64_t s = 0; s < samples; ++s) {
        const uint64_t bit = s * bits;
        const size_t byte = static_cast<size_t>(bit / 8);
        // Samples are packed from the high bits down. For example, with 4 bits, sample 0 has shift
        // 4 and sample 1 has shift 0.
        const unsigned shift = 8 - bits - static_cast<unsigned>(bit % 8);
        const size_t color = static_cast<size_t>(s % colors);
        const uint32_t v = ((static_cast<uint8_t>(row[byte]) >> shift) + last[color]) & mask;
        row[byte] = static_cast<char>((static_cast<uint8_t>(row[byte]) & ~(mask << shift)) | (v << shift));
        last[color] = v;
      }
    }
    out->append(row);
  }
  return true;
}

}  // namespace

// The cut flag compares the growth of out since entry with the limit, while put bounds the whole
// length of out; callers in this file pass an empty out.
bool decodeFilter(FilterKind kind, const Object& parms, std::string_view in, uint64_t limit, std::string* out,
                  bool* cut) {
  const size_t before = out->size();
  bool unused = false;
  if (cut == nullptr) cut = &unused;
  *cut = false;
  // The output reached the limit: more may follow.
  const auto filled = [&] { return out->size() - before >= limit; };
  bool ok = true;
  switch (kind) {
    case FilterKind::kAsciiHex: ok = asciiHexDecode(in, limit, out); *cut = filled(); return ok;
    case FilterKind::kAscii85: ok = ascii85Decode(in, limit, out); *cut = filled(); return ok;
    case FilterKind::kRunLength: ok = runLengthDecode(in, limit, out); *cut = filled(); return ok;
    // A Crypt stage copies the data. Both the return and the cut flag report whether the limit cut
    // it short.
    case FilterKind::kCrypt: ok = put(out, limit, in.data(), in.size()); *cut = !ok; return ok;
    case FilterKind::kFlate:
    case FilterKind::kLzw: break;
  }
  Predictor pr;
  if (!readPredictor(parms, &pr)) {
    QFTrcLog(QF_TRC_DEBUG, "PDFscan(): predictor %lld with %lld colors, %lld bits, %lld columns refused",
             static_cast<long long>(pr.predictor), static_cast<long long>(pr.colors), static_cast<long long>(pr.bits),
             static_cast<long long>(pr.columns));
    return false;
  }
  // Any EarlyChange other than 0 counts as 1.
  const int64_t early = parms.get("EarlyChange") ? parms.get("EarlyChange")->asInteger(1) : 1;
  if (pr.predictor == 1) {
    ok = kind == FilterKind::kFlate ? inflateData(in, limit, out) : lzwDecode(in, early == 0 ? 0 : 1, limit, out);
    *cut = filled();
    return ok;
  }
  // The predictor only removes bytes (PNG) or keeps their number (TIFF): the raw data obeys the limit.
  std::string raw;
  ok = kind == FilterKind::kFlate ? inflateData(in, limit, &raw) : lzwDecode(in, early == 0 ? 0 : 1, limit, &raw);
  *cut = raw.size() >= limit;
  const bool undone = pr.predictor == 2 ? undoTiff(raw, pr, out) : undoPng(raw, pr, out);
  return ok && undone;
}

// The abbreviated /F is read only when /Filter is absent; the same rule applies to /DP and
// /DecodeParms below.
const Object* filterEntry(const Object& streamDict) {
  const Object* filter = streamDict.get("Filter");
  return filter != nullptr ? filter : streamDict.get("F");
}

const Object* parmsEntry(const Object& streamDict) {
  const Object* parms = streamDict.get("DecodeParms");
  return parms != nullptr ? parms : streamDict.get("DP");
}

// An absent or null /Filter gives an empty chain and true. A reference in /DecodeParms or /Filter,
// a truncated filter array, a filter that is not a name, or an unknown name refuses the whole
// chain, with the reason in *refused.
bool filterChain(const Object& streamDict, std::vector<Filter>* chain, std::string* refused) {
  chain->clear();
  const Object* filter = filterEntry(streamDict);
  const Object* parms = parmsEntry(streamDict);
  if (filter == nullptr || filter->is(Object::Kind::kNull)) return true;
  if (parms != nullptr && parms->is(Object::Kind::kRef)) {
    *refused = "DecodeParms by reference";
    return false;
  }
  std::vector<const Object*> names;
  if (filter->truncated) {
    *refused = "chain of more than " + std::to_string(kMaxObjectItems) + " filters";
    return false;
  }
  if (filter->is(Object::Kind::kArray)) {
    for (const Object& item : filter->items) names.push_back(&item);
  } else {
    names.push_back(filter);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (!names[i]->is(Object::Kind::kName)) {
      *refused = names[i]->is(Object::Kind::kRef) ? "Filter by reference" : "Filter that is no name";
      return false;
    }
    const std::string& name = names[i]->text;
    const KnownFilter* known = nullptr;
    for (const KnownFilter& k : kFilters) {
      // No break: every name matches at most one table row, so the last match is the only match.
      if (name == k.name || (!k.abbreviation.empty() && name == k.abbreviation)) known = &k;
    }
    if (known == nullptr) {
      *refused = "/" + name;
      return false;
    }
    // /DecodeParms: one dictionary for a single filter, or an array that may end early.
    Object p;
    // A /DecodeParms dictionary applies only to the first filter. An array gives each filter the
    // entry at its index when that entry is a dictionary. Otherwise the stage gets an empty
    // Object, whose lookups find nothing, so defaults apply.
    if (parms != nullptr) {
      if (parms->is(Object::Kind::kDict) && i == 0) {
        p = *parms;
      } else if (parms->is(Object::Kind::kArray) && i < parms->items.size() && parms->items[i].is(Object::Kind::kDict)) {
        p = parms->items[i];
      }
    }
    chain->push_back({known->kind, std::move(p)});
  }
  return true;
}

namespace {

// A /Crypt stage: true when it passes the data on (Identity); false, traced, for another filter.
bool identityCrypt(const Filter& f) {
  // A Crypt stage without /Name, or with /Identity, passes the data on. Any other name makes the
  // stream be skipped.
  const Object* name = f.parms.get("Name");
  if (name == nullptr || name->isName("Identity")) return true;
  QFTrcLog(QF_TRC_DEBUG, "PDFscan(): object stream with the crypt filter /%s skipped", name->text.c_str());
  return false;
}

}  // namespace

// Runs every stage but the last, each reading the previous stage's output. *staged views either
// data or *storage, so storage must stay unchanged while staged is used. The budget is shared: for
// example, 1000 with a first stage producing 600 leaves 400 for the second. Any stage that reaches
// the budget sets *stopped. Returns false on a Crypt filter other than Identity or on a stage that
// produced nothing; bad data with some output is traced and goes on.
bool decodeAllButLast(std::string_view data, const std::vector<Filter>& chain, uint64_t* budget,
                      std::string* storage, std::string_view* staged, bool* stopped) {
  *staged = data;
  storage->clear();
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    const Filter& f = chain[i];
    if (f.kind == FilterKind::kCrypt) {
      if (!identityCrypt(f)) return false;
      continue;
    }
    std::string next;
    const uint64_t room = *budget;
    bool cut = false;
    const bool ok = decodeFilter(f.kind, f.parms, *staged, room, &next, &cut);
    *budget -= std::min<uint64_t>(*budget, next.size());
    if (cut) *stopped = true;
    if (!ok) QFTrcLog(QF_TRC_DEBUG, "PDFscan(): bad filter data after %zu decoded bytes", next.size());
    // The swap comes after decodeFilter has finished reading the old storage through *staged, and
    // staged is pointed at the new storage right after it.
    storage->swap(next);
    *staged = *storage;
    if (storage->empty()) return false;
  }
  return true;
}

bool decodeLast(std::string_view staged, const std::vector<Filter>& chain, uint64_t limit, std::string* out,
                bool* cut) {
  out->clear();
  *cut = false;
  // With no chain, or a final Identity Crypt stage, the staged bytes are copied up to the limit.
  if (chain.empty() || chain.back().kind == FilterKind::kCrypt) {
    if (!chain.empty() && !identityCrypt(chain.back())) return false;
    put(out, limit, staged.data(), staged.size());
    *cut = staged.size() > limit;
    return !out->empty();
  }
  const Filter& f = chain.back();
  const bool ok = decodeFilter(f.kind, f.parms, staged, limit, out, cut);
  if (!ok) QFTrcLog(QF_TRC_DEBUG, "PDFscan(): bad filter data after %zu decoded bytes", out->size());
  // The filter's own status is only traced. Any output counts as success, so partly bad data still
  // reaches the scan.
  return !out->empty();
}

}  // namespace qf::pdf
