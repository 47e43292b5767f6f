// What the adapter announces to the host in VSA_CONFIG, and the configuration files it reads for
// it: defaults, INITTIMEOUT, configured strings, legacy mode, the order of the files, CR LF line
// ends, and the adapter's trace lines.
#include <algorithm>
#include <regex>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "fake_host.h"

namespace qf::test {
namespace {

// code, value type, length, value (numbers) or text ("" for none).
struct Announced {
  int32_t code;
  int32_t type;
  // String entries carry their text's byte count; numeric entries carry a fixed width such as 4 or
  // 8, as the tables below state.
  uint64_t length;
  // Compared with uiValue only when the type is not string, and ignored for strings.
  uint64_t number;
  // Compared with pszValue only for strings. An empty text here demands a null pointer, so an
  // announced "" would fail.
  std::string text;
};

// Compares the announced array with the expected list position by position. The count is asserted
// first, so a mismatch stops before indexing past either array; then each entry's size, code, type
// and length are checked. Numbers are judged through uiValue and strings through pszValue.
void ExpectParams(const VSA_PARAM* params, uint16_t count, const std::vector<Announced>& expected) {
  ASSERT_EQ(count, expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const VSA_PARAM& p = params[i];
    const Announced& e = expected[i];
    // Names a failing entry by its 1-based position and its code. Several entries share a type,
    // and in legacy mode one code appears twice.
    SCOPED_TRACE("entry " + std::to_string(i + 1) + " code " + std::to_string(e.code));
    EXPECT_EQ(p.StructSize, VSA_PARAM_SIZE);
    EXPECT_EQ(p.iParamCode, e.code);
    EXPECT_EQ(p.iValueType, e.type);
    EXPECT_EQ(p.uiLength, e.length);
    if (e.type != VSA_TYPE_STRING) {
      EXPECT_EQ(p.uiValue, e.number);
    } else if (e.text.empty()) {
      EXPECT_EQ(p.pszValue, nullptr);
    } else {
      ASSERT_NE(p.pszValue, nullptr);
      EXPECT_EQ(std::string(p.pszValue), e.text);
    }
  }
}

std::vector<Announced> DefaultInitParams(uint64_t timeout, const std::string& servers = "",
                                         const std::string& directory = "", const std::string& temp = "") {
  return {{VS_IP_INITENGINES, VSA_TYPE_STRING, 0, 0, ""},
          {VS_IP_INITSERVERS, VSA_TYPE_STRING, servers.size(), 0, servers},
          {VS_IP_INITDIRECTORY, VSA_TYPE_STRING, directory.size(), 0, directory},
          {VS_IP_INITTEMP_PATH, VSA_TYPE_STRING, temp.size(), 0, temp},
          {VS_IP_INITTIMEOUT, VSA_TYPE_LONG, 8, timeout, ""}};
}

// The ten option parameters. The legacy test expects only the first five, which end at the scan
// log path.
const std::vector<Announced> kOptions = {
    {VS_OP_SCANBESTEFFORT, VSA_TYPE_BOOL, 0, 1, ""},  {VS_OP_SCANALLFILES, VSA_TYPE_BOOL, 0, 1, ""},
    {VS_OP_SCANEXTRACT, VSA_TYPE_BOOL, 0, 1, ""},     {VS_OP_SCANEXTRACT_DEPTH, VSA_TYPE_INT, 4, 20, ""},
    {VS_OP_SCANLOGPATH, VSA_TYPE_STRING, 0, 0, ""},   {VS_OP_BLOCKMIMETYPES, VSA_TYPE_STRING, 0, 0, ""},
    {VS_OP_SCANMIMETYPES, VSA_TYPE_STRING, 0, 0, ""}, {VS_OP_BLOCKEXTENSIONS, VSA_TYPE_STRING, 0, 0, ""},
    {VS_OP_SCANEXTENSIONS, VSA_TYPE_STRING, 0, 0, ""}, {VS_OP_SCANALLEMBEDDED, VSA_TYPE_BOOL, 4, 1, ""},
};

using AdapterConfig = FakeHost;

// With no configuration file written, the adapter announces its built-in values and the timeout
// defaults to 150.
TEST_F(AdapterConfig, DefaultsWithoutAConfigurationFile) {
  ASSERT_NO_FATAL_FAILURE(LoadAdapter());
  ASSERT_EQ(startup(), VSA_OK);
  VSA_CONFIG* config = nullptr;
  ASSERT_EQ(getConfig(&config), VSA_OK);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->StructSize, VSA_CONFIG_SIZE);
  EXPECT_EQ(config->uiObjectTypes, 6u);
  EXPECT_EQ(config->uiActionFlags, 27u);

