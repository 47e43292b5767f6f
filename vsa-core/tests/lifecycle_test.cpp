// vsa-core loaded as the adapter loads it, on the installed default configuration switched to the
// DUMMY engine (the shipped one names the McAfee engine): initialise, scan buffers and files, release, end, unload and load again; the host's
// records with wrong sizes; the initialisation parameters; release and end edge cases; never-fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core_fixture.h"

namespace qf::coretest {
namespace {

class DummyLifecycle : public BaseDirFixture {
 protected:
  // The configuration file as installed, with the DUMMY engine chosen and the trace switched on
  // for the test, and the temporary directory from TMPDIR as on a system where the configuration
  // names none.
  void use_installed_default(const std::string& extra = "") {
    // The extra text goes between the appended [INIT] and [TRACE] sections, so callers pass whole
    // sections with their own header; the tests below expect the appended DUMMY engine and trace
    // file to be the ones in force.
    write_file(base_ + "/" + qf::names::kConfigFile, read_file(QF_DEFAULT_CONFIG) + "\n[INIT]\nINITENGINES=DUMMY\n" +
                                                         extra + "\n[TRACE]\nTRACEFILE=" + base_ +
                                                         "/trace\nTRACELEVEL=7\n");
    // The overwrite flag 1 replaces any TMPDIR already in the environment, which the first test
    // relies on when it expects the trace line naming temp_ as the temporary directory.
    setenv("TMPDIR", temp_.c_str(), 1);
  }
  void TearDown() override {
    // TMPDIR is removed before the base fixture's own teardown, so no later test sees a variable
    // pointing into this test's directory.
    unsetenv("TMPDIR");
    BaseDirFixture::TearDown();
  }
};

// One full round on one record: initialise, scan a buffer, scan a file, release, end, followed by
// checks that each step left exactly the expected number of trace lines.
TEST_F(DummyLifecycle, InstalledDefaultInitialisesScansReleasesAndEnds) {
  use_installed_default();
  CoreLibrary core;
  VSA_INIT* init = nullptr;
  ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK);
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init->StructSize, VSA_INIT_SIZE);
  // The first initialisation of a freshly loaded library gets slot 1; the next test shows a second
  // one getting slot 2.
  EXPECT_EQ(init->EngineSlot, 1u);
  EXPECT_EQ(init->uiMarker, VSA_INIT_MARKER);
  EXPECT_STREQ(init->pszEngineName, "quillfern dummy engine");
  EXPECT_EQ(init->usEngineMajor, 3);
  EXPECT_EQ(init->usEngineMinor, 1);
  ASSERT_EQ(init->usDriverCount, 1);
  ASSERT_NE(init->p_driverinfo, nullptr);
  EXPECT_EQ(init->p_driverinfo->StructSize, VSA_DRIVERINFO_SIZE);
  EXPECT_STREQ(init->p_driverinfo->pszDriverText, "quillfern VSA library 3.1.13.873, \r\n");
  EXPECT_NE(init->p_driverinfo->DriverDate, 0);
  EXPECT_EQ(globals_.gbInit, 1);
  EXPECT_EQ(globals_.gRefCounter, 1);
  EXPECT_EQ(globals_.gEngine, 1);
  // The startup mutex name is the fixed prefix followed by the fixture's sid_.
  EXPECT_EQ(std::string(globals_.gStartupMutexName), "qf_StartupMutex_" + sid_);

  EXPECT_EQ(scan_buffer(core, init, "invoice.pdf", "%PDF-1.4 some bytes"), VSA_OK);
  ASSERT_NE(info_, nullptr);
  EXPECT_EQ(info_->StructSize, VSA_SCANINFO_SIZE);
  // The buffer scan expects caller tag 77 here and the file scan expects 78 below, so each check
  // sees the record of the scan just made.
  EXPECT_EQ(info_->uiCallerTag, 77u);
  EXPECT_EQ(info_->uiScanned, 0u);  // nothing is scanned by the dummy engine
  EXPECT_EQ(info_->p_scanerror, nullptr);

