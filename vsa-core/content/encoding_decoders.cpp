// The Encoding standard's decoders, each a loop over the bytes that hands what it reads to a sink:
// `ascii` for a byte given back as itself, `code` for any other code point (an error as U+FFFD)
// together with the end of the bytes it took. One sink writes UTF-8, the other marks the ASCII
// bytes that do not read as themselves; both see the same grouping of bytes.
#include "content/encoding_decoders.h"

#include <algorithm>
#include <memory>

#include "encoding_indexes.inc"

namespace {

using namespace encoding_indexes;

constexpr char32_t kReplacement = 0xFFFD;

bool inRange(unsigned c, unsigned low, unsigned high) { return c >= low && c <= high; }

enum class Family : uint8_t { kNone, kSingleByte, kShiftJis, kEucJp, kIso2022Jp, kEucKr, kBig5, kGb18030 };

struct Decoder {
  Family family = Family::kNone;
  const uint16_t* singleByte = nullptr;  // code points of the bytes 0x80 to 0xFF
};

Decoder decoderOf(std::string_view encoding) {
  if (encoding == "Shift_JIS") return {Family::kShiftJis};
  if (encoding == "EUC-JP") return {Family::kEucJp};
  if (encoding == "ISO-2022-JP") return {Family::kIso2022Jp};
  if (encoding == "EUC-KR") return {Family::kEucKr};
  if (encoding == "Big5") return {Family::kBig5};
  if (encoding == "gb18030" || encoding == "GBK") return {Family::kGb18030};
  // ISO-8859-8-I differs from ISO-8859-8 only in how text is laid out, not in its bytes.
  const std::string_view index = encoding == "ISO-8859-8-I" ? std::string_view("ISO-8859-8") : encoding;
  for (const SingleByteIndex& s : kSingleByte) {
    if (s.name == index) return {Family::kSingleByte, s.codePoints};
  }
  return {};
}

// ---- Sinks ---------------------------------------------------------------------------------------

// Writes UTF-8 into a buffer the caller sized (three bytes for every input byte, and three).
struct Utf8Sink {
  char* out;
  void ascii(size_t, uint8_t c) { *out++ = static_cast<char>(c); }
  void code(char32_t c, size_t) {
    if (c < 0x80) {
      *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *out++ = static_cast<char>(0xC0 | (c >> 6));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *out++ = static_cast<char>(0xE0 | (c >> 12));
      *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *out++ = static_cast<char>(0xF0 | (c >> 18));
      *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  void finish(size_t) {}
};

// Marks every ASCII byte up to the end of each code point that is not a byte given back as itself.
// (`code` never carries an ASCII code point: the decoders hand those to `ascii`.)
struct MarkSink {
  const uint8_t* bytes;
  uint64_t* bits;
  size_t next = 0;  // the bytes before it are decided
  bool any = false;
  void markTo(size_t end) {
    for (; next < end; ++next) {
      if (bytes[next] < 0x80) {
        bits[next / 64] |= uint64_t{1} << (next % 64);
        any = true;
      }
    }
  }
  void ascii(size_t i, uint8_t) {
    markTo(i);
    next = i + 1;
  }
  void code(char32_t, size_t end) { markTo(end); }
  void finish(size_t n) { markTo(n); }
};

// ---- Decoders --------------------------------------------------------------------------------------
// Where the standard prepends a byte to the stream, the loop reads that byte again: the bytes given
// back are always the last ones read. A lead byte at the end of the text is one error.

template <class Sink>
Sink decodeSingleByte(const uint8_t* b, size_t n, const uint16_t* table, Sink s) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = b[i];
    if (c < 0x80) {
      s.ascii(i, c);
    } else {
      s.code(table[c - 0x80], i + 1);
    }
  }
  s.finish(n);
  return s;
}

template <class Sink>
Sink decodeShiftJis(const uint8_t* b, size_t n, Sink s) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = b[i];
    if (c < 0x80) {
      s.ascii(i, c);
      continue;
    }
    if (c == 0x80) {
      s.code(0x80, i + 1);
      continue;
    }
    if (inRange(c, 0xA1, 0xDF)) {
      s.code(0xFF61 - 0xA1 + c, i + 1);
      continue;
    }
    if (!inRange(c, 0x81, 0x9F) && !inRange(c, 0xE0, 0xFC)) {
      s.code(kReplacement, i + 1);
      continue;
    }
    if (i + 1 >= n) {
      s.code(kReplacement, n);
      break;
    }
    const uint8_t t = b[i + 1];
    char32_t cp = 0;
    if (inRange(t, 0x40, 0x7E) || inRange(t, 0x80, 0xFC)) {
      const unsigned pointer = (c - (c < 0xA0 ? 0x81u : 0xC1u)) * 188 + t - (t < 0x7F ? 0x40u : 0x41u);
      cp = inRange(pointer, 8836, 10715) ? 0xE000 - 8836 + pointer : kJis0208[pointer];
    }
    if (cp != 0) {
      s.code(cp, i + 2);
      ++i;
    } else if (t < 0x80) {
      s.code(kReplacement, i + 1);  // the ASCII byte reads on its own
    } else {
      s.code(kReplacement, i + 2);
      ++i;
    }
  }
  s.finish(n);
  return s;
}

