// The configuration keys: how each kind of value is read (words, ports, switches, lists), which
// values a later line cannot switch off, which keys keep their value across initialisations,
// that host-fixed values win over files, and that the quarantine password never reaches the trace.
#include "settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "turkish_locale.h"

namespace {

void read_text(const std::string& text) {
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  ASSERT_NE(f, nullptr);
  IniParseStream(f, VsaCallbackReadConfig, nullptr);
  fclose(f);
}

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    gSettings = VsaSettings{};
    gSharedControl = 1;
  }
};

TEST_F(Settings, ValuesAreReadByTheirKind) {
  struct Case {
    const char* text;
    std::function<bool()> holds;
  };
  const VsaSettings& s = gSettings;
  const Case cases[] = {
      {"[SCAN]\nMIMEMODE=secure", [&] { return s.mimeMode == VSA_MIME_SECURE; }},
      {"[SCAN]\nMIMEMODE=SECURE\nMIMEMODE=magic", [&] { return s.mimeMode == VSA_MIME_MAGIC; }},
      {"[SCAN]\nMIMEMODE=SECURE\nMIMEMODE=anything", [&] { return s.mimeMode == VSA_MIME_MAGIC; }},
      {"[SCAN]\nHTMLDETECTION=restrictive", [&] { return s.htmlDetection == VSA_HTML_RESTRICTIVE; }},
      {"[SCAN]\nHTMLDETECTION=LAX\nHTMLDETECTION=unknown", [&] { return s.htmlDetection == VSA_HTML_SAFE; }},
      {"[SCAN]\nSVGINHTML=TEXT_HTML\nSVGINHTML=unknown", [&] { return s.svgInHtml == VSA_SVG_TEXT_HTML; }},
      {"[SCAN]\nHTMLINXML=html", [&] { return s.htmlInXml; }},
      {"[SCAN]\nHTMLINXML=xml", [&] { return !s.htmlInXml; }},
      {"[INIT]\nNEVERFAIL=0", [&] { return s.neverFail && s.failOpen == 1; }},
      {"[INIT]\nSCAN_QUEUE_PORT=0x283E", [&] { return s.scanQueuePort == 10302; }},
      {"[INIT]\nSCAN_QUEUE_PORT=010302", [&] { return s.scanQueuePort == 4290; }},
      {"[INIT]\nCONTROL_QUEUE_PORT=12000", [&] { return s.controlQueuePort == 12000; }},
      {"[INIT]\nINITTIMEOUT=120", [&] { return s.startupTimeoutMs == 120000 && s.srcInitTimeout == VSA_SRC_FILE; }},
      {"[INIT]\nINITTIMEOUT=99999999", [&] { return s.startupTimeoutMs == INT32_MAX; }},
      {"[SCAN]\nFAIL_OPEN=3", [&] { return s.failOpen == 0; }},
      {"[SCAN]\nFAIL_OPEN=2", [&] { return s.failOpen == 2; }},
      {"[INIT]\nSCAN_TIMEOUT=5", [&] { return s.scanTimeoutMs == 90000; }},
      {"[scan]\nscan_timeout=5", [&] { return s.scanTimeoutMs == 5; }},
      {"[SCAN]\nMAXSIZE_KB=8589934592", [&] { return s.maxSizeKb == 8589934592LL; }},
      {"[SCAN]\nSHORT_FILE_MIME_MODE=disabled\nSHORT_FILE_MIME_MODE=bogus",
       [&] { return s.shortFileMimeMode == VSA_SHORT_DISABLED; }},
      {"[SCAN]\nSCANMIMETYPES=text/*\nSCANMIMETYPES=*/*",
       [&] { return s.scanMimeTypes && *s.scanMimeTypes == "text/*"; }},
      {"[SCAN]\nSCANMIMETYPES=*/*", [&] { return !s.scanMimeTypes; }},
      {"[SCAN]\nSCANEXTENSIONS=.pdf\nSCANEXTENSIONS=*.*", [&] { return *s.scanExtensions == ".pdf"; }},
      {"[SCAN]\nARCHIVE_SCANTIME_EXTRA_PER_ELEMENT_IN_ZIP=200",
       [&] { return s.perZipElementRead && s.archiveExtraPerZipElement == 200; }},
      {"[INIT]\nINITENGINES=MCAFEE_SHARED", [&] { return gSharedControl == 1 && *s.initEngines == "MCAFEE_SHARED"; }},
      {"[ACTIVECONTENT]\nMSOFFICE_OLE=1\nPDF_JAVASCRIPT=2", [&] { return s.msofficeOle == 1 && s.pdfJavascript == 2; }},
      {"[SCRIPTS]\nON_STARTUP=a.sh\n[EPO]\nEPOLOG=1", [&] { return *s.onStartup == "a.sh" && s.epoLog == 1; }},
      {"[QUARANTINE]\nQUARANTINEPATH=/q\nON_BLOCKED=1",
       [&] { return s.quarantinePath == "/q" && s.quarantineOnBlocked == 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gSettings = VsaSettings{};
    gSharedControl = 0;
    read_text(c.text);
    EXPECT_TRUE(c.holds());
  }
}

TEST_F(Settings, HostFixedValuesStandAgainstEveryFile) {
  gSettings.initServers = "host-servers";
  gSettings.srcInitServers = VSA_SRC_HOST;
  gSettings.startupTimeoutMs = 7000;
  gSettings.srcInitTimeout = VSA_SRC_HOST;
  gSettings.srcInitDirectory = VSA_SRC_HOST;
  read_text("[INIT]\nINITSERVERS=file-servers\nINITTIMEOUT=60\nINITDIRECTORY=/elsewhere\n");
  EXPECT_EQ(gSettings.initServers, "host-servers");
  EXPECT_FALSE(gSettings.fileInitServers);
  EXPECT_EQ(gSettings.startupTimeoutMs, 7000);
  EXPECT_FALSE(gSettings.initDirectory);
}

// Section, key and word names compare with ASCII case folding, whatever locale the host has set:
// under a Turkish one the C library's folding misses every name with an "i" written in the other
// case.
TEST_F(Settings, NamesMatchInAnyCaseUnderATurkishLocale) {
  char dir[] = "/tmp/qf_coreXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove{dir};
  qf::testing::TurkishCtype turkish(dir);
  if (!turkish.available()) GTEST_SKIP() << "no Turkish locale can be built here (localedef and its sources)";
  const bool entered = turkish.enter();
  read_text("[activecontent]\nmsoffice_ole=1\n[scan]\nhtmldetection=restrictive\nmimemode=secure\n");
  turkish.leave();
  ASSERT_TRUE(entered);
  EXPECT_EQ(gSettings.msofficeOle, 1);
  EXPECT_EQ(gSettings.htmlDetection, VSA_HTML_RESTRICTIVE);
  EXPECT_EQ(gSettings.mimeMode, VSA_MIME_SECURE);
}

TEST_F(Settings, SomeKeysKeepTheirValueAcrossInitialisations) {
  read_text(
      "[INIT]\nSERVICE_MODE=1\nINITTIMEOUT=30\nMAX_VSA_PROCESSES=9\n[SCAN]\nRETRIES=7\nFAIL_OPEN=1\n"
      "POLICYBLOCKISVIRUS=1\nSCANLOGPATH=/log\nBLOCKEXTENSIONS=.exe\n[UPDATE]\nPATTERN_BLOCK_AGE=3\n[EPO]\nEPOLOG=1\n"
      "[ACTIVECONTENT]\nCSV_SKIP_TOKENS=#\nFLASH=0\n[QUARANTINE]\nQUARANTINEPASSWORD=pw\n[TRACE]\nDUMPFILES=2\n");
  VsaSetDefaults();
  const VsaSettings& s = gSettings;
  // Kept.
  EXPECT_EQ(s.serviceMode, 1);
  EXPECT_EQ(s.startupTimeoutMs, 30000);
  EXPECT_EQ(s.maxVsaProcesses, 9);
  EXPECT_EQ(s.policyBlockIsVirus, 1);
  EXPECT_EQ(s.patternBlockAge, 3);
  EXPECT_EQ(s.epoLog, 1);
  EXPECT_EQ(*s.csvSkipTokens, "#");
  EXPECT_EQ(s.quarantinePassword, "pw");
  EXPECT_EQ(s.dumpFiles, 2);
  // Reset, markers included.
  EXPECT_EQ(s.retries, 3);
  EXPECT_EQ(s.failOpen, 0);
  EXPECT_FALSE(s.scanLogPath);
  EXPECT_FALSE(s.blockExtensions);
  EXPECT_EQ(s.flash, 1);
  EXPECT_EQ(s.srcInitTimeout, VSA_SRC_NONE);
}

class SettingsTrace : public qf::coretest::BaseDirFixture {};

TEST_F(SettingsTrace, TheQuarantinePasswordNeverReachesTheTrace) {
  qf::coretest::write_file(base_ + "/qfvsa31.cfg", "[TRACE]\nTRACEFILE=" + base_ + "/trace\nTRACELEVEL=7\n");
  QFTrcInit(nullptr, QF_TRC_SUFFIX_CORE);
  gSettings = VsaSettings{};
  read_text("[QUARANTINE]\nQUARANTINEPASSWORD=s3cr3t-Pa55\nQUARANTINEPATH=/quarantine\n");
  QFTrcCloseTrace();
  const std::string t = trace();
  EXPECT_NE(t.find("Read /quarantine for QUARANTINEPATH"), std::string::npos);  // the trace was on
  EXPECT_EQ(t.find("s3cr3t-Pa55"), std::string::npos);
  EXPECT_EQ(gSettings.quarantinePassword, "s3cr3t-Pa55");
}

// The shipped qfvsa31.cfg: read as it stands it changes nothing but the engine it deliberately
// names; every key it documents in a comment is one the readers know, in the section it stands
// in, and the default written beside it is the built-in default.
class ShippedConfig : public Settings {
 protected:
  struct DocumentedKey {
    std::string section, key, value;  // value "(...)" documents an unset key
  };
  // The "# KEY = VALUE  meaning" comment lines, with the section each stands in.
  static std::vector<DocumentedKey> documented_keys() {
    std::vector<DocumentedKey> keys;
    std::istringstream in(qf::coretest::read_file(QF_DEFAULT_CONFIG));
    const std::regex section(R"(^\[([A-Z]+)\]\s*$)");
    const std::regex entry(R"(^# ([A-Z_0-9]+) = (\([^)]*\)|\S+))");
    std::string current, line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_match(line, m, section)) current = m[1];
      else if (std::regex_search(line, m, entry)) keys.push_back({current, m[1], m[2]});
    }
    return keys;
  }
  // Built-in defaults plus what the shipped file sets on purpose: the McAfee engine, two workers.
  static VsaSettings expected() {
    VsaSettings s;
    s.initEngines = std::string("MCAFEE;2");
    s.srcInitEngines = VSA_SRC_FILE;
    return s;
  }
};