  const VSA_ADAPTERINFO* info = config->p_adapterinfo;
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->StructSize, VSA_ADAPTERINFO_SIZE);
  EXPECT_EQ(info->iAdapterType, 5);
  EXPECT_EQ(info->iAdapterFlags, 0);
  EXPECT_EQ(info->usVsiVersion, 1);
  EXPECT_EQ(info->usMajorVersion, 3);
  EXPECT_EQ(info->usMinorVersion, 1);
  EXPECT_STREQ(info->pszVendorText, "quillfern Software GmbH");
  EXPECT_STREQ(info->pszAdapterText, "Scan Guard for SAP, wrapper v.3.1.13");
  EXPECT_EQ(info->iReserved, 0);
  EXPECT_EQ(info->p_reserved, nullptr);

  ASSERT_NE(config->p_initparams, nullptr);
  // Strings are all null here, since nothing was configured.
  ExpectParams(config->p_initparams->p_params, config->p_initparams->usParams, DefaultInitParams(150));
  ASSERT_NE(config->p_optparams, nullptr);
  ExpectParams(config->p_optparams->p_params, config->p_optparams->usParams, kOptions);

  // No init was done, so end gets a null VSA_INIT address with the record's address. It releases
  // the record and resets the caller's pointer to null.
  EXPECT_EQ(end(nullptr, &config), VSA_OK);
  EXPECT_EQ(config, nullptr);
  EXPECT_EQ(cleanup(), VSA_OK);
}

// A null address is refused before anything is traced: the refused call writes no "VsaGetConfig()
// called" line. The next valid call writes one that ends in return code 0 and CR LF.
TEST_F(AdapterConfig, NullAddressIsRefusedWithoutATraceLine) {
  WriteInstallConfig(TraceSection());
  ASSERT_NO_FATAL_FAILURE(LoadAdapter());
  ASSERT_EQ(startup(), VSA_OK);
  EXPECT_EQ(getConfig(nullptr), VSA_E_NULL_PARAM);
  EXPECT_EQ(Trace().find("VsaGetConfig() called"), std::string::npos);
  VSA_CONFIG* config = nullptr;
  ASSERT_EQ(getConfig(&config), VSA_OK);
  EXPECT_NE(Trace().find("VsaGetConfig() called, returning 0\r\n"), std::string::npos) << "the trace is on";
  EXPECT_EQ(end(nullptr, &config), VSA_OK);
}

struct TimeoutCase {
  const char* name;
  // Without a key, only the [INIT] header is written.
  const char* value;  // nullptr: no key
  // The value getConfig must put into INITTIMEOUT after any correction.
  uint64_t announced;
  const char* tooLowLine;  // nullptr: none expected
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const TimeoutCase& c, std::ostream* out) { *out << c.name; }

class AdapterInitTimeout : public FakeHost, public ::testing::WithParamInterface<TimeoutCase> {};

// Writes a TRACE section and an INIT section holding the key, or no key, then checks the announced
// timeout. Without an expected correction line, the text "too low" may appear nowhere in the
// trace.
TEST_P(AdapterInitTimeout, IsAnnouncedWithTheMinimumApplied) {
  const TimeoutCase& c = GetParam();
  std::string text = TraceSection() + "[INIT]\n";
  if (c.value) {
    text += std::string("INITTIMEOUT=") + c.value + "\n";
  }
  WriteInstallConfig(text);
  ASSERT_NO_FATAL_FAILURE(LoadAdapter());
  ASSERT_EQ(startup(), VSA_OK);
  VSA_CONFIG* config = nullptr;
  ASSERT_EQ(getConfig(&config), VSA_OK);
  ExpectParams(config->p_initparams->p_params, config->p_initparams->usParams, DefaultInitParams(c.announced));
  const std::string trace = Trace();
  if (c.tooLowLine) {
    EXPECT_NE(trace.find(c.tooLowLine), std::string::npos) << trace;
  } else {
    EXPECT_EQ(trace.find("too low"), std::string::npos) << trace;
  }
  EXPECT_EQ(end(nullptr, &config), VSA_OK);
}

