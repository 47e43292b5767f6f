// SAVI.so through its published calls, as sophos-worker drives it: the class object, an engine on
// the build's default virus data or on a test's own, sweeps with and without archives, results
// read twice, and disinfection of a buffer in place followed by a fresh sweep.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "savi/savi.h"
#include "savi_test_support.h"

namespace {

using mscan::testing::EicarObject;
using mscan::testing::MakeZip;
using mscan::testing::ReadFile;
using mscan::testing::TempDir;
using mscan::testing::WriteFile;

// Mirrors the result getters. disinfectable is a uint32_t because IsDisinfectable writes one.
struct Finding {
  std::u16string location, name;
  uint32_t type = 0, disinfectable = 0;
};

// Each test opens the library itself and reaches the engine only through DllGetClassObject and
// function tables, as an outside caller would.
class Savi : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = dlopen(savi::testing::DefaultLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    get_ = reinterpret_cast<DllGetClassObject_t>(dlsym(library_, "DllGetClassObject"));
    ASSERT_NE(get_, nullptr);
  }
  void TearDown() override {
    // The engine is released before dlclose because its function table and code live in the
    // library.
    if (engine_) engine_->vtbl->Release(engine_);
    if (library_) dlclose(library_);
  }

  // A new, initialised engine on the sav folder `dir`.
  SaviEngine* Engine(const std::string& dir) {
    // Goes through the class factory, creating the instance and then dropping the factory's
    // reference. The path is widened one byte per UTF-16 unit, so it is expected to be ASCII.
    void* object = nullptr;
    EXPECT_EQ(get_(&SAVI_CLSID, &SAVI_IID_CLASS_FACTORY, &object), SAVI_S_OK);
    auto* factory = static_cast<SaviClassFactory*>(object);
    void* instance = nullptr;
    EXPECT_EQ(factory->vtbl->CreateInstance(factory, nullptr, &SAVI_IID, &instance), SAVI_S_OK);
    factory->vtbl->Release(factory);
    engine_ = static_cast<SaviEngine*>(instance);
    // The data folder is set after InitializeEngine. Unusable data therefore shows up at the first
    // info or sweep call, as RefusesUnusableVirusData expects.
    EXPECT_EQ(engine_->vtbl->InitializeEngine(engine_), SAVI_S_OK);
    EXPECT_EQ(Set(u"VirusDataDir", SAVI_TYPE_TEXT, std::u16string(dir.begin(), dir.end())), SAVI_S_OK);
    return engine_;
  }
  SaviHResult Set(const std::u16string& name, uint32_t type, const std::u16string& value) {
    return engine_->vtbl->SetConfigValue(engine_, name.c_str(), type, value.c_str());
  }

  // Rewinds and then takes one item per Next until the status is no longer S_OK. Each result is
  // released once read. The 261-unit buffers fix the cut-off tested in
  // LongLocationsAreCutWithinTheBuffer.
  static std::vector<Finding> Read(SaviEnum* list) {
    std::vector<Finding> out;
    EXPECT_EQ(list->vtbl->Reset(list), SAVI_S_OK);
    void* item = nullptr;
    uint32_t fetched = 0;
    while (list->vtbl->Next(list, 1, &item, &fetched) == SAVI_S_OK) {
      auto* r = static_cast<SaviSweepResult*>(item);
      Finding f;
      char16_t text[261];
      uint32_t length = 0;
      EXPECT_EQ(r->vtbl->GetLocation(r, 261, text, &length), SAVI_S_OK);
      f.location = text;
      // The reported length must match the terminated text actually copied.
      EXPECT_EQ(length, f.location.size());
      EXPECT_EQ(r->vtbl->GetVirusName(r, 261, text, &length), SAVI_S_OK);
      f.name = text;
      EXPECT_EQ(r->vtbl->GetVirusType(r, &f.type), SAVI_S_OK);
      EXPECT_EQ(r->vtbl->IsDisinfectable(r, &f.disinfectable), SAVI_S_OK);
      r->vtbl->Release(r);
      out.push_back(f);
    }
    return out;
  }

