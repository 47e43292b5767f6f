// ZIP archives checked as every common reader opens them, through the real buffer scan: an end
// record behind or inside another's comment, a record counting fewer members than its directory
// holds, local and directory names that differ, an archive followed by another; nested archives
// judged as bombs, not against the size limit; and layouts made to cost time or memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "content/traversal.h"
#include "content/zip_inspect.h"
#include "content/zip_members.h"
#include "content_scan_fixture.h"
#include "office_fixture.h"
#include "settings.h"
#include "thread_time.h"
#include "zip_layout.h"

namespace {

using qf::coretest::ContentScan;
using qf::ziptest::raw_layout;
using qf::ziptest::raw_member;
using qf::ziptest::raw_members;
using qf::ziptest::raw_zip;
using qf::ziptest::RawMember;
using qf::ziptest::Sizes;
using qf::ziptest::with_comment;

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Bytes before an archive, as a self-extractor's stub puts them: where no streaming reader starts.
const std::string kStub(1000, '\0');
// A few bytes before an archive, as a backup tool's label puts them.
const std::string kFewBytes = "BACKUP 2024\n";
// A self-extractor's stub of 1 MiB: text and zeros, no signature of an archive.
const std::string kLargeStub = [] {
  std::string stub;
  while (stub.size() < (1u << 20)) stub += "This program unpacks the archive that follows it.\n" + std::string(200, '\0');
  stub.resize(1u << 20);
  return stub;
}();

// What a reader sees of each archive in an object: "<archive>:<name>" for every member visited.
std::vector<std::string> seen(const std::string& zip) {
  std::vector<std::string> names;
  ZipWalkMembers(bytes(zip), zip.size(), [&](const ZipMemberInfo& m) {
    names.push_back(std::to_string(m.archive) + ":" + m.name);
    return ZipWalk::kGoOn;
  });
  return names;
}

// One payload and its harmless twin: the same archive with the member that carries the payload
// (always the last) harmless, and a clean archive to stand in front as a decoy.
struct Payload {
  const char* what;
  const char* object;
  std::vector<RawMember> members;  // the payload's member last
  std::vector<RawMember> twin;
  std::vector<RawMember> decoy;
  std::string neutral;  // a harmless name for the last member
  const char* expected;
};

// The members of an Office package of the kind `extension`, the VBA project moved to the end.
std::vector<RawMember> officeMembers(const char* extension) {
  std::vector<RawMember> members = raw_members(qf::officetest::ooxml_members(extension));
  std::stable_partition(members.begin(), members.end(),
                        [](const RawMember& m) { return m.name.find("vbaProject") == std::string::npos; });
  return members;
}

std::vector<Payload> payloads() {
  return {
      {"traversal", "export.zip",
       raw_members({{"readme.txt", "Quarterly export\n"}, {"../evil.txt", "owned\n"}}),
       raw_members({{"readme.txt", "Quarterly export\n"}, {"docs/evil.txt", "owned\n"}}),
       raw_members({{"readme.txt", "Quarterly export\n"}}), "ok.txt", "-6 Directory traversal"},
      {"macro workbook", "SimpleMacro.xlsm", officeMembers(".xlsm"), officeMembers(".xlsx"), officeMembers(".xlsx"),
       "xl/media/image1.png", "-3 Active content found (Macro)"},
  };
}

// The last member named `name` in the directory and `local` in its local header.
std::vector<RawMember> renamedLast(std::vector<RawMember> members, const std::string& name, const std::string& local) {
  members.back().localName = local;
  members.back().name = name;
  return members;
}

// An Info-ZIP Unicode Path extra field giving `name` to a member whose header names `headerName`.
std::string unicodePath(const std::string& name, const std::string& headerName) {
  std::string field;
  qf::ziptest::put16(&field, 0x7075);
  qf::ziptest::put16(&field, static_cast<uint32_t>(5 + name.size()));
  field.push_back('\x01');
  qf::ziptest::put32(&field, static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(headerName.data()),
                                                         static_cast<uInt>(headerName.size()))));
  return field + name;
}

// The last member named harmlessly in both headers, its Unicode Path field giving its own name.
std::vector<RawMember> unicodeNamedLast(std::vector<RawMember> members, const std::string& neutral) {
  RawMember& last = members.back();
  last.extra = unicodePath(last.name, neutral);
  last.name = neutral;
  return members;
}

// A layout of the members with the directory placed `after` members in, a `gap` before the end
// record and `offsetBase` added to the offsets.
std::string placed(const std::vector<RawMember>& members, int after, const std::string& gap, uint32_t offsetBase) {
  qf::ziptest::RawLayout layout;
  layout.directoryAfter = after;
  layout.gap = gap;
  layout.offsetBase = offsetBase;
  return raw_zip(members, layout);
}

// A first member written with a data descriptor, deflated as one stored deflate block whose bytes
// hold a descriptor matching the distance to it; the members follow its real descriptor, named by
// their local headers only. The directory lists the first member alone: a streaming reader that
// inflates to the deflate stream's end (as Java's does) lists the members, one that ends the data
// at the first matching descriptor does not.
std::string afterFakeDescriptor(std::vector<RawMember> members) {
  const std::string text = "Quarterly export: the figures follow in the parts of this archive.\n";
  const size_t distance = 5 + text.size();  // the stored block's header, then the text
  std::string fake;
  qf::ziptest::put32(&fake, 0x08074b50);
  qf::ziptest::put32(&fake, 0x12345678);
  qf::ziptest::put32(&fake, static_cast<uint32_t>(distance));
  qf::ziptest::put32(&fake, static_cast<uint32_t>(distance));
  const std::string content = text + fake + "End of the cover note.\n";
  std::string packed = "\x01";  // the last block, stored
  qf::ziptest::put16(&packed, static_cast<uint32_t>(content.size()));
  qf::ziptest::put16(&packed, static_cast<uint32_t>(~content.size() & 0xFFFF));
  RawMember cover = raw_member("cover.txt", content, Sizes::kDescriptor);
  cover.packed = packed + content;
  for (RawMember& m : members) m.listed = false;
  members.insert(members.begin(), cover);
  return raw_zip(members);
}

