// The archives of an object as the common readers open them, read in place: directories by their
// size, local headers by a streaming walk, member data through zlib. Nothing is copied but names
// and the data a check asks for.
#include "content/zip_members.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "content/deflate_end.h"
#include "runtime/zip.h"

namespace {

constexpr uint8_t kLocalSignature[] = {'P', 'K', 3, 4};
constexpr uint8_t kDirectorySignature[] = {'P', 'K', 1, 2};
constexpr uint8_t kDescriptorSignature[] = {'P', 'K', 7, 8};
constexpr uint64_t kLocalHeaderSize = 30;
constexpr uint64_t kDirectoryHeaderSize = 46;
constexpr uint32_t kWide = 0xFFFFFFFFu;  // a 32-bit size or offset that the ZIP64 extra field carries
constexpr uint32_t kFlagEncrypted = 1u;
constexpr uint32_t kFlagDescriptor = 8u;

uint64_t le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Whether `n` bytes stand at `at` in an object of `length` bytes.
bool fits(uint64_t at, uint64_t n, uint64_t length) { return at <= length && length - at >= n; }

bool signatureAt(const uint8_t* data, uint64_t length, uint64_t at, const uint8_t (&signature)[4]) {
  return fits(at, 4, length) && std::memcmp(data + at, signature, 4) == 0;
}

// Whether one of the records a ZIP archive is made of begins at `at`: what follows a data
// descriptor that carries no signature.
bool recordAt(const uint8_t* data, uint64_t length, uint64_t at) {
  if (!fits(at, 4, length) || data[at] != 'P' || data[at + 1] != 'K') return false;
  const uint8_t a = data[at + 2];
  const uint8_t b = data[at + 3];
  return (a == 3 && b == 4) || (a == 1 && b == 2) || (a == 5 && b == 6) || (a == 6 && b == 6) || (a == 7 && b == 8);
}

// The values of a ZIP64 extra field (tag 1) that stand in for the 32-bit fields marked wide, in the
// order the format gives them: uncompressed size, compressed size, local header offset.
void readZip64Extra(const uint8_t* extra, uint64_t length, uint64_t* uncompressed, uint64_t* compressed,
                    uint64_t* offset) {
  uint64_t at = 0;
  while (length - at >= 4) {
    const uint64_t tag = le(extra + at, 2);
    const uint64_t size = le(extra + at + 2, 2);
    at += 4;
    if (size > length - at) return;
    if (tag == 1) {
      uint64_t field = at;
      const uint64_t end = at + size;
      for (uint64_t* value : {uncompressed, compressed, offset}) {
        if (value == nullptr || *value != kWide) continue;
        if (end - field < 8) return;
        *value = le(extra + field, 8);
        field += 8;
      }
      return;
    }
    at += size;
  }
}

// The name an Info-ZIP Unicode Path extra field (tag 0x7075, version 1) gives a member, which
// readers show instead of the header's: empty when there is none. Its checksum of the header's
// name is not compared, so that a reader that takes the field as it stands is not missed.
std::string_view unicodePath(const uint8_t* extra, uint64_t length) {
  uint64_t at = 0;
  while (length - at >= 4) {
    const uint64_t tag = le(extra + at, 2);
    const uint64_t size = le(extra + at + 2, 2);
    at += 4;
    if (size > length - at) break;
    if (tag == 0x7075 && size > 5 && extra[at] == 1) {
      return {reinterpret_cast<const char*>(extra + at + 5), static_cast<size_t>(size - 5)};
    }
    at += size;
  }
  return {};
}

// The fields a local header and a directory header share, in the same order from the version
// needed to extract on (`f`): flags, method, checksum, both sizes; the name's and the extra
// field's lengths follow at f + 22 and f + 24.
void readSharedFields(const uint8_t* f, size_t archive, ZipMemberInfo* member) {
  member->flags = static_cast<uint32_t>(le(f + 2, 2));
  member->method = static_cast<uint32_t>(le(f + 4, 2));
  member->crc = static_cast<uint32_t>(le(f + 10, 4));
  member->compressedSize = le(f + 14, 4);
  member->uncompressedSize = le(f + 18, 4);
  member->archive = archive;
  member->alias = false;
}

}  // namespace

namespace {
thread_local ZipScanMemo* tScanMemo = nullptr;
}  // namespace

struct ZipScanMemo::Archives {
  std::vector<ZipArchives::View> views;
  bool beyondLimits;
};

ZipScanMemo::ZipScanMemo(const uint8_t* data, uint64_t length) : data_(data), length_(length), outer_(tScanMemo) {
  tScanMemo = this;
}

ZipScanMemo::~ZipScanMemo() { tScanMemo = outer_; }

