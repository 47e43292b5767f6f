// The PDF tokenizer and object reader: numbers, names, literal and hex strings, arrays,
// dictionaries and references, with comments as white space, read as PDF readers read them. It
// serves every object the PDF checks look at, in the file and inside object streams: it hands
// each name an object holds to a sink (the key search runs on names only, never on string text)
// and keeps the values that the checks need (stream dictionaries, the trailer, the encryption
// dictionary). It reads raw bytes, so binary strings (the hashes of an encryption dictionary) stay
// whole; every read is iterative and bounded in what it keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qf::pdf {

struct Object {
  enum class Kind { kNone, kNull, kBool, kInteger, kReal, kName, kString, kArray, kDict, kRef };
  Kind kind = Kind::kNone;
  int64_t integer = 0;   // kInteger, kBool (0 or 1), kRef: the object number
  int64_t generation = 0;  // kRef
  std::string text;      // kName without its "/" and with # escapes decoded; kString: its bytes
  std::vector<Object> items;                            // kArray
  std::vector<std::string> keys;  // kDict: the keys without "/", each with its value in `values`
  std::vector<Object> values;
  bool truncated = false;  // kArray, kDict: items past the limits were dropped; kString: bytes were
  bool whole = false;      // kInteger, kReal: a whole value that `integer` holds ("3", "3.0", "0003")

  bool is(Kind k) const { return kind == k; }
  bool isName(std::string_view name) const { return kind == Kind::kName && text == name; }
  // The value of a dictionary entry, or nullptr.
  const Object* get(std::string_view key) const;
  // The integer value, also of a real with a zero fraction ("3.0"), or `fallback` for anything else.
  int64_t asInteger(int64_t fallback) const {
    return (kind == Kind::kInteger || kind == Kind::kReal) && whole ? integer : fallback;
  }
};

// Receives every name that an object holds, keys and name values alike, at any depth (also in
// containers that are too deep or too many to keep), with its # escapes decoded. `atEnd` says the
// name ran up to the end of the data, where the data may have been cut short.
class NameSink {
 public:
  virtual ~NameSink() = default;
  virtual void name(std::string_view text, bool atEnd) = 0;
};

// Containers keep at most this many items; more are read to find their end and dropped.
inline constexpr size_t kMaxObjectItems = 4096;
// Deeper containers are read (their names reach the sink) but not kept.
inline constexpr int kMaxObjectDepth = 32;
// One read keeps at most this many values; past it, containers are read but not kept.
inline constexpr size_t kMaxObjectNodes = 1u << 16;
// Numbers of more significant digits than this (leading zeros do not count) hold no usable value.
inline constexpr size_t kMaxSignificantDigits = 18;
// A string keeps at most this many bytes (the longest string the checks need has 48).
inline constexpr size_t kMaxStringBytes = 1u << 16;

// A number token, read as PDF readers' lexers read one: an optional sign ("-", "--" or "+"), then
// any line breaks, then digits with at most one point among or before them, any minus among them
// counting for nothing ("1-2" is 12), and an exponent ("1e2", "5E+0"); a sign or point followed by
// white space or the end of the data is 0 ("-", "+", "."), and "--0", "-\n0" are 0.
struct Number {
  bool valid = false;    // false: a sign or point followed by anything else (no number)
  bool real = false;     // written with a point or an exponent
  bool whole = false;    // an integer value that `integer` holds ("3", "3.0", "0003", "-0", "1e2")
  int64_t integer = 0;   // the value when whole, else its integer part where known
  size_t end = 0;        // just past the token (past the sign alone when no number)
};

// Whether a number token starts with this byte: a digit, a sign or a point.
inline bool startsNumber(unsigned char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// Reads the number token at data[pos] (a byte for which startsNumber holds).
Number readNumber(std::string_view data, size_t pos);

// Reads the object that starts at data[*pos] (after white space and comments) and moves *pos past
// it; every name met goes to `names` when one is given. Kind::kNone when no object starts there
// (a keyword such as "endobj" or a stray delimiter, which is passed over). A container that the
// data ends inside is returned as far as it goes. Linear in the bytes read.
Object parseObject(std::string_view data, size_t* pos, NameSink* names = nullptr);

// The same without keeping anything: moves *pos past the object and hands its names to `names`.
void skipObject(std::string_view data, size_t* pos, NameSink* names);

// Moves *pos past white space and comments.
void skipWhiteSpace(std::string_view data, size_t* pos);

// Whether the keyword `word` stands at data[pos] as a token of its own.
bool keywordAt(std::string_view data, size_t pos, std::string_view word);

bool isPdfWhiteSpace(unsigned char c);
bool isPdfDelimiter(unsigned char c);

}  // namespace qf::pdf
