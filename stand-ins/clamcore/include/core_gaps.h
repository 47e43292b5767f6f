// Containers the scanning core does not open although they hold files: ZIP archives that use the
// ZIP64 extensions anywhere (the core skips such members and calls the archive clean) and data
// compressed by the Unix compress program (.Z). They are unpacked here, within the same limits
// the core keeps, so that their members can be handed to the core as objects of their own.
// Free of the core and of the engine, so other engines built on the same core can share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace mscan {

// The limits of clamd's defaults, which the core keeps for every scan.
struct CoreLimits {
  uint64_t max_file_size = 100ull << 20;  // one member
  uint64_t max_scan_size = 400ull << 20;  // everything unpacked for one object
  uint32_t max_files = 10000;             // members of one object
  uint32_t max_depth = 17;                // containers inside containers
  uint32_t max_scan_time_ms = 120000;
};

enum class GapKind { kNone, kZip64, kCompress };

// What kind of skipped container the bytes are.
GapKind CoreGap(const uint8_t* data, size_t size);

enum class UnpackResult {
  kDone,        // every member was handed over
  kOverLimits,  // a member or the total would exceed the limits: not everything was looked at
  kUnreadable,  // damaged or encrypted: not everything could be read
  kStopped,     // the member callback asked to stop
};

// Unpacks the members of a container of kind `kind`, handing each to `member` (its name and
// bytes). `budget` is what may still be unpacked for the whole object, lowered by every member;
// `files` counts the members handed over for the whole object.
UnpackResult UnpackGap(GapKind kind, const uint8_t* data, size_t size, const CoreLimits& limits, uint64_t* budget,
                       uint32_t* files, const std::function<bool(const std::string&, const std::string&)>& member);

// .Z data decompressed into `out`, at most `limit` bytes: true when the stream was read to its end
// within the limit.
bool UncompressDotZ(const uint8_t* data, size_t size, uint64_t limit, std::string* out, bool* overLimit);

}  // namespace mscan
