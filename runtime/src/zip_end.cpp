// The end of a ZIP archive, found once for every reader: the objects under scan, the archive files
// and the update packages are opened at the record this search finds, whatever their comment, so
// that the checks that look at one object never disagree on whether it is an archive.
#include <cstring>
#include <vector>

#include "runtime/zip.h"

namespace {

constexpr uint8_t kEndSignature[] = {'P', 'K', 5, 6};
constexpr uint8_t kLocatorSignature[] = {'P', 'K', 6, 7};
constexpr uint8_t kZip64EndSignature[] = {'P', 'K', 6, 6};
constexpr uint8_t kDirectorySignature[] = {'P', 'K', 1, 2};
constexpr size_t kZip64EndSize = 56;

uint64_t le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

bool signatureAt(const ZipReadAt& read, uint64_t offset, const uint8_t (&signature)[4]) {
  uint8_t bytes[4];
  return read(offset, sizeof bytes, bytes) && std::memcmp(bytes, signature, sizeof bytes) == 0;
}

// The ZIP64 record named by a locator right before the record at `record`: the locator names disk 0
// of one disk (as minizip reads it), or of no disk count at all when `anyDiskCount` (some readers
// take 0 too), and the signature stands where it points.
bool readZip64(uint64_t record, uint64_t length, const ZipReadAt& read, ZipEnd* end, uint64_t* zip64At,
               bool anyDiskCount = false) {
  if (record < QF_ZIP64_LOCATOR_SIZE) return false;
  uint8_t locator[QF_ZIP64_LOCATOR_SIZE];
  if (!read(record - QF_ZIP64_LOCATOR_SIZE, sizeof locator, locator)) return false;
  const uint64_t disks = le(locator + 16, 4);
  if (std::memcmp(locator, kLocatorSignature, 4) != 0 || le(locator + 4, 4) != 0 ||
      !(disks == 1 || (anyDiskCount && disks == 0))) {
    return false;
  }
  const uint64_t at = le(locator + 8, 8);
  uint8_t z[kZip64EndSize];
  if (at > length || length - at < sizeof z || !read(at, sizeof z, z)) return false;
  if (std::memcmp(z, kZip64EndSignature, 4) != 0) return false;
  // This disk, the directory's disk, members on this disk, members, directory size, its offset.
  if (le(z + 16, 4) != 0 || le(z + 20, 4) != 0 || le(z + 24, 8) != le(z + 32, 8)) return false;
  end->entries = le(z + 32, 8);
  end->directorySize = le(z + 40, 8);
  end->directoryOffset = le(z + 48, 8);
  end->zip64 = true;
  *zip64At = at;
  return true;
}

// How strictly a record's fields are read.
enum class Reading {
  // As minizip reads a record: one disk, the member counts agree, and an archive of no members
  // has no directory.
  kByCount,
  // As the readers that walk the directory by its size read it: a directory of any count counts
  // when its first header stands where the record puts it. An empty archive is still read strictly,
  // so that a few zero bytes after a signature in other data make no archive.
  kBySize,
};

// Whether the directory `end` declares stands where it says: it ends where the record (or the
// ZIP64 record) begins; bytes before the archive (a self-extracting stub) move it, never the
// distance between the two. Read by its size, it may also stand at its declared offset, and its
// offsets may be too large (bytes cut from before the archive).
bool directoryStands(const ZipEnd& end, uint64_t directoryEnd, const ZipReadAt& read, Reading reading) {
  if (end.directorySize > directoryEnd) return false;
  const uint64_t before = directoryEnd - end.directorySize;
  if (reading == Reading::kByCount && end.directoryOffset > before) return false;
  if (end.directorySize == 0) return end.entries == 0 && end.directoryOffset <= before;
  if (end.entries == 0 && reading == Reading::kByCount) return false;
  if (signatureAt(read, before, kDirectorySignature)) return true;
  // Readers that find no directory right before the record look at its declared offset too (a
  // gap before the record, the directory before or between the members).
  return reading == Reading::kBySize && end.directoryOffset < before &&
         signatureAt(read, end.directoryOffset, kDirectorySignature);
}

// The archive the record's own (32-bit) fields describe, when its directory is where it says.
bool describeClassic(uint64_t record, const uint8_t* fields, const ZipReadAt& read, ZipEnd* end, Reading reading) {
  *end = ZipEnd{};
  end->record = record;
  // This disk, the directory's disk, members on this disk, members, directory size, its offset.
  const bool oneDisk = le(fields + 4, 2) == 0 && le(fields + 6, 2) == 0 && le(fields + 8, 2) == le(fields + 10, 2);
  end->entries = le(fields + 10, 2);
  end->directorySize = le(fields + 12, 4);
  end->directoryOffset = le(fields + 16, 4);
  if (!oneDisk && (reading == Reading::kByCount || end->directorySize == 0)) return false;
  end->directoryEnd = record;
  return directoryStands(*end, record, read, reading);
}

// The archive a record at `record` describes, when its directory is where it says: through its
// ZIP64 locator when it has one, else by its own fields (as minizip reads it).
bool describe(uint64_t record, const uint8_t* fields, uint64_t length, const ZipReadAt& read, ZipEnd* end,
              Reading reading = Reading::kByCount) {
  *end = ZipEnd{};
  end->record = record;
  uint64_t directoryEnd = record;
  if (!readZip64(record, length, read, end, &directoryEnd)) return describeClassic(record, fields, read, end, reading);
  end->directoryEnd = directoryEnd;
  return directoryStands(*end, directoryEnd, read, reading);
}

// Every archive a reader opens by the record at `record`, by its directory's size: the ZIP64
// directory its locator names (a disk count of 0 or 1), and the one its own fields name when that
// is another. None when neither stands where it says.
void describeAll(uint64_t record, const uint8_t* fields, uint64_t length, const ZipReadAt& read,
                 std::vector<ZipEnd>* ends) {
  ends->clear();
  ZipEnd wide;
  wide.record = record;
  uint64_t directoryEnd = record;
  if (readZip64(record, length, read, &wide, &directoryEnd, true)) {
    wide.directoryEnd = directoryEnd;
    if (directoryStands(wide, directoryEnd, read, Reading::kBySize)) ends->push_back(wide);
  }
  ZipEnd classic;
  if (describeClassic(record, fields, read, &classic, Reading::kBySize)) {
    const bool same = !ends->empty() && ends->front().directoryEnd - ends->front().directorySize ==
                                            classic.directoryEnd - classic.directorySize &&
                      ends->front().directorySize == classic.directorySize;
    if (!same) ends->push_back(classic);
  }
}

// The search window at the end of an object: where a record and its comment can stand.
bool readTail(uint64_t length, const ZipReadAt& read, std::vector<uint8_t>* tail, uint64_t* tailStart) {
  if (length < QF_ZIP_END_RECORD_SIZE) return false;
  const uint64_t tailLength = length < QF_ZIP_END_SEARCH ? length : QF_ZIP_END_SEARCH;
  *tailStart = length - tailLength;
  tail->resize(static_cast<size_t>(tailLength));
  return read(*tailStart, tail->size(), tail->data());
}

ZipReadAt memoryReader(const uint8_t* data, uint64_t length) {
  return [data, length](uint64_t offset, size_t n, uint8_t* out) {
    if (offset > length || length - offset < n) return false;
    std::memcpy(out, data + offset, n);
    return true;
  };
}

}  // namespace

