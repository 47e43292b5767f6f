// The ZIP archives an object holds, read as the common readers read them, and their members: every
// name, 64-bit size and flag they declare, and the data of a member when a check asks for it. Every
// ZIP check walks members through here, so that none has a reader of the layout of its own.
// The archives of an object are the union of what five readers open it as, one locating rule each
// (ZipArchives::by...): Info-ZIP unzip, CPython's zipfile, Java's ZipFile and ZipInputStream, and
// 7-Zip. Between them:
//  - directories found through end records and ZIP64 records, where each reader looks for them
//    (right before the record, its offsets moved by the bytes before the archive, or at its
//    declared offset), read header by header over the bytes they span and, by signature, up to
//    their record; a record inside member data (a stored inner archive) names none;
//  - runs of local headers, as a streaming reader reads them from the object's start, or from the
//    first local header after bytes that are no archive (each header, its name, its data skipped
//    by its sizes, to where its deflate stream ends, or up to its data descriptor);
//  - a member is visited under every other name readers give it: its local header's, and the
//    Unicode Path extra field's of either header.
// The work is linear in the size of the object: where a deflate stream ends is found by walking its
// codes, not by inflating it; local headers are read by the directories only while their names
// together stay within the object's size (past that the object is beyond the reading limits, and
// the checks refuse it); and a check that reads member data reads each data once (ZipReadOnce),
// whatever number of entries and archives name it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Most archives with members one object is read as; past them it is beyond the reading limits.
inline constexpr size_t VSA_ZIP_ARCHIVE_LIMIT = 16;

struct ZipMemberInfo {
  std::string name;           // the whole name, whatever its length
  uint64_t compressedSize;    // 64-bit sizes (ZIP64 extra fields included)
  uint64_t uncompressedSize;
  uint32_t flags;             // general-purpose bit flags
  uint32_t method;
  uint32_t crc = 0;
  size_t archive = 0;         // which of the object's archives the member belongs to
  // The same member as the one visited before it, under the name (and flags) its local header
  // gives: its sizes are not counted again.
  bool alias = false;
  uint64_t dataOffset = UINT64_MAX;  // where its data begins in the object; UINT64_MAX: unknown
};

// What a member visitor tells the walk.
enum class ZipWalk { kGoOn, kStop };

// The archives of one object. Finding them reads the end records and the directories once; the
// walks read the directories again, so nothing of a size proportional to the object is kept.
class ZipArchives {
 public:
  ZipArchives(const uint8_t* data, uint64_t length);

  // Whether the object holds an archive at all (an empty one counts).
  bool any() const { return !views_.empty(); }
  // Whether more archives with members than VSA_ZIP_ARCHIVE_LIMIT stand in it, or its directories
  // name local headers whose names together are longer than the object: only part is read.
  bool beyondLimits() const { return beyondLimits_; }
  size_t count() const { return views_.size(); }
  const uint8_t* data() const { return data_; }
  uint64_t length() const { return length_; }

  // Walks the members of archive `index` in order. 1 when a visit stopped the walk, 0 when every
  // member was visited.
  int walk(size_t index, const std::function<ZipWalk(const ZipMemberInfo&)>& visit) const;
  // Walks every archive in turn: 1 when a visit stopped the walk, 0 when every member of every
  // archive was visited, -1 when the object holds no archive.
  int walkAll(const std::function<ZipWalk(const ZipMemberInfo&)>& visit) const;

 private:
  friend class ZipScanMemo;
  struct View {
    bool stream;          // a walk of local headers from `start`
    uint64_t start;       // the first header
    uint64_t end;         // where the directory ends (a stream: the object's end)
    int64_t shift;        // bytes before the archive, added to its declared offsets
  };
  void find();
  bool add(View view);
  uint64_t headersEnd(uint64_t at, uint64_t limit) const;
  // The locating rules, one per common reader.
  void byInfoZip();
  void byPython();
  void byJavaZipFile();
  void byJavaZipInputStream();
  void bySevenZip();
  int walkView(size_t index, const std::function<ZipWalk(const ZipMemberInfo&)>& visit) const;
  int walkDirectory(size_t index, const std::function<ZipWalk(const ZipMemberInfo&)>& visit,
                    uint64_t* localNames) const;
  // `stop` (when given): where the walk ended, the first thing that is no local header, or
  // UINT64_MAX after a member whose data does not end in the object. `budget` (when given): the
  // bytes deflate streams that do not end may still be read for.
  int walkStream(size_t index, const std::function<ZipWalk(const ZipMemberInfo&)>& visit,
                 uint64_t* stop = nullptr, uint64_t* budget = nullptr) const;

  const uint8_t* data_;
  uint64_t length_;
  std::vector<View> views_;
  bool beyondLimits_ = false;
  size_t withMembers_ = 0;  // directories found that have members
};

// While one lives on a thread, what is costly to find in the object it names is found once for all
// the checks of its scan, each of which reads the object's archives: which archives it holds, and
// where each member written with a data descriptor ends in the streaming walk (a deflated one is
// inflated to find it). Scopes nest (the scan of an object found inside another); the object must
// not change while one lives.
class ZipScanMemo {
 public:
  ZipScanMemo(const uint8_t* data, uint64_t length);
  ~ZipScanMemo();
  ZipScanMemo(const ZipScanMemo&) = delete;
  ZipScanMemo& operator=(const ZipScanMemo&) = delete;

