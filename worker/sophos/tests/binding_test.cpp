// The SAVI binding in this process on the build's SAVI.so: start-up, what it reports, and the
// replies of sweeps and disinfections, including names the engine cannot take and more results
// than the reply's text holds. The result reader is also driven by enumerators of the test's own
// that fail part way.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "binding_fixture.h"

namespace {

using mscan::testing::EicarObject;
using mscan::testing::MakeZip;
using mscan::testing::ReadFile;
using mscan::testing::WriteFile;
using sophos_testing::Val;

// Each test gets the fixture's private base directory with the trace at level 7, so lines the
// binding logs can be searched.
class SophosBinding : public sophos_testing::BindingFixture {};

// Start-up followed by both reports built from the same engine; the expected values come from the
// build's test engine and its default virus data.
TEST_F(SophosBinding, StartsAndDescribesTheEngine) {
  SeaSophosEngine* engine = StartedEngine();
  EXPECT_EQ(engine->version_text, "1.2.0");
  EXPECT_EQ(engine->viruses, 2u);
  EXPECT_EQ(engine->identities, nullptr) << "the identity list is released after the start-up";
  SeaInitReply init;
  std::memset(&init, 0, sizeof init);
  SeaSophosFillInitReply(*engine, &init);
  EXPECT_STREQ(init.EngineName, "Sophos SAVI");
  EXPECT_STREQ(init.EngineVersion, "1.2.0");
  EXPECT_EQ(Val(init.signatures), 2u);
  // Only a prefix of the details is compared, since the install time's text comes from
  // SeaInstallTimeText.
  const std::string details = SeaSophosEngineDetails(*engine, "1700000000");
  EXPECT_EQ(details.rfind("Engine Details:\r\nVersion: 1.2.0\r\n\r\n"
                          "Main Virus Definitions:\r\nDate: (D/M/Y hh:mm) : 2/6/2025 09:30\r\n"
                          "Last successful update installed on:",
                          0),
            0u)
      << details;
  const std::string trace = Trace();
  // Each setting SeaStartSavi makes must appear in the trace, together with the version and date
  // lines.
  for (const char* line : {"SetConfigValue VirusDataDir=", "SetConfigValue IdeDir=", "SetConfigValue GrpArchiveUnpack=1",
                           "SetConfigValue ConcatenatedArchives=1", "SetConfigValue FullSweep=1",
                           "SetConfigValue EnableAutoStop=0", "SetConfigValue ProductMobile=0",
                           "SAV version string               : 1.2.0",
                           "Date of main virus data (D/M/Y hh:mm) : 2/6/2025 09:30"}) {
    EXPECT_NE(trace.find(line), std::string::npos) << line;
  }
}

TEST_F(SophosBinding, RepliesToSweepsAndDisinfections) {
  StartedEngine();
  // The test string sits inside other text so that cleaning is seen to change only its bytes.
  const std::string eicar_text = "head " + mscan::EicarTestString() + " tail";
  const std::string zip = MakeZip({{"in/eicar.com", EicarObject()}});
  const std::string scanner = ReadFile(mscan::testing::kScannerTestFile);
  struct Case {
    const char* what;
    SeaAction action;
    std::string data;
    uint32_t parameter;
    int32_t rc;
    std::string text;
    const char* virus;
  };
  // The zip is found with parameter 1 and passes with 0, so 1 carries the extract bit; clean text
  // stays OK because cleaning follows only a sweep that found something, and the zip cannot be
  // cleaned.
  const Case cases[] = {
      {"eicar", SeaAction::SCAN_BUFFER, eicar_text, 1, SEA_RC_INFECTED,
       "obj is infected with EICAR-AV-Test (Non-virus)", "EICAR-AV-Test"},
      {"text", SeaAction::SCAN_BUFFER, "Quarterly report\n", 1, SEA_RC_OK, "Scan result: OK", ""},
      {"zip", SeaAction::SCAN_BUFFER, zip, 1, SEA_RC_INFECTED, "obj is infected with EICAR-AV-Test (Non-virus)",
       "EICAR-AV-Test"},
      {"zip unopened", SeaAction::SCAN_BUFFER, zip, 0, SEA_RC_OK, "Scan result: OK", ""},
      {"clean eicar", SeaAction::CLEAN_BUFFER, eicar_text, 1, SEA_RC_CLEANED,
       "obj was infected with EICAR-AV-Test (Non-virus): infection cleaned", "EICAR-AV-Test"},
      {"clean scanner", SeaAction::CLEAN_BUFFER, scanner, 1, SEA_RC_CLEAN_FAILED,
       "obj is infected with Scanner-Test-Program (Pattern): cleaning not possible", "Scanner-Test-Program"},
      {"clean zip", SeaAction::CLEAN_BUFFER, zip, 1, SEA_RC_CLEAN_FAILED,
       "obj is infected with EICAR-AV-Test (Non-virus): cleaning not possible", "EICAR-AV-Test"},
      {"clean text", SeaAction::CLEAN_BUFFER, "memo", 1, SEA_RC_OK, "Scan result: OK", ""},
      {"encrypted", SeaAction::SCAN_BUFFER, MakeZip({{"s.com", EicarObject(), "pw"}}), 1, SEA_RC_NOT_SCANNED,
       "Scan could not be completed. The file is encrypted.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string data = c.data;
    // data is a copy, so disinfection changes only this copy and each case starts from its own
    // bytes.
    auto reply = Scan(c.action, "obj", &data, c.parameter);
    EXPECT_EQ(Val(reply->rc), c.rc);
    EXPECT_EQ(std::string(reply->text), c.text);
    EXPECT_STREQ(reply->virusname, c.virus);
    const bool found = *c.virus != '\0';
    EXPECT_EQ(Val(reply->infections), found ? 1u : 0u);
    EXPECT_EQ(Val(reply->detection), found ? 1u : 0u);
    EXPECT_EQ(Val(reply->category), found ? 1u : 0u);
  }
  // The cleaned object is what the request's frame now holds.
  std::string data = eicar_text;
  auto reply = Scan(SeaAction::CLEAN_BUFFER, "obj", &data);
  EXPECT_EQ(Val(reply->rc), SEA_RC_CLEANED);
  EXPECT_EQ(Val(reply->cleanable), 1);
  // The engine replaced the test string with as many spaces, keeping the object's length.
  EXPECT_EQ(data, "head " + std::string(mscan::EicarTestString().size(), ' ') + " tail");
}

// Names the engine cannot take or report whole: an object name that is not UTF-8 never reaches
// the engine; a 4,000-character name is reported cut, within the reply's fields.
TEST_F(SophosBinding, ObjectNamesOutsideWhatTheEngineTakes) {
  StartedEngine();
  std::string eicar = EicarObject();
  // 0xC3 starts a two-byte UTF-8 sequence and '(' cannot continue it, so the name does not
  // convert.
  auto reply = Scan(SeaAction::SCAN_BUFFER, "bad\xC3(name", &eicar);
  // The conversion failure reaches the error table as SAVI_E_FAIL, which has no row, hence the
  // unknown text and SEA_RC_BAD_PARAMETER.
  EXPECT_EQ(Val(reply->rc), SEA_RC_BAD_PARAMETER);
  EXPECT_STREQ(reply->text, "Unknown SAVI error. ");
  const std::string trace = Trace();
  EXPECT_NE(trace.find("Error converting object name to Unicode: 0x0"), std::string::npos);
  EXPECT_EQ(trace.find("SweepBuffer() returned"), std::string::npos) << "the sweep is not called";

  // The multi-byte character lies far beyond what the engine reports, so the reply shows only the
  // first 260 characters.
  const std::string long_name = std::string(3990, 'n') + "\xE2\x82\xAC.txt";  // ends with a euro sign
  reply = Scan(SeaAction::SCAN_BUFFER, long_name, &eicar);
  EXPECT_EQ(Val(reply->rc), SEA_RC_INFECTED);
  const std::string text(reply->text);
  // The engine reports 260 characters of the location.
  EXPECT_EQ(text, std::string(260, 'n') + " is infected with EICAR-AV-Test (Non-virus)");
  reply = Scan(SeaAction::CLEAN_BUFFER, long_name, &eicar);
  EXPECT_EQ(Val(reply->rc), SEA_RC_CLEANED);
}

// A sweep with 200 results: all are counted, the text holds as many as fit in 511 characters and
// the cleaned suffix is kept; the virus name is the last result's.
TEST_F(SophosBinding, ManyResultsStayWithinTheFields) {
  // A version folder with default data plus an identity file of 200 entries that all match one
  // marker, so a single sweep reports 200 results.
  savi::testing::InstallSaviFolder(dir_);
  savi::SavFile many = savi::testing::SavOf(savi::SavKind::kIdentity);
  const std::string marker = "MANY-RESULTS-MARKER";
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "QF-MANY-%03d", i);
    // Each entry has type 2, which prints as (Pattern), and a name of 200 V's plus its id, long
    // enough that only a few results fit in 511 characters.
    many.viruses.push_back({id, 2, marker, 'x', std::string(200, 'V') + id});
    lines.push_back(std::string(id) + ":0:*:" + mscan::testing::Hex(marker));
  }
  many.signatures = {{"ndb", lines}};
  // Written into the default folder that Engine() points at, before the engine starts.
  WriteFile(dir_ + "/sophos/default/sav/many.ide", savi::WriteSav(many));
  SeaSophosEngine* engine = Engine();
  ASSERT_EQ(SeaLoadlib_libengine(engine), 0);
  ASSERT_EQ(SeaStartSavi(engine), 0);