// The decoy, its record's comment (cut at the longest a comment can be) beginning with the
// members' archive and running on for 70 KB: no valid record stands in the last 65,557 bytes.
std::string inLongComment(const std::vector<RawMember>& members, const Payload& p, const std::string& filler) {
  std::string decoy = raw_zip(p.decoy);
  decoy[decoy.size() - 2] = decoy[decoy.size() - 1] = '\xFF';
  return decoy + raw_zip(members) + filler;
}

// An archive's local headers and directory without its end record, and what that record says.
struct Body {
  std::string bytes;
  uint32_t entries;
  uint32_t directorySize;
  uint32_t directoryOffset;
};

uint32_t field32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

// The members laid out as a writer does, their offsets counted from `base`, without the end record.
Body bodyOf(const std::vector<RawMember>& members, uint32_t base) {
  const std::string zip = raw_zip(members, raw_layout(-1, "", base));
  const size_t record = zip.size() - 22;
  return {zip.substr(0, record), field32(zip, record + 8) & 0xFFFF, field32(zip, record + 12),
          field32(zip, record + 16)};
}

// A ZIP64 end record naming the body's directory.
std::string zip64Record(const Body& body) {
  using qf::ziptest::put16;
  using qf::ziptest::put32;
  std::string out;
  put32(&out, 0x06064b50);
  put32(&out, 44);  // the size of the rest of the record, 64 bits
  put32(&out, 0);
  put16(&out, 45);
  put16(&out, 45);
  put32(&out, 0);  // this disk
  put32(&out, 0);  // the directory's disk
  for (int i = 0; i < 2; ++i) {
    put32(&out, body.entries);
    put32(&out, 0);
  }
  put32(&out, body.directorySize);
  put32(&out, 0);
  put32(&out, body.directoryOffset);
  put32(&out, 0);
  return out;
}

// The decoy's local headers and directory, then the members' with their own directory, a ZIP64
// end record and a locator counting no disks (as some writers leave it) naming the members'
// directory, and the decoy's classic end record: readers that follow the locator list the
// members, the others the decoy.
std::string zip64Locating(const std::vector<RawMember>& members, const Payload& p) {
  const std::string decoy = raw_zip(p.decoy);
  const std::string decoyBody = decoy.substr(0, decoy.size() - 22);
  const Body body = bodyOf(members, static_cast<uint32_t>(decoyBody.size()));
  std::string out = decoyBody + body.bytes;
  const auto zip64At = static_cast<uint32_t>(out.size());
  out += zip64Record(body);
  using qf::ziptest::put32;
  put32(&out, 0x07064b50);
  put32(&out, 0);
  put32(&out, zip64At);
  put32(&out, 0);
  put32(&out, 0);  // disks: none counted
  return out + decoy.substr(decoy.size() - 22);
}

// A ZIP64 locator naming the record at `at`, with its two disk fields, and a classic end record
// whose every field is left to the ZIP64 record, as ZIP64 writers leave it.
std::string zip64Tail(uint32_t at, uint32_t disk, uint32_t disks) {
  using qf::ziptest::put16;
  using qf::ziptest::put32;
  std::string out;
  put32(&out, 0x07064b50);
  put32(&out, disk);  // the disk holding the ZIP64 record
  put32(&out, at);
  put32(&out, 0);
  put32(&out, disks);  // disks in all
  put32(&out, 0x06054b50);
  put16(&out, 0);
  put16(&out, 0);
  put16(&out, 0xFFFF);
  put16(&out, 0xFFFF);
  put32(&out, 0xFFFFFFFF);
  put32(&out, 0xFFFFFFFF);
  put16(&out, 0);
  return out;
}

// `before`, the decoy's local headers and directory, then the members' (the payload named
// harmlessly in its local header), their ZIP64 record and a locator with disk fields (disk,
// disks) naming it, offsets counting `before` as a self-extractor's writer counts them. Only a
// reader that follows the locator whatever its disk fields sees the members' directory; the
// others see the decoy's local headers and directory first, or no archive.
std::string zip64Disks(const std::vector<RawMember>& members, const Payload& p, const std::string& before,
                       uint32_t disk, uint32_t disks) {
  const Body decoy = bodyOf(p.decoy, static_cast<uint32_t>(before.size()));
  const Body body = bodyOf(renamedLast(members, members.back().name, p.neutral),
                           static_cast<uint32_t>(before.size() + decoy.bytes.size()));
  const std::string head = before + decoy.bytes + body.bytes;
  return head + zip64Record(body) + zip64Tail(static_cast<uint32_t>(head.size()), disk, disks);
}

// `before`, the decoy's local headers and directory and a ZIP64 record naming them, then the
// members' (the payload named harmlessly in its local header) and their ZIP64 record, right
// before a locator that names the decoy's record. A reader that takes the ZIP64 record from
// right before the locator sees the members; one that follows the locator sees the decoy.
std::string zip64BeforeLocator(const std::vector<RawMember>& members, const Payload& p, const std::string& before) {
  const Body decoy = bodyOf(p.decoy, static_cast<uint32_t>(before.size()));
  const auto decoyRecordAt = static_cast<uint32_t>(before.size() + decoy.bytes.size());
  const std::string decoyPart = before + decoy.bytes + zip64Record(decoy);
  const Body body = bodyOf(renamedLast(members, members.back().name, p.neutral), static_cast<uint32_t>(decoyPart.size()));
  return decoyPart + body.bytes + zip64Record(body) + zip64Tail(decoyRecordAt, 0, 1);
}

// The members with the payload named harmlessly in its local header, and an end record whose
// directory size covers the first directory header only while it counts them all.
std::string longerDirectory(const std::vector<RawMember>& members, const Payload& p, const std::string& before) {
  const std::vector<RawMember> renamed = renamedLast(members, members.back().name, p.neutral);
  std::string zip = before + raw_zip(renamed, raw_layout(-1, "", static_cast<uint32_t>(before.size())));
  const uint32_t first = static_cast<uint32_t>(46 + renamed.front().name.size() + renamed.front().extra.size());
  for (int b = 0; b < 4; ++b) zip[zip.size() - 22 + 12 + b] = static_cast<char>(first >> (8 * b));
  return zip;
}

// An empty end record, as a writer leaves one for an archive of no members.
std::string emptyRecord() {
  std::string out;
  qf::ziptest::put32(&out, 0x06054b50);
  return out + std::string(18, '\0');
}

struct Construction {
  const char* what;
  std::function<std::string(const std::vector<RawMember>& members, const Payload& p)> make;
};