ZipScanMemo* ZipScanMemo::Of(const uint8_t* data, uint64_t length) {
  for (ZipScanMemo* m = tScanMemo; m != nullptr; m = m->outer_) {
    if (m->data_ == data && m->length_ == length) return m;
  }
  return nullptr;
}

ZipArchives::ZipArchives(const uint8_t* data, uint64_t length) : data_(data), length_(length) {
  if (data == nullptr) return;
  ZipScanMemo* memo = ZipScanMemo::Of(data, length);
  if (memo != nullptr && memo->archives_) {
    views_ = memo->archives_->views;
    beyondLimits_ = memo->archives_->beyondLimits;
    return;
  }
  find();
  if (memo != nullptr) memo->archives_.reset(new ZipScanMemo::Archives{views_, beyondLimits_});
}

// ---- Where each reader finds the archives of an object ------------------------------------
// The archives of an object are the union of those each common reader opens it as: one rule per
// reader below. Each adds the directories (by where they begin, where the walk must stop and the
// bytes by which their offsets are moved) and the runs of local headers that reader reads.

namespace {

constexpr uint8_t kEndSignature[] = {'P', 'K', 5, 6};
constexpr uint8_t kLocatorSignature[] = {'P', 'K', 6, 7};
constexpr uint8_t kZip64EndSignature[] = {'P', 'K', 6, 6};
constexpr uint64_t kZip64EndSize = 56;
constexpr uint32_t kWide16 = 0xFFFFu;

// The bytes between a directory's declared offset and where it stands, as a signed shift.
bool shiftBetween(uint64_t stands, uint64_t declared, int64_t* shift) {
  const uint64_t distance = stands >= declared ? stands - declared : declared - stands;
  if (distance > static_cast<uint64_t>(INT64_MAX)) return false;
  *shift = stands >= declared ? static_cast<int64_t>(distance) : -static_cast<int64_t>(distance);
  return true;
}

}  // namespace

// Where the headers that stand one after another from `at` end, `limit` at the most: a directory
// walk reads no further, so two directories that differ only past there are one.
uint64_t ZipArchives::headersEnd(uint64_t at, uint64_t limit) const {
  while (at <= limit && limit - at >= kDirectoryHeaderSize && signatureAt(data_, length_, at, kDirectorySignature)) {
    const uint8_t* h = data_ + at;
    const uint64_t headerLength = kDirectoryHeaderSize + le(h + 28, 2) + le(h + 30, 2) + le(h + 32, 2);
    if (limit - at < headerLength) break;
    at += headerLength;
  }
  return at;
}

bool ZipArchives::add(View view) {
  if (!view.stream) {
    // A record that names no directory header opens no archive.
    view.end = headersEnd(view.start, view.end);
    if (view.end == view.start) return true;
  }
  for (const View& v : views_) {
    if (v.stream == view.stream && v.start == view.start && v.shift == view.shift && (view.stream || v.end == view.end)) {
      return true;
    }
  }
  if (!view.stream) {
    if (withMembers_ == VSA_ZIP_ARCHIVE_LIMIT) {
      beyondLimits_ = true;
      return false;
    }
    ++withMembers_;
  }
  views_.push_back(view);
  return true;
}

// Info-ZIP unzip: the records the system's end search accepts (the last valid one near the end,
// the first whose comment ends with the object, or, with none there, the last anywhere, as unzip
// searches back through the whole file), a ZIP64 directory its locator names. unzip first looks
// for the directory where it ends right before its record (its offsets moved by the bytes before
// the archive, or by fewer when they are too large), then at its declared offset; it reads as
// many headers as the record counts, each by its signature, so headers past the declared size
// are read up to the record.
void ZipArchives::byInfoZip() {
  bool empty = false;
  HlpZipFindEnds(data_, length_, [&](const ZipEnd& end) {
    const uint64_t before = end.directoryEnd - end.directorySize;
    if (end.directorySize == 0) {
      // Archives without members tell nothing; one is kept to say that the object is an archive.
      if (!empty) views_.push_back(View{false, before, end.directoryEnd, 0});
      empty = true;
      return true;
    }
    int64_t shift = 0;
    if (signatureAt(data_, length_, before, kDirectorySignature) && shiftBetween(before, end.directoryOffset, &shift) &&
        !add(View{false, before, end.directoryEnd, shift})) {
      return false;
    }
    return !(end.directoryOffset < before && signatureAt(data_, length_, end.directoryOffset, kDirectorySignature) &&
             !add(View{false, end.directoryOffset, end.directoryEnd, 0}));
  });
}

