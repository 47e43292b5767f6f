// The engine library as a worker sees it: what it exports, how it starts (and refuses to start)
// on virus data, what it reports about that data, and the events of a scan: detections with our
// metadata, archives opened only when asked, objects it cannot scan, and the object read through
// the caller's I/O answers only.
#include <elf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "engine_harness.h"

namespace mscan::testing {
namespace {

// Names of the functions a shared library exports (defined, global, in its dynamic table).
std::set<std::string> ExportedFunctions(const std::string& path) {
  // Reads the whole library file into memory. Each header and symbol below is copied out of this
  // string through `at`, which throws before any copy from a range that ends past the image, so a
  // truncated file fails the test with an exception.
  std::string image = ReadFile(path);
  auto at = [&](size_t offset, size_t size) {
    if (offset + size > image.size()) throw std::runtime_error("truncated ELF file");
    return image.data() + offset;
  };
  Elf64_Ehdr header;
  // The header is copied into an aligned local with memcpy rather than cast in place, because the
  // string's bytes carry no alignment guarantee for Elf64_Ehdr.
  std::memcpy(&header, at(0, sizeof header), sizeof header);
  std::set<std::string> names;
  // Section header i sits at e_shoff + i * sizeof(Elf64_Shdr). For example, with e_shoff 0x1000
  // and 64-byte headers, i = 2 starts at 0x1080.
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    std::memcpy(&section, at(header.e_shoff + i * sizeof section, sizeof section), sizeof section);
    // Only dynamic symbol tables are read, so a symbol that appears only in a full symbol table is
    // never reported.
    if (section.sh_type != SHT_DYNSYM) continue;
    Elf64_Shdr strings;
    // sh_link of the dynamic symbol table is the index of the section that holds its name strings.
    // That header is read the same way, to find where the names start.
    std::memcpy(&strings, at(header.e_shoff + section.sh_link * sizeof strings, sizeof strings), sizeof strings);
    // Steps through the table one Elf64_Sym at a time, and the bound stops before a partial entry
    // at the end. Entry 0 has st_shndx SHN_UNDEF, so the next test skips it.
    for (size_t off = 0; off + sizeof(Elf64_Sym) <= section.sh_size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, at(section.sh_offset + off, sizeof sym), sizeof sym);
      // Undefined symbols are imports this library needs from elsewhere, and local symbols are not
      // visible to a loader. Both are left out, so only names another module could resolve from
      // this library remain.
      if (sym.st_shndx == SHN_UNDEF || ELF64_ST_BIND(sym.st_info) == STB_LOCAL) continue;
      // Function and data-object symbols are both kept, so an exported variable would also land in
      // the set and break the exact comparison in the test below.
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC && ELF64_ST_TYPE(sym.st_info) != STT_OBJECT) continue;
      // st_name is an offset into the string section, and the name is taken as the NUL-terminated
      // text starting there. The set also drops duplicates.
      names.insert(at(strings.sh_offset + sym.st_name, 1));
    }
  }
  return names;
}

// The comparison is of whole sets, so one extra export or one missing entry point fails the test.
TEST(EngineLibrary, ExportsOnlyItsThreeEntryPoints) {
  EXPECT_EQ(ExportedFunctions(DefaultLibrary()), (std::set<std::string>{"AVInitialise", "AVScanObject", "AVClose"}));
}

// One engine started on the default virus data for the whole suite: start-up is the slow part.
class DefaultEngine : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. A failed ASSERT here returns early and leaves
  // handle_ at 0, which TearDownTestSuite then skips closing.
  static void SetUpTestSuite() {
    lib_ = new EngineLib();
    AV_INITRESULT result;
    ASSERT_EQ(Initialise(*lib_, InitCall(), &result), AV_OK);
    handle_ = result.handle;
  }
  // Closes only a handle that was actually obtained, then frees the wrapper. Resetting lib_ to
  // null keeps a second teardown from deleting it twice.
  static void TearDownTestSuite() {
    if (lib_ && handle_) lib_->close(handle_);
    delete lib_;
    lib_ = nullptr;
  }
  // The scan call's own status must be AV_OK, and the object's outcome (an AV_DONE_* state) is
  // returned for the test to compare separately.
  static uint64_t Scan(FakeWorker* worker, const ScanOptions& options = {}) {
    EXPECT_EQ(worker->Scan(*lib_, handle_, options), AV_OK);
    return worker->FinalState();
  }
  // Shared by every test of the fixture through inline static members. No test may close this
  // handle, since later tests reuse it.
  static inline EngineLib* lib_ = nullptr;
  static inline uint64_t handle_ = 0;
};