  // Sweeps (or disinfects) `data`; the status, and the results.
  SaviHResult Sweep(std::string* data, std::vector<Finding>* found, bool disinfect = false,
                    const std::u16string& name = u"object") {
    void* out = nullptr;
    // Both calls take the same arguments, so one pointer serves sweep and disinfection.
    auto call = disinfect ? engine_->vtbl->DisinfectBuffer : engine_->vtbl->SweepBuffer;
    SaviHResult status = call(engine_, name.c_str(), static_cast<uint32_t>(data->size()),
                              reinterpret_cast<uint8_t*>(data->data()), &SAVI_IID_RESULTS, &out);
    if (out) {
      auto* list = static_cast<SaviEnum*>(out);
      *found = Read(list);
      // Read twice: the worker reads the results of a sweep again after a disinfection.
      EXPECT_EQ(Read(list).size(), found->size());
      list->vtbl->Release(list);
    }
    return status;
  }

  void* library_ = nullptr;
  DllGetClassObject_t get_ = nullptr;
  SaviEngine* engine_ = nullptr;
};

// Asking for the wrong class gives CLASS_NOT_AVAILABLE and clears the out pointer from the
// non-null sentinel 1. Asking for the wrong interface gives NO_INTERFACE, and a null out gives
// INVALID_ARG.
TEST_F(Savi, ClassObjectOnlyForTheEngineClass) {
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(get_(&SAVI_IID, &SAVI_IID_CLASS_FACTORY, &out), SAVI_E_CLASS_NOT_AVAILABLE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(get_(&SAVI_CLSID, &SAVI_IID, &out), SAVI_E_NO_INTERFACE);
  EXPECT_EQ(get_(&SAVI_CLSID, &SAVI_IID_CLASS_FACTORY, nullptr), SAVI_E_INVALID_ARG);
}

// The default data reports version "1.2.0", two viruses, the 2025-06-02 09:xx date and exactly one
// identity file; a second Next returns S_FALSE.
TEST_F(Savi, SweepsWithTheDefaultVirusData) {
  Engine(savi::testing::DefaultSavDir());
  uint32_t version = 0, viruses = 0;
  char16_t text[100];
  SaviSystemTime date{};
  void* ides = nullptr;
  ASSERT_EQ(engine_->vtbl->GetVirusEngineInfo(engine_, &version, text, 100, &date, &viruses, nullptr, &SAVI_IID_IDE,
                                              &ides),
            SAVI_S_OK);
  EXPECT_EQ(std::u16string(text), u"1.2.0");
  EXPECT_EQ(viruses, 2u);
  EXPECT_EQ(date.year, 2025);
  EXPECT_EQ(date.day, 2);
  EXPECT_EQ(date.hour, 9);
  ASSERT_NE(ides, nullptr);
  auto* list = static_cast<SaviEnum*>(ides);
  EXPECT_EQ(list->vtbl->Reset(list), SAVI_S_OK);
  void* item = nullptr;
  uint32_t fetched = 0;
  ASSERT_EQ(list->vtbl->Next(list, 1, &item, &fetched), SAVI_S_OK);
  auto* ide = static_cast<SaviIdentityFile*>(item);
  char16_t name[64];
  uint32_t length = 0;
  EXPECT_EQ(ide->vtbl->GetName(ide, 64, name, &length), SAVI_S_OK);
  EXPECT_EQ(std::u16string(name), u"qftest.ide");
  ide->vtbl->Release(ide);
  EXPECT_EQ(list->vtbl->Next(list, 1, &item, &fetched), SAVI_S_FALSE);
  list->vtbl->Release(list);

  std::vector<Finding> found;
  std::string eicar = EicarObject();
  // The name's non-ASCII é checks that the location comes back unchanged as UTF-16.
  ASSERT_EQ(Sweep(&eicar, &found, false, u"up/e\u00e9.txt"), SAVI_S_VIRUS_FOUND);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].location, u"up/e\u00e9.txt");
  EXPECT_EQ(found[0].name, u"EICAR-AV-Test");
  EXPECT_EQ(found[0].type, 0u);
  // EICAR has a cure in the default data (1), while the scanner test program has none (0).
  EXPECT_EQ(found[0].disinfectable, 1u);

  std::string scanner = ReadFile(mscan::testing::kScannerTestFile);
  ASSERT_EQ(Sweep(&scanner, &found), SAVI_S_VIRUS_FOUND);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, u"Scanner-Test-Program");
  EXPECT_EQ(found[0].disinfectable, 0u);

  std::string zip = MakeZip({{"in/eicar.com", EicarObject()}});
  EXPECT_EQ(Sweep(&zip, &found), SAVI_S_VIRUS_FOUND);
  // Turning off archive unpacking makes the same ZIP sweep clean; it is switched back on for the
  // later sweeps.
  EXPECT_EQ(Set(u"GrpArchiveUnpack", SAVI_TYPE_U32, u"0"), SAVI_S_OK);
  EXPECT_EQ(Sweep(&zip, &found), SAVI_S_OK) << "archives are not opened";
  EXPECT_EQ(Set(u"GrpArchiveUnpack", SAVI_TYPE_U32, u"1"), SAVI_S_OK);

  std::string text_object = "Quarterly report\n";
  EXPECT_EQ(Sweep(&text_object, &found), SAVI_S_OK);
  EXPECT_TRUE(found.empty());
  std::string empty;
  EXPECT_EQ(Sweep(&empty, &found), SAVI_S_OK);

  std::string encrypted = MakeZip({{"secret.com", EicarObject(), "pw"}});
  // A password-protected member is reported as SAVI_E_ENCRYPTED, not as clean.
  EXPECT_EQ(Sweep(&encrypted, &found), SAVI_E_ENCRYPTED);
}