// CPython's zipfile: the end record is the one the object ends with when it has no comment, else
// the last signature in the last 65,557 bytes (not checked further). A ZIP64 locator right before
// it naming disk 0 of at most one disk makes it read the ZIP64 record from the 56 bytes before the
// locator, never from where the locator points. The directory ends right before the record it
// used, is walked by its size, and every offset is moved by the difference between where it
// stands and where it is declared (which may be negative).
void ZipArchives::byPython() {
  if (length_ < QF_ZIP_END_RECORD_SIZE) return;
  uint64_t record = length_ - QF_ZIP_END_RECORD_SIZE;
  if (!(signatureAt(data_, length_, record, kEndSignature) && le(data_ + length_ - 2, 2) == 0)) {
    const uint64_t from = length_ > QF_ZIP_END_SEARCH ? length_ - QF_ZIP_END_SEARCH : 0;
    const void* found = nullptr;
    for (uint64_t at = length_ - 4 + 1; at-- > from;) {
      if (std::memcmp(data_ + at, kEndSignature, 4) == 0) {
        found = data_ + at;
        break;
      }
      if (at == from) break;
    }
    if (found == nullptr) return;
    record = static_cast<uint64_t>(static_cast<const uint8_t*>(found) - data_);
    if (!fits(record, QF_ZIP_END_RECORD_SIZE, length_)) return;
  }
  const uint8_t* e = data_ + record;
  uint64_t size = le(e + 12, 4);
  uint64_t offset = le(e + 16, 4);
  uint64_t location = record;
  if (record >= QF_ZIP64_LOCATOR_SIZE && signatureAt(data_, length_, record - QF_ZIP64_LOCATOR_SIZE, kLocatorSignature)) {
    const uint8_t* locator = data_ + record - QF_ZIP64_LOCATOR_SIZE;
    if (le(locator + 4, 4) != 0 || le(locator + 16, 4) > 1) return;  // "spans multiple disks"
    const uint64_t zip64At = record - QF_ZIP64_LOCATOR_SIZE;
    if (zip64At >= kZip64EndSize && signatureAt(data_, length_, zip64At - kZip64EndSize, kZip64EndSignature)) {
      const uint8_t* z = data_ + zip64At - kZip64EndSize;
      size = le(z + 40, 8);
      offset = le(z + 48, 8);
      location = zip64At - kZip64EndSize;
    }
  }
  if (size == 0 || size > location) return;
  int64_t shift = 0;
  if (shiftBetween(location - size, offset, &shift)) add(View{false, location - size, location, shift});
}

// Java's ZipFile: from the end backwards (over the last 65,557 bytes), the first record whose
// comment ends with the object, or whose directory and first local header stand where it puts
// them. A ZIP64 locator before it, whatever its disk fields, names the ZIP64 record by its offset
// as it stands; the record's values are taken when they agree with the classic record's or those
// are wide. The directory ends where that record begins, is walked by its size, and its offsets
// are moved by the bytes before the archive (never by a negative amount).
void ZipArchives::byJavaZipFile() {
  if (length_ < QF_ZIP_END_RECORD_SIZE) return;
  const uint64_t from = length_ > QF_ZIP_END_SEARCH ? length_ - QF_ZIP_END_SEARCH : 0;
  for (uint64_t at = length_ - QF_ZIP_END_RECORD_SIZE + 1; at-- > from;) {
    if (std::memcmp(data_ + at, kEndSignature, 4) == 0) {
      const uint8_t* e = data_ + at;
      uint64_t entries = le(e + 10, 2);
      uint64_t size = le(e + 12, 4);
      uint64_t offset = le(e + 16, 4);
      uint64_t endAt = at;
      if (at + QF_ZIP_END_RECORD_SIZE + le(e + 20, 2) != length_) {
        if (size > at || offset > at - size || !signatureAt(data_, length_, at - size, kDirectorySignature) ||
            !signatureAt(data_, length_, at - size - offset, kLocalSignature)) {
          if (at == from) break;
          continue;
        }
      }
      if (at >= QF_ZIP64_LOCATOR_SIZE && signatureAt(data_, length_, at - QF_ZIP64_LOCATOR_SIZE, kLocatorSignature)) {
        const uint64_t zip64At = le(data_ + at - QF_ZIP64_LOCATOR_SIZE + 8, 8);
        if (fits(zip64At, kZip64EndSize, length_) && signatureAt(data_, length_, zip64At, kZip64EndSignature)) {
          const uint8_t* z = data_ + zip64At;
          const uint64_t size64 = le(z + 40, 8);
          const uint64_t offset64 = le(z + 48, 8);
          const uint64_t entries64 = le(z + 32, 8);
          if ((size64 == size || size == kWide) && (offset64 == offset || offset == kWide) &&
              (entries64 == entries || entries == kWide16)) {
            size = size64;
            offset = offset64;
            entries = entries64;
            endAt = zip64At;
          }
        }
      }
      if (size == 0 || size > endAt || offset > endAt - size) return;
      add(View{false, endAt - size, endAt, static_cast<int64_t>(endAt - size - offset)});
      return;
    }
    if (at == from) break;
  }
}