// Per the table, 100 is below 150, so 150 is announced and the trace line names 100. A non-number
// is read as 0 and corrected the same way. A missing key gives 150 silently. A value past the
// 32-bit range is announced as 2147483647 with no too-low line.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdapterInitTimeout,
    ::testing::Values(
        TimeoutCase{"Above", "300", 300, nullptr}, TimeoutCase{"AtMinimum", "150", 150, nullptr},
        TimeoutCase{"Below", "100", 150, "VsaCallbackReadConfig(): INITTIMEOUT 100 too low. Correcting to default 150s"},
        TimeoutCase{"NoKey", nullptr, 150, nullptr},
        TimeoutCase{"NotANumber", "soon", 150, "VsaCallbackReadConfig(): INITTIMEOUT 0 too low."},
        TimeoutCase{"Huge", "99999999999999999999", 2147483647, nullptr}),
    [](const ::testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.name); });

// Runs two rounds of getConfig and end on one started adapter. Each round must announce the
// configured servers, directory and temp path again, so freeing the first record must not take the
// strings from the second. INITENGINES=ICAP is written, yet the engines entry is still expected
// empty.
TEST_F(AdapterConfig, ConfiguredStringsAreCopiesThatSurviveTheRecord) {
  WriteInstallConfig("[INIT]\nINITSERVERS=icap://one:1344\nINITDIRECTORY=" + base_.string() +
                     "\nINITTEMP_PATH=/var/tmp/qf\nINITENGINES=ICAP\n");
  ASSERT_NO_FATAL_FAILURE(LoadAdapter());
  ASSERT_EQ(startup(), VSA_OK);
  const auto expected = DefaultInitParams(150, "icap://one:1344", base_.string(), "/var/tmp/qf");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    VSA_CONFIG* config = nullptr;
    ASSERT_EQ(getConfig(&config), VSA_OK);
    ExpectParams(config->p_initparams->p_params, config->p_initparams->usParams, expected);
    // vsa-core is not loaded: the adapter frees the record itself.
    EXPECT_EQ(end(nullptr, &config), VSA_OK);
    EXPECT_EQ(config, nullptr);
  }
}

// InstallCore together with FAKE_CORE_LEGACY makes the fake vsa-core report legacy mode. After
// init, the announcement switches to the legacy parameter list and to the first five options.
TEST_F(AdapterConfig, LegacyModeReportedByVsaCoreChangesTheAnnouncement) {
  InstallCore();
  setenv("FAKE_CORE_LEGACY", "1", 1);
  ASSERT_NO_FATAL_FAILURE(LoadAdapter());
  ASSERT_EQ(startup(), VSA_OK);
  VSA_INIT* vsaInit = nullptr;
  ASSERT_EQ(init(nullptr, nullptr, &vsaInit), VSA_OK);

  VSA_CONFIG* config = nullptr;
  ASSERT_EQ(getConfig(&config), VSA_OK);
  // The action flags differ from the 27 announced in normal mode.
  EXPECT_EQ(config->uiActionFlags, 10u);
  // This list holds INITTIMEOUT twice: first as a 4-byte long of 90000, then as the 8-byte long of
  // 150. Since comparison is by position, both are checked in this order.
  ExpectParams(config->p_initparams->p_params, config->p_initparams->usParams,
               {{VS_IP_INITDRIVERS, VSA_TYPE_STRING, 0, 0, ""},
                {VS_IP_INITDRIVERDIRECTORY, VSA_TYPE_STRING, 0, 0, ""},
                {VS_IP_INITTIMEOUT, VSA_TYPE_LONG, 4, 90000, ""},
                {VS_IP_INITTEMP_PATH, VSA_TYPE_STRING, 0, 0, ""},
                {VS_IP_INITTIMEOUT, VSA_TYPE_LONG, 8, 150, ""}});
  ExpectParams(config->p_optparams->p_params, config->p_optparams->usParams,
               std::vector<Announced>(kOptions.begin(), kOptions.begin() + 5));
  // init was called, so end gets both the VSA_INIT and the record.
  EXPECT_EQ(end(&vsaInit, &config), VSA_OK);

  // A new start reads the configuration again and leaves legacy mode to vsa-core.
  ASSERT_EQ(startup(), VSA_OK);
  ASSERT_EQ(getConfig(&config), VSA_OK);
  // Without init after the restart, the flags return to 27 and all ten options come back.
  EXPECT_EQ(config->uiActionFlags, 27u);
  EXPECT_EQ(config->p_optparams->usParams, 10);
  EXPECT_EQ(end(nullptr, &config), VSA_OK);
}

