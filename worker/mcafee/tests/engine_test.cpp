// The binding against the real engine library of the build: start-up on the default virus data
// (and with extra.dat), what the worker reports about the engine, and requests scanned end to end
// into reply records, archives, encrypted objects, clean requests and scan failures included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "binding_fixture.h"
#include "child_process.h"
#include "mcafee/binding.h"

namespace {

using mcafee_testing::Request;
using mcafee_testing::Scan;
using mscan::testing::EicarObject;
using mscan::testing::MakeZip;
using mscan::testing::ReadFile;

// Pins the time zone so the dates in the engine details text are the same on every host. Also
// provides the file that the switchable test library writes its call tags to.
class McAfeeEngine : public mcafee_testing::BindingFixture {
 protected:
  void SetUp() override {
    BindingFixture::SetUp();
    // Under UTC, timestamp 1700000000 prints as Tue Nov 14 22:13:20 2023 and 0 prints as the
    // epoch.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    // The variable applies to the whole process. Unsetting it stops libraries in later tests from
    // writing tags.
    unsetenv("MSCAN_TAG_LOG");
    BindingFixture::TearDown();
  }
  std::string TagLog() const { return dir_ + "/tags.log"; }
};

TEST_F(McAfeeEngine, StartsOnTheDefaultVirusData) {
  auto engine = StartedEngine();
  EXPECT_EQ(engine->version[0], 5u);
  EXPECT_EQ(engine->version[1], 8u);
  EXPECT_EQ(engine->EngineVersion, "5.8." + std::to_string(engine->version[2]));
  EXPECT_EQ(engine->DATVersion, "1001.0");
  EXPECT_EQ(engine->signatures, 2u);
  ASSERT_EQ(engine->sets.size(), 1u);
  ASSERT_EQ(engine->sets[0].files.size(), 3u);
  EXPECT_EQ(engine->sets[0].files[1].path, dir_ + "/mcafee/default/dat/avvscan.dat");

  auto init = std::make_unique<SeaInitReply>();
  SeaMcAfeeFillInitReply(*engine, init.get());
  EXPECT_STREQ(init->EngineName, "McAfee");
  // The init reply carries only major.minor, while EngineVersion keeps the third number.
  EXPECT_STREQ(init->EngineVersion, "5.8");
  EXPECT_STREQ(init->DATVersion, "1001.0");
  EXPECT_EQ(init->signatures, 2u);

  std::string trace = Trace();
  EXPECT_NE(trace.find("SeaLoadlib_libengine(): Opening mscan64a.so from " + dir_ + "/mcafee/default/lib/mscan64a.so"),
            std::string::npos);
  EXPECT_NE(trace.find("Engine is initialized: version = 5.8."), std::string::npos);
  EXPECT_NE(trace.find("Number of DAT set structures = 1"), std::string::npos);
  EXPECT_NE(trace.find(" - DAT set 1: version = 1001.0"), std::string::npos);
  EXPECT_NE(trace.find("   - DAT file 3: date = 2.6.2025"), std::string::npos);
  // Without an extra.dat file, the trace holds no extra-set line.
  EXPECT_EQ(trace.find("EXTRA.DAT found"), std::string::npos);
  // Unloading releases the library handle and resets it to null.
  SeaUnloadEngine(engine.get());
  EXPECT_EQ(engine->library, nullptr);
}

TEST_F(McAfeeEngine, WritesTheEngineDetails) {
  auto engine = StartedEngine();
  const std::string dat = dir_ + "/mcafee/default/dat/";
  // Lines end in CRLF and each block ends with a blank line. The final date line ends in the ctime
  // newline followed by CRLF.
  std::string expected =
      "Product Version: 3.1.13\r\nBuild: 873\r\n\r\n"
      "Engine Details:\r\nVersion: 5.8\r\n\r\n"
      "Virus Definitions Details:\r\n"
      "Version: 1001.0\r\n\r\n";
  for (const char* name : {"avvnames.dat", "avvscan.dat", "avvclean.dat"}) {
    expected += "File: " + dat + name + "\r\nDate: 2.6.2025\r\n\r\n";
  }
  // The "default" folder name is no timestamp, and the printed install time is the epoch in UTC.
  expected += "Last successful update installed on:Thu Jan  1 00:00:00 1970\n\r\n";
  EXPECT_EQ(SeaMcAfeeEngineDetails(*engine), expected);

  // A version folder of the updater: its name is the install time.
  auto updated = StartedEngine("1700000000");
  std::string text = SeaMcAfeeEngineDetails(*updated);
  EXPECT_NE(text.find("Last successful update installed on:Tue Nov 14 22:13:20 2023\n\r\n"), std::string::npos);

  // An engine that reports no virus data ends the file after the heading.
  SeaMcAfeeEngine bare;
  bare.version[0] = 5;
  bare.version[1] = 8;
  EXPECT_EQ(SeaMcAfeeEngineDetails(bare),
            "Product Version: 3.1.13\r\nBuild: 873\r\n\r\nEngine Details:\r\nVersion: 5.8\r\n\r\n"
            "Virus Definitions Details:\r\n");
}

// The empty extra.dat gives an AVInitialise call with tags 100 110 108 107 and one set. A real
// file adds tag 112 and a second set of type AV_DATSET_EXTRA.
TEST_F(McAfeeEngine, ExtraDatIsPassedOnlyWhenItHoldsSomething) {
  // The tests' own build of the engine records the tags of every call.
  const std::string dat = mscan::testing::InstallEngineFolder(dir_, "default", mscan::testing::SwitchableLibrary());
  setenv("MSCAN_TAG_LOG", TagLog().c_str(), 1);
  {
    mscan::testing::WriteFile(dat + "/extra.dat", "");
    auto engine = Engine();
    ASSERT_EQ(SeaLoadlib_libengine(engine.get()), 0);
    ASSERT_EQ(SeaStartEngine(engine.get()), 0);
    EXPECT_EQ(engine->sets.size(), 1u);
  }
  // An extra file with one name of type 4, which the texts table maps to category 7 and the
  // "packaged with" wording. Its only signature matches the marker string.
  mscan::DatFile extra = mscan::testing::DatOf(mscan::DatKind::kExtra, 1001, 4);
  extra.names = {{"QF-TEST-MARKER", 4, "Marker packer"}};
  extra.signatures = {{"ndb", {"QF-TEST-MARKER:0:*:" + mscan::testing::Hex("QF-EXTRA-MARKER-51e2")}}};
  mscan::testing::WriteFile(dat + "/extra.dat", mscan::WriteDat(extra));
  auto engine = Engine();
  ASSERT_EQ(SeaLoadlib_libengine(engine.get()), 0);
  ASSERT_EQ(SeaStartEngine(engine.get()), 0);
  EXPECT_EQ(ReadFile(TagLog()), "AVInitialise 100 110 108 107\nAVInitialise 100 110 112 108 107\n");
  ASSERT_EQ(engine->sets.size(), 2u);
  EXPECT_EQ(engine->sets[1].type, AV_DATSET_EXTRA);
  // signatures counts the first set's 2 signatures even when the extra set is loaded.
  EXPECT_EQ(engine->signatures, 2u) << "the first set only";
  std::string details = SeaMcAfeeEngineDetails(*engine);
  // Every block repeats the first set's version.
  EXPECT_NE(details.find("Date: 2.6.2025\r\n\r\nVersion: 1001.0\r\n\r\nExtra.dat file loaded!\r\n\r\nLast successful"),
            std::string::npos)
      << details;
  EXPECT_NE(Trace().find("SeaInitialiseEngine(): EXTRA.DAT found: " + dat + "/extra.dat"), std::string::npos);

  // The marker is matched only by the extra set's signature, so an infected reply proves the file
  // reached the engine.
  auto reply = Scan(engine.get(), SeaAction::SCAN_BUFFER, "tool.bin", "xx QF-EXTRA-MARKER-51e2 xx");
  EXPECT_EQ(reply->rc, SEA_RC_INFECTED);
  EXPECT_EQ(reply->category, 7u);
  EXPECT_STREQ(reply->text, "tool.bin is packaged with Marker packer");
}

// An end-to-end table on one started engine. Every row reuses the engine, so state left by one
// scan must not change the next reply.
TEST_F(McAfeeEngine, ScansRequestsIntoReplies) {
  auto engine = StartedEngine();
  const std::string zip = MakeZip({{"notes.txt", "minutes\n"}, {"eicar.com", EicarObject()}});
  const std::string encrypted = MakeZip({{"eicar.com", EicarObject(), "secret"}});
  // Twenty-two nested archive levels, more than the twenty levels of the scan state, so the engine
  // reaches its nesting limit.
  const std::string deep = mscan::testing::NestedZip("eicar.com", EicarObject(), 22);
  const SeaAction scan = SeaAction::SCAN_BUFFER;
  const SeaAction clean = SeaAction::CLEAN_BUFFER;
  struct Case {
    const char* name;
    SeaAction action;
    std::string object;
    std::string data;
    uint32_t parameter;
    int32_t rc;
    uint32_t infections, detection, category;
    uint8_t cleanable;
    std::string text, virusname;
  };
  // Without SEA_PARAM_EXTRACT archives stay closed, so the same zip and the encrypted one scan OK.
  // With it, the member is found and the text names the outer object. A clean request that finds
  // anything ends SEA_RC_CLEAN_FAILED with cleanable 0, and only a clean object stays OK.
  const Case cases[] = {
      // The engine detects before any clean answer below is trusted.
      {"EICAR", scan, "up/eicar.txt", EicarObject(), 0, SEA_RC_INFECTED, 1, 1, 1, 0,
       "up/eicar.txt is infected with EICAR test file", "EICAR test file"},
      {"scanner test file", scan, "clam.exe", ReadFile(mscan::testing::kScannerTestFile), 0, SEA_RC_INFECTED, 1, 1,
       1, 1, "clam.exe is infected with Scanner test file", "Scanner test file"},
      {"clean text", scan, "memo.txt", "Lunch is at noon.\n", 0, SEA_RC_OK, 0, 0, 0, 0, "Scan result: OK", ""},
      {"empty object", scan, "empty.txt", "", 1, SEA_RC_OK, 0, 0, 0, 0, "Scan result: OK", ""},
      {"deflated EICAR, archives closed", scan, "a.zip", zip, 0, SEA_RC_OK, 0, 0, 0, 0, "Scan result: OK", ""},
      {"deflated EICAR, archives opened", scan, "a.zip", zip, SEA_PARAM_EXTRACT, SEA_RC_INFECTED, 1, 1, 1, 0,
       "a.zip is infected with EICAR test file", "EICAR test file"},
      {"encrypted archive, opened", scan, "enc.zip", encrypted, SEA_PARAM_EXTRACT, SEA_RC_NOT_SCANNED, 0, 7, 0, 1,
       "enc.zip could not be scanned: File is encrypted and scanner is unable to decrypt", ""},
      {"encrypted archive, closed", scan, "enc.zip", encrypted, 0, SEA_RC_OK, 0, 0, 0, 0, "Scan result: OK", ""},
      // The members the engine could open were reported OK (which clears the counters) before the
      // nesting limit was known.
      {"archives nested too deep", scan, "deep.zip", deep, SEA_PARAM_EXTRACT, SEA_RC_NOT_SCANNED, 0, 0, 0, 0,
       "deep.zip could not be scanned: The object was not scanned because the nesting limit has been hit", ""},
      {"clean request, infected", clean, "up/eicar.txt", EicarObject(), 0, SEA_RC_CLEAN_FAILED, 1, 1, 1, 0,
       "Clean failed", "EICAR test file"},
      {"clean request, cleanable threat", clean, "clam.exe", ReadFile(mscan::testing::kScannerTestFile), 0,
       SEA_RC_CLEAN_FAILED, 1, 1, 1, 0, "Clean failed", "Scanner test file"},
      {"clean request, encrypted", clean, "enc.zip", encrypted, SEA_PARAM_EXTRACT, SEA_RC_CLEAN_FAILED, 0, 7, 0, 0,
       "Clean failed", ""},
      {"clean request, clean object", clean, "memo.txt", "Lunch is at noon.\n", 0, SEA_RC_OK, 0, 0, 0, 0,
       "Scan result: OK", ""},
  };
  for (const Case& c : cases) {
    // Scan places each case's reply in a fresh heap block of exactly its size.
    auto reply = Scan(engine.get(), c.action, c.object, c.data, c.parameter);
    EXPECT_EQ(reply->rc, c.rc) << c.name;
    EXPECT_EQ(reply->infections, c.infections) << c.name;
    EXPECT_EQ(reply->detection, c.detection) << c.name;
    EXPECT_EQ(reply->category, c.category) << c.name;
    EXPECT_EQ(reply->cleanable, c.cleanable) << c.name;
    EXPECT_EQ(reply->text, c.text) << c.name;
    EXPECT_EQ(reply->virusname, c.virusname) << c.name;
  }
}

// The engine sees the smaller of Len and the frame length. The first 100 bytes are all 'a' and
// scan clean, so either cut hides the EICAR suffix.
TEST_F(McAfeeEngine, TheEngineSeesNoMoreThanTheRequestLength) {
  auto engine = StartedEngine();
  const std::string data = std::string(100, 'a') + EicarObject();
  auto reply = std::make_unique<SeaReply>();
  SeaRequest request = Request(SeaAction::SCAN_BUFFER, "cut.bin", static_cast<uint32_t>(data.size()));
  SeaScanObject(engine.get(), request, reinterpret_cast<const uint8_t*>(data.data()), data.size(), reply.get());
  ASSERT_EQ(reply->rc, SEA_RC_INFECTED) << "whole object";
  // The frame is cut to 100 bytes while Len still covers the whole object, so the frame length
  // limits the scan.
  SeaScanObject(engine.get(), request, reinterpret_cast<const uint8_t*>(data.data()), 100, reply.get());
  EXPECT_EQ(reply->rc, SEA_RC_OK) << "a data frame shorter than Len";
  // Len of 100 with the full frame, so the request length limits the scan this time.
  request.Len = 100;
  SeaScanObject(engine.get(), request, reinterpret_cast<const uint8_t*>(data.data()), data.size(), reply.get());
  EXPECT_EQ(reply->rc, SEA_RC_OK) << "a Len shorter than the data frame";
}

// SetExtractPolicy runs on every request. Tag 403 therefore appears exactly for parameter 1 and is
// gone again for the next 0, never carried over from an earlier request.
TEST_F(McAfeeEngine, TheExtractTagFollowsEachRequest) {
  auto engine = StartedEngine("default", mscan::testing::SwitchableLibrary());
  setenv("MSCAN_TAG_LOG", TagLog().c_str(), 1);
  for (uint32_t parameter : {0u, 1u, 0u, 1u, 1u}) Scan(engine.get(), SeaAction::SCAN_BUFFER, "x", "y", parameter);
  const std::string without = "AVScanObject 100 601 502 404 101 7\n";
  const std::string with = "AVScanObject 100 601 502 404 101 7 403\n";
  EXPECT_EQ(ReadFile(TagLog()), without + with + without + with + with);
  std::string trace = Trace();
  EXPECT_NE(trace.find("SetExtractPolicy(): Extracting archives"), std::string::npos);
  EXPECT_NE(trace.find("SetExtractPolicy(): NOT Extracting archives"), std::string::npos);
}

TEST_F(McAfeeEngine, AFailedScanCallIsAScanOrCleanFailure) {
  auto engine = StartedEngine();
  ASSERT_EQ(Scan(engine.get(), SeaAction::SCAN_BUFFER, "e", EicarObject())->rc, SEA_RC_INFECTED);
  // A captureless lambda converts to the function pointer type of AVScanObject. Returning 9 makes
  // every later scan call fail with no events sent.
  engine->AVScanObject = [](uint64_t, const AV_PARAMLIST*, uint64_t) -> uint16_t { return 9; };
  auto scan = Scan(engine.get(), SeaAction::SCAN_BUFFER, "e", EicarObject());
  EXPECT_EQ(scan->rc, SEA_RC_SCAN_FAILED);
  EXPECT_STREQ(scan->text, "Scan failed");
  // detection keeps the start value 7 because no event reached the reply.
  EXPECT_EQ(scan->detection, 7u);
  auto clean = Scan(engine.get(), SeaAction::CLEAN_BUFFER, "e", EicarObject());
  // With a clean request, the failed scan becomes clean-failed and cleanable drops to 0.
  EXPECT_EQ(clean->rc, SEA_RC_CLEAN_FAILED);
  EXPECT_STREQ(clean->text, "Clean failed");
  EXPECT_EQ(clean->cleanable, 0);
  EXPECT_NE(Trace().find("Scan failed (error: 9)"), std::string::npos);
}

TEST_F(McAfeeEngine, AnEngineThatCannotStartEndsTheWorker) {
  // Virus data of our format without a single signature: the engine refuses to start instead of
  // calling everything clean.
  const std::string dat = mscan::testing::InstallEngineFolder(dir_);
  // A scan file with no signatures. SeaStartEngine passes AV_STATUS_NO_SIGNATURES through as its
  // own result.
  mscan::testing::WriteFile(dat + "/avvscan.dat", mscan::WriteDat(mscan::testing::DatOf(mscan::DatKind::kScan)));
  auto engine = Engine();
  ASSERT_EQ(SeaLoadlib_libengine(engine.get()), 0);
  EXPECT_EQ(SeaStartEngine(engine.get()), AV_STATUS_NO_SIGNATURES);
  EXPECT_NE(Trace().find("Engine failed to initialize (error: 5). Terminating"), std::string::npos);
  EXPECT_NE(Trace().find("SeaInitialiseEngine(): AVInitialise() returned 5"), std::string::npos);
}

TEST_F(McAfeeEngine, LoaderFailures) {
  namespace fs = std::filesystem;
  const std::string lib_dir = dir_ + "/mcafee/default/lib";
  fs::create_directories(lib_dir);
  auto engine = Engine();
  // The lib folder exists but holds no library, so the open fails and load_error records why.
  EXPECT_EQ(SeaLoadlib_libengine(engine.get()), -1) << "no library";
  EXPECT_FALSE(engine->load_error.empty());
  EXPECT_NE(Trace().find("SeaLoadlib_libengine(): Failed to open mscan64a.so: "), std::string::npos);

  // Each stub library lacks exactly one of the three required symbols. Any one missing must fail
  // the whole load and leave library null.
  for (const char* missing : {"AVInitialise", "AVScanObject", "AVClose"}) {
    // The previous copy is removed first because copy_file, with default options, fails when the
    // target exists.
    fs::remove(lib_dir + "/mscan64a.so");
    fs::copy_file(qf::testing::test_program(std::string("mscan_without_") + missing + ".so"),
                  lib_dir + "/mscan64a.so");
    auto partial = Engine();
    EXPECT_EQ(SeaLoadlib_libengine(partial.get()), -1) << missing;
    EXPECT_EQ(partial->library, nullptr) << missing;
    EXPECT_NE(Trace().find(std::string("SeaLoadlib_libengine(): Cannot load symbol ") + missing + "(): "),
              std::string::npos)
        << missing;
  }
}

TEST_F(McAfeeEngine, OnlyVersionFolderNamesBecomePaths) {
  // A real engine folder that a crafted name would reach.
  mscan::testing::InstallEngineFolder(dir_);
  // is_version_folder_name rejects each of these names before any path is built, even names that
  // would resolve to the real folder installed above. "12345" and "123456789a" fail the ten-digit
  // rule.
  for (const char* name : {"../mcafee/default", "default/../default", "12345", "123456789a", "", "1700000000/.."}) {
    auto engine = Engine(name);
    EXPECT_EQ(SeaLoadlib_libengine(engine.get()), -1) << name;
    EXPECT_EQ(engine->library, nullptr) << name;
  }
  auto good = Engine("default");
  EXPECT_EQ(SeaLoadlib_libengine(good.get()), 0);

  // A base directory so long that the paths would pass the system's limit.
  auto long_base = Engine("default");
  // A slash plus 4090 characters, followed by the folder and file names, reaches PATH_MAX on
  // Linux, so SeaMakeEnginePaths refuses the paths.
  long_base->basedir = "/" + std::string(4090, 'b');
  EXPECT_EQ(SeaLoadlib_libengine(long_base.get()), -1);
  EXPECT_NE(long_base->load_error.find("path too long"), std::string::npos);
}

}  // namespace

