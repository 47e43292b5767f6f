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

// The ZIP64 record named by a locator right before the record at `record`, as minizip reads it:
// the locator names disk 0 of one disk, and the signature stands where it points.
bool readZip64(uint64_t record, uint64_t length, const ZipReadAt& read, ZipEnd* end, uint64_t* zip64At) {
  if (record < QF_ZIP64_LOCATOR_SIZE) return false;
  uint8_t locator[QF_ZIP64_LOCATOR_SIZE];
  if (!read(record - QF_ZIP64_LOCATOR_SIZE, sizeof locator, locator)) return false;
  if (std::memcmp(locator, kLocatorSignature, 4) != 0 || le(locator + 4, 4) != 0 || le(locator + 16, 4) != 1) {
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

// The archive a record at `record` describes, when its directory is where it says.
bool describe(uint64_t record, const uint8_t* fields, uint64_t length, const ZipReadAt& read, ZipEnd* end,
              Reading reading = Reading::kByCount) {
  *end = ZipEnd{};
  end->record = record;
  uint64_t directoryEnd = record;
  if (!readZip64(record, length, read, end, &directoryEnd)) {
    // This disk, the directory's disk, members on this disk, members, directory size, its offset.
    const bool oneDisk =
        le(fields + 4, 2) == 0 && le(fields + 6, 2) == 0 && le(fields + 8, 2) == le(fields + 10, 2);
    end->entries = le(fields + 10, 2);
    end->directorySize = le(fields + 12, 4);
    end->directoryOffset = le(fields + 16, 4);
    if (!oneDisk && (reading == Reading::kByCount || end->directorySize == 0)) return false;
  }
  // The directory ends where the record (or the ZIP64 record) begins; bytes before the archive
  // (a self-extracting stub) move it, never the distance between the two.
  if (end->directorySize > directoryEnd || end->directoryOffset > directoryEnd - end->directorySize) return false;
  end->directoryEnd = directoryEnd;
  if (end->directorySize == 0) return end->entries == 0;
  if (end->entries == 0 && reading == Reading::kByCount) return false;
  return signatureAt(read, directoryEnd - end->directorySize, kDirectorySignature);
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
  if (data == nullptr) return 0;
  const ZipReadAt read = memoryReader(data, length);
  std::vector<uint8_t> tail;
  uint64_t tailStart = 0;
  if (!readTail(length, read, &tail, &tailStart)) return 0;
  size_t count = 0;
  for (size_t at = 0; at + QF_ZIP_END_RECORD_SIZE <= tail.size(); ++at) {
    if (std::memcmp(tail.data() + at, kEndSignature, sizeof kEndSignature) != 0) continue;
    ZipEnd candidate;
    if (!describe(tailStart + at, tail.data() + at, length, read, &candidate, Reading::kBySize)) continue;
    ++count;
    if (!visit(candidate)) break;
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
