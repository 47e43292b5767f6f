// The standard filters of PDF streams that can carry objects: FlateDecode, LZWDecode,
// ASCIIHexDecode, ASCII85Decode and RunLengthDecode (also by their abbreviated names), with the
// PNG and TIFF predictors of Flate and LZW, and the Identity crypt filter. Image filters and
// unknown names are refused. Every byte a stage writes counts against one budget, so that no
// chain of filters costs more than the budget.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "content/pdf_objects.h"

namespace qf::pdf {

enum class FilterKind { kFlate, kLzw, kAsciiHex, kAscii85, kRunLength, kCrypt };

struct Filter {
  FilterKind kind;
  Object parms;  // its /DecodeParms dictionary (Kind::kNone when there is none)
};

// The filters a stream dictionary names, in order. false when one is an image filter, an
// unknown name or no name at all (*refused then says which), or /Filter or /DecodeParms is an
// indirect reference.
bool filterChain(const Object& streamDict, std::vector<Filter>* chain, std::string* refused);

// Runs `data` through the chain into *out. Each stage may write at most what is left of *budget,
// and what it writes is taken from it. A /Crypt stage passes data through when it names the
// Identity filter (the caller decrypts before, for any other). false when the chain gave nothing;
// a stage that meets bad data keeps what it decoded before it.
bool decodeChain(std::string_view data, const std::vector<Filter>& chain, uint64_t* budget, std::string* out);

// One filter, for the tests and the chain: at most `limit` bytes into *out; false on bad data
// (what was decoded before stays in *out).
bool decodeFilter(FilterKind kind, const Object& parms, std::string_view in, uint64_t limit, std::string* out);

}  // namespace qf::pdf