// Java's ZipInputStream: local headers from the object's first byte, each member's data skipped
// by its sizes or, with a data descriptor, inflated to the end of its deflate stream.
void ZipArchives::byJavaZipInputStream() {
  if (signatureAt(data_, length_, 0, kLocalSignature) && fits(0, kLocalHeaderSize, length_) &&
      fits(kLocalHeaderSize, le(data_ + 26, 2), length_)) {
    add(View{true, 0, length_, 0});
  }
}

// 7-Zip: an object that does not open as an archive at its start is searched for the signature of
// a local header, and the first archive found there is opened (bytes before it, a stub of any
// size, and an archive, an end record or other bytes after it do not matter): its local headers
// from there, then the directory that follows them, read header by header by signature, its
// offsets from that archive's start (or, when they already count the bytes before it, as they
// stand). A run of local headers found by chance counts only when a directory or an end record
// follows it. It steps over the marker a split archive begins with the same way.
void ZipArchives::bySevenZip() {
  static constexpr char kLocal[] = {'P', 'K', 3, 4};
  uint64_t from = 0;
  // Each candidate is walked from its own start, and a deflate stream that does not end may be
  // read far past the next candidates: such failed walks may read the object's length in all;
  // past that, a member's end is its first matching data descriptor.
  uint64_t budget = length_;
  while (from < length_) {
    const void* found = memmem(data_ + from, static_cast<size_t>(length_ - from), kLocal, sizeof kLocal);
    if (found == nullptr) return;
    const auto start = static_cast<uint64_t>(static_cast<const uint8_t*>(found) - data_);
    uint64_t stop = UINT64_MAX;
    views_.push_back(View{true, start, length_, 0});
    walkStream(views_.size() - 1, [](const ZipMemberInfo&) { return ZipWalk::kGoOn; }, &stop, &budget);
    views_.pop_back();
    if (stop == UINT64_MAX) return;  // a member whose end no reader finds: nothing after it is read
    const bool directory =
        fits(stop, kDirectoryHeaderSize, length_) && signatureAt(data_, length_, stop, kDirectorySignature);
    if (stop > start && (directory || signatureAt(data_, length_, stop, kEndSignature) ||
                         signatureAt(data_, length_, stop, kZip64EndSignature))) {
      add(View{true, start, length_, 0});
      if (directory) {
        // Whether its offsets count from here.
        const uint64_t first = le(data_ + stop + 42, 4);
        const bool fromHere = first <= length_ - start && signatureAt(data_, length_, start + first, kLocalSignature);
        add(View{false, stop, length_, fromHere ? static_cast<int64_t>(start) : 0});
      }
      return;
    }
    from = std::max(stop, start + 1);
  }
}

void ZipArchives::find() {
  byInfoZip();
  if (!beyondLimits_) byPython();
  if (!beyondLimits_) byJavaZipFile();
  byJavaZipInputStream();
  if (!beyondLimits_) bySevenZip();
  // Local headers that the directories name are read for their names: together they may not be
  // longer than the object, as they are in any archive whose headers do not overlap.
  for (size_t i = 0; i < views_.size() && !beyondLimits_; ++i) {
    if (views_[i].stream) continue;
    uint64_t localNames = 0;
    walkDirectory(i, [](const ZipMemberInfo&) { return ZipWalk::kGoOn; }, &localNames);
    if (localNames > length_) beyondLimits_ = true;
  }
}

int ZipArchives::walk(size_t index, const std::function<ZipWalk(const ZipMemberInfo&)>& visit) const {
  if (index >= views_.size()) return 0;
  if (views_[index].stream) return walkStream(index, visit);
  uint64_t localNames = 0;
  return walkDirectory(index, visit, &localNames);
}

int ZipArchives::walkAll(const std::function<ZipWalk(const ZipMemberInfo&)>& visit) const {
  if (views_.empty()) return -1;
  for (size_t i = 0; i < views_.size(); ++i) {
    if (walk(i, visit) == 1) return 1;
  }
  return 0;
}