template <class Sink>
Sink decodeEucJp(const uint8_t* b, size_t n, Sink s) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = b[i];
    if (c < 0x80) {
      s.ascii(i, c);
      continue;
    }
    if (c != 0x8E && c != 0x8F && !inRange(c, 0xA1, 0xFE)) {
      s.code(kReplacement, i + 1);
      continue;
    }
    if (i + 1 >= n) {
      s.code(kReplacement, n);
      break;
    }
    const uint8_t t = b[i + 1];
    if (c == 0x8E && inRange(t, 0xA1, 0xDF)) {
      s.code(0xFF61 - 0xA1 + t, i + 2);
      ++i;
      continue;
    }
    if (c == 0x8F && inRange(t, 0xA1, 0xFE)) {
      // A JIS X 0212 character: the second byte is the lead of the index.
      if (i + 2 >= n) {
        s.code(kReplacement, n);
        break;
      }
      const uint8_t u = b[i + 2];
      const char32_t cp = inRange(u, 0xA1, 0xFE) ? kJis0212[(t - 0xA1) * 94 + u - 0xA1] : 0;
      if (cp != 0) {
        s.code(cp, i + 3);
        i += 2;
      } else if (u < 0x80) {
        s.code(kReplacement, i + 2);
        ++i;
      } else {
        s.code(kReplacement, i + 3);
        i += 2;
      }
      continue;
    }
    const char32_t cp = inRange(c, 0xA1, 0xFE) && inRange(t, 0xA1, 0xFE) ? kJis0208[(c - 0xA1) * 94 + t - 0xA1] : 0;
    if (cp != 0) {
      s.code(cp, i + 2);
      ++i;
    } else if (t < 0x80) {
      s.code(kReplacement, i + 1);
    } else {
      s.code(kReplacement, i + 2);
      ++i;
    }
  }
  s.finish(n);
  return s;
}