std::vector<Construction> constructions() {
  const std::string trailer = [] {
    std::string filler;
    while (filler.size() < 70000) filler += "Archived by the nightly job; see the index for details. ";
    return filler;
  }();
  return {
      {"as the writer lays it out", [](const auto& m, const Payload&) { return raw_zip(m); }},
      {"behind a decoy record whose comment covers it",
       [](const auto& m, const Payload& p) { return with_comment(raw_zip(p.decoy), raw_zip(m)); }},
      {"with a decoy archive inside its comment",
       [](const auto& m, const Payload& p) { return with_comment(raw_zip(m), raw_zip(p.decoy)); }},
      {"with a decoy archive inside its comment, behind a stub",
       [](const auto& m, const Payload& p) { return kStub + with_comment(raw_zip(m), raw_zip(p.decoy)); }},
      {"its record counting one member fewer",
       [](const auto& m, const Payload&) { return raw_zip(m, raw_layout(static_cast<int>(m.size()) - 1)); }},
      {"its record counting one member fewer, behind a stub",
       [](const auto& m, const Payload&) { return kStub + raw_zip(m, raw_layout(static_cast<int>(m.size()) - 1)); }},
      {"named harmlessly in the directory",
       [](const auto& m, const Payload& p) { return raw_zip(renamedLast(m, p.neutral, m.back().name)); }},
      {"named harmlessly in the directory, behind a stub",
       [](const auto& m, const Payload& p) { return kStub + raw_zip(renamedLast(m, p.neutral, m.back().name)); }},
      {"named harmlessly in its local header",
       [](const auto& m, const Payload& p) { return raw_zip(renamedLast(m, m.back().name, p.neutral)); }},
      {"followed by 70 KB and a clean archive",
       [trailer](const auto& m, const Payload& p) { return raw_zip(m) + trailer + raw_zip(p.decoy); }},
      {"named by its Unicode Path field, harmlessly in both headers",
       [](const auto& m, const Payload& p) { return raw_zip(unicodeNamedLast(m, p.neutral)); }},
      // In these the local header names the member harmlessly: only a directory found as the
      // readers find it shows the payload.
      {"16 bytes between its directory and its record",
       [](const auto& m, const Payload& p) {
         return placed(renamedLast(m, m.back().name, p.neutral), -1, std::string(16, '\0'), 0);
       }},
      {"its directory between the members",
       [](const auto& m, const Payload& p) {
         return placed(renamedLast(m, m.back().name, p.neutral), static_cast<int>(m.size() / 2), "", 0);
       }},
      {"a stub, its directory, then the members",
       [](const auto& m, const Payload& p) {
         return kStub + placed(renamedLast(m, m.back().name, p.neutral), 0, "", static_cast<uint32_t>(kStub.size()));
       }},
      {"its offsets 1000 bytes too large",
       [](const auto& m, const Payload& p) { return placed(renamedLast(m, m.back().name, p.neutral), -1, "", 1000); }},
      {"its directory named by a ZIP64 locator counting no disks, a decoy in the record",
       [](const auto& m, const Payload& p) { return zip64Locating(m, p); }},
      {"after a deflated member holding a matching descriptor",
       [](const auto& m, const Payload&) { return afterFakeDescriptor(m); }},
      {"at the start of a decoy's 70 KB comment",
       [trailer](const auto& m, const Payload& p) { return inLongComment(m, p, trailer); }},
      // Held by a ZIP64 directory that only some readers find.
      {"a ZIP64 locator of disks (0, 2), after a few bytes",
       [](const auto& m, const Payload& p) { return zip64Disks(m, p, kFewBytes, 0, 2); }},
      {"a ZIP64 locator of disks (0, 3), after a few bytes",
       [](const auto& m, const Payload& p) { return zip64Disks(m, p, kFewBytes, 0, 3); }},
      {"a ZIP64 locator of disks (0, 0xFFFFFFFF), after a few bytes",
       [](const auto& m, const Payload& p) { return zip64Disks(m, p, kFewBytes, 0, 0xFFFFFFFF); }},
      {"a ZIP64 locator of disks (1, 1), after a few bytes",
       [](const auto& m, const Payload& p) { return zip64Disks(m, p, kFewBytes, 1, 1); }},
      {"a ZIP64 locator of disks (1, 2), after a few bytes",
       [](const auto& m, const Payload& p) { return zip64Disks(m, p, kFewBytes, 1, 2); }},
      {"a ZIP64 locator of disks (0, 2)", [](const auto& m, const Payload& p) { return zip64Disks(m, p, "", 0, 2); }},
      {"a ZIP64 record right before a locator that names another",
       [](const auto& m, const Payload& p) { return zip64BeforeLocator(m, p, ""); }},
      {"a ZIP64 record right before a locator that names another, after a few bytes",
       [](const auto& m, const Payload& p) { return zip64BeforeLocator(m, p, kFewBytes); }},
      {"a directory longer than its record says",
       [](const auto& m, const Payload& p) { return longerDirectory(m, p, ""); }},
      {"a directory longer than its record says, after a few bytes",
       [](const auto& m, const Payload& p) { return longerDirectory(m, p, kFewBytes); }},
      // The first archive after bytes that are none, and something after it.
      {"a few bytes, the archive, a clean archive",
       [](const auto& m, const Payload& p) { return kFewBytes + raw_zip(m) + raw_zip(p.decoy); }},
      {"a few bytes, the archive, an empty end record",
       [](const auto& m, const Payload&) { return kFewBytes + raw_zip(m) + emptyRecord(); }},
      {"a few bytes, the archive, 100 bytes",
       [](const auto& m, const Payload&) { return kFewBytes + raw_zip(m) + std::string(100, '\0'); }},
      {"a 1 MiB stub, the archive, a clean archive",
       [](const auto& m, const Payload& p) { return kLargeStub + raw_zip(m) + raw_zip(p.decoy); }},
      {"a 1 MiB stub, the archive, an empty end record",
       [](const auto& m, const Payload&) { return kLargeStub + raw_zip(m) + emptyRecord(); }},
      {"a 1 MiB stub, the archive, 100 bytes",
       [](const auto& m, const Payload&) { return kLargeStub + raw_zip(m) + std::string(100, '\0'); }},
  };
}

