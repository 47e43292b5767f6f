// The standard filters of PDF streams that can carry objects: FlateDecode, LZWDecode,
// ASCIIHexDecode, ASCII85Decode and RunLengthDecode (also by their abbreviated names), with the
// PNG and TIFF predictors of Flate and LZW, and the Identity crypt filter. Image filters and
// unknown names are refused. Every byte a stage writes counts against one budget, so that no
// chain of filters costs more than the budget.
#pragma once

#include <cstdint>
#include <stdexcept>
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

// Thrown where a filter cannot run at all (its decoder cannot start, or memory runs out): the
// stream stays unread, which is no stream without objects.
struct FilterFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The entries that name a stream's filters and their parameters: /Filter and /DecodeParms, or,
// where one is absent, its abbreviation /F or /DP, which some readers take in its place.
const Object* filterEntry(const Object& streamDict);
const Object* parmsEntry(const Object& streamDict);

// The filters a stream dictionary names, in order. false when one is an image filter, an
// unknown name or no name at all (*refused then says which), or /Filter or /DecodeParms is an
// indirect reference.
bool filterChain(const Object& streamDict, std::vector<Filter>* chain, std::string* refused);

// The filters of the chain but the last, run over `data`: each stage may write at most what is
// left of *budget, and what it writes is taken from it. *staged is the input of the last filter
// (`data` itself, or *storage). *stopped is set when a stage filled what was left of the budget. A
// /Crypt stage passes data through when it names the Identity filter (the caller decrypts before,
// for any other). false when a stage gave nothing or names another crypt filter; a stage that
// meets bad data keeps what it decoded before it.
bool decodeAllButLast(std::string_view data, const std::vector<Filter>& chain, uint64_t* budget,
                      std::string* storage, std::string_view* staged, bool* stopped);

// The last filter of the chain (none: a copy) over `staged`, at most `limit` bytes into *out; *cut
// when the output reached the limit, so that more may follow. It can be run again with a larger
// limit without decoding the stages before it again. false when it gave nothing.
bool decodeLast(std::string_view staged, const std::vector<Filter>& chain, uint64_t limit, std::string* out,
                bool* cut);

// One filter, for the tests and the chain: at most `limit` bytes into *out; false on bad data
// (what was decoded before stays in *out). *cut, when given, tells that the limit stopped it.
bool decodeFilter(FilterKind kind, const Object& parms, std::string_view in, uint64_t limit, std::string* out,
                  bool* cut = nullptr);

}  // namespace qf::pdf