  struct End {
    uint64_t next;  // where the next header begins; UINT64_MAX: the stream does not end in the object
    uint64_t compressedSize;
    uint64_t uncompressedSize;
    uint32_t crc;
  };
  // The memo of the scan of the object `data`, when one lives on this thread; else null.
  static ZipScanMemo* Of(const uint8_t* data, uint64_t length);
  std::unordered_map<uint64_t, End>& ends() { return ends_; }

 private:
  friend class ZipArchives;
  struct Archives;
  const uint8_t* data_;
  uint64_t length_;
  ZipScanMemo* outer_;
  std::unique_ptr<Archives> archives_;  // the archives found, once found
  std::unordered_map<uint64_t, End> ends_;  // by where the member's data begins
};

// Walks the members of every archive in `data` and calls `visit` for each. 1 when a visit stopped
// the walk, 0 when every member was visited, -1 when the data holds no ZIP archive.
int ZipWalkMembers(const uint8_t* data, uint64_t length, const std::function<ZipWalk(const ZipMemberInfo&)>& visit);

// The member a reading walk is on, which its visitor may inflate (or copy, when stored).
class ZipMemberReader {
 public:
  ZipMemberReader(const uint8_t* data, uint64_t length, const ZipMemberInfo* member)
      : data_(data), length_(length), member_(member) {}
  // The member's bytes into `out`: 0, or -1 when it is encrypted, declares more than `maxSize`
  // bytes, is compressed by a method other than deflate, or cannot be inflated whole (its data
  // breaks off, is corrupt or does not match its checksum).
  int read(uint64_t maxSize, std::string* out) const;
  // The member's bytes handed to `sink` a piece at a time as they inflate, so that a member of
  // any size is read in constant memory: 0 when all were handed over or `sink` returned false to
  // stop, -1 as read() (a member found bad part way has had its first pieces handed over). No more
  // than the declared size is handed over, however far the data inflates.
  int stream(uint64_t maxSize, const std::function<bool(std::string_view)>& sink) const;

 private:
  const uint8_t* data_;
  uint64_t length_;
  const ZipMemberInfo* member_;
};

using ZipReadingVisit = std::function<ZipWalk(const ZipMemberInfo&, const ZipMemberReader&)>;

// ZipWalkMembers, with the current member readable during its visit: one pass over the archives
// reads every member its visitor asks for, however many there are.
int ZipWalkReadingMembers(const uint8_t* data, uint64_t length, const ZipReadingVisit& visit);
// The same over one archive of those found (ZipArchives::walk's result).
int ZipWalkReadingMembers(const ZipArchives& archives, size_t index, const ZipReadingVisit& visit);

// Member data as a check reads it: each member's data (where its local header puts it) is read at
// most once, whatever number of directory entries and archives name it. A check first notes every
// naming it will read and what for (bits of its own); the first get() of a data reads it once for
// all that was noted for it, by the naming that declares the most bytes (an unencrypted one first),
// and later ones hand back the kept result. Only that naming is kept of a data's names.
template <typename Result>
class ZipReadOnce {
 public:
  using Read = std::function<Result(const ZipMemberInfo& member, const ZipMemberReader& reader, unsigned wanted)>;
  ZipReadOnce(const ZipArchives& archives, Read read) : archives_(archives), read_(std::move(read)) {}

  void want(const ZipMemberInfo& member, unsigned wanted) {
    Entry& e = entries_[member.dataOffset];
    e.wanted |= wanted;
    if (!e.named || better(member, e.member)) {
      e.member = member;
      e.named = true;
    }
  }

  // The result for the data at `dataOffset` (a member's), reading it on the first call.
  const Result& get(uint64_t dataOffset) {
    Entry& e = entries_[dataOffset];
    if (!e.read) {
      const ZipMemberReader reader(archives_.data(), archives_.length(), &e.member);
      e.result = read_(e.member, reader, e.wanted);
      e.read = true;
    }
    return e.result;
  }
  // The naming the data at `dataOffset` is read by (noted before).
  const ZipMemberInfo& member(uint64_t dataOffset) { return entries_[dataOffset].member; }

 private:
  struct Entry {
    ZipMemberInfo member;
    unsigned wanted = 0;
    bool named = false;
    bool read = false;
    Result result{};
  };
  static bool better(const ZipMemberInfo& a, const ZipMemberInfo& b) {
    const bool aPlain = (a.flags & 1u) == 0;
    const bool bPlain = (b.flags & 1u) == 0;
    if (aPlain != bPlain) return aPlain;
    return a.uncompressedSize > b.uncompressedSize;
  }
  const ZipArchives& archives_;
  Read read_;
  std::unordered_map<uint64_t, Entry> entries_;
};

// The declared sizes of a ZIP archive's members summed over the archive and, down to `maxDepth`
// levels, over the ZIP archives among its members (whose directories are read after inflating
// them, each at most `maxInnerSize` bytes), for each of the archives the object holds; the largest
// sum is returned. A sum ends as soon as it passes `stopAbove` once an inner archive has been seen
// (0 for data that is no ZIP archive). `innerArchives` (when given) tells whether a member, at any
// size, begins as a ZIP archive; with a depth of 0 members are not looked into.
uint64_t ZipNestedDeclaredSize(const uint8_t* data, uint64_t length, int maxDepth, uint64_t maxInnerSize,
                               uint64_t stopAbove, bool* innerArchives = nullptr);