  std::string data = "a " + marker + " b";
  auto reply = Scan(SeaAction::SCAN_BUFFER, "many", &data);
  EXPECT_EQ(Val(reply->rc), SEA_RC_INFECTED);
  EXPECT_EQ(Val(reply->infections), 200u);
  // 511 is kTextMax: the text is filled to the limit though most results do not fit.
  EXPECT_EQ(std::strlen(reply->text), 511u);
  EXPECT_EQ(std::string(reply->text).rfind("many is infected with VVV", 0), 0u);
  EXPECT_NE(std::string(reply->text).find(" (Pattern); many is infected with "), std::string::npos);
  EXPECT_EQ(std::string(reply->virusname).rfind(std::string(200, 'V') + "QF-MANY-", 0), 0u) << reply->virusname;

  reply = Scan(SeaAction::CLEAN_BUFFER, "many", &data);
  EXPECT_EQ(Val(reply->rc), SEA_RC_CLEANED);
  const std::string text(reply->text);
  EXPECT_EQ(text.size(), 511u);
  // The 24-byte suffix survives at the end because set_text_with_suffix cuts the results to 487
  // bytes first.
  EXPECT_EQ(text.substr(text.size() - 24), ": 200 infections cleaned") << text;
  // The marker comes back as the same number of 'x' bytes.
  EXPECT_EQ(data, "a " + std::string(marker.size(), 'x') + " b");
}