// Keys of the file that only other programs read (trace, control services, ICAP client library,
// updaters; the updaters' own test holds the shipped file to their keys).
bool read_elsewhere(const std::string& key) {
  for (const char* k : {"TRACEFILE", "TRACELEVEL", "ICAP_CAFILE", "INTERVAL", "WORKER_QUEUE_PORT", "HEARTBEATDELAY",
                        "SAPSYSTEMNAME", "CONCURRENCY", "SERVER", "CAFILE", "PROXY", "POLL_INTERVAL",
                        "POLL_TURNAROUND", "GET_SCANENGINE", "GET_VIRUSDATA", "MAX_BACKUPS", "VSE_DATDIR",
                        "VSE_ENGINEDIR", "EXTRADATDIR", "ENS_DATDIR", "ENS_LIBDIR", "ENS_EXTRADATDIR", "ENS_SIDADM",
                        "ON_UPDATE", "ON_UPDATE_ERROR"}) {
    if (key == k) return true;
  }
  return false;
}

TEST_F(ShippedConfig, ReadsToTheBuiltInDefaultsAndTheEngine) {
  // The reader returns the number of the first line it handed to vsa-core's handler (which answers
  // 0 for every key): the engine line, so every comment line before it was skipped.
  std::istringstream in(qf::coretest::read_file(QF_DEFAULT_CONFIG));
  int engineLine = 0;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.rfind("INITENGINES", 0) == 0) engineLine = n;
  }
  ASSERT_GT(engineLine, 1);
  EXPECT_EQ(IniParse(QF_DEFAULT_CONFIG, VsaCallbackReadConfig, nullptr), engineLine);
  EXPECT_TRUE(gSettings == expected());
  EXPECT_EQ(*gSettings.initEngines, "MCAFEE;2");
}

