// A small reader of PDF object syntax (numbers, names, strings, arrays, dictionaries and
// references) for the few dictionaries whose values the PDF checks need: the dictionary of an
// object stream, the trailer and the encryption dictionary. It reads raw bytes, so binary
// strings (the hashes of an encryption dictionary) stay whole, and every read is bounded.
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
  bool truncated = false;  // kArray, kDict: items past kMaxObjectItems were dropped

  bool is(Kind k) const { return kind == k; }
  bool isName(std::string_view name) const { return kind == Kind::kName && text == name; }
  // The value of a dictionary entry, or nullptr.
  const Object* get(std::string_view key) const;
  // The integer value, or `fallback` for anything else.
  int64_t asInteger(int64_t fallback) const { return kind == Kind::kInteger ? integer : fallback; }
};

// Containers keep at most this many items; more are read to find their end and dropped.
inline constexpr size_t kMaxObjectItems = 4096;
// Deeper nesting is not read.
inline constexpr int kMaxObjectDepth = 32;

// Reads the object that starts at data[*pos] (after white space and comments) and moves *pos past
// it. Kind::kNone when no object starts there. Linear in the bytes read.
Object parseObject(std::string_view data, size_t* pos);

bool isPdfWhiteSpace(unsigned char c);

}  // namespace qf::pdf