TEST_F(SophosBinding, StartUpFailures) {
  // No library at all.
  EXPECT_EQ(SeaLoadlib_libengine(Engine()), -1);
  EXPECT_NE(Trace().find("SeaLoadlib_libengine(): Failed to open SAVI.so from "), std::string::npos);

  // A library without the class-object function.
  namespace fs = std::filesystem;
  // A library built without the class-object function, placed where a ten-digit version folder
  // expects it.
  fs::create_directories(dir_ + "/sophos/1700000000/lib");
  fs::copy_file(std::string(QF_TEST_BIN_DIR_DEFAULT) + "/savi_without_class_object.so",
                dir_ + "/sophos/1700000000/lib/SAVI.so");
  EXPECT_EQ(SeaLoadlib_libengine(Engine("1700000000")), -1);
  EXPECT_NE(Trace().find("SeaLoadlib_libengine(): Cannot load symbol DllGetClassObject(): "), std::string::npos);
  EXPECT_EQ(engine_->library, nullptr);

  // A version folder name that is not one.
  EXPECT_EQ(SeaLoadlib_libengine(Engine("../../x")), -1);

  // A sav folder without signatures: the engine refuses, the worker ends with 6.
  const std::string sav = savi::testing::InstallSaviFolder(dir_, "1700000001");
  fs::remove(sav + "/savmain.vdb");
  fs::remove(sav + "/qftest.ide");
  WriteFile(sav + "/savmain.vdb", savi::WriteSav(savi::testing::SavOf(savi::SavKind::kMain)));
  SeaSophosEngine* engine = Engine("1700000001");
  ASSERT_EQ(SeaLoadlib_libengine(engine), 0);
  // Loading succeeds; SeaStartSavi gets past initialisation and stops at the engine-info call,
  // whose status the trace shows in hex.
  EXPECT_EQ(SeaStartSavi(engine), 6);
  EXPECT_NE(Trace().find("Failed to get virus engine info from SAVI interface [0xa0040220]."), std::string::npos);
}

// --- the result reader on enumerators of the test's own ---------------------------------------