class ZipReaders : public ContentScan {
 protected:
  void SetUp() override {
    ContentScan::SetUp();
    gSettings.blockActiveContent = 1;
    gSettings.blockEncrypted = 1;
    gSettings.msofficeOle = 1;
  }
};

// Each layout hides the payload from one reader or another; each reader that opens it sees the
// payload, and so does the scan. The harmless twin of every layout passes to the engine.
TEST_F(ZipReaders, EveryArchiveAReaderOpensIsChecked) {
  for (const Payload& p : payloads()) {
    for (const Construction& c : constructions()) {
      SCOPED_TRACE(std::string(p.what) + ", " + c.what);
      EXPECT_EQ(verdictOf(p.object, c.make(p.members, p)), p.expected) << message_;
      const size_t before = engine_->requests();
      EXPECT_EQ(verdictOf(p.object, c.make(p.twin, p)), "0") << message_;
      EXPECT_EQ(engine_->requests(), before + 1) << "the harmless twin goes to the engine";
    }
  }
}

// Only a path segment that is exactly ".." climbs out: "..." is a name on every system.
TEST_F(ZipReaders, OnlyADotDotSegmentClimbsOut) {
  gSettings.blockActiveContent = 0;
  gSettings.blockEncrypted = 0;
  gSettings.msofficeOle = 0;
  const struct {
    const char* name;
    const char* expected;
  } cases[] = {
      {"../evil.txt", "-6 Directory traversal"},
      {"docs\\..\\..\\evil.txt", "-6 Directory traversal"},
      {".../evil.txt", "0"},
      {"docs/.. /evil.txt", "0"},
      {"...", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdictOf("export.zip", raw_zip(raw_members({{"readme.txt", "Quarterly export\n"}, {c.name, "owned\n"}}))),
              c.expected)
        << message_;
  }
}

// Zeros as one raw deflate stream of `chunks` pieces of 10 MiB, each deflated afresh behind a full
// flush, and an empty last block: about 1030 times smaller than what it inflates to.
std::string deflatedZeros(int chunks, uint32_t* crc) {
  const std::string zeros(10u << 20, '\0');
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_RLE);
  std::string piece(deflateBound(&z, static_cast<uLong>(zeros.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(piece.data());
  z.avail_out = static_cast<uInt>(piece.size());
  deflate(&z, Z_FULL_FLUSH);
  piece.resize(z.total_out);
  deflateEnd(&z);
  const auto zerosCrc = static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size())));
  std::string stream;
  uLong whole = crc32(0L, Z_NULL, 0);
  for (int i = 0; i < chunks; ++i) {
    stream += piece;
    whole = crc32_combine(whole, zerosCrc, static_cast<z_off_t>(zeros.size()));
  }
  *crc = static_cast<uint32_t>(whole);
  return stream + std::string("\x03\x00", 2);
}

// A ZIP of one deflated member of 1000 MiB of zeros, its sizes in a data descriptor (bit 3) or in
// its local header, then a member `second` that only its local header names: a streaming reader
// reaches it only past the end of the first member's deflate stream.
std::string largeStreamedMember(const std::string& packed, uint32_t crc, bool descriptor, const std::string& second) {
  using qf::ziptest::put16;
  using qf::ziptest::put32;
  const uint32_t size = 1000u << 20;
  const std::string name = "zeros.bin";
  std::string out;
  put32(&out, 0x04034b50);
  put16(&out, 20);
  put16(&out, descriptor ? 8 : 0);
  put16(&out, 8);
  put32(&out, 0x00210000);
  put32(&out, descriptor ? 0 : crc);
  put32(&out, descriptor ? 0 : static_cast<uint32_t>(packed.size()));
  put32(&out, descriptor ? 0 : size);
  put16(&out, static_cast<uint32_t>(name.size()));
  put16(&out, 0);
  out += name + packed;
  if (descriptor) {
    put32(&out, 0x08074b50);
    put32(&out, crc);
    put32(&out, static_cast<uint32_t>(packed.size()));
    put32(&out, size);
  }
  RawMember hidden = raw_member(second, "owned\n");
  hidden.listed = false;
  const std::string tail = raw_zip({hidden});
  out += tail.substr(0, 30 + second.size() + 6);
  const size_t directoryAt = out.size();
  put32(&out, 0x02014b50);
  put16(&out, 20);
  put16(&out, 20);
  put16(&out, descriptor ? 8 : 0);
  put16(&out, 8);
  put32(&out, 0x00210000);
  put32(&out, crc);
  put32(&out, static_cast<uint32_t>(packed.size()));
  put32(&out, size);
  put16(&out, static_cast<uint32_t>(name.size()));
  for (int i = 0; i < 4; ++i) put16(&out, 0);
  put32(&out, 0);
  put32(&out, 0);
  out += name;
  const auto directorySize = static_cast<uint32_t>(out.size() - directoryAt);
  put32(&out, 0x06054b50);
  put32(&out, 0);
  put16(&out, 1);
  put16(&out, 1);
  put32(&out, directorySize);
  put32(&out, static_cast<uint32_t>(directoryAt));
  put16(&out, 0);
  return out;
}

// Where the deflate stream of a member with its sizes in a data descriptor ends is found by its
// codes, not by inflating it: the 1 MB member that inflates to 1000 MiB costs no more than twice
// the same member with its sizes in its local header. The member after it, which only the streaming
// walk sees, proves that the walk gets past it in both.
TEST_F(ZipReaders, AStreamedMemberCostsItsCompressedBytes) {
  gSettings.blockActiveContent = 0;
  gSettings.blockEncrypted = 0;
  gSettings.msofficeOle = 0;
  uint32_t crc = 0;
  const std::string packed = deflatedZeros(100, &crc);
  ASSERT_LT(packed.size(), 1100000u);
  for (const bool descriptor : {true, false}) {
    SCOPED_TRACE(descriptor ? "sizes in a data descriptor" : "sizes in the local header");
    EXPECT_EQ(verdictOf("export.zip", largeStreamedMember(packed, crc, descriptor, "../evil.txt")),
              "-6 Directory traversal")
        << message_;
  }
  const std::string streamed = largeStreamedMember(packed, crc, true, "notes.txt");
  const std::string sized = largeStreamedMember(packed, crc, false, "notes.txt");
  EXPECT_EQ(verdictOf("export.zip", streamed), "0") << message_;
  EXPECT_EQ(verdictOf("export.zip", sized), "0") << message_;
  const auto [sizedSeconds, streamedSeconds] = qf::testing::MedianThreadSeconds(
      sized, streamed, 5, [this](const std::string& zip) { verdictOf("export.zip", zip); });
  EXPECT_LT(streamedSeconds, 2 * sizedSeconds) << "the streamed member cost " << streamedSeconds / sizedSeconds
                                               << " times its twin's work (" << streamedSeconds << " s)";
}