// The directory header by header, from where the record puts it to where it ends, as long as
// headers stand there: the readers that walk it by its size see every one, whatever the record
// counts. Each member's local header gives where its data begins, and its own name.
int ZipArchives::walkDirectory(size_t index, const std::function<ZipWalk(const ZipMemberInfo&)>& visit,
                               uint64_t* localNames) const {
  const View& view = views_[index];
  ZipMemberInfo member;
  ZipMemberInfo alias;
  uint64_t at = view.start;
  while (at <= view.end && view.end - at >= kDirectoryHeaderSize &&
         signatureAt(data_, length_, at, kDirectorySignature)) {
    const uint8_t* h = data_ + at;
    const uint64_t nameLength = le(h + 28, 2);
    const uint64_t extraLength = le(h + 30, 2);
    const uint64_t headerLength = kDirectoryHeaderSize + nameLength + extraLength + le(h + 32, 2);
    if (view.end - at < headerLength) break;
    member.name.assign(reinterpret_cast<const char*>(h + kDirectoryHeaderSize), nameLength);
    readSharedFields(h + 6, index, &member);
    uint64_t offset = le(h + 42, 4);
    const uint8_t* extra = h + kDirectoryHeaderSize + nameLength;
    readZip64Extra(extra, extraLength, &member.uncompressedSize, &member.compressedSize, &offset);
    member.dataOffset = UINT64_MAX;
    // The other names readers give the member: its Unicode Path field's, its local header's (with
    // the local flags) and that header's Unicode Path field's.
    struct OtherName {
      std::string_view name;
      uint32_t flags;
    } others[3] = {{unicodePath(extra, extraLength), member.flags}, {}, {}};
    uint64_t localAt = UINT64_MAX;
    if (view.shift >= 0) {
      const auto forward = static_cast<uint64_t>(view.shift);
      if (offset <= UINT64_MAX - forward) localAt = offset + forward;
    } else if (offset >= static_cast<uint64_t>(-(view.shift + 1)) + 1) {
      localAt = offset - (static_cast<uint64_t>(-(view.shift + 1)) + 1);
    }
    if (signatureAt(data_, length_, localAt, kLocalSignature) && fits(localAt, kLocalHeaderSize, length_)) {
      const uint8_t* l = data_ + localAt;
      const uint64_t localNameLength = le(l + 26, 2);
      const uint64_t localExtraLength = le(l + 28, 2);
      const uint64_t dataAt = localAt + kLocalHeaderSize + localNameLength + localExtraLength;
      if (dataAt <= length_) member.dataOffset = dataAt;
      *localNames += localNameLength;
      if (fits(localAt + kLocalHeaderSize, localNameLength, length_) && *localNames <= length_) {
        const auto localFlags = static_cast<uint32_t>(le(l + 6, 2));
        const uint64_t localExtraAt = localAt + kLocalHeaderSize + localNameLength;
        others[1] = {std::string_view(reinterpret_cast<const char*>(l + kLocalHeaderSize), localNameLength), localFlags};
        others[2] = {unicodePath(data_ + localExtraAt, std::min(localExtraLength, length_ - localExtraAt)), localFlags};
      }
    }
    if (visit(member) == ZipWalk::kStop) return 1;
    for (size_t i = 0; i < 3; ++i) {
      const OtherName& other = others[i];
      if (other.name.empty() && i != 1) continue;
      if (i == 1 && other.name.data() == nullptr) continue;
      bool seen = other.name == member.name && ((other.flags ^ member.flags) & kFlagEncrypted) == 0;
      for (size_t j = 0; j < i && !seen; ++j) {
        seen = others[j].name.data() != nullptr && other.name == others[j].name &&
               ((other.flags ^ others[j].flags) & kFlagEncrypted) == 0;
      }
      if (seen) continue;
      alias = member;
      alias.name.assign(other.name);
      alias.flags = other.flags;
      alias.alias = true;
      if (visit(alias) == ZipWalk::kStop) return 1;
    }
    at += headerLength;
  }
  return 0;
}