bool HlpZipFindEnd(uint64_t length, const ZipReadAt& read, ZipEnd* found) {
  std::vector<uint8_t> tail;
  uint64_t tailStart = 0;
  if (!readTail(length, read, &tail, &tailStart)) return false;
  // A record in the comment of another belongs to that comment: of the records whose comment ends
  // with the object, the first wins. Without one, the archive is followed by other bytes, and the
  // last record wins: one before it is an archive stored inside a member.
  bool haveLast = false;
  ZipEnd last;
  for (size_t at = 0; at + QF_ZIP_END_RECORD_SIZE <= tail.size(); ++at) {
    if (std::memcmp(tail.data() + at, kEndSignature, sizeof kEndSignature) != 0) continue;
    ZipEnd candidate;
    if (!describe(tailStart + at, tail.data() + at, length, read, &candidate)) continue;
    if (candidate.end() + le(tail.data() + at + 20, 2) == length) {
      *found = candidate;
      return true;
    }
    last = candidate;
    haveLast = true;
  }
  if (haveLast) *found = last;
  return haveLast;
}

bool HlpZipFindEnd(const uint8_t* data, uint64_t length, ZipEnd* found) {
  if (data == nullptr) return false;
  return HlpZipFindEnd(length, memoryReader(data, length), found);
}