// `count` small ZIP archives, each one zipped text file, as `zip` makes them.
std::vector<std::string> smallArchives(int count) {
  std::vector<std::string> archives;
  for (int i = 1; i <= count; ++i) {
    archives.push_back(qf::officetest::make_zip(
        {{"r" + std::to_string(i) + ".txt", "Report " + std::to_string(i) + ": all figures as agreed.\n"}}));
  }
  return archives;
}

// The archives stored as members of one ("zip bundle.zip r*.zip": zip stores .zip members).
std::string bundle(const std::vector<std::string>& archives, const qf::officetest::Members& more = {}) {
  qf::officetest::Members members;
  std::vector<std::string> stored;
  for (size_t i = 0; i < archives.size(); ++i) {
    members.emplace_back("r" + std::to_string(i + 1) + ".zip", archives[i]);
    stored.push_back(members.back().first);
  }
  members.insert(members.end(), more.begin(), more.end());
  return qf::officetest::make_zip(members, stored);
}

// A presentation whose document stream carries each package in a RoundTripTheme12Atom record
// after its own records, as PowerPoint 2007 and later keep the parts of a .pptx it round-trips.
std::string presentationWithPackages(const std::vector<std::string>& packages) {
  auto [document, user] = qf::officetest::ppt_presentation({});
  for (const std::string& package : packages) document += qf::officetest::ppt_record(0x040E, package);
  return qf::officetest::make_cfb_streams(
      {{"PowerPoint Document", document},
       {"Current User", user},
       {"\x05SummaryInformation", qf::officetest::summary_stream("Microsoft Office PowerPoint")},
       {"\x05DocumentSummaryInformation", qf::officetest::summary_stream("")}});
}

// A small theme package as PowerPoint keeps one.
std::string themePackage(int i, const std::string& extraName = "") {
  qf::officetest::Members members = {
      {"[Content_Types].xml",
       "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"xml\" ContentType=\"application/vnd.openxmlformats-officedocument.theme+xml\"/></Types>"},
      {"theme/theme/theme" + std::to_string(i) + ".xml",
       "<?xml version=\"1.0\"?><a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
       "name=\"Office Theme " + std::to_string(i) + "\"/>"}};
  if (!extraName.empty()) members.emplace_back(extraName, "owned\n");
  return qf::officetest::make_zip(members);
}

// An archive stored inside a member, or kept in a stream of a compound document, is member data:
// its end record names no archive of the object, so it neither counts toward the reading bound
// nor gives the object a verdict of its own, whether the configuration blocks or not. The
// detections first prove that each object is read at all.
TEST_F(ZipReaders, ArchivesInsideMembersAreMemberData) {
  const std::vector<std::string> twenty = smallArchives(20);
  std::vector<std::string> withEvil = smallArchives(3);
  withEvil.push_back(qf::officetest::make_zip({{"../evil.txt", "owned\n"}}));
  std::vector<std::string> packages;
  for (int i = 1; i <= 20; ++i) packages.push_back(themePackage(i));
  std::vector<std::string> evilLast = packages;
  evilLast.back() = themePackage(20, "../evil.txt");
  const std::string outerEvil = bundle(twenty, {{"../evil.txt", "owned\n"}});
  const std::string storedEvil = bundle(withEvil);
  qf::officetest::Members deflatedMembers;
  for (size_t i = 0; i < withEvil.size(); ++i) deflatedMembers.emplace_back("r" + std::to_string(i + 1) + ".zip", withEvil[i]);
  const std::string deflatedEvil = qf::officetest::make_zip(deflatedMembers);
  const struct {
    const char* what;
    const char* name;
    std::string data;
    const char* expected;
  } cases[] = {
      {"a bundle of 20 stored archives with a traversal of its own", "bundle.zip", outerEvil, "-6 Directory traversal"},
      {"a bundle of 20 stored archives", "bundle.zip", bundle(twenty), "0"},
      {"a bundle of 16 stored archives", "bundle.zip", bundle(smallArchives(16)), "0"},
      {"a stored archive holding a traversal, last in a bundle", "bundle.zip", storedEvil, "0"},
      {"the same archive deflated", "bundle.zip", deflatedEvil, "0"},
      {"a presentation whose last package holds a traversal", "text-margins.ppt",
       presentationWithPackages(evilLast), "-6 Directory traversal"},
      {"a presentation keeping 20 packages", "text-margins.ppt", presentationWithPackages(packages), "0"},
  };
  const struct {
    const char* what;
    int block;
  } configurations[] = {{"shipped defaults", 0}, {"blocking active content", 1}};
  for (const auto& configuration : configurations) {
    gSettings.blockActiveContent = configuration.block;
    gSettings.blockEncrypted = configuration.block;
    gSettings.msofficeOle = configuration.block;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(configuration.what) + ", " + c.what);
      EXPECT_EQ(verdictOf(c.name, c.data), c.expected) << message_;
    }
  }
}