// Results that answer from a table; `fail_call` (1..4) makes that call of the `fail_item`-th
// result fail.
struct FakeResults {
  // iface comes first so the SaviEnum pointer the reader gets can be cast back to FakeResults.
  SaviEnum iface;
  FakeResults* self;
  // position is the next index Next hands out and doubles as the count of items fetched.
  int position = 0;
  int count = 0;
  int fail_item = 0;
  int fail_call = 0;
  bool reset_fails = false;
  // Counted by the items' Release, to check the reader releases every result it fetched.
  int released_items = 0;
};

struct FakeItem {
  // First member, so item() can cast a SaviSweepResult pointer back to its FakeItem.
  SaviSweepResult iface;
  FakeResults* owner;
  int index;
};

// Copies at most size - 1 units and terminates, so out never overruns size.
SaviHResult fake_text(const std::u16string& text, uint32_t size, char16_t* out, uint32_t* length) {
  size_t n = std::min<size_t>(text.size(), size - 1);
  text.copy(out, n);
  out[n] = 0;
  *length = static_cast<uint32_t>(n);
  return 0;
}
FakeItem* item(SaviSweepResult* r) { return reinterpret_cast<FakeItem*>(r); }
// Call numbers: 1 location, 2 virus name, 3 disinfectable flag, 4 virus type, the order read_item
// makes them in; a fail_item of -1 matches no index.
bool fails(SaviSweepResult* r, int call) { return item(r)->index == item(r)->owner->fail_item && item(r)->owner->fail_call == call; }

// The lambdas follow the member order of SaviSweepResultVtbl, as aggregate initialisation
// requires.
const SaviSweepResultVtbl kFakeItemVtbl = {
    [](SaviSweepResult*, const SaviGuid*, void**) -> SaviHResult { return SAVI_E_NO_INTERFACE; },
    [](SaviSweepResult*) -> uint32_t { return 2; },
    [](SaviSweepResult* r) -> uint32_t {
      // Release deletes the item, so a result must not be touched after the reader releases it.
      ++item(r)->owner->released_items;
      delete item(r);
      return 0;
    },
    [](SaviSweepResult* r, uint32_t* flag) -> SaviHResult {
      *flag = item(r)->index != 2;
      return fails(r, 3) ? SAVI_E_FAIL : 0;
    },
    [](SaviSweepResult* r, uint32_t* type) -> SaviHResult {
      *type = static_cast<uint32_t>(item(r)->index);
      return fails(r, 4) ? SAVI_E_FAIL : 0;
    },
    [](SaviSweepResult* r, uint32_t size, char16_t* out, uint32_t* length) -> SaviHResult {
      if (fails(r, 2)) return SAVI_E_FAIL;
      return fake_text(u"Virus-" + std::u16string(1, static_cast<char16_t>(u'0' + item(r)->index)), size, out, length);
    },
    [](SaviSweepResult* r, uint32_t size, char16_t* out, uint32_t* length) -> SaviHResult {
      if (fails(r, 1)) return SAVI_E_FAIL;
      return fake_text(u"loc", size, out, length);
    },
};

FakeResults* results(SaviEnum* e) { return reinterpret_cast<FakeResults*>(e); }
const SaviEnumVtbl kFakeEnumVtbl = {
    [](SaviEnum*, const SaviGuid*, void**) -> SaviHResult { return SAVI_E_NO_INTERFACE; },
    [](SaviEnum*) -> uint32_t { return 2; },
    [](SaviEnum*) -> uint32_t { return 1; },
    [](SaviEnum* e, uint32_t, void** out, uint32_t* fetched) -> SaviHResult {
      FakeResults* r = results(e);
      // Past count, Next returns SAVI_S_FALSE with nothing fetched, which ends the reader's loop.
      if (r->position >= r->count) {
        *fetched = 0;
        return SAVI_S_FALSE;
      }
      *out = new FakeItem{{&kFakeItemVtbl}, r, r->position++};
      *fetched = 1;
      return 0;
    },
    [](SaviEnum*, uint32_t) -> SaviHResult { return SAVI_E_NOT_IMPLEMENTED; },
    [](SaviEnum* e) -> SaviHResult {
      // Reset moves back to the start even when it then reports failure.
      results(e)->position = 0;
      return results(e)->reset_fails ? SAVI_E_FAIL : 0;
    },
    [](SaviEnum*, SaviEnum**) -> SaviHResult { return SAVI_E_NOT_IMPLEMENTED; },
};