  const std::string file = temp_ + "/upload.txt";
  write_file(file, "plain text");
  EXPECT_EQ(scan_file(core, init, file), VSA_OK);
  ASSERT_NE(info_, nullptr);
  EXPECT_EQ(info_->uiCallerTag, 78u);
  // Release also sets the host's pointer to null, which the next line checks.
  EXPECT_EQ(core.release(&info_, &globals_), VSA_OK);
  EXPECT_EQ(info_, nullptr);

  // This end brings the counter from 1 to 0, so it also runs the shutdown (one "VsaDoShutdown():
  // called" line) and clears gbInit.
  EXPECT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
  EXPECT_EQ(init, nullptr);
  EXPECT_EQ(globals_.gbInit, 0);
  EXPECT_EQ(globals_.gRefCounter, 0);

  const std::string t = trace();
  // Init was called with a null parameter block, hence "Got 0 parameters".
  EXPECT_EQ(count_lines_with(t, "VsaInit(): Got 0 parameters"), 1);
  EXPECT_EQ(count_lines_with(t, "VsaInit(): Temporary directory = " + temp_), 1);
  EXPECT_EQ(count_lines_with(t, "VsaInit() returns 0, gRefCounter = 1"), 1);
  EXPECT_EQ(count_lines_with(t, "VsaScan(): DUMMY mode, skipping actual scan"), 2);
  EXPECT_EQ(count_lines_with(t, "VsaScan(): Scan request: invoice.pdf as BUFFER. Actions: SCAN."), 1);
  EXPECT_EQ(count_lines_with(t, "VsaScan(): Scan request: " + file + " as FILE. Actions: SCAN."), 1);
  EXPECT_EQ(count_lines_with(t, "VsaReleaseScan() returning 0"), 2);
  EXPECT_EQ(count_lines_with(t, "VsaDoShutdown(): called"), 1);
  EXPECT_EQ(count_lines_with(t, "VsaEnd() returns with 0"), 1);
}

// A second initialisation only opens a slot: it logs "called again", reads neither parameters nor
// configuration, and the startup script runs once, with the engine name and version as its text.
TEST_F(DummyLifecycle, FurtherInitialisationsOpenSlotsWithoutReadingTheConfigurationAgain) {
  use_installed_default("\n[SCRIPTS]\nON_STARTUP=started.sh\nON_SHUTDOWN=stopped.sh\n");
  // alerts() lines have the form script name, '|', then the script's text, as the checks below
  // match.
  add_alert_script("started.sh");
  add_alert_script("stopped.sh");
  CoreLibrary core;
  VSA_INIT* first = nullptr;
  VSA_INIT* second = nullptr;
  VSA_INIT* third = nullptr;
  ASSERT_EQ(core.init(nullptr, nullptr, &first, &globals_), VSA_OK);
  ASSERT_EQ(core.init(nullptr, nullptr, &second, &globals_), VSA_OK);
  EXPECT_EQ(first->EngineSlot, 1u);
  EXPECT_EQ(second->EngineSlot, 2u);
  EXPECT_EQ(globals_.gRefCounter, 2);
  // Parameters and configuration are taken at the first initialisation only.
  EXPECT_EQ(count_lines_with(trace(), "VsaInit(): Got 0 parameters"), 1);
  EXPECT_EQ(count_lines_with(trace(), "VsaInit() called again"), 1);
  EXPECT_EQ(count_lines_with(alerts(), "started.sh|quillfern dummy engine, Version 3.1"), 1);

  // Ended out of order: the next initialisation gets the freed slot, never one still in use.
  ASSERT_EQ(core.end(&first, nullptr, &globals_), VSA_OK);
  // gbInit stays 1 because the record in slot 2 still holds a reference.
  EXPECT_EQ(globals_.gbInit, 1);
  ASSERT_EQ(core.init(nullptr, nullptr, &third, &globals_), VSA_OK);
  // The freed slot 1 is handed out again rather than a new slot 3, while slot 2 stays with second.
  EXPECT_EQ(third->EngineSlot, 1u);
  EXPECT_EQ(scan_buffer(core, second, "a", "x"), VSA_OK);
  EXPECT_EQ(scan_buffer(core, third, "b", "y"), VSA_OK);
  release_info(core);

  ASSERT_EQ(core.end(&second, nullptr, &globals_), VSA_OK);
  EXPECT_EQ(globals_.gbInit, 1);
  // Ending second leaves third alive, so the shutdown script must not have run yet.
  EXPECT_EQ(count_lines_with(alerts(), "stopped.sh|"), 0);
  ASSERT_EQ(core.end(&third, nullptr, &globals_), VSA_OK);
  EXPECT_EQ(globals_.gbInit, 0);
  EXPECT_EQ(globals_.gRefCounter, 0);
  // Only the last end, which brings the counter to 0, runs the shutdown script, and its text names
  // this process id.
  EXPECT_EQ(count_lines_with(alerts(), "stopped.sh|in process " + std::to_string(getpid())), 1);
}