// How the layouts read: every directory by its size and every local header from the start is an
// archive of its own, and a local name that differs from the directory's is visited too.
TEST(ZipArchivesLayout, EachReaderSeesItsArchive) {
  const auto two = raw_members({{"a.txt", "alpha"}, {"b.txt", "beta"}});
  std::vector<RawMember> signedDescriptors = two;
  for (RawMember& m : signedDescriptors) m.sizes = Sizes::kDescriptor;
  std::vector<RawMember> bareDescriptors = two;
  for (RawMember& m : bareDescriptors) m.sizes = Sizes::kBareDescriptor;
  const struct {
    const char* what;
    std::string zip;
    std::vector<std::string> expected;
  } cases[] = {
      {"directory and stream", raw_zip(two), {"0:a.txt", "0:b.txt", "1:a.txt", "1:b.txt"}},
      {"a record counting fewer", raw_zip(two, raw_layout(1)), {"0:a.txt", "0:b.txt", "1:a.txt", "1:b.txt"}},
      {"a record counting none", raw_zip(two, raw_layout(0)), {"0:a.txt", "0:b.txt", "1:a.txt", "1:b.txt"}},
      {"behind a stub: the stream from the first local header", kStub + raw_zip(two),
       {"0:a.txt", "0:b.txt", "1:a.txt", "1:b.txt"}},
      {"behind a stub, offsets adjusted", kStub + raw_zip(two, raw_layout(-1, "", 1000)),
       {"0:a.txt", "0:b.txt", "1:a.txt", "1:b.txt"}},
      {"behind a stub with a stray local header signature", std::string(500, '\0') + "PK\x03\x04" + kStub + raw_zip(two),
       {"0:a.txt", "0:b.txt", "1:a.txt", "1:b.txt"}},
      {"signed data descriptors", raw_zip(signedDescriptors), {"0:a.txt", "0:b.txt", "1:a.txt", "1:b.txt"}},
      {"bare data descriptors", raw_zip(bareDescriptors), {"0:a.txt", "0:b.txt", "1:a.txt", "1:b.txt"}},
      {"a split archive's marker first", std::string("PK\x07\x08", 4) + raw_zip(two, raw_layout(-1, "", 4)),
       {"0:a.txt", "0:b.txt", "1:a.txt", "1:b.txt"}},
      {"a local name of its own", raw_zip(renamedLast(two, "b.txt", "../b.txt")),
       {"0:a.txt", "0:b.txt", "0:../b.txt", "1:a.txt", "1:../b.txt"}},
      {"two records, one in the other's comment", with_comment(raw_zip(two), raw_zip(raw_members({{"c.txt", "c"}}))),
       {"0:a.txt", "0:b.txt", "1:c.txt", "2:a.txt", "2:b.txt"}},
      {"cut inside the second member's data", raw_zip(two).substr(0, 75), {"0:a.txt", "0:b.txt"}},
      {"cut inside the second member's name", raw_zip(two).substr(0, 70), {"0:a.txt"}},
      {"no archive", "PK\x03\x04 and nothing more", {}},
      // After a byte that is none, local headers ending in a directory header cut short.
      {"local headers, then a directory header cut short", "x" + raw_zip(two).substr(0, 79 + 10), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seen(c.zip), c.expected) << c.what;
  }
}

// An end record whose directory size and offset name no directory header opens no archive for
// any reader, wherever it stands: the object is no ZIP archive.
TEST(ZipArchivesLayout, ARecordNamingNoDirectoryIsNoArchive) {
  std::string record;
  qf::ziptest::put32(&record, 0x06054b50);
  qf::ziptest::put32(&record, 0);
  qf::ziptest::put16(&record, 1);
  qf::ziptest::put16(&record, 1);
  qf::ziptest::put32(&record, 40);  // the directory's size
  qf::ziptest::put32(&record, 0);   // its offset
  qf::ziptest::put16(&record, 0);
  const std::string text(400, 't');
  const std::string archive = raw_zip(raw_members({{"a.txt", "alpha"}}));
  ASSERT_TRUE(ZipArchives(bytes(archive), archive.size()).any());
  for (const std::string& object : {text + record, text + record + "trailing text", record + text}) {
    EXPECT_FALSE(ZipArchives(bytes(object), object.size()).any());
  }
}

// Members read as readers read them: stored or deflated, by their local header's data, a checksum
// that does not match refused.
TEST(ZipArchivesLayout, MembersAreReadWhereTheirLocalHeadersPutThem) {
  const std::string text(5000, 'q');
  std::vector<RawMember> bad = raw_members({{"bad.txt", "checksum"}});
  std::string corrupt = raw_zip(bad);
  corrupt[30 + 7] = 'X';  // one byte of the stored data, after its checksum was taken
  const struct {
    const char* what;
    std::string zip;
    int expected;
  } cases[] = {
      {"deflated by minizip", qf::officetest::make_zip({{"t.txt", text}}), 0},
      {"stored", raw_zip(raw_members({{"t.txt", text}})), 0},
      {"stored behind a stub", kStub + raw_zip(raw_members({{"t.txt", text}})), 0},
      {"stored with a data descriptor", raw_zip({raw_member("t.txt", text, Sizes::kDescriptor)}), 0},
      {"data that does not match its checksum", corrupt, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int visited = 0;
    ZipWalkReadingMembers(bytes(c.zip), c.zip.size(), [&](const ZipMemberInfo& info, const ZipMemberReader& reader) {
      ++visited;
      std::string content;
      EXPECT_EQ(reader.read(UINT64_MAX, &content), c.expected) << info.archive;
      if (c.expected == 0) {
        EXPECT_EQ(content, text);
      }
      return ZipWalk::kGoOn;
    });
    EXPECT_GT(visited, 0);
  }
}

// A Word document holding a workbook, as Word embeds one: its parts declare more than MAXSIZE_KB
// when the workbook's are counted, yet the document is small and no bomb.
std::string docxWithWorkbooks(int workbooks, size_t sheetBytes) {
  std::string sheet = qf::officetest::kWordDeclaration +
                      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  for (int row = 1; sheet.size() < sheetBytes; ++row) {
    sheet += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) + "\"><v>" +
             std::to_string(row * 7919 % 100003) + "</v></c><c r=\"B" + std::to_string(row) + "\"><v>" +
             std::to_string(row * 104729 % 1000003) + "</v></c></row>";
  }
  sheet += "</sheetData></worksheet>";
  qf::officetest::Members workbook = qf::officetest::ooxml_members(".xlsx");
  for (auto& [name, content] : workbook) {
    if (name == "xl/worksheets/sheet1.xml") content = sheet;
  }
  const std::string embedded = qf::officetest::make_zip(workbook);
  qf::officetest::Members document = qf::officetest::ooxml_members(".docx");
  std::string rels;
  for (int i = 1; i <= workbooks; ++i) {
    rels += "<Relationship Id=\"rId2" + std::to_string(i) + "\" Type=\"" + qf::officetest::kOfficeRel +
            "package\" Target=\"embeddings/Microsoft_Excel_Worksheet" + std::to_string(i) + ".xlsx\"/>";
  }
  for (auto& [name, content] : document) {
    if (name == "[Content_Types].xml") {
      content.insert(content.find("<Override"), "<Default Extension=\"xlsx\" ContentType=\"application/"
                                                "vnd.openxmlformats-officedocument.spreadsheetml.sheet\"/>");
    }
    if (name == "word/_rels/document.xml.rels") content.insert(content.find("</Relationships>"), rels);
  }
  for (int i = 1; i <= workbooks; ++i) {
    document.emplace_back("word/embeddings/Microsoft_Excel_Worksheet" + std::to_string(i) + ".xlsx", embedded);
  }
  return qf::officetest::make_zip(document, {});
}