// The infected object and the clean text go through the same handle in that order, so a detection
// left over from the first scan would fail the second.
TEST_F(DefaultEngine, FindsEicarReadingOnlyThroughTheCallerAndThenPassesCleanText) {
  FakeWorker eicar("upload/report.txt", EicarObject());
  EXPECT_EQ(Scan(&eicar), AV_DONE_INFECTED);
  ASSERT_EQ(eicar.Of(AV_EV_DETECTED).size(), 1u);
  const Seen& d = *eicar.Of(AV_EV_DETECTED)[0];
  EXPECT_EQ(d.text, "EICAR test file");
  // mscan-datgen gives the EICAR name type 0 and lists only QF-TEST-SCANNER as cleanable, so this
  // detection is type 0 and not cleanable, while the next test expects 1.
  EXPECT_EQ(d.type, 0);
  EXPECT_EQ(d.cleanable, 0u);
  // The name comes from the caller, announced before anything is found; the bytes came through
  // seek-and-read requests only.
  ASSERT_FALSE(eicar.Of(AV_EV_OBJECT_NAME).empty());
  EXPECT_EQ(eicar.Of(AV_EV_OBJECT_NAME)[0]->text, "upload/report.txt");
  // The very first I/O request must ask for the full name, which puts the name before any data
  // request.
  EXPECT_EQ(eicar.io_types.front(), AV_IO_FULLNAME);
  // GE rather than EQ: the engine may fetch some bytes more than once, but it must have been
  // served at least the whole object.
  EXPECT_GE(eicar.bytes_served, EicarObject().size());
  EXPECT_NE(std::find(eicar.io_types.begin(), eicar.io_types.end(), AV_IO_SEEK), eicar.io_types.end());

  FakeWorker text("notes.txt", "Meeting at ten, bring the quarterly figures.\n");
  EXPECT_EQ(Scan(&text), AV_DONE_OK);
  EXPECT_TRUE(text.Of(AV_EV_DETECTED).empty());
  EXPECT_TRUE(text.Of(AV_EV_NOT_SCANNED).empty());
}

TEST_F(DefaultEngine, NamesTheScannerTestFileAsCleanable) {
  // The default data matches this program by MD5 and size through its hdb line, so the exact file
  // bytes matter.
  FakeWorker exe("clam.exe", ReadFile(kScannerTestFile));
  EXPECT_EQ(Scan(&exe), AV_DONE_INFECTED);
  ASSERT_EQ(exe.Detections(), std::vector<std::string>{"Scanner test file"});
  EXPECT_EQ(exe.Of(AV_EV_DETECTED)[0]->cleanable, 1u);
}

TEST_F(DefaultEngine, OpensArchivesOnlyWhenAsked) {
  // One archive holds a clean member and the EICAR member. The case names call the member
  // deflated, so only opening the archive can reveal it.
  const std::string zip = MakeZip({{"readme.txt", "nothing to see\n"}, {"eicar.com", EicarObject()}});
  struct Case {
    const char* name;
    std::string data;
    bool extract;
    uint64_t state;
    std::vector<std::string> detections;
  };
  // Order matters: each case gets a fresh worker but the same engine handle, so an earlier clean
  // verdict on identical bytes must not carry over to the extracting scan.
  const Case cases[] = {
      // Scanned without extraction first: the same bytes must not be remembered as clean.
      {"deflated EICAR, archives closed", zip, false, AV_DONE_OK, {}},
      {"deflated EICAR, archives opened", zip, true, AV_DONE_INFECTED, {"EICAR test file"}},
      {"scanner test archive, closed", ReadFile(kScannerTestZip), false, AV_DONE_OK, {}},
      {"scanner test archive, opened", ReadFile(kScannerTestZip), true, AV_DONE_INFECTED, {"Scanner test file"}},
  };
  for (const Case& c : cases) {
    FakeWorker worker("archive.zip", c.data);
    ScanOptions options;
    options.extract = c.extract;
    // Streaming c.name into each expectation labels which case failed.
    EXPECT_EQ(Scan(&worker, options), c.state) << c.name;
    EXPECT_EQ(worker.Detections(), c.detections) << c.name;
  }
}