TEST_F(ShippedConfig, EveryDocumentedDefaultIsTheBuiltInOne) {
  const std::vector<DocumentedKey> keys = documented_keys();
  ASSERT_GE(keys.size(), 80u);  // the comment lines were found at all
  for (const DocumentedKey& k : keys) {
    if (k.value.front() == '(' || read_elsewhere(k.key)) continue;
    SCOPED_TRACE(k.section + " " + k.key + " = " + k.value);
    gSettings = VsaSettings{};
    read_text("[" + k.section + "]\n" + k.key + " = " + k.value + "\n");
    EXPECT_TRUE(gSettings == VsaSettings{});
  }
}

TEST_F(ShippedConfig, EveryDocumentedKeyIsReadInItsSection) {
  // A value other than the default for each key; any change proves the reader took the key.
  const std::map<std::string, std::string> words = {{"MIMEMODE", "SECURE"},      {"HTMLDETECTION", "LAX"},
                                                    {"SVGINHTML", "TEXT_HTML"},  {"HTMLINXML", "HTML"},
                                                    {"SHORT_FILE_MIME_MODE", "DISABLED"},
                                                    {"FAIL_OPEN", "1"}};
  for (const DocumentedKey& k : documented_keys()) {
    if (read_elsewhere(k.key)) continue;
    std::string other = "7";
    if (auto w = words.find(k.key); w != words.end()) other = w->second;
    else if (k.value.front() == '(' || k.value.find_first_not_of("-0123456789") != std::string::npos) other = "x";
    else if (k.value == "7") other = "8";
    SCOPED_TRACE(k.section + " " + k.key + " = " + other);
    gSettings = VsaSettings{};
    read_text("[" + k.section + "]\n" + k.key + " = " + other + "\n");
    EXPECT_FALSE(gSettings == VsaSettings{});
  }
}

}  // namespace