// `layers` levels of 16 copies of the level below, the bottom one holding 16 MiB of zeros, each
// deflated (a 42.zip-style bomb).
std::string nestedBomb(int layers) {
  std::string layer = qf::officetest::make_zip({{"zeros.bin", std::string(16u << 20, '\0')}});
  for (int level = 0; level < layers; ++level) {
    qf::officetest::Members copies;
    for (int i = 0; i < 16; ++i) copies.push_back({"l" + std::to_string(level) + "_" + std::to_string(i) + ".zip", layer});
    layer = qf::officetest::make_zip(copies);
  }
  return layer;
}

// The nested sum is a bomb test: it compares the declared sizes with the object's own size by the
// bomb ratio, never with MAXSIZE_KB, which judges the object's size alone.
TEST_F(ZipReaders, NestedArchivesAreJudgedAsBombsNotBySize) {
  gSettings.blockActiveContent = 0;
  gSettings.blockEncrypted = 0;
  gSettings.msofficeOle = 0;
  gSettings.scanExtractDepth = 20;
  const std::string bomb = nestedBomb(2);
  const std::string oneWorkbook = docxWithWorkbooks(1, 1536u << 10);
  const std::string twoWorkbooks = docxWithWorkbooks(2, 200u << 10);
  // The documents' parts do declare more than the limit, counting the workbooks' parts.
  ASSERT_GT(ZipNestedDeclaredSize(bytes(oneWorkbook), oneWorkbook.size(), 20, 64u << 20, UINT64_MAX), 1536u << 10);
  ASSERT_GT(ZipNestedDeclaredSize(bytes(twoWorkbooks), twoWorkbooks.size(), 20, 64u << 20, UINT64_MAX), 256u << 10);
  const struct {
    const char* what;
    const std::string* object;
    int64_t maxSizeKb;
    const char* expected;
  } cases[] = {
      {"a 42.zip-style bomb", &bomb, 1024, "-6 Invalid ZIP compression ratio"},
      {"a document over the limit itself", &twoWorkbooks, 16, "-6 Maximum file size exceeded"},
      {"a document embedding a workbook of 1.5 MiB", &oneWorkbook, 1024, "0"},
      {"a document embedding two workbooks", &twoWorkbooks, 256, "0"},
      {"the bomb without a size limit", &bomb, -1, "-6 Invalid ZIP compression ratio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gSettings.maxSizeKb = c.maxSizeKb;
    if (c.maxSizeKb > 16) {
      ASSERT_LT(c.object->size(), static_cast<uint64_t>(c.maxSizeKb) << 10);
    }
    EXPECT_EQ(verdictOf("WordWithAttachments.docx", *c.object), c.expected) << message_;
  }
  gSettings.maxSizeKb = -1;
}

// The archive `zip` followed by `extra` more end records, each one's directory the archive's
// directory and the records before it: every one is a valid record of its own.
std::string withMoreRecords(std::string zip, int extra) {
  const size_t firstRecord = zip.size() - 22;
  const uint32_t directoryAt = static_cast<uint32_t>(zip[firstRecord + 16] & 0xFF) |
                               static_cast<uint32_t>(zip[firstRecord + 17] & 0xFF) << 8;
  const std::string record = zip.substr(firstRecord);
  for (int i = 0; i < extra; ++i) {
    std::string next = record;
    const uint32_t size = static_cast<uint32_t>(zip.size()) - directoryAt;
    for (int b = 0; b < 4; ++b) next[12 + b] = static_cast<char>(size >> (8 * b));
    zip += next;
  }
  return zip;
}

// A directory of `entries` headers that all name one local header whose name is 60,000 bytes long.
std::string overlappingLocalNames(int entries) {
  std::string zip = raw_zip({raw_member(std::string(60000, 'n'), "x")});
  const size_t directoryAt = 30 + 60000 + 1;
  const std::string header = raw_zip({raw_member("a", "x")}).substr(32, 47);  // a directory header named "a"
  std::string directory;
  for (int i = 0; i < entries; ++i) directory += header;
  std::string out = zip.substr(0, directoryAt) + directory;
  std::string end = zip.substr(zip.size() - 22);
  const uint32_t size = static_cast<uint32_t>(directory.size());
  for (int b = 0; b < 4; ++b) end[12 + b] = static_cast<char>(size >> (8 * b));
  end[8] = end[10] = static_cast<char>(entries & 0xFF);
  end[9] = end[11] = static_cast<char>((entries >> 8) & 0xFF);
  return out + end;
}

// Objects made to cost the readers time or memory: more end records than are read, directories
// naming one local header thousands of times, records whose directory lies outside, headers that
// break off. Each is answered, and refused where its members cannot all be read.
TEST_F(ZipReaders, HostileLayoutsAreAnswered) {
  const std::string clean = raw_zip(raw_members({{"readme.txt", "Quarterly export\n"}, {"data.csv", "1;2;3\n"}}));
  const std::string unread = std::string("-6 ") + VSA_ZIP_UNREAD_TEXT;
  std::string outside = clean;
  outside[outside.size() - 22 + 15] = '\x7F';  // a directory larger than what stands before the record
  std::string emptyRecords;
  for (int i = 0; i < 2900; ++i) emptyRecords += std::string("PK\x05\x06", 4) + std::string(18, '\0');
  const struct {
    const char* what;
    std::string data;
    std::string expected;
  } cases[] = {
      // Stacked records: readers open the object by the last one only; the rest are no archives.
      {"17 records with members", withMoreRecords(clean, 16), "0"},
      {"2,900 records with members", withMoreRecords(clean, 2899), "0"},
      {"3,000 headers naming one local header", overlappingLocalNames(3000), unread},
      {"16 records with members", withMoreRecords(clean, 15), "0"},
      {"2,900 empty records in a comment", with_comment(clean, emptyRecords), "0"},
      {"a directory larger than the object before its record", outside, "0"},
      {"headers breaking off", clean.substr(0, 40), "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = engine_->requests();
    EXPECT_EQ(verdictOf("export.zip", c.data), c.expected) << message_;
    if (c.expected == unread) {
      EXPECT_EQ(message_, VSA_ZIP_UNREAD_TEXT);
    }
    EXPECT_EQ(engine_->requests(), before + (c.expected == "0" ? 1 : 0));
  }
}

// `text` as a raw deflate stream, as ZIP writers store it.
std::string rawDeflate(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One deflated external link part of repeated empty elements (about 500 times smaller packed),
// ending in a ddeLink element or not, named by two directory entries under xl/externalLinks/,
// followed by `records` end records over the same directory.
std::string externalLinkObject(bool dde, int records) {
  std::string part = "<?xml version=\"1.0\"?><externalLink "
                     "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><externalBook>";
  while (part.size() < (4u << 20)) part += "<a b=\"c\"/>";
  part += dde ? "<ddeLink ddeService=\"cmd\" ddeTopic=\"/c calc\"/>" : "<a b=\"c\"/>";
  part += "</externalBook></externalLink>";
  RawMember link = raw_member("xl/externalLinks/externalLink1.xml", part);
  link.packed = rawDeflate(part);
  std::string zip = raw_zip({link});
  // A second directory header naming the same local header under another name.
  const size_t record = zip.size() - 22;
  const size_t header = 30 + link.name.size() + link.packed.size();
  std::string second = zip.substr(header, record - header);
  second[46 + link.name.size() - 5] = '2';
  std::string end = zip.substr(record);
  end[8] = end[10] = 2;
  const auto size = static_cast<uint32_t>(2 * second.size());
  for (int b = 0; b < 4; ++b) end[12 + b] = static_cast<char>(size >> (8 * b));
  return withMoreRecords(zip.substr(0, record) + second + end, records - 1);
}

// A member named by two directory entries, under 16 end records, is read once: the object costs
// no more than twice its one-record twin, where each entry and each record read it again before.
// The detection proves the part is read at all (its ddeLink stands at its end).
TEST_F(ZipReaders, WorkIsBoundedByTheObjectNotByItsNames) {
  EXPECT_EQ(verdictOf("links.xlsx", externalLinkObject(true, 16)), "-3 Active content found (DDE)") << message_;
  EXPECT_EQ(verdictOf("links.xlsx", externalLinkObject(true, 1)), "-3 Active content found (DDE)") << message_;
  const std::string one = externalLinkObject(false, 1);
  const std::string sixteen = externalLinkObject(false, 16);
  EXPECT_EQ(verdictOf("links.xlsx", sixteen), "0") << message_;
  const auto [oneSeconds, sixteenSeconds] = qf::testing::MedianThreadSeconds(
      one, sixteen, 5, [this](const std::string& zip) { verdictOf("links.xlsx", zip); });
  EXPECT_LT(sixteenSeconds, 2 * oneSeconds) << "16 records cost " << sixteenSeconds / oneSeconds
                                            << " times one record's work (" << sixteenSeconds << " s)";
}

// Member data is read once for everything noted for it, whatever number of directory entries and
// archives (the directory and the streaming walk) name it, by the naming that declares the most.
TEST(ZipArchivesLayout, MemberDataIsReadOnceForEveryNaming) {
  const std::string zip = externalLinkObject(true, 16);
  const ZipArchives archives(bytes(zip), zip.size());
  ASSERT_EQ(archives.count(), 2u) << "the last record's directory and the streaming walk";
  std::vector<unsigned> readFor;
  std::string content;
  ZipReadOnce<int> reads(archives, [&](const ZipMemberInfo&, const ZipMemberReader& reader, unsigned wanted) {
    readFor.push_back(wanted);
    return reader.read(UINT64_MAX, &content);
  });
  size_t namings = 0;
  unsigned bit = 1;
  archives.walkAll([&](const ZipMemberInfo& member) {
    reads.want(member, bit);
    bit <<= 1;
    ++namings;
    return ZipWalk::kGoOn;
  });
  EXPECT_EQ(namings, 4u) << "two entries, the second also under its local header's name, and the stream";
  archives.walkAll([&](const ZipMemberInfo& member) {
    EXPECT_EQ(reads.get(member.dataOffset), 0);
    return ZipWalk::kGoOn;
  });
  EXPECT_EQ(readFor, std::vector<unsigned>{15u});
  EXPECT_NE(content.find("<ddeLink"), std::string::npos);
}

// The readers' work grows with the object, however its headers are laid out: each hostile layout
// is read at a size and at four times that size, and the processor time of the two compared
// (MedianThreadSeconds): linear work grows about four times, a quadratic walk sixteen.
TEST(ZipArchivesLayout, ReadingStaysLinear) {
  const auto descriptors = [](int members) {
    std::vector<RawMember> list;
    for (int i = 0; i < members; ++i) {
      list.push_back(raw_member("part" + std::to_string(i) + ".txt", std::string(200, 'd'), Sizes::kBareDescriptor));
    }
    return raw_zip(list);
  };
  const auto records = [](int n) {
    std::string zip = raw_zip(raw_members({{"a.txt", std::string(static_cast<size_t>(n) * 16, 'a')}}));
    for (int i = 0; i < n; ++i) zip += std::string("PK\x05\x06", 4) + std::string(18, '\0');
    return zip;
  };
  const struct {
    const char* what;
    std::string quarter;
    std::string full;
  } cases[] = {
      {"members with data descriptors", descriptors(250), descriptors(1000)},
      {"directories naming one long local header", overlappingLocalNames(200), overlappingLocalNames(800)},
      {"end records in a comment", records(700), records(2800)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [quarterSeconds, fullSeconds] =
        qf::testing::MedianThreadSeconds(c.quarter, c.full, 7, [](const std::string& zip) {
          uint64_t entries = 0;
          CheckForZIPbomb(bytes(zip), zip.size(), &entries);
          ZpsSearchZipBufferForPattern(bytes(zip), static_cast<uint32_t>(zip.size()), "vbaProject.bin");
          char text[1024];
          CheckBufferForDirectoryTraversal(bytes(zip), zip.size(), "x.zip", "Zip archive data", text);
        });
    EXPECT_LT(fullSeconds, 10 * quarterSeconds) << "four times the size cost " << fullSeconds / quarterSeconds
                                                << " times the work (" << fullSeconds << " s)";
  }
}

}  // namespace