TEST_F(DefaultEngine, ReportsNestingOfArchiveMembers) {
  // The expected names below show the layout: outer.zip holds level1.zip, which holds eicar.com.
  FakeWorker worker("outer.zip", NestedZip("eicar.com", EicarObject(), 2));
  ScanOptions options;
  options.extract = true;
  EXPECT_EQ(Scan(&worker, options), AV_DONE_INFECTED);
  // Every member is named, each level entered is left again, members report their own state
  // before the object's final one.
  std::vector<std::string> names;
  for (const Seen* s : worker.Of(AV_EV_OBJECT_NAME)) names.push_back(s->text);
  EXPECT_EQ(names, (std::vector<std::string>{"outer.zip", "level1.zip", "eicar.com"}));
  std::vector<uint64_t> enter, leave;
  for (const Seen* s : worker.Of(AV_EV_ENTER)) enter.push_back(s->value);
  for (const Seen* s : worker.Of(AV_EV_LEAVE)) leave.push_back(s->value);
  // Enter values are nesting levels: 1 entering outer.zip, 2 entering level1.zip. Leaves come in
  // reverse, 2 then 1, so the levels close strictly nested.
  EXPECT_EQ(enter, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(leave, (std::vector<uint64_t>{2, 1}));
  // Three done events, one for each named object: eicar.com, level1.zip and outer.zip.
  EXPECT_EQ(worker.Of(AV_EV_DONE).size(), 3u);
  EXPECT_EQ(worker.Of(AV_EV_DETECTED)[0]->text, "EICAR test file");
}

TEST_F(DefaultEngine, ReportsWhatItCannotScan) {
  struct Case {
    const char* name;
    std::string data;
    ScanOptions options;
    std::vector<uint64_t> not_scanned;
    uint64_t state;
  };
  ScanOptions extract;
  extract.extract = true;
  // Copies `extract` and turns heuristics off, so the two encrypted-archive cases differ in that
  // flag alone.
  ScanOptions extract_quiet = extract;
  extract_quiet.heuristics = false;
  const std::string encrypted = MakeZip({{"eicar.com", EicarObject(), "secret"}});
  const Case cases[] = {
      {"encrypted archive", encrypted, extract, {AV_ERR_ENCRYPTED}, AV_DONE_NOT_SCANNED},
      // Without the heuristics tag the engine does not tell; the worker always sends it.
      {"encrypted archive, not asked to tell", encrypted, extract_quiet, {}, AV_DONE_OK},
      {"nesting deeper than allowed", NestedZip("eicar.com", EicarObject(), 22), extract, {AV_ERR_NESTING},
       AV_DONE_NOT_SCANNED},
      {"empty object", "", extract, {AV_ERR_ZERO_LENGTH}, AV_DONE_OK},
  };
  for (const Case& c : cases) {
    FakeWorker worker("object.bin", c.data);
    EXPECT_EQ(Scan(&worker, c.options), c.state) << c.name;
    std::vector<uint64_t> errors;
    for (const Seen* s : worker.Of(AV_EV_NOT_SCANNED)) errors.push_back(s->value);
    EXPECT_EQ(errors, c.not_scanned) << c.name;
    // No enter event may report a level above AV_MAX_LEVELS, even for the over-deep archive, and
    // every enter must be matched by a leave.
    for (const Seen* s : worker.Of(AV_EV_ENTER)) EXPECT_LE(s->value, AV_MAX_LEVELS) << c.name;
    EXPECT_EQ(worker.Of(AV_EV_ENTER).size(), worker.Of(AV_EV_LEAVE).size()) << c.name;
  }
  // A separate worker with default options checks that a zero-length object causes no read request
  // at all. Its final state is not checked.
  FakeWorker empty("empty", "");
  Scan(&empty);
  EXPECT_EQ(empty.reads, 0) << "an empty object is not read";
}

TEST_F(DefaultEngine, ObjectsTheCallerCannotDeliverAreNotScanned) {
  // 3000 filler bytes put the test string well past the first 100 bytes, which is all the first
  // worker will serve.
  std::string data = std::string(3000, 'x') + EicarObject();
  FakeWorker short_object("short.bin", data);
  short_object.serve_limit = 100;
  // The partial delivery must end as not scanned with AV_ERR_IO, not as clean.
  EXPECT_EQ(Scan(&short_object), AV_DONE_NOT_SCANNED);
  ASSERT_EQ(short_object.Of(AV_EV_NOT_SCANNED).size(), 1u);
  EXPECT_EQ(short_object.Of(AV_EV_NOT_SCANNED)[0]->value, AV_ERR_IO);

  FakeWorker no_seek("noseek.bin", data);
  // The fake fails seek requests. reads staying 0 shows the engine issues no read without a
  // successful seek first.
  no_seek.refuse_seek = true;
  EXPECT_EQ(Scan(&no_seek), AV_DONE_NOT_SCANNED);
  ASSERT_EQ(no_seek.Of(AV_EV_NOT_SCANNED).size(), 1u);
  EXPECT_EQ(no_seek.Of(AV_EV_NOT_SCANNED)[0]->value, AV_ERR_IO);
  EXPECT_EQ(no_seek.reads, 0);
}

TEST_F(DefaultEngine, ReportsEveryThreatOnlyWhenAskedForAllMatches) {
  // Three members but two distinct threats, since the EICAR string occurs twice.
  const std::string zip =
      MakeZip({{"eicar.com", EicarObject()}, {"clam.exe", ReadFile(kScannerTestFile)}, {"again.com", EicarObject()}});
  ScanOptions all;
  all.extract = true;
  FakeWorker every("two.zip", zip);
  EXPECT_EQ(Scan(&every, all), AV_DONE_INFECTED);
  std::vector<std::string> names = every.Detections();
  // Sorted because the order of detections across members is not part of the expectation.
  std::sort(names.begin(), names.end());
  // Each threat once, however often it occurs.
  EXPECT_EQ(names, (std::vector<std::string>{"EICAR test file", "Scanner test file"}));

  ScanOptions first = all;
  // `all` leaves all_matches at its default; clearing it here must cut the report down to a single
  // detection, of whichever threat.
  first.all_matches = false;
  FakeWorker one("two.zip", zip);
  EXPECT_EQ(Scan(&one, first), AV_DONE_INFECTED);
  EXPECT_EQ(one.Detections().size(), 1u);
}

TEST_F(DefaultEngine, RefusesMalformedScanCalls) {
  FakeWorker worker("x", "data");
  // A handle offset from the real one, which the engine never issued.
  EXPECT_EQ(worker.Scan(*lib_, handle_ + 1000), AV_STATUS_BAD_HANDLE);
  EXPECT_EQ(lib_->scan(handle_, nullptr, 0), AV_STATUS_BAD_LIST);
  AV_PARAMLIST list{};
  // A zeroed list whose size field is 10 instead of sizeof list.
  list.size = 10;
  EXPECT_EQ(lib_->scan(handle_, &list, 0), AV_STATUS_BAD_LIST);
  // A list without the object.
  AV_PARAM entries[2] = {{sizeof(AV_PARAM), AV_TAG_CALLBACK, 8, reinterpret_cast<uintptr_t>(&NoCallback)},
                         {sizeof(AV_PARAM), AV_TAG_SCANINFO, 328, 0}};
  // With size and count now consistent, the entries still carry no object tag, and the list is
  // refused for that.
  list.size = sizeof list;
  list.count = 2;
  AvSetListEntries(&list, entries);
  EXPECT_EQ(lib_->scan(handle_, &list, 0), AV_STATUS_BAD_LIST);
  // An object record of the wrong size.
  AV_OBJECT object{};
  // The object record's own size field and its entry's length both differ from the real record,
  // which gives AV_STATUS_BAD_OBJECT rather than a list error.
  object.size = 27;
  AV_PARAM with_object[3] = {entries[0], entries[1], {sizeof(AV_PARAM), AV_TAG_OBJECT, 28, AvValue(&object)}};
  list.count = 3;
  AvSetListEntries(&list, with_object);
  EXPECT_EQ(lib_->scan(handle_, &list, 0), AV_STATUS_BAD_OBJECT);
  // None of the refused calls produced an event on the worker, not even its own scan with the bad
  // handle.
  EXPECT_TRUE(worker.events.empty());
}

// --- Start-up ------------------------------------------------------------------------------------

class EngineStart : public ::testing::Test {
 protected:
  // A private copy of the default virus data that a test may change.
  std::string CopyDefaultDat() {
    // copy_file throws if the target exists, so this helper can run only once per test's folder.
    for (const char* name : {"avvnames.dat", "avvscan.dat", "avvclean.dat"}) {
      std::filesystem::copy_file(DefaultDatDir() + "/" + name, dir_ / name);
    }
    return dir_.path();
  }
  TempDir dir_;
  EngineLib lib_;
};

TEST_F(EngineStart, DescribesTheDefaultVirusData) {
  AV_INITRESULT r;
  InitCall call;
  ASSERT_EQ(Initialise(lib_, call, &r), AV_OK);
  EXPECT_NE(Val(r.handle), 0u);
  // The engine reports version 5.8, and the set below carries mscan-datgen's defaults: 1001.0,
  // dated 2025-06-02, with two named viruses.
  EXPECT_EQ(Val(r.major), 5u);
  EXPECT_EQ(Val(r.minor), 8u);
  ASSERT_EQ(Val(r.nsets), 1);
  const AV_DATSETINFO* set = AvPointer<const AV_DATSETINFO* const>(r.sets)[0];
  EXPECT_EQ(Val(set->type), AV_DATSET_MAIN);
  EXPECT_EQ(Val(set->major), 1001u);
  EXPECT_EQ(Val(set->minor), 0u);
  EXPECT_EQ(Val(set->viruses), 2u);
  EXPECT_EQ(Val(set->variants), 0u);
  EXPECT_EQ(Val(set->status), 0);
  ASSERT_EQ(Val(set->nfiles), 3);
  const uint16_t types[] = {AV_DATFILE_NAMES, AV_DATFILE_SCAN, AV_DATFILE_CLEAN};
  for (int i = 0; i < 3; ++i) {
    const AV_DATFILEINFO* file = AvPointer<const AV_DATFILEINFO* const>(set->files)[i];
    EXPECT_EQ(Val(file->type), types[i]);
    // Each file's path is exactly the one passed in call.main_files, in names, scan, clean order.
    EXPECT_EQ(std::string(AvPointer<const char>(file->path)), call.main_files[i]);
    EXPECT_EQ(AvDosDay(file->date), 2);
    EXPECT_EQ(AvDosMonth(file->date), 6);
    EXPECT_EQ(AvDosYear(file->date), 2025);
  }
  EXPECT_EQ(lib_.close(r.handle), AV_OK);
  // A second close of the same handle is refused, so close invalidates it.
  EXPECT_EQ(lib_.close(r.handle), AV_STATUS_BAD_HANDLE);
}

TEST_F(EngineStart, ExtraDatAddsASetAndItsThreats) {
  // A signature of our own for a marker text, named and cleanable through extra.dat alone.
  const std::string marker = "QF-EXTRA-MARKER-7d1c0f";
  // The extra set's minor is checked as 7 below.
  DatFile extra = DatOf(DatKind::kExtra, 1001, 7);
  // Type 12 here is what the detection reports later, showing the type comes from extra.dat.
  extra.names = {{"QF-TEST-MARKER", 12, "Marker object"}};
  extra.clean = {"QF-TEST-MARKER"};
  // The same "id:0:*:hex" form mscan-datgen uses for EICAR, so the marker matches anywhere in an
  // object, as the prefix and suffix at 305 show.
  extra.signatures = {{"ndb", {"QF-TEST-MARKER:0:*:" + Hex(marker)}}};
  WriteFile(dir_ / "extra.dat", WriteDat(extra));
  InitCall call;
  call.extra_file = dir_ / "extra.dat";
  AV_INITRESULT r;
  ASSERT_EQ(Initialise(lib_, call, &r), AV_OK);
  // The main set comes first and the extra set is index 1.
  ASSERT_EQ(Val(r.nsets), 2);
  const AV_DATSETINFO* set = AvPointer<const AV_DATSETINFO* const>(r.sets)[1];
  EXPECT_EQ(Val(set->type), AV_DATSET_EXTRA);
  EXPECT_EQ(Val(set->minor), 7u);
  ASSERT_EQ(Val(set->nfiles), 1);
  EXPECT_EQ(Val(AvPointer<const AV_DATFILEINFO* const>(set->files)[0]->type), AV_DATFILE_EXTRA);

  FakeWorker worker("m.txt", "prefix " + marker + " suffix");
  EXPECT_EQ(worker.Scan(lib_, r.handle), AV_OK);
  ASSERT_EQ(worker.Detections(), std::vector<std::string>{"Marker object"});
  EXPECT_EQ(worker.Of(AV_EV_DETECTED)[0]->type, 12);
  EXPECT_EQ(worker.Of(AV_EV_DETECTED)[0]->cleanable, 1u);
  FakeWorker eicar("e.txt", EicarObject());
  // Loading extra data must leave the main signatures working.
  EXPECT_EQ(eicar.Scan(lib_, r.handle), AV_OK);
  EXPECT_EQ(eicar.Detections(), std::vector<std::string>{"EICAR test file"});
  lib_.close(r.handle);
}

TEST_F(EngineStart, RefusesToStartOnUnusableData) {
  const std::string dat = CopyDefaultDat();
  // Builds a call on the copied data and applies one change to it.
  auto with = [&](const std::function<void(InitCall*)>& spoil) {
    InitCall call(dat);
    spoil(&call);
    return call;
  };
  // Valid files of ours that hold no signature at all: the core would call everything clean.
  TempDir empty;
  WriteFile(empty / "avvnames.dat", WriteDat(DatOf(DatKind::kNames)));
  WriteFile(empty / "avvscan.dat", WriteDat(DatOf(DatKind::kScan)));
  WriteFile(empty / "avvclean.dat", WriteDat(DatOf(DatKind::kClean)));
  // A scan file of another release than its names file.
  TempDir mixed;
  for (const char* name : {"avvnames.dat", "avvclean.dat"}) std::filesystem::copy_file(dat + "/" + name, mixed / name);
  DatFile newer;
  ASSERT_TRUE(ParseDat(ReadFile(dat + "/avvscan.dat"), &newer, nullptr));
  // Only the scan file's minor changes, so it no longer matches the names and clean files beside
  // it.
  newer.minor = 1;
  WriteFile(mixed / "avvscan.dat", WriteDat(newer));
  // The core's own database format under our name.
  TempDir foreign;
  for (const char* name : {"avvnames.dat", "avvclean.dat"}) std::filesystem::copy_file(dat + "/" + name, foreign / name);
  // A bare signature line with no header of our format, so the engine must reject it before
  // handing anything to the core.
  WriteFile(foreign / "avvscan.dat", "QF-TEST-EICAR:0:*:" + Hex(EicarTestString()) + "\n");
  // Signatures the core cannot parse.
  TempDir broken;
  for (const char* name : {"avvnames.dat", "avvclean.dat"}) std::filesystem::copy_file(dat + "/" + name, broken / name);
  DatFile bad = DatOf(DatKind::kScan);
  // The hex field holds non-hex characters, so the core refuses the line.
  bad.signatures = {{"ndb", {"QF-BAD:0:*:zz-not-hex"}}};
  WriteFile(broken / "avvscan.dat", WriteDat(bad));

  // Which file a failed start blames in its description: the index of the main file, 3 for the
  // extra file, kSetOnly when only the main set carries the status, kNone when nothing is described.
  constexpr int kSetOnly = -1, kNone = -2;
  struct Case {
    const char* name;
    InitCall call;
    uint16_t status;
    int blamed;
  };
  const Case cases[] = {
      {"no signatures", InitCall(empty.path()), AV_STATUS_NO_SIGNATURES, kSetOnly},
      {"scan file missing", with([](InitCall* c) { c->main_files[1] += ".gone"; }), AV_STATUS_DAT_MISSING, 1},
      {"extra file missing", with([&](InitCall* c) { c->extra_file = dat + "/extra.dat"; }), AV_STATUS_DAT_MISSING, 3},
      {"files in the wrong order", with([](InitCall* c) { std::swap(c->main_files[0], c->main_files[1]); }),
       AV_STATUS_DAT_INVALID, 0},
      {"mixed releases", InitCall(mixed.path()), AV_STATUS_DAT_INVALID, 1},
      {"not our format", InitCall(foreign.path()), AV_STATUS_DAT_INVALID, 1},
      {"signatures the core refuses", InitCall(broken.path()), AV_STATUS_DAT_INVALID, 1},
      {"wrong interface version", with([](InitCall* c) { c->version = AV_INTERFACE_VERSION + 1; }),
       AV_STATUS_BAD_VERSION, kNone},
      {"no interface version", with([](InitCall* c) { c->with_version = false; }), AV_STATUS_BAD_VERSION, kNone},
      {"no callback", with([](InitCall* c) { c->with_callback = false; }), AV_STATUS_BAD_LIST, kNone},
      {"two files in the set", with([](InitCall* c) { c->main_files.pop_back(); }), AV_STATUS_BAD_LIST, kNone},
      {"engine folder missing", with([](InitCall* c) { c->engine_dir = "/nonexistent/lib"; }), AV_STATUS_BAD_LIST,
       kNone},
      {"result of the wrong size", with([](InitCall* c) { c->result_size = 32; }), AV_STATUS_BAD_LIST, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AV_INITRESULT r;
    ASSERT_EQ(Initialise(lib_, c.call, &r), c.status);
    // Every failed start leaves the handle at 0.
    EXPECT_EQ(Val(r.handle), 0u);
    if (c.blamed == kNone) {
      EXPECT_EQ(Val(r.nsets), 0);
      continue;
    }
    // The description names every file it was given, in its order, and blames exactly one or none.
    std::vector<std::string> paths = c.call.main_files;
    // Expected description order: the main files, then the extra file if one was given.
    if (!c.call.extra_file.empty()) paths.push_back(c.call.extra_file);
    ASSERT_EQ(Val(r.nsets), c.call.extra_file.empty() ? 1 : 2);
    size_t at = 0;
    for (uint16_t n = 0; n < Val(r.nsets); ++n) {
      const AV_DATSETINFO* set = AvPointer<const AV_DATSETINFO* const>(r.sets)[n];
      // For kSetOnly the main set carries the status even though none of its files does.
      bool set_blamed = (n == 0 && c.blamed == kSetOnly);
      for (uint16_t m = 0; m < Val(set->nfiles); ++m, ++at) {
        const AV_DATFILEINFO* file = AvPointer<const AV_DATFILEINFO* const>(set->files)[m];
        ASSERT_LT(at, paths.size());
        EXPECT_EQ(std::string(AvPointer<const char>(file->path)), paths[at]);
        // `at` counts files across sets: 0 to 2 are the main files and 3 is the extra file. For
        // example, "extra file missing" blames at == 3, which is file 0 of set 2.
        const bool blamed = static_cast<int>(at) == c.blamed;
        EXPECT_EQ(Val(file->status), blamed ? c.status : 0) << paths[at];
        set_blamed = set_blamed || blamed;
      }
      // A set carries the failing status exactly when it is blamed itself or holds a blamed file.
      EXPECT_EQ(Val(set->status), set_blamed ? c.status : 0) << "set " << n + 1;
    }
    // Every given file must have been described, none skipped.
    EXPECT_EQ(at, paths.size());
  }
  // Null arguments are refused as a bad list.
  EXPECT_EQ(lib_.init(nullptr, nullptr), AV_STATUS_BAD_LIST);
}

// The tests' own build of the library records the tags of every call; the installed one has no
// such hook, whatever the environment says.
TEST_F(EngineStart, TestHookRecordsTheTagsOfEveryCallOnlyInTheTestsBuild) {
  struct Row {
    const char* name;
    std::string library;
    const char* expected;
  };
  const Row rows[] = {
      {"tests' build", SwitchableLibrary(), "AVInitialise 100 110 108 107\nAVScanObject 100 601 502 404 101 7 403\n"},
      {"installed", DefaultLibrary(), nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string log = dir_ / (std::string(row.name) + ".log");
    EngineLib lib(row.library);
    // The variable is set before start-up and cleared before close, and the expected log has no
    // AVClose line.
    setenv("MSCAN_TAG_LOG", log.c_str(), 1);
    AV_INITRESULT r;
    ASSERT_EQ(Initialise(lib, InitCall(), &r), AV_OK);
    FakeWorker worker("a", "b");
    ScanOptions options;
    options.extract = true;
    worker.Scan(lib, r.handle, options);
    unsetenv("MSCAN_TAG_LOG");
    lib.close(r.handle);
    if (row.expected) {
      EXPECT_EQ(ReadFile(log), row.expected);
    } else {
      // The installed library must not create the log, even with the variable set.
      EXPECT_FALSE(std::filesystem::exists(log));
    }
  }
}

}  // namespace
}  // namespace mscan::testing