TEST(SeaReadSweepResults, ReadsUntilACallFailsAndKeepsWhatWasBuilt) {
  struct Case {
    int fail_item, fail_call;
    int rc;
    uint32_t infections;
    const char* text;
    const char* virus;
  };
  // Traced on three results: a failing location read on item 1 keeps item 0 only; a failing name
  // read also keeps item 1's 'loc is infected with '; a failing type read keeps its name in
  // virusname; a failing flag on item 0 keeps its name but counts nothing.
  const Case cases[] = {
      {-1, 0, 0, 3,
       "loc is infected with Virus-0 (Non-virus); loc is infected with Virus-1 (Identity); "
       "loc is infected with Virus-2 (Pattern)",
       "Virus-2"},
      {1, 1, 5, 1, "loc is infected with Virus-0 (Non-virus)", "Virus-0"},
      {1, 2, 5, 1, "loc is infected with Virus-0 (Non-virus); loc is infected with ", "Virus-0"},
      {1, 4, 5, 1, "loc is infected with Virus-0 (Non-virus); loc is infected with Virus-1", "Virus-1"},
      {0, 3, 5, 0, "loc is infected with Virus-0", "Virus-0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fail_item) + "/" + std::to_string(c.fail_call));
    FakeResults fake{{&kFakeEnumVtbl}, nullptr};
    fake.count = 3;
    fake.fail_item = c.fail_item;
    fake.fail_call = c.fail_call;
    SeaReply reply;
    std::memset(&reply, 0, sizeof reply);
    EXPECT_EQ(SeaReadSweepResults(&fake.iface, &reply, false), c.rc);
    EXPECT_EQ(Val(reply.infections), c.infections);
    EXPECT_STREQ(reply.text, c.text);
    EXPECT_STREQ(reply.virusname, c.virus);
    EXPECT_EQ(fake.released_items, fake.position) << "every fetched item is released";
  }
  // All three read: the third is not disinfectable.
  FakeResults fake{{&kFakeEnumVtbl}, nullptr};
  fake.count = 3;
  SeaReply reply;
  std::memset(&reply, 0, sizeof reply);
  // was set to true turns each text into 'was infected with'.
  SeaReadSweepResults(&fake.iface, &reply, true);
  EXPECT_EQ(Val(reply.cleanable), 0);
  EXPECT_EQ(Val(reply.detection), 1u);
  EXPECT_NE(std::string(reply.text).find("loc was infected with Virus-1 (Identity)"), std::string::npos);

  EXPECT_EQ(SeaReadSweepResults(nullptr, &reply, false), 9);
  fake.reset_fails = true;
  std::memset(&reply, 0, sizeof reply);
  // A failing Reset returns 5 before any result is fetched.
  EXPECT_EQ(SeaReadSweepResults(&fake.iface, &reply, false), 5);
  EXPECT_EQ(Val(reply.infections), 0u);
}

TEST(SeaSaviErrorText, MapsStatusesToTextsAndCodes) {
  struct Case {
    uint32_t status;
    int32_t rc;
    const char* text;
  };
  // A spread of rows from the table, plus two statuses with no row.
  const Case cases[] = {
      {0x00000001, 7, "The function call partly succeeded. "},
      {0x2004021E, 5, "The main body of virus data is out of date. "},
      {0x80004002, 9, "The caller specified a unknown interface (REFIID). "},
      {0xA0040200, 6, "The SAVI interface could not be initialized. "},
      {0xA0040207, 7, "InterCheck could not be disabled. "},
      {0xA004020A, 10, "SAVI upgrade failed. "},
      {0xA0040220, 5, "The main body of virus data is missing. "},
      {0xA0040237, 7, "Scan terminated because the Virus Engine hit its storage recursion limit. "},
      {0x80004005, 9, "Unknown SAVI error. "},
      {0x12345678, 9, "Unknown SAVI error. "},
  };
  for (const Case& c : cases) {
    char text[512];
    // Cast to SaviHResult so rows with the top bit set arrive as negative values, which
    // SeaSaviErrorText compares as unsigned.
    EXPECT_EQ(SeaSaviErrorText(static_cast<SaviHResult>(c.status), text, sizeof text), c.rc) << std::hex << c.status;
    EXPECT_STREQ(text, c.text);
  }
  char small[8];
  // An 8-byte buffer keeps 7 characters and the terminator.
  SeaSaviErrorText(0xA0040231, small, sizeof small);
  EXPECT_STREQ(small, "Problem");
}

}  // namespace
