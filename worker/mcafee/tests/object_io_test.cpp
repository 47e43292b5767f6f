// The object I/O requests the engine sends while it scans: names, extension, length, position
// and reads answered from the request's data, and nothing answered for any other object.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "binding_fixture.h"
#include "mcafee/binding.h"

namespace {

using mcafee_testing::Request;

// Each test calls Begin first, because the other helpers hand the callback the engine's scan_info
// and the address of its stream as the object's handle.
class ObjectIo : public ::testing::Test {
 protected:
  // data_ holds the bytes the engine reads from, so they outlive this call. Later Begin calls on
  // the same engine start a new object.
  void Begin(const std::string& name, const std::string& data) {
    data_ = data;
    request_ = Request(SeaAction::SCAN_BUFFER, name, static_cast<uint32_t>(data.size()));
    SeaBeginScan(&engine_, request_, reinterpret_cast<const uint8_t*>(data_.data()), data_.size(), reply_.get());
  }
  // A handle of 1 stands for the object's own stream; 0 or any other value is sent unchanged. The
  // attributes are preset to 0xABCD so a test can see the callback clear them. The request comes
  // back with whatever the callback wrote into it.
  AV_IOREQUEST Io(uint16_t type, uint64_t value = 0, uint64_t handle = 1) {
    AV_IOREQUEST r{};
    r.size = sizeof r;
    r.type = type;
    r.handle = handle == 1 ? AvValue(&engine_.stream) : handle;
    r.u.value = value;
    r.attributes = 0xABCD;
    SeaCallback(AvValue(engine_.scan_info.get()), AV_EV_IO, 0, AvValue(&r));
    return r;
  }
  // The name buffer has 8 spare bytes of '#' past AV_NAME_BUFFER_SIZE, and the first of them must
  // stay untouched. The result is read up to the terminator the callback writes.
  std::string Name(uint16_t type) {
    char buffer[AV_NAME_BUFFER_SIZE + 8];
    std::memset(buffer, '#', sizeof buffer);
    Io(type, AvValue(buffer));
    EXPECT_EQ(buffer[AV_NAME_BUFFER_SIZE], '#') << "written past the engine's buffer";
    return buffer;
  }
  // Reads `count` bytes at the current position; the bytes, and the count answered.
  std::pair<std::string, uint32_t> Read(uint32_t count) {
    // The callback replaces u.io.count with the number of bytes it delivered, and only that many
    // bytes are returned. The '#' at index count shows that no byte went past the request.
    std::string buffer(count + 8, '#');
    AV_IOREQUEST r{};
    r.size = sizeof r;
    r.type = AV_IO_READ;
    r.handle = AvValue(&engine_.stream);
    r.u.io.count = count;
    r.u.io.buffer = AvValue(buffer.data());
    SeaCallback(AvValue(engine_.scan_info.get()), AV_EV_IO, 0, AvValue(&r));
    EXPECT_EQ(buffer[count], '#') << "read past the count asked for";
    return {buffer.substr(0, r.u.io.count), r.u.io.count};
  }
  SeaMcAfeeEngine engine_;
  SeaRequest request_{};
  std::string data_;
  std::unique_ptr<SeaReply> reply_ = std::make_unique<SeaReply>();
};

TEST_F(ObjectIo, NamesAndExtensions) {
  struct Case {
    const char* object;
    const char* base;
    const char* extension;
  };
  // Only the text after the last slash or backslash is the base name, and the extension is what
  // follows its last dot. A dot in a folder name, a leading dot or a trailing dot gives no
  // extension, and "docx" comes back cut to "doc".
  const Case cases[] = {
      {"dir/file.exe", "file.exe", "exe"},
      {"file.exe", "file.exe", "exe"},
      {"noslash", "noslash", ""},
      {"C:\\sap\\upload\\report.docx", "report.docx", "doc"},
      {".profile", ".profile", ""},
      {"home/.bashrc", ".bashrc", ""},
      {"archive.tar.gz", "archive.tar.gz", "gz"},
      {"dir.v2/README", "README", ""},
      {"trailing.", "trailing.", ""},
      {"dir/", "", ""},
  };
  for (const Case& c : cases) {
    Begin(c.object, "x");
    EXPECT_EQ(Name(AV_IO_BASENAME), c.base) << c.object;
    EXPECT_EQ(Name(AV_IO_DISPLAYNAME), c.base) << c.object;
    EXPECT_EQ(Name(AV_IO_FULLNAME), c.object) << c.object;
    char ext[AV_EXTENSION_BUFFER_SIZE + 4];
    std::memset(ext, '#', sizeof ext);
    // The extension buffer's byte at AV_EXTENSION_BUFFER_SIZE must keep its '#'.
    Io(AV_IO_EXTENSION, AvValue(ext));
    EXPECT_STREQ(ext, c.extension) << c.object;
    EXPECT_EQ(ext[AV_EXTENSION_BUFFER_SIZE], '#') << c.object;
  }
  // Names are cut at 359 characters.
  Begin(std::string(600, 'n'), "x");
  // 600 characters come back as AV_NAME_BUFFER_SIZE - 1, which leaves room for the terminator.
  EXPECT_EQ(Name(AV_IO_FULLNAME), std::string(AV_NAME_BUFFER_SIZE - 1, 'n'));
}

TEST_F(ObjectIo, PositionAndReads) {
  // The object is ten bytes long and the position starts at 0.
  Begin("data.bin", "0123456789");
  EXPECT_EQ(Val(Io(AV_IO_LENGTH).u.value), 10u);
  EXPECT_EQ(Val(Io(AV_IO_EXISTS).u.value), 1u);
  EXPECT_EQ(Read(4), std::make_pair(std::string("0123"), 4u));
  EXPECT_EQ(Val(Io(AV_IO_TELL).u.value), 4u);
  // A seek answers 1. Reading 5 bytes at position 8 then delivers only the two bytes that are
  // left.
  EXPECT_EQ(Val(Io(AV_IO_SEEK, 8).u.value), 1u);
  EXPECT_EQ(Read(5), std::make_pair(std::string("89"), 2u)) << "a read crossing the end is cut";
  EXPECT_EQ(Read(5), std::make_pair(std::string(), 0u)) << "at the end";
  // A seek past the end is taken as it is: the next read answers nothing and the position stays at
  // 500.
  Io(AV_IO_SEEK, 500);
  EXPECT_EQ(Read(1), std::make_pair(std::string(), 0u)) << "past the end";
  EXPECT_EQ(Val(Io(AV_IO_TELL).u.value), 500u);
  // A rewind ignores its value, answers 0 and moves the position back to the start.
  EXPECT_EQ(Val(Io(AV_IO_REWIND, 77).u.value), 0u);
  EXPECT_EQ(Read(3), std::make_pair(std::string("012"), 3u));
  // Writes are refused and change nothing.
  std::string bytes = "zz";
  AV_IOREQUEST write{};
  write.size = sizeof write;
  write.type = AV_IO_WRITE;
  write.handle = AvValue(&engine_.stream);
  write.u.io.count = 2;
  write.u.io.buffer = AvValue(bytes.data());
  SeaCallback(AvValue(engine_.scan_info.get()), AV_EV_IO, 0, AvValue(&write));
  EXPECT_EQ(Val(write.u.io.count), 0u);
  EXPECT_EQ(data_, "0123456789");
}

TEST_F(ObjectIo, OtherRequestTypes) {
  Begin("data.bin", "0123456789");
  // The first types answer 0 over the 99 that was sent, and the next ones leave it standing. The
  // last ones clear the 0xABCD attributes that Io set.
  for (uint16_t type : {13, 14, 15}) EXPECT_EQ(Val(Io(type, 99).u.value), 0u) << type;
  for (uint16_t type : {5, 10, 20, 21, 22, 30}) EXPECT_EQ(Val(Io(type, 99).u.value), 99u) << type;
  for (uint16_t type : {25, 26, 27}) EXPECT_EQ(Val(Io(type).attributes), 0u) << type;
  ::testing::internal::CaptureStdout();
  // An unknown type is printed to stdout and its value is left as sent.
  AV_IOREQUEST unknown = Io(99, 5);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Received unknown IO request type 99\n");
  EXPECT_EQ(Val(unknown.u.value), 5u);
}

TEST_F(ObjectIo, RequestsForAnyOtherObjectAreNotAnswered) {
  Begin("data.bin", "0123456789");
  AV_STREAM foreign{};
  // The value 123 is overwritten with 0 for both handles, since neither is the object's stream.
  EXPECT_EQ(Val(Io(AV_IO_LENGTH, 123, 0).u.value), 0u) << "no handle";
  EXPECT_EQ(Val(Io(AV_IO_LENGTH, 123, AvValue(&foreign)).u.value), 0u) << "a stream that is not the object's";
  // A read of a foreign handle leaves both the engine's buffer and the position alone.
  EXPECT_EQ(Val(Io(AV_IO_SEEK, 5, AvValue(&foreign)).u.value), 0u);
  EXPECT_EQ(Val(Io(AV_IO_TELL).u.value), 0u);
  // No buffer to answer into.
  AV_IOREQUEST read{};
  read.size = sizeof read;
  read.type = AV_IO_READ;
  read.handle = AvValue(&engine_.stream);
  read.u.io.count = 5;
  SeaCallback(AvValue(engine_.scan_info.get()), AV_EV_IO, 0, AvValue(&read));
  EXPECT_EQ(Val(read.u.io.count), 0u);
  EXPECT_EQ(Val(Io(AV_IO_TELL).u.value), 0u);
  // A name request with no buffer answers 0.
  AV_IOREQUEST r = Io(AV_IO_FULLNAME, 0);
  EXPECT_EQ(Val(r.u.value), 0u);
  SeaCallback(AvValue(engine_.scan_info.get()), AV_EV_IO, 0, 0);  // no request at all
}

TEST(ExtractPolicy, TheExtractTagFollowsEveryRequest) {
  AV_PARAM entries[AV_SCAN_LIST_ENTRIES]{};
  const uint16_t built[] = {AV_TAG_CALLBACK, AV_TAG_MAXDEPTH, AV_TAG_ALLMATCHES, AV_TAG_EXTRACT,
                            AV_TAG_HEURISTICS, AV_TAG_SCANINFO, AV_TAG_OBJECT};
  // Each entry's value is its own index, so an entry that moves can be traced.
  for (size_t i = 0; i < 7; ++i) entries[i] = {sizeof(AV_PARAM), built[i], 0, i};
  AV_PARAMLIST list{};
  list.size = sizeof list;
  list.count = 7;
  AvSetListEntries(&list, entries);
  // The lambda reads only the first list.count entries, so it follows the count that
  // SetExtractPolicy changes.
  auto tags = [&] {
    std::vector<uint16_t> out;
    for (uint16_t i = 0; i < list.count; ++i) out.push_back(entries[i].tag);
    return out;
  };
  const std::vector<uint16_t> without = {100, 601, 502, 404, 101, 7};
  std::vector<uint16_t> with = without;
  with.push_back(403);
  struct Step {
    uint32_t parameter;
    std::vector<uint16_t> tags;
  };
  // Parameters 1 and 3 append the extract tag (403) at the end, and 0 and 2 take it out. Adding it
  // twice, or removing it when it is absent, changes nothing.
  const Step steps[] = {{0, without}, {1, with}, {3, with}, {2, without}, {0, without}, {1, with}};
  for (const Step& s : steps) {
    EXPECT_EQ(SetExtractPolicy(&list, s.parameter), 0);
    EXPECT_EQ(tags(), s.tags) << "Parameter " << s.parameter;
  }
  // The entries keep their values when they move down.
  EXPECT_EQ(entries[3].value, 4u);

  // A full list without the tag cannot take it: nothing is written past its room.
  for (size_t i = 0; i < AV_SCAN_LIST_ENTRIES; ++i) entries[i] = {sizeof(AV_PARAM), 900, 0, i};
  list.count = AV_SCAN_LIST_ENTRIES;
  // With every slot filled by another tag, a call that would add the extract tag leaves the count
  // at AV_SCAN_LIST_ENTRIES.
  SetExtractPolicy(&list, 1);
  EXPECT_EQ(Val(list.count), AV_SCAN_LIST_ENTRIES);
}

}  // namespace