// Three cycles of load, initialise, scan, end and unload must leave the process with the same
// number of open file descriptors as before the first load.
TEST_F(DummyLifecycle, UnloadAndLoadAgainWithAScanInEachCycleLeavesNothingOpen) {
  use_installed_default();
  // The baseline is taken after the configuration is written but before any library is loaded.
  const int fdsBefore = open_fd_count();
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    CoreLibrary core;
    VSA_INIT* init = nullptr;
    ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK);
    EXPECT_EQ(init->EngineSlot, 1u);
    EXPECT_EQ(scan_buffer(core, init, "cycle.txt", "data"), VSA_OK);
    release_info(core);
    ASSERT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
    EXPECT_EQ(globals_.gbInit, 0);
    // Unload happens only after gbInit is back to 0, so every cycle starts on a freshly loaded
    // library.
    core.unload();
  }
  // Job-id file, semaphore handles, trace file, libmagic: all closed before each unload.
  EXPECT_EQ(open_fd_count(), fdsBefore);
  // Three lines reporting gRefCounter = 1 show that the counter starts again from zero in every
  // cycle.
  EXPECT_EQ(count_lines_with(trace(), "VsaInit() returns 0, gRefCounter = 1"), 3);
}

// Malformed host records are refused before scanning; where a scan is refused, no scan information
// record comes back.
TEST_F(DummyLifecycle, HostRecordsWithWrongSizesOrMasksAreRefused) {
  use_installed_default();
  CoreLibrary core;
  VSA_INIT* init = nullptr;
  ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK);
  // The unary plus turns the capture-free lambda into a plain function pointer, so it can be
  // stored in cb.p_function.
  auto noop = +[] {};

  struct Case {
    const char* what;
    uint64_t scanSize;
    uint64_t callbackSize;  // 0: no callback
    uint32_t mask;
    int expected;
    bool scanInfo;  // a scan information record is returned
  };
  // Worked cases: scan parameters one byte short get VSA_E_INVALID_PARAM and no record, a callback
  // whose mask has only bit 0 gets VSA_E_NOT_SUPPORTED, and a mask with every bit set gets VSA_OK
  // with a record.
  const Case cases[] = {
      {"scan parameters of a callback's size", VSA_CALLBACK_SIZE, 0, 0, VSA_E_INVALID_PARAM, false},
      {"scan parameters one byte short", VSA_SCANPARAM_SIZE - 1, 0, 0, VSA_E_INVALID_PARAM, false},
      {"callback record too small", VSA_SCANPARAM_SIZE, VSA_CALLBACK_SIZE - 1, 0xFFFFFFFFu, VSA_E_INVALID_PARAM, false},
      {"callback with a partial message mask", VSA_SCANPARAM_SIZE, VSA_CALLBACK_SIZE, 0x1, VSA_E_NOT_SUPPORTED, false},
      {"callback with every message", VSA_SCANPARAM_SIZE, VSA_CALLBACK_SIZE, 0xFFFFFFFFu, VSA_OK, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VSA_SCANPARAM sp = buffer_param("obj", "data");
    sp.StructSize = c.scanSize;
    VSA_CALLBACK cb{};
    cb.StructSize = c.callbackSize;
    cb.p_function = noop;
    cb.uiMessageMask = c.mask;
    VSA_SCANINFO* info = nullptr;
    // A callbackSize of 0 passes no callback at all, so the first two cases test the scan
    // parameters alone.
    EXPECT_EQ(core.scan(init, c.callbackSize ? &cb : nullptr, &sp, nullptr, &info, &globals_), c.expected);
    EXPECT_EQ(info != nullptr, c.scanInfo);
    // Release runs even after a refused scan; the record is then null, which release accepts once
    // the library is initialised.
    core.release(&info, &globals_);
  }

  // A callback without a message mask is accepted and cleared in the host's record.
  VSA_SCANPARAM sp = buffer_param("obj", "data");
  // cb is zero-initialised, so its message mask is 0 here.
  VSA_CALLBACK cb{};
  cb.StructSize = VSA_CALLBACK_SIZE;
  cb.p_function = noop;
  VSA_SCANINFO* info = nullptr;
  EXPECT_EQ(core.scan(init, &cb, &sp, nullptr, &info, &globals_), VSA_OK);
  // The library writes into the host's callback record and clears its function pointer.
  EXPECT_EQ(cb.p_function, nullptr);
  core.release(&info, &globals_);

  // A null init record or null scan parameters get VSA_E_NULL_PARAM and leave info null.
  EXPECT_EQ(core.scan(nullptr, nullptr, &sp, nullptr, &info, &globals_), VSA_E_NULL_PARAM);
  EXPECT_EQ(core.scan(init, nullptr, nullptr, nullptr, &info, &globals_), VSA_E_NULL_PARAM);
  EXPECT_EQ(info, nullptr);
  // A record that names no live slot.
  VSA_INIT stranger = *init;
  stranger.EngineSlot = 7;
  EXPECT_EQ(core.scan(&stranger, nullptr, &sp, nullptr, &info, &globals_), VSA_E_NOT_INITIALISED);
  ASSERT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
}