// Three files are read for INIT in order: the base file, the installation file and the T01
// variant. A later file's key overrides an earlier one, so INITTIMEOUT goes 200, 300, 400 and 400
// is announced. Keys set only once survive from whichever file set them.
TEST_F(AdapterConfig, LaterFilesWinAndTheInitDirectoryLocatesVsaCore) {
  const std::filesystem::path coreDir = root_ / "core";
  std::filesystem::create_directories(coreDir);
  InstallCore(CoreKind::kComplete, coreDir);
  WriteBaseConfig("[INIT]\nINITTIMEOUT=200\nINITSERVERS=from-base\nINITDIRECTORY=" + coreDir.string() + "\n");
  WriteInstallConfig("[INIT]\nINITTIMEOUT=300\nINITTEMP_PATH=from-install\n");
  // Section and key are in lower case here and still count, so names match without regard to case.
  WriteWhole(install_ / "qfvsa31_T01.cfg", "[init]\ninittimeout=400\n");
  // A file for another system id is not read.
  WriteWhole(install_ / "qfvsa31_T02.cfg", "[INIT]\nINITTIMEOUT=900\n");
  ASSERT_NO_FATAL_FAILURE(LoadAdapter());
  ASSERT_EQ(startup(), VSA_OK);

  VSA_CONFIG* config = nullptr;
  ASSERT_EQ(getConfig(&config), VSA_OK);
  ExpectParams(config->p_initparams->p_params, config->p_initparams->usParams,
               DefaultInitParams(400, "from-base", coreDir.string(), "from-install"));
  VSA_INIT* vsaInit = nullptr;
  ASSERT_EQ(init(nullptr, nullptr, &vsaInit), VSA_OK);
  // The fake vsa-core records the base it was loaded with, which must be the configured
  // INITDIRECTORY.
  EXPECT_EQ(LastCoreEvent("init")["base"], coreDir.string());
  EXPECT_EQ(end(&vsaInit, &config), VSA_OK);
}

// Parameterized on the line end. "\n" and "\r\n" must yield identical values, so no trailing CR
// may stay in a value such as the temp path.
class AdapterConfigLineEnds : public FakeHost, public ::testing::WithParamInterface<const char*> {};

TEST_P(AdapterConfigLineEnds, ReadTheSame) {
  const std::string eol = GetParam();
  WriteInstallConfig("[INIT]" + eol + "INITTIMEOUT=300" + eol + "INITSERVERS=icap://two:1344" + eol +
                     "INITTEMP_PATH=/var/tmp/x" + eol);
  ASSERT_NO_FATAL_FAILURE(LoadAdapter());
  ASSERT_EQ(startup(), VSA_OK);
  VSA_CONFIG* config = nullptr;
  ASSERT_EQ(getConfig(&config), VSA_OK);
  ExpectParams(config->p_initparams->p_params, config->p_initparams->usParams,
               DefaultInitParams(300, "icap://two:1344", "", "/var/tmp/x"));
  EXPECT_EQ(end(nullptr, &config), VSA_OK);
}

INSTANTIATE_TEST_SUITE_P(Cases, AdapterConfigLineEnds, ::testing::Values("\n", "\r\n"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // The test name is picked by the parameter's first character.
                           return std::string(info.param[0] == '\r' ? "CrLf" : "Lf");
                         });