// One check for each refusal: unknown name, text given for a number option, non-number value,
// number given for a text option, and a second InitializeEngine.
TEST_F(Savi, SettingsAreChecked) {
  Engine(savi::testing::DefaultSavDir());
  EXPECT_EQ(Set(u"NoSuchOption", SAVI_TYPE_U32, u"1"), SAVI_E_BAD_CONFIG_NAME);
  EXPECT_EQ(Set(u"FullSweep", SAVI_TYPE_TEXT, u"1"), SAVI_E_BAD_CONFIG_TYPE);
  EXPECT_EQ(Set(u"FullSweep", SAVI_TYPE_U32, u"yes"), SAVI_E_INVALID_ARG);
  EXPECT_EQ(Set(u"IdeDir", SAVI_TYPE_U32, u"1"), SAVI_E_BAD_CONFIG_TYPE);
  EXPECT_EQ(engine_->vtbl->InitializeEngine(engine_), SAVI_E_ALREADY_INITIALISED);
}

// Disinfection works on the caller's bytes: a disinfectable virus is blanked and the buffer is
// clean afterwards; one the data cannot cure, or one inside a compressed archive whose bytes do
// not show, stays and is reported again.
TEST_F(Savi, DisinfectsInPlaceAndSweepsAgain) {
  Engine(savi::testing::DefaultSavDir());
  std::vector<Finding> found;
  // EICAR is placed between other text. Disinfection overwrites exactly its length with blanks and
  // leaves "head " and " tail" as they were.
  std::string eicar = "head " + mscan::EicarTestString() + " tail";
  ASSERT_EQ(Sweep(&eicar, &found, true), SAVI_S_OK);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(eicar, "head " + std::string(mscan::EicarTestString().size(), ' ') + " tail");
  EXPECT_EQ(Sweep(&eicar, &found), SAVI_S_OK);

  std::string scanner = ReadFile(mscan::testing::kScannerTestFile);
  const std::string before = scanner;
  // The scanner test has no cure, so disinfection leaves every byte unchanged and still reports
  // the virus.
  EXPECT_EQ(Sweep(&scanner, &found, true), SAVI_S_VIRUS_FOUND);
  EXPECT_EQ(scanner, before);
  ASSERT_EQ(found.size(), 1u);

  std::string zip = MakeZip({{"eicar.com", EicarObject()}});
  EXPECT_EQ(Sweep(&zip, &found, true), SAVI_S_VIRUS_FOUND);

  std::string clean = "nothing here";
  EXPECT_EQ(Sweep(&clean, &found, true), SAVI_S_OK);
  EXPECT_EQ(clean, "nothing here");
}