template <class Sink>
Sink decodeIso2022Jp(const uint8_t* b, size_t n, Sink s) {
  enum class State : uint8_t { kAscii, kRoman, kKatakana, kLeadByte, kTrailByte, kEscapeStart, kEscape };
  State state = State::kAscii;
  State outputState = State::kAscii;
  uint8_t lead = 0;
  bool output = false;  // the last thing read was an escape sequence
  size_t escape = 0;    // where the escape sequence being read begins
  size_t i = 0;
  // Every turn either reads a byte or, in an escape sequence that names nothing, goes back to the
  // byte after its ESC in the output state, which reads it.
  for (;;) {
    const bool end = i >= n;
    const uint8_t c = end ? 0 : b[i];
    switch (state) {
      case State::kAscii:
      case State::kRoman:
      case State::kKatakana:
      case State::kLeadByte:
        if (end) {
          s.finish(n);
          return s;
        }
        if (c == 0x1B) {
          escape = i;
          state = State::kEscapeStart;
        } else if (state == State::kKatakana) {
          output = false;
          s.code(inRange(c, 0x21, 0x5F) ? 0xFF61 - 0x21 + c : kReplacement, i + 1);
        } else if (state == State::kLeadByte) {
          output = false;
          if (inRange(c, 0x21, 0x7E)) {
            lead = c;
            state = State::kTrailByte;
          } else {
            s.code(kReplacement, i + 1);
          }
        } else {
          output = false;
          if (c >= 0x80 || c == 0x0E || c == 0x0F) {
            s.code(kReplacement, i + 1);
          } else if (state == State::kRoman && c == 0x5C) {
            s.code(0xA5, i + 1);
          } else if (state == State::kRoman && c == 0x7E) {
            s.code(0x203E, i + 1);
          } else {
            s.ascii(i, c);
          }
        }
        ++i;
        break;
      case State::kTrailByte:
        state = State::kLeadByte;
        if (end) {
          s.code(kReplacement, n);
          s.finish(n);
          return s;
        }
        if (c == 0x1B) {
          s.code(kReplacement, i);  // the lead byte is an error; the ESC begins an escape sequence
          escape = i;
          state = State::kEscapeStart;
        } else if (inRange(c, 0x21, 0x7E)) {
          const char32_t cp = kJis0208[(lead - 0x21) * 94 + c - 0x21];
          s.code(cp != 0 ? cp : kReplacement, i + 1);
        } else {
          s.code(kReplacement, i + 1);
        }
        ++i;
        break;
      case State::kEscapeStart:
        if (!end && (c == 0x24 || c == 0x28)) {
          lead = c;
          state = State::kEscape;
          ++i;
          break;
        }
        output = false;
        state = outputState;
        s.code(kReplacement, escape + 1);  // the byte after the ESC is read again
        break;
      case State::kEscape: {
        State named = State::kEscape;  // none
        if (!end && lead == 0x28 && c == 0x42) named = State::kAscii;
        if (!end && lead == 0x28 && c == 0x4A) named = State::kRoman;
        if (!end && lead == 0x28 && c == 0x49) named = State::kKatakana;
        if (!end && lead == 0x24 && (c == 0x40 || c == 0x42)) named = State::kLeadByte;
        lead = 0;
        if (named != State::kEscape) {
          state = outputState = named;
          ++i;
          // Two escape sequences in a row are an error.
          if (output) s.code(kReplacement, i);
          output = true;
          break;
        }
        output = false;
        state = outputState;
        s.code(kReplacement, escape + 1);
        i = escape + 1;  // the two bytes after the ESC are read again
        break;
      }
    }
  }
}

template <class Sink>
Sink decodeEucKr(const uint8_t* b, size_t n, Sink s) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = b[i];
    if (c < 0x80) {
      s.ascii(i, c);
      continue;
    }
    if (!inRange(c, 0x81, 0xFE)) {
      s.code(kReplacement, i + 1);
      continue;
    }
    if (i + 1 >= n) {
      s.code(kReplacement, n);
      break;
    }
    const uint8_t t = b[i + 1];
    const char32_t cp = inRange(t, 0x41, 0xFE) ? kEucKr[(c - 0x81) * 190 + t - 0x41] : 0;
    if (cp != 0) {
      s.code(cp, i + 2);
      ++i;
    } else if (t < 0x80) {
      s.code(kReplacement, i + 1);
    } else {
      s.code(kReplacement, i + 2);
      ++i;
    }
  }
  s.finish(n);
  return s;
}

template <class Sink>
Sink decodeBig5(const uint8_t* b, size_t n, Sink s) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = b[i];
    if (c < 0x80) {
      s.ascii(i, c);
      continue;
    }
    if (!inRange(c, 0x81, 0xFE)) {
      s.code(kReplacement, i + 1);
      continue;
    }
    if (i + 1 >= n) {
      s.code(kReplacement, n);
      break;
    }
    const uint8_t t = b[i + 1];
    char32_t cp = 0;
    if (inRange(t, 0x40, 0x7E) || inRange(t, 0xA1, 0xFE)) {
      const unsigned pointer = (c - 0x81u) * 157 + t - (t < 0x7F ? 0x40u : 0x62u);
      // Four pointers stand for a letter and a combining mark.
      if (pointer == 1133 || pointer == 1135 || pointer == 1164 || pointer == 1166) {
        s.code(pointer < 1164 ? 0xCA : 0xEA, i + 2);
        s.code(pointer == 1133 || pointer == 1164 ? 0x304 : 0x30C, i + 2);
        ++i;
        continue;
      }
      cp = kBig5[pointer];
    }
    if (cp != 0) {
      s.code(cp, i + 2);
      ++i;
    } else if (t < 0x80) {
      s.code(kReplacement, i + 1);
    } else {
      s.code(kReplacement, i + 2);
      ++i;
    }
  }
  s.finish(n);
  return s;
}