// Starts twice with the trace on, then splits the trace into lines and checks that each one
// matches the line format and carries this process's id.
TEST_F(AdapterConfig, StartupLinesGoToTheAdaptersTraceInTheLineFormat) {
  WriteInstallConfig(TraceSection());
  ASSERT_NO_FATAL_FAILURE(LoadAdapter());
  ASSERT_EQ(startup(), VSA_OK);
  ASSERT_EQ(startup(), VSA_OK);
  const std::string trace = Trace();
  ASSERT_FALSE(trace.empty());

  const std::string pid = std::to_string(getpid());
  // A bracketed tag of 1 to 63 characters without "]", then p and the process id, t and the thread
  // id, and the message. Groups 2 and 4 are used below.
  const std::regex line(R"(\[([^\]]{1,63})\] p(\d+) t(\d+) (.*))");
  std::vector<std::string> messages;
  size_t start = 0;
  while (start < trace.size()) {
    const size_t eol = trace.find("\r\n", start);
    // Lines are split at CR LF only, so a lone LF stays inside a line and is caught by the
    // find('\n') check.
    ASSERT_NE(eol, std::string::npos) << "every line ends with CR LF";
    const std::string text = trace.substr(start, eol - start);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, line)) << text;
    EXPECT_EQ(match[2].str(), pid);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    messages.push_back(match[4].str());
    // Skips the two bytes of CR LF.
    start = eol + 2;
  }
  auto has = [&](const std::string& message) {
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  };
  EXPECT_TRUE(has("******************************************"));
  EXPECT_TRUE(has("VsaStartup() called, version 3.1.13.873 with PID " + pid));
  EXPECT_TRUE(has("VsaStartup(): Default engine is SOPHOS"));
  EXPECT_TRUE(has("VsaReadConfigFile(): Attempting to read config file from DOV_UVE path: " +
                  (base_ / "qfvsa31.cfg").string()));
  // The base file is tried first and reported unreadable, because none was written there.
  EXPECT_TRUE(has("VsaReadConfigFile(): INFO: Cannot read " + (base_ / "qfvsa31.cfg").string()));
  EXPECT_TRUE(has("VsaReadConfigFile(): Attempting to read config file from registry path: " +
                  (install_ / "qfvsa31.cfg").string()));
  EXPECT_TRUE(has("VsaReadConfigFile(): Attempting to read SID-specific config file from registry path: " +
                  (install_ / "qfvsa31_T01.cfg").string()));
  EXPECT_TRUE(has("VsaReadConfigFile(): Legacy mode: 0"));
  // Only the repeated start announces the re-read.
  EXPECT_TRUE(has(" (Re)-read configuration"));
  EXPECT_TRUE(has("VsaFreeConfigFileParams(): freeing memory allocated for config file parameters"));
  // Exactly one re-read line appears: the first startup does not write it, the second does.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), " (Re)-read configuration"), 1);
}

// The adapter's trace follows section TRACE of the files it reads for INIT: the file beside it,
// then the installation's file and its SID variant; with no registry file, the file beside it
// alone. A file it does not read for INIT switches no trace on.
struct TraceFileCase {
  const char* name;
  // When false, QF_REGISTRY points at no-registry.ini under the root, which this test does not
  // write.
  bool registry;
  const char* file;  // relative to the root: base/... or install/...
  // When true, the startup line must appear; when false, the trace must be empty.
  bool traced;
};

void PrintTo(const TraceFileCase& c, std::ostream* out) { *out << c.name; }

class AdapterTraceFiles : public FakeHost, public ::testing::WithParamInterface<TraceFileCase> {};

// Writes the TRACE section into the one file the case names, starts the adapter, and checks
// whether startup was traced. Each case then fetches and releases a record as usual.
TEST_P(AdapterTraceFiles, FollowTheFilesReadForInit) {
  const TraceFileCase& c = GetParam();
  if (!c.registry) setenv("QF_REGISTRY", (root_ / "no-registry.ini").c_str(), 1);
  WriteWhole(root_ / c.file, TraceSection());
  ASSERT_NO_FATAL_FAILURE(LoadAdapter());
  ASSERT_EQ(startup(), VSA_OK);
  const std::string trace = Trace();
  if (c.traced) {
    EXPECT_NE(trace.find("VsaStartup() called, version 3.1.13.873 with PID " + std::to_string(getpid())),
              std::string::npos)
        << trace;
  } else {
    EXPECT_EQ(trace, "");
  }
  VSA_CONFIG* config = nullptr;
  ASSERT_EQ(getConfig(&config), VSA_OK);
  EXPECT_EQ(end(nullptr, &config), VSA_OK);
}

// Without the registry file, only the base file switches tracing on, not the installation file.
// The T02 variant never does.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdapterTraceFiles,
    ::testing::Values(TraceFileCase{"BaseFileWithoutRegistry", false, "base/qfvsa31.cfg", true},
                      TraceFileCase{"BaseFileWithRegistry", true, "base/qfvsa31.cfg", true},
                      TraceFileCase{"InstallationFile", true, "install/qfvsa31.cfg", true},
                      TraceFileCase{"InstallationSidVariant", true, "install/qfvsa31_T01.cfg", true},
                      TraceFileCase{"OtherSidVariant", true, "install/qfvsa31_T02.cfg", false},
                      TraceFileCase{"InstallationFileWithoutRegistry", false, "install/qfvsa31.cfg", false}),
    [](const ::testing::TestParamInfo<TraceFileCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qf::test