// Cures are bytes, not text: bytes above 0x7F are found and overwritten like any other.
TEST_F(Savi, CuresBinaryBytes) {
  // Builds a main body with one virus whose 4 cure bytes include 0xE9, 0x80 and 0xFF and whose
  // fill is 0x00, plus an ndb signature on the same bytes.
  TempDir dir;
  savi::SavFile main_body = savi::testing::SavOf(savi::SavKind::kMain);
  const std::string bytes("\xE9\x80\xFF\x41", 4);
  main_body.viruses = {{"QF-HIGH", 4, bytes, 0x00, "High-Bytes"}};
  main_body.signatures = {{"ndb", {"QF-HIGH:0:*:" + mscan::testing::Hex(bytes)}}};
  WriteFile(dir / "savmain.vdb", savi::WriteSav(main_body));
  Engine(dir.path());
  std::vector<Finding> found;
  std::string data = "ab" + bytes + "cd" + bytes;
  ASSERT_EQ(Sweep(&data, &found), SAVI_S_VIRUS_FOUND);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].name, u"High-Bytes");
  // Both occurrences are cured, each turned into four NUL bytes, while "ab" and "cd" stay.
  EXPECT_EQ(Sweep(&data, &found, true), SAVI_S_OK);
  EXPECT_EQ(data, "ab" + std::string(4, '\0') + "cd" + std::string(4, '\0'));
}

// A streamed ZIP member (its size not declared up front) over the core's 100 MiB file limit with
// EICAR at its end: the core keeps only the first part of the member, so the sweep must not end
// clean; it reports the object as compressed beyond what was looked at.
TEST_F(Savi, AMemberCutAtTheCoreLimitIsNeverClean) {
  Engine(savi::testing::DefaultSavDir());
  TempDir dir;
  WriteFile(dir / "payload", EicarObject());
  // Python writes 110 MiB of zeros followed by EICAR into a member opened for writing, so its size
  // is not declared up front. 110 MiB is over the 100 MiB limit, and the test needs python3 on the
  // path.
  const std::string command =
      "python3 -c \"import sys, zipfile\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    with z.open('padded.bin', 'w') as f:\n"
      "        for i in range(110): f.write(bytes(1 << 20))\n"
      "        f.write(data)\n\" " + dir / "payload" + " " + dir / "big.zip";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string zip = ReadFile(dir / "big.zip");
  std::vector<Finding> found;
  // Only SAVI_E_COMPRESSED is reported, with no findings, because EICAR lies past the part that
  // was kept.
  EXPECT_EQ(Sweep(&zip, &found), SAVI_E_COMPRESSED);
  EXPECT_TRUE(found.empty());
  std::string small = MakeZip({{"in/eicar.com", EicarObject()}});
  EXPECT_EQ(Sweep(&small, &found), SAVI_S_VIRUS_FOUND) << "a member within the limits is read whole";
}

// Virus data the engine cannot use is refused, never scanned with: no main body, a main body
// without signatures, a damaged file.
TEST_F(Savi, RefusesUnusableVirusData) {
  TempDir dir;
  std::vector<Finding> found;
  std::string eicar = EicarObject();
  // Each case gets its own folder named after it, and "" leaves savmain.vdb out.
  struct Case {
    const char* what;
    std::string main_body;  // "" = no file
    SaviHResult status;
  };
  savi::SavFile no_signatures = savi::testing::SavOf(savi::SavKind::kMain);
  no_signatures.viruses = {{"QF-X", 0, "", 0, "X"}};
  const Case cases[] = {
      {"missing", "", SAVI_E_DATA_MISSING},
      {"no signatures", savi::WriteSav(no_signatures), SAVI_E_DATA_MISSING},
      {"damaged", "SAVDATA main 1.0 2025-13-01 00:00\n", SAVI_E_DATA_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string sav = dir / c.what;
    std::filesystem::create_directories(sav);
    if (!c.main_body.empty()) WriteFile(sav + "/savmain.vdb", c.main_body);
    // Engine overwrites engine_, so the previous case's engine is released first.
    if (engine_) engine_->vtbl->Release(engine_);
    Engine(sav);
    uint32_t viruses = 0;
    // Every output except the virus count is null. The info call must fail with the same status as
    // the sweep.
    EXPECT_EQ(engine_->vtbl->GetVirusEngineInfo(engine_, nullptr, nullptr, 0, nullptr, &viruses, nullptr, nullptr,
                                                nullptr),
              c.status);
    EXPECT_EQ(Sweep(&eicar, &found), c.status);
  }
}

// Locations longer than the caller's buffer are cut, terminated, and never split a surrogate pair.
TEST_F(Savi, LongLocationsAreCutWithinTheBuffer) {
  Engine(savi::testing::DefaultSavDir());
  // The name has 259 'a's, then a surrogate pair at units 259 and 260, then "tail". A 261-unit
  // buffer holds 260 units plus the terminator, and cutting at 260 would split the pair, so the
  // copy ends after the 259 'a's.
  std::u16string name(259, u'a');
  name += u"\U0001F600tail";  // a pair at characters 259 and 260
  std::string eicar = EicarObject();
  std::vector<Finding> found;
  ASSERT_EQ(Sweep(&eicar, &found, false, name), SAVI_S_VIRUS_FOUND);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].location, std::u16string(259, u'a'));
}