namespace {

// Splits on every ';' and keeps empty fields. A line without ';' gives one field, so an unescaped
// ';' in a name would show up as one extra field.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t semi = line.find(';', start);
    fields.push_back(line.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (semi == std::string::npos) return fields;
    start = semi + 1;
  }
}

TEST_F(McAfeeEngine, FindingsAreReportedToEpo) {
  auto engine = StartedEngine();
  const std::string epolog = dir_ + "/epolog";
  struct Case {
    const char* name;
    SeaAction action;
    std::string object;
    std::string data;
    const char* event;  // nullptr: no record
    const char* action_text;
  };
  const Case cases[] = {
      {"infected", SeaAction::SCAN_BUFFER, "up/eicar.txt", EicarObject(), "202954", "blocked"},
      {"clean failed", SeaAction::CLEAN_BUFFER, "up/e;vil\r\nname.txt", EicarObject(), "202954", "blocked"},
      {"clean", SeaAction::SCAN_BUFFER, "memo.txt", "nothing\n", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // The log is removed before each case so the clean case can show that no record was written.
    std::filesystem::remove(epolog);
    auto reply = Scan(engine.get(), c.action, c.object, c.data);
    SeaRequest request = Request(c.action, c.object, static_cast<uint32_t>(c.data.size()));
    // The request is rebuilt here because Scan keeps its own. The record is built from this
    // request and the reply.
    EXPECT_EQ(SeaMcAfeeEpoRecord(*engine, epolog, nullptr, "sapapp1", request, *reply), 0) << c.name;
    if (!c.event) {
      EXPECT_FALSE(std::filesystem::exists(epolog)) << c.name;
      continue;
    }
    std::string line = ReadFile(epolog);
    ASSERT_GE(line.size(), 2u) << c.name;
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n") << c.name;
    std::vector<std::string> f = Fields(line.substr(0, line.size() - 2));
    ASSERT_EQ(f.size(), 10u) << c.name << ": " << line;
    EXPECT_EQ(f[0], "SEA");
    EXPECT_EQ(f[2], c.event);
    // Field 4 joins the host name, the SID "QF1" that Request sets, and the threat name.
    EXPECT_EQ(f[4], "sapapp1/QF1: EICAR test file");
    EXPECT_EQ(f[5], "av.detect");
    EXPECT_EQ(f[6], "virus");
    EXPECT_EQ(f[7], c.action_text);
    EXPECT_EQ(f[8], engine->EngineVersion);
    EXPECT_EQ(f[9], "1001.0");
  }
  // A log that cannot be written is logged; the caller sends its reply all the same.
  auto reply = Scan(engine.get(), SeaAction::SCAN_BUFFER, "e.txt", EicarObject());
  SeaRequest request = Request(SeaAction::SCAN_BUFFER, "e.txt", 1);
  // A directory that does not exist makes the write fail. The call logs the failure and returns
  // -1, and the reply itself is unaffected.
  EXPECT_EQ(SeaMcAfeeEpoRecord(*engine, dir_ + "/no/such/dir/epolog", nullptr, "h", request, *reply), -1);
  EXPECT_NE(Trace().find("Failed to write EPO log"), std::string::npos);
}

}  // namespace