// Each case loads a fresh library; init returns a record even on failure, carrying error code 1
// and the text of the first parameter that failed.
TEST_F(DummyLifecycle, InitialisationParametersAreCheckedInOrder) {
  use_installed_default();
  struct Case {
    const char* what;
    InitParams params;
    int expected;
    const char* text;  // error text of the returned record
  };
  std::vector<Case> cases;
  cases.push_back({"ICAP without servers", InitParams().text(VS_IP_INITENGINES, "ICAP"), VSA_E_INVALID_PARAM,
                   "Use of the ICAP engine requires INITSERVERS to be set."});
  cases.push_back({"blank base directory", InitParams().text(VS_IP_INITDIRECTORY, "   "), VSA_E_INVALID_PARAM,
                   "Empty Base Directory in INITDIRECTORY"});
  cases.push_back({"servers of 2048 characters", InitParams().text(VS_IP_INITSERVERS, std::string(2048, 's')),
                   VSA_E_INVALID_PARAM, "Parameter INITSERVERS too long. 2048 characters max."});
  cases.push_back({"unknown parameter code", InitParams().text(77, "x"), VSA_E_NOT_SUPPORTED,
                   "Unsupported initialization parameter"});
  cases.push_back({"drivers outside legacy mode", InitParams().text(VS_IP_INITDRIVERS, "DUMMY"), VSA_E_INVALID_PARAM,
                   "Parameter INITDRIVERS only supported in legacy mode"});
  // SAVI appears in the configuration file but is refused as an init parameter.
  cases.push_back({"engine word of the configuration file", InitParams().text(VS_IP_INITENGINES, "SAVI"),
                   VSA_E_INVALID_PARAM, "Invalid INITENGINES"});
  // The blank temporary path comes first, so the call fails with VSA_E_INVALID_PARAM and never
  // reaches code 77, which alone would give VSA_E_NOT_SUPPORTED.
  cases.push_back({"the first failing parameter ends the call",
                   InitParams().text(VS_IP_INITTEMP_PATH, " ").text(77, "x"), VSA_E_INVALID_PARAM,
                   "Empty Temp Directory in INITTEMP_PATH"});
  cases.push_back(
      {"empty and unset values are skipped",
       InitParams().text(VS_IP_INITTEMP_PATH, "", 0).number(VS_IP_INITTIMEOUT, 0).text(VS_IP_INITENGINES, "dummy;2"),
       VSA_OK, nullptr});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    CoreLibrary core;
    VSA_INIT* init = nullptr;
    EXPECT_EQ(core.init(nullptr, c.params.get(), &init, &globals_), c.expected);
    ASSERT_NE(init, nullptr);
    if (c.text) {
      EXPECT_EQ(init->iErrorRC, 1);
      EXPECT_STREQ(init->pszErrorText, c.text);
      // A failed initialisation leaves the library uninitialised.
      EXPECT_EQ(globals_.gbInit, 0);
    }
    // The host hands a failed record back to the end, which frees it.
    EXPECT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
    EXPECT_EQ(init, nullptr);
  }
}