// The round trip covers the identity kind, a three-part version, cure bytes holding a NUL, fill
// 0x20, a name with blanks and an empty hdb section that is still counted.
TEST(SavFormat, ReadsWhatItWritesAndRefusesDamage) {
  savi::SavFile f = savi::testing::SavOf(savi::SavKind::kIdentity, "5.94.1");
  f.viruses = {{"QF-A", 3, std::string("\x00\x01", 2), 0x20, "Name with blanks"}, {"QF-B", 7, "", 0, "B"}};
  f.signatures = {{"ndb", {"QF-A:0:*:0001"}}, {"hdb", {}}};
  savi::SavFile back;
  std::string error;
  ASSERT_TRUE(savi::ParseSav(savi::WriteSav(f), &back, &error)) << error;
  EXPECT_EQ(back.version, "5.94.1");
  ASSERT_EQ(back.viruses.size(), 2u);
  EXPECT_EQ(back.viruses[0].cure_bytes, std::string("\x00\x01", 2));
  EXPECT_EQ(back.viruses[0].cure_fill, 0x20);
  EXPECT_EQ(back.viruses[0].name, "Name with blanks");
  EXPECT_TRUE(back.viruses[1].cure_bytes.empty());
  EXPECT_EQ(back.signatures.size(), 2u);

  // Each entry breaks one rule: empty text, wrong magic, unknown kind, empty version part, 30
  // February, 24:00, a line outside a section, a non-hex cure, a two-byte fill, '/' in an id, a
  // missing name and an unknown section.
  const char* const kBad[] = {
      "",
      "MSCANDAT main 1.0 2025-06-02 09:30\n",
      "SAVDATA other 1.0 2025-06-02 09:30\n",
      "SAVDATA main 1..0 2025-06-02 09:30\n",
      "SAVDATA main 1.0 2025-02-30 09:30\n",
      "SAVDATA main 1.0 2025-06-02 24:00\n",
      "SAVDATA main 1.0 2025-06-02 09:30\nQF-A:0:*:00\n",
      "SAVDATA main 1.0 2025-06-02 09:30\n[viruses]\nQF-A 0 0g=20 Name\n",
      "SAVDATA main 1.0 2025-06-02 09:30\n[viruses]\nQF-A 0 00=2020 Name\n",
      "SAVDATA main 1.0 2025-06-02 09:30\n[viruses]\nQF/A 0 - Name\n",
      "SAVDATA main 1.0 2025-06-02 09:30\n[viruses]\nQF-A 0 -\n",
      "SAVDATA main 1.0 2025-06-02 09:30\n[exe]\n",
  };
  for (const char* bad : kBad) {
    EXPECT_FALSE(savi::ParseSav(bad, &back, &error)) << bad;
  }
  // The 36 characters include a trailing NUL, which must make the file count as binary.
  EXPECT_FALSE(savi::ParseSav(std::string("SAVDATA main 1.0 2025-06-02 09:30\n\0", 36), &back, &error));
}

}  // namespace