// The code point of a four-byte gb18030 pointer; 0 for none.
char32_t gb18030RangesCodePoint(uint32_t pointer) {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  if (pointer == 7457) return 0xE7C7;
  const Gb18030Range* r = std::upper_bound(std::begin(kGb18030Ranges), std::end(kGb18030Ranges), pointer,
                                           [](uint32_t p, const Gb18030Range& range) { return p < range.pointer; });
  --r;  // the first range begins at pointer 0
  return r->codePoint + pointer - r->pointer;
}

template <class Sink>
Sink decodeGb18030(const uint8_t* b, size_t n, Sink s) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = b[i];
    if (c < 0x80) {
      s.ascii(i, c);
      continue;
    }
    if (c == 0x80) {
      s.code(0x20AC, i + 1);
      continue;
    }
    if (c == 0xFF) {
      s.code(kReplacement, i + 1);
      continue;
    }
    if (i + 1 >= n) {
      s.code(kReplacement, n);
      break;
    }
    const uint8_t t = b[i + 1];
    if (inRange(t, 0x30, 0x39)) {
      // Four bytes: lead, digit, lead, digit. A sequence that breaks off gives back all but its
      // first byte; one cut off by the end of the text is one error.
      if (i + 2 >= n) {
        s.code(kReplacement, n);
        break;
      }
      const uint8_t u = b[i + 2];
      if (!inRange(u, 0x81, 0xFE)) {
        s.code(kReplacement, i + 1);
        continue;
      }
      if (i + 3 >= n) {
        s.code(kReplacement, n);
        break;
      }
      const uint8_t v = b[i + 3];
      if (!inRange(v, 0x30, 0x39)) {
        s.code(kReplacement, i + 1);
        continue;
      }
      const uint32_t pointer = (c - 0x81u) * 12600 + (t - 0x30u) * 1260 + (u - 0x81u) * 10 + v - 0x30u;
      const char32_t cp = gb18030RangesCodePoint(pointer);
      s.code(cp != 0 ? cp : kReplacement, i + 4);
      i += 3;
      continue;
    }
    char32_t cp = 0;
    if (inRange(t, 0x40, 0x7E) || inRange(t, 0x80, 0xFE)) {
      cp = kGb18030[(c - 0x81u) * 190 + t - (t < 0x7F ? 0x40u : 0x41u)];
    }
    if (cp != 0) {
      s.code(cp, i + 2);
      ++i;
    } else if (t < 0x80) {
      s.code(kReplacement, i + 1);
    } else {
      s.code(kReplacement, i + 2);
      ++i;
    }
  }
  s.finish(n);
  return s;
}

// The sink goes by value into the loop and comes back, so its write position lives in a register
// (bytes written through it cannot alias a local copy).
template <class Sink>
Sink decode(const Decoder& d, const uint8_t* b, size_t n, Sink s) {
  switch (d.family) {
    case Family::kSingleByte:
      return decodeSingleByte(b, n, d.singleByte, s);
    case Family::kShiftJis:
      return decodeShiftJis(b, n, s);
    case Family::kEucJp:
      return decodeEucJp(b, n, s);
    case Family::kIso2022Jp:
      return decodeIso2022Jp(b, n, s);
    case Family::kEucKr:
      return decodeEucKr(b, n, s);
    case Family::kBig5:
      return decodeBig5(b, n, s);
    case Family::kGb18030:
      return decodeGb18030(b, n, s);
    case Family::kNone:
      break;
  }
  return s;
}

}  // namespace

bool VsaHasLegacyDecoder(std::string_view encoding) { return decoderOf(encoding).family != Family::kNone; }

bool VsaLegacyDecode(std::string_view encoding, std::string_view bytes, std::string* utf8) {
  const Decoder d = decoderOf(encoding);
  if (d.family == Family::kNone) return false;
  // Written into a buffer of the largest size the output may take, untouched beyond what is
  // written, then copied once at its length.
  const std::unique_ptr<char[]> buffer(new char[bytes.size() * 3 + 4]);
  const Utf8Sink end = decode(d, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), Utf8Sink{buffer.get()});
  utf8->assign(buffer.get(), static_cast<size_t>(end.out - buffer.get()));
  return true;
}

bool VsaAsciiNotKept(std::string_view encoding, std::string_view bytes, std::vector<uint64_t>* bits) {
  bits->clear();
  const Decoder d = decoderOf(encoding);
  if (d.family == Family::kNone) return false;
  bits->assign(bytes.size() / 64 + 1, 0);
  const MarkSink marked = decode(d, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                 MarkSink{reinterpret_cast<const uint8_t*>(bytes.data()), bits->data()});
  return marked.any;
}