// Before any initialisation, release gets VSA_E_NOT_INITIALISED even for a null record; after it,
// a null pointer-to-pointer gets VSA_E_NULL_PARAM, while a pointer to a null record is accepted.
TEST_F(DummyLifecycle, ReleaseAndEndWithoutARecordToEnd) {
  use_installed_default();
  CoreLibrary core;
  VSA_SCANINFO* info = nullptr;
  EXPECT_EQ(core.release(&info, &globals_), VSA_E_NOT_INITIALISED);
  VSA_INIT* init = nullptr;
  ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK);
  EXPECT_EQ(core.release(nullptr, &globals_), VSA_E_NULL_PARAM);
  EXPECT_EQ(core.release(&info, &globals_), VSA_OK);  // a null record is accepted

  // A configuration record alone is freed (its texts too, as LSan checks) and ends nothing.
  auto* config = static_cast<VSA_CONFIG*>(calloc(1, sizeof(VSA_CONFIG)));
  config->StructSize = VSA_CONFIG_SIZE;
  config->p_adapterinfo = static_cast<VSA_ADAPTERINFO*>(calloc(1, sizeof(VSA_ADAPTERINFO)));
  config->p_adapterinfo->pszVendorText = strdup("vendor");
  config->p_initparams = static_cast<VSA_INITPARAMS*>(calloc(1, sizeof(VSA_INITPARAMS)));
  config->p_initparams->usParams = 1;
  config->p_initparams->p_params = static_cast<VSA_PARAM*>(calloc(1, sizeof(VSA_PARAM)));
  config->p_initparams->p_params[0].iValueType = VSA_TYPE_STRING;
  config->p_initparams->p_params[0].pszValue = strdup("/opt/x");
  // With no init record, end frees only the configuration record: the counter stays 1 and the
  // library stays initialised.
  EXPECT_EQ(core.end(nullptr, &config, &globals_), VSA_OK);
  EXPECT_EQ(config, nullptr);
  EXPECT_EQ(globals_.gRefCounter, 1);
  EXPECT_EQ(globals_.gbInit, 1);
  EXPECT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
}

TEST_F(DummyLifecycle, AnEmptyBaseDirectoryInTheBlockKeepsTheLibrarysOwn) {
  use_installed_default();
  CoreLibrary core;
  VSA_INIT* init = nullptr;
  ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK);
  // Clearing the base directory in the host's block leaves the library's own copy in use; the next
  // scan writes it back into the block.
  globals_.gBaseDir[0] = '\0';
  EXPECT_EQ(scan_buffer(core, init, "a", "b"), VSA_OK);
  EXPECT_EQ(std::string(globals_.gBaseDir), base_);
  // A stale counter in the block (another host thread's copy) does not roll the library back.
  globals_.gRefCounter = 0;
  VSA_INIT* second = nullptr;
  ASSERT_EQ(core.init(nullptr, nullptr, &second, &globals_), VSA_OK);
  EXPECT_EQ(second->EngineSlot, 2u);
  EXPECT_EQ(globals_.gRefCounter, 2);
  release_info(core);
  EXPECT_EQ(core.end(&second, nullptr, &globals_), VSA_OK);
  EXPECT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
}