namespace {

// Where the data of a member written with a data descriptor ends, as a streaming reader finds it:
// the first descriptor after `dataAt` whose compressed size is the distance to it, with its
// signature (32-bit or ZIP64 sizes) or without one (then another record, or the end, follows).
// Fills the member's sizes and checksum and returns where the next header begins; UINT64_MAX when
// there is no such descriptor.
uint64_t findDescriptor(const uint8_t* data, uint64_t length, uint64_t dataAt, ZipMemberInfo* member) {
  for (uint64_t at = dataAt; fits(at, 12, length); ++at) {
    const uint64_t distance = at - dataAt;
    const uint8_t* d = data + at;
    if (std::memcmp(d, kDescriptorSignature, 4) == 0 && fits(at, 16, length)) {
      if (le(d + 8, 4) == distance) {
        member->crc = static_cast<uint32_t>(le(d + 4, 4));
        member->compressedSize = distance;
        member->uncompressedSize = le(d + 12, 4);
        return at + 16;
      }
      if (fits(at, 24, length) && le(d + 8, 8) == distance) {
        member->crc = static_cast<uint32_t>(le(d + 4, 4));
        member->compressedSize = distance;
        member->uncompressedSize = le(d + 16, 8);
        return at + 24;
      }
    }
    if (le(d + 4, 4) == distance && (at + 12 == length || recordAt(data, length, at + 12))) {
      member->crc = static_cast<uint32_t>(le(d, 4));
      member->compressedSize = distance;
      member->uncompressedSize = le(d + 8, 4);
      return at + 12;
    }
  }
  return UINT64_MAX;
}

// Where the deflate stream of a member written with a data descriptor ends, as a streaming reader
// that inflates it finds it (Java's): the descriptor stands right there, with its signature or
// without. The stream's codes are walked, not inflated, so this costs the compressed bytes however
// far the member would inflate. Fills the member's sizes and checksum and returns where the next
// header begins; UINT64_MAX when the data is no deflate stream ending within the object.
// `budget` (when given): the bytes that walks which fail may still read; none left, no walk.
uint64_t inflatedEnd(const uint8_t* data, uint64_t length, uint64_t dataAt, ZipMemberInfo* member,
                     uint64_t* budget) {
  if (budget != nullptr && *budget == 0) return UINT64_MAX;
  DeflateEnd stream;
  if (!DeflateFindEnd(data + dataAt, length - dataAt, &stream)) {
    if (budget != nullptr) *budget -= std::min(*budget, stream.consumed);
    return UINT64_MAX;
  }
  const uint64_t consumed = stream.consumed;
  const uint64_t produced = stream.produced;
  const uint64_t at = dataAt + consumed;
  const uint8_t* d = data + at;
  uint64_t next = UINT64_MAX;
  if (signatureAt(data, length, at, kDescriptorSignature) && fits(at, 16, length)) {
    member->crc = static_cast<uint32_t>(le(d + 4, 4));
    next = fits(at, 24, length) && le(d + 8, 8) == consumed && le(d + 8, 4) != consumed ? at + 24 : at + 16;
  } else if (fits(at, 12, length)) {
    member->crc = static_cast<uint32_t>(le(d, 4));
    next = at + 12;
  } else {
    return UINT64_MAX;
  }
  member->compressedSize = consumed;
  member->uncompressedSize = produced;
  return next;
}

}  // namespace

// Local header after local header from the start, as a streaming reader yields members: each is
// named before its data is read, so a member whose data breaks off is still visited, and the walk
// ends at the first thing that is no local header.
int ZipArchives::walkStream(size_t index, const std::function<ZipWalk(const ZipMemberInfo&)>& visit,
                            uint64_t* stop, uint64_t* budget) const {
  ZipMemberInfo member;
  ZipMemberInfo alias;
  uint64_t at = views_[index].start;
  while (signatureAt(data_, length_, at, kLocalSignature) && fits(at, kLocalHeaderSize, length_)) {
    const uint8_t* h = data_ + at;
    const uint64_t nameLength = le(h + 26, 2);
    const uint64_t extraLength = le(h + 28, 2);
    const uint64_t nameAt = at + kLocalHeaderSize;
    if (!fits(nameAt, nameLength, length_)) break;
    member.name.assign(reinterpret_cast<const char*>(data_ + nameAt), nameLength);
    readSharedFields(h + 4, index, &member);
    const uint64_t extraAt = nameAt + nameLength;
    const uint64_t extraPresent = std::min(extraLength, length_ - extraAt);
    readZip64Extra(data_ + extraAt, extraPresent, &member.uncompressedSize, &member.compressedSize, nullptr);
    const uint64_t dataAt = extraAt + extraLength;
    member.dataOffset = dataAt <= length_ ? dataAt : UINT64_MAX;
    uint64_t next = UINT64_MAX;
    if (member.dataOffset != UINT64_MAX) {
      if (member.flags & kFlagDescriptor) {
        // Where the data ends is looked for once a scan: every check walks the stream.
        ZipScanMemo* memo = ZipScanMemo::Of(data_, length_);
        const ZipScanMemo::End* kept = nullptr;
        if (memo != nullptr) {
          const auto found = memo->ends().find(dataAt);
          if (found != memo->ends().end()) kept = &found->second;
        }
        if (kept != nullptr) {
          next = kept->next;
          member.compressedSize = kept->compressedSize;
          member.uncompressedSize = kept->uncompressedSize;
          member.crc = kept->crc;
        } else {
          const bool deflated = member.method == Z_DEFLATED && !(member.flags & kFlagEncrypted);
          const bool walked = deflated && (budget == nullptr || *budget > 0);
          if (walked) next = inflatedEnd(data_, length_, dataAt, &member, budget);
          if (next == UINT64_MAX) next = findDescriptor(data_, length_, dataAt, &member);
          // An end found without walking a stream that could have been walked is not kept.
          if (memo != nullptr && (walked || !deflated)) {
            memo->ends()[dataAt] = {next, member.compressedSize, member.uncompressedSize, member.crc};
          }
        }
      } else if (fits(dataAt, member.compressedSize, length_)) {
        next = dataAt + member.compressedSize;
      }
    }
    if (visit(member) == ZipWalk::kStop) return 1;
    const std::string_view unicode = unicodePath(data_ + extraAt, extraPresent);
    if (!unicode.empty() && unicode != member.name) {
      alias = member;
      alias.name.assign(unicode);
      alias.alias = true;
      if (visit(alias) == ZipWalk::kStop) return 1;
    }
    if (next == UINT64_MAX) {
      at = UINT64_MAX;
      break;
    }
    at = next;
  }
  if (stop != nullptr) *stop = at;
  return 0;
}

