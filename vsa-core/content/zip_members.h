// A ZIP archive held in memory, read through its central directory only: every member's whole
// name, 64-bit sizes and flags, without decompressing anything. The traversal check and the
// nested-bomb sum walk member lists with it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct ZipMemberInfo {
  std::string name;           // the whole name, whatever its length
  uint64_t compressedSize;    // 64-bit sizes (ZIP64 extra fields included)
  uint64_t uncompressedSize;
  uint32_t flags;             // general-purpose bit flags
  uint32_t method;
};

// What a member visitor tells the walk.
enum class ZipWalk { kGoOn, kStop };

// Walks the members of the archive in `data` in directory order and calls `visit` for each.
// 1 when a visit stopped the walk, 0 when every member was visited, -1 when the data is no ZIP
// archive or its directory cannot be read to the end.
int ZipWalkMembers(const uint8_t* data, uint64_t length, const std::function<ZipWalk(const ZipMemberInfo&)>& visit);

// The member a reading walk is on, which its visitor may inflate (or copy, when stored).
class ZipMemberReader {
 public:
  explicit ZipMemberReader(void* zip) : zip_(zip) {}
  // The member's bytes into `out`: 0, or -1 when it is encrypted, declares more than `maxSize`
  // bytes, inflates to more than `maxSize` or cannot be inflated.
  int read(uint64_t maxSize, std::string* out) const;
  // The member's bytes handed to `sink` a piece at a time as they inflate, so that a member of
  // any size is read in constant memory: 0 when all were handed over or `sink` returned false to
  // stop, -1 as read() (a member found bad part way has had its first pieces handed over).
  int stream(uint64_t maxSize, const std::function<bool(std::string_view)>& sink) const;

 private:
  void* zip_;
};

// ZipWalkMembers, with the current member readable during its visit: one pass over the archive
// reads every member its visitor asks for, however many there are.
int ZipWalkReadingMembers(const uint8_t* data, uint64_t length,
                          const std::function<ZipWalk(const ZipMemberInfo&, const ZipMemberReader&)>& visit);

// Inflates (or copies, when stored) the current member of an archive walk into `out`, refusing
// members whose declared size is above `maxSize`: 0, or -1. Used to look into ZIP archives that
// are members of others.
int ZipReadMember(const uint8_t* data, uint64_t length, const std::string& name, uint64_t maxSize, std::string* out);

// The declared sizes of a ZIP archive's members summed over the archive and, down to `maxDepth`
// levels, over the ZIP archives among its members (whose directories are read after inflating
// them, each at most `maxInnerSize` bytes). The walk ends as soon as the sum passes `stopAbove`
// once an inner archive has been seen, and returns the sum reached (0 for data that is no ZIP
// archive). `innerArchives` (when given) tells whether a member, at any size, begins as a ZIP
// archive; with a depth of 0 members are not looked into.
uint64_t ZipNestedDeclaredSize(const uint8_t* data, uint64_t length, int maxDepth, uint64_t maxInnerSize,
                               uint64_t stopAbove, bool* innerArchives = nullptr);