// With this configuration, an engine whose control program is missing from the base directory
// still gives VSA_OK, with an error code of 0 and the NEVERFAIL-MODE engine name in slot 1.
TEST_F(DummyLifecycle, NeverFailReplacesAnEngineThatCannotStart) {
  // MCAFEE with no control-service program in the base directory: the start fails.
  write_config("[INIT]\nINITENGINES=MCAFEE\nINITTIMEOUT=5\nNEVERFAIL=0\n[SCRIPTS]\nON_STARTUP=started.sh\n");
  add_alert_script("started.sh");
  CoreLibrary core;
  VSA_INIT* init = nullptr;
  ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK);
  ASSERT_NE(init, nullptr);
  EXPECT_STREQ(init->pszEngineName, "*** NEVERFAIL-MODE ***");
  EXPECT_EQ(init->usEngineMajor, 3);
  EXPECT_EQ(init->usEngineMinor, 1);
  EXPECT_EQ(init->iErrorRC, 0);
  EXPECT_EQ(init->EngineSlot, 1u);
  EXPECT_EQ(count_lines_with(trace(), "VsaInit(): **** NEVERFAIL MODE Creating Dummy Engine/Driver ****"), 1);
  EXPECT_EQ(count_lines_with(trace(), "Could not find Control Process at " + base_ + "/mcafee-service"), 1);
  // ON_STARTUP is configured, yet no alert is written for this engine.
  EXPECT_EQ(alerts(), "");  // no start alert for the stand-in engine
  // The sample's content makes no difference: uiScanned stays 0.
  EXPECT_EQ(scan_buffer(core, init, "obj", "QF-FAKE-MALWARE"), VSA_OK);
  EXPECT_EQ(info_->uiScanned, 0u);
  release_info(core);
  EXPECT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
  EXPECT_EQ(globals_.gbInit, 0);
}

TEST_F(DummyLifecycle, StartFailureAndEndAreRecordedInTheEpoLog) {
  use_installed_default("\n[EPO]\nEPOLOG=1\n");
  // Creates the subdirectory in the base directory from which the log is read below.
  std::filesystem::create_directories(base_ + "/mcafee");
  // Each entry names host and sid, then its message, then the process id.
  const std::string who = qf::platform::host_name() + "/" + sid_ + ": ";
  const std::string pid = " in Process " + std::to_string(getpid());
  {
    CoreLibrary core;
    VSA_INIT* init = nullptr;
    ASSERT_EQ(core.init(nullptr, InitParams().text(VS_IP_INITENGINES, "nonsense").get(), &init, &globals_),
              VSA_E_INVALID_PARAM);
    EXPECT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
  }
  CoreLibrary core;
  VSA_INIT* init = nullptr;
  ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK);
  ASSERT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
  const std::string log = read_file(base_ + "/mcafee/epolog");
  // Exactly three entries: the failed initialisation, the start and the shutdown, each with its
  // own event code and category; only the start entry carries version 3.1.
  EXPECT_EQ(count_lines_with(log, "VSA;"), 3);
  EXPECT_EQ(count_lines_with(
                log, ";202951; ;" + who + "VSA initialization failed" + pid + ";ops.service.error;none;none; ;.\r"),
            1);
  EXPECT_EQ(count_lines_with(log, ";202950; ;" + who + "VSA started" + pid + ";ops.service.start;none;none;3.1; \r"),
            1);
  EXPECT_EQ(count_lines_with(log, ";202952; ;" + who + "VSA shut down" + pid + ";ops.service.end;none;none; ; \r"), 1);
}

}  // namespace
}  // namespace qf::coretest