int ZipWalkMembers(const uint8_t* data, uint64_t length, const std::function<ZipWalk(const ZipMemberInfo&)>& visit) {
  return ZipArchives(data, length).walkAll(visit);
}

int ZipWalkReadingMembers(const ZipArchives& archives, size_t index, const ZipReadingVisit& visit) {
  return archives.walk(index, [&](const ZipMemberInfo& member) {
    const ZipMemberReader reader(archives.data(), archives.length(), &member);
    return visit(member, reader);
  });
}

int ZipWalkReadingMembers(const uint8_t* data, uint64_t length, const ZipReadingVisit& visit) {
  const ZipArchives archives(data, length);
  if (!archives.any()) return -1;
  for (size_t i = 0; i < archives.count(); ++i) {
    if (ZipWalkReadingMembers(archives, i, visit) == 1) return 1;
  }
  return 0;
}

int ZipMemberReader::read(uint64_t maxSize, std::string* out) const {
  out->clear();
  return stream(maxSize, [out](std::string_view piece) {
    out->append(piece);
    return true;
  });
}

namespace {

struct Inflater {
  z_stream z{};
  bool open = false;
  Inflater() { open = inflateInit2(&z, -MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (open) inflateEnd(&z);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

}  // namespace

// As the common readers read a member: its data where its local header ends, no more than the
// compressed size, no more out than the declared size; the checksum is compared once that much
// came out (a stream that ends sooner is what the member holds).
int ZipMemberReader::stream(uint64_t maxSize, const std::function<bool(std::string_view)>& sink) const {
  const ZipMemberInfo& m = *member_;
  if (m.uncompressedSize > maxSize || (m.flags & kFlagEncrypted) != 0) return -1;
  if (m.dataOffset == UINT64_MAX || m.dataOffset > length_) return -1;
  if (m.method != 0 && m.method != Z_DEFLATED) return -1;
  const uint8_t* in = data_ + m.dataOffset;
  const uint64_t available = length_ - m.dataOffset;
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t total = 0;
  constexpr size_t kChunk = 65536;
  if (m.method == 0) {
    const uint64_t n = std::min(m.compressedSize, m.uncompressedSize);
    const uint64_t present = std::min(n, available);
    while (total < present) {
      const auto piece = static_cast<size_t>(std::min<uint64_t>(kChunk, present - total));
      crc = crc32(crc, in + total, static_cast<uInt>(piece));
      if (!sink(std::string_view(reinterpret_cast<const char*>(in + total), piece))) return 0;
      total += piece;
    }
    if (present < n) return -1;
  } else {
    Inflater inflater;
    if (!inflater.open) return -1;
    const uint64_t input = std::min(m.compressedSize, available);
    uint64_t fed = 0;
    std::unique_ptr<unsigned char[]> out(new unsigned char[kChunk]);
    // The first piece is small: a reader that only looks at how the data begins (is it an
    // archive?) then costs a few hundred inflated bytes per member, not the member's first 64 KiB.
    size_t chunk = 512;
    int rc = Z_OK;
    while (total < m.uncompressedSize && rc != Z_STREAM_END) {
      if (inflater.z.avail_in == 0 && fed < input) {
        const auto piece = static_cast<uInt>(std::min<uint64_t>(1u << 30, input - fed));
        inflater.z.next_in = const_cast<Bytef*>(in + fed);
        inflater.z.avail_in = piece;
        fed += piece;
      }
      const auto room = static_cast<uInt>(std::min<uint64_t>(chunk, m.uncompressedSize - total));
      chunk = kChunk;
      inflater.z.next_out = out.get();
      inflater.z.avail_out = room;
      rc = inflate(&inflater.z, Z_NO_FLUSH);
      const uInt produced = room - inflater.z.avail_out;
      if (rc != Z_OK && rc != Z_STREAM_END) return -1;  // corrupt, or the data breaks off
      if (produced == 0 && rc == Z_OK && inflater.z.avail_in == 0 && fed == input) return -1;
      if (produced > 0) {
        crc = crc32(crc, out.get(), produced);
        total += produced;
        if (!sink(std::string_view(reinterpret_cast<const char*>(out.get()), produced))) return 0;
      }
    }
  }
  if (total == m.uncompressedSize && crc != m.crc) return -1;
  return 0;
}

namespace {

struct NestedSum {
  uint64_t stopAbove;
  uint64_t maxInnerSize;
  uint64_t inflateBudget;  // bytes of inner archives that may still be inflated in this walk
  bool innerArchives = false;

  // Until an inner archive is seen, the walk goes on: the caller needs to know whether there is one.
  bool done(uint64_t total) const { return total > stopAbove && innerArchives; }

  static uint64_t plus(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

  // The largest sum over the archives of `data`, counted on top of `base` (the sum of the layers
  // around it).
  uint64_t sumOf(const uint8_t* data, uint64_t length, int depthLeft, uint64_t base) {
    const ZipArchives archives(data, length);
    // An inner archive that several entries or archives name is read once.
    std::unordered_map<uint64_t, uint64_t> innerSums;
    uint64_t most = 0;
    for (size_t i = 0; i < archives.count() && !done(plus(base, most)); ++i) {
      most = std::max(most, sumOfArchive(archives, i, depthLeft, base, &innerSums));
    }
    return most;
  }

  uint64_t sumOfArchive(const ZipArchives& archives, size_t index, int depthLeft, uint64_t base,
                        std::unordered_map<uint64_t, uint64_t>* innerSums) {
    uint64_t total = 0;
    ZipWalkReadingMembers(archives, index, [&](const ZipMemberInfo& member, const ZipMemberReader& reader) {
      if (member.alias) return ZipWalk::kGoOn;
      // As in the ratio test, a member without compressed bytes adds nothing.
      if (member.compressedSize != 0) total = plus(total, member.uncompressedSize);
      if (done(plus(base, total))) return ZipWalk::kStop;
      if (depthLeft > 0 && member.uncompressedSize >= 4 && !(member.flags & kFlagEncrypted)) {
        const auto kept = innerSums->find(member.dataOffset);
        if (kept != innerSums->end()) {
          total = plus(total, kept->second);
        } else if (member.uncompressedSize > maxInnerSize || member.uncompressedSize > inflateBudget) {
          // Too large to look into: its first bytes still tell whether it is an archive.
          if (!innerArchives && beginsAsZip(reader)) innerArchives = true;
        } else {
          std::string inner;
          bool isZip = false;
          const bool whole = readIfZip(reader, &inner, &isZip);
          if (isZip) innerArchives = true;
          uint64_t innerSum = 0;
          if (whole) {
            inflateBudget -= std::min<uint64_t>(inflateBudget, inner.size());
            const auto* bytes = reinterpret_cast<const uint8_t*>(inner.data());
            innerSum = sumOf(bytes, inner.size(), depthLeft - 1, plus(base, total));
            total = plus(total, innerSum);
          }
          (*innerSums)[member.dataOffset] = innerSum;
        }
        if (done(plus(base, total))) return ZipWalk::kStop;
      }
      return ZipWalk::kGoOn;
    });
    return total;
  }

  static bool beginsAsZip(const ZipMemberReader& reader) {
    std::string head;
    reader.stream(UINT64_MAX, [&](std::string_view piece) {
      head.append(piece.substr(0, 4 - head.size()));
      return head.size() < 4;
    });
    return head == std::string("PK\x03\x04", 4);
  }

  // The member when it begins like a ZIP archive (*isZip), read whole: false when it is none, or
  // when it cannot be inflated whole.
  static bool readIfZip(const ZipMemberReader& reader, std::string* out, bool* isZip) {
    *isZip = false;
    bool other = false;
    const int r = reader.stream(UINT64_MAX, [&](std::string_view piece) {
      out->append(piece);
      if (out->size() >= 4 && !*isZip) {
        *isZip = out->compare(0, 4, "PK\x03\x04", 4) == 0;
        other = !*isZip;
      }
      return !other;
    });
    return *isZip && r == 0;
  }
};

}  // namespace

uint64_t ZipNestedDeclaredSize(const uint8_t* data, uint64_t length, int maxDepth, uint64_t maxInnerSize,
                               uint64_t stopAbove, bool* innerArchives) {
  NestedSum sum;
  sum.stopAbove = stopAbove;
  sum.maxInnerSize = maxInnerSize;
  // Inflating inner archives costs time: the walk inflates at most four times the inner limit.
  sum.inflateBudget = maxInnerSize > UINT64_MAX / 4 ? UINT64_MAX : maxInnerSize * 4;
  const uint64_t total = data == nullptr ? 0 : sum.sumOf(data, length, maxDepth < 0 ? 0 : maxDepth, 0);
  if (innerArchives != nullptr) *innerArchives = sum.innerArchives;
  return total;
}