size_t HlpZipFindEnds(const uint8_t* data, uint64_t length, const std::function<bool(const ZipEnd&)>& visit) {
  if (data == nullptr || length < QF_ZIP_END_RECORD_SIZE) return 0;
  const ZipReadAt read = memoryReader(data, length);
  // The last valid record in the search window (most readers search backwards), and the first
  // whose comment ends with the object (some readers): a record that neither kind of reader opens
  // the object by, such as that of an archive stored in a member, is member data.
  const uint64_t tailStart = length < QF_ZIP_END_SEARCH ? 0 : length - QF_ZIP_END_SEARCH;
  uint64_t last = UINT64_MAX;
  uint64_t first = UINT64_MAX;
  std::vector<ZipEnd> ends;
  for (uint64_t at = tailStart; at + QF_ZIP_END_RECORD_SIZE <= length; ++at) {
    const uint8_t* fields = data + at;
    if (std::memcmp(fields, kEndSignature, sizeof kEndSignature) != 0) continue;
    describeAll(at, fields, length, read, &ends);
    if (ends.empty()) continue;
    last = at;
    if (first == UINT64_MAX && at + QF_ZIP_END_RECORD_SIZE + le(fields + 20, 2) == length) first = at;
  }
  // Without one there, the whole object is searched backwards, as unzip does: the first valid
  // record found names the archive (a comment cannot reach the end from that far).
  // Each 'P' backwards that can begin a record (memrchr is quick over data that is no ZIP). It
  // looks at one window of a few KiB at a time: a sanitizer's memrchr checks the whole range it
  // is given on every call, which over a large object would cost time by the square of its size.
  constexpr uint64_t kWindow = 4096;
  for (uint64_t before = tailStart; last == UINT64_MAX && before > 0;) {
    const uint64_t from = before > kWindow ? before - kWindow : 0;
    const void* p = memrchr(data + from, 'P', static_cast<size_t>(before - from));
    if (p == nullptr) {
      before = from;
      continue;
    }
    const auto at = static_cast<uint64_t>(static_cast<const uint8_t*>(p) - data);
    before = at;
    if (at + QF_ZIP_END_RECORD_SIZE > length) continue;
    const uint8_t* fields = data + at;
    if (std::memcmp(fields, kEndSignature, sizeof kEndSignature) != 0) continue;
    describeAll(at, fields, length, read, &ends);
    if (!ends.empty()) last = at;
  }
  size_t count = 0;
  for (const uint64_t at : {first, last == first ? UINT64_MAX : last}) {
    if (at == UINT64_MAX) continue;
    describeAll(at, data + at, length, read, &ends);
    for (const ZipEnd& end : ends) {
      ++count;
      if (!visit(end)) return count;
    }
  }
  return count;
}

bool HlpZipAgrees(unzFile archive, const ZipEnd& found) {
  unz_global_info64 global;
  if (archive == nullptr || unzGetGlobalInfo64(archive, &global) != UNZ_OK) return false;
  if (global.number_entry != found.entries) return false;
  if (found.entries == 0) return true;
  return unzGoToFirstFile(archive) == UNZ_OK && unzGetOffset64(archive) == found.directoryOffset;
}
