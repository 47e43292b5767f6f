// The adapter seen from a host: forwarding to vsa-core with the state block, the copy rule,
// unloading after the last end and reloading, the reserved result 30, a missing or incomplete
// vsa-core, the host's INITDIRECTORY parameter, repeated start-up and clean-up.
#include <errno.h>

#include <ostream>
#include <string>
#include <thread>

#include "fake_host.h"
#include "platform/semaphore.h"

namespace qf::test {
namespace {

using AdapterLifeCycle = FakeHost;

VSA_SCANPARAM BufferParam(const char* name, const std::string& bytes) {
  VSA_SCANPARAM param{};
  param.StructSize = VSA_SCANPARAM_SIZE;
  param.iObjectType = VSA_OBJECT_BUFFER;
  param.uiActionFlags = VSA_ACTION_SCAN;
  param.pszObjectName = const_cast<char*>(name);
  param.p_data = reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data()));
  param.ObjectLength = bytes.size();
  param.uiCallerTag = 7;
  return param;
}

TEST_F(AdapterLifeCycle, ForwardsWithTheBlockUnloadsAfterTheLastEndAndReloads) {
  InstallCore();
  ASSERT_NO_FATAL_FAILURE(LoadAdapter());
  ASSERT_EQ(startup(), VSA_OK);
  VSA_CONFIG* config = nullptr;
  ASSERT_EQ(getConfig(&config), VSA_OK);

  VSA_INIT* first = nullptr;
  VSA_INIT* second = nullptr;
  ASSERT_EQ(init(nullptr, nullptr, &first), VSA_OK);
  ASSERT_EQ(init(nullptr, nullptr, &second), VSA_OK);
  EXPECT_EQ(first->EngineSlot, 1u);
  EXPECT_EQ(second->EngineSlot, 2u);

  const std::string infected = "prefix FAKE-VIRUS suffix";
  VSA_SCANPARAM param = BufferParam("doc.txt", infected);
  VSA_SCANINFO* info = nullptr;
  ASSERT_EQ(scan(second, nullptr, &param, nullptr, &info), VSA_E_VIRUS_FOUND);
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->uiInfections, 1u);
  EXPECT_STREQ(info->p_virusinfo[0].pszVirusName, "Fake.Test.Virus");
  EXPECT_EQ(releaseScan(&info), VSA_OK);
  EXPECT_EQ(info, nullptr);

  // The first end leaves one initialisation: vsa-core stays.
  EXPECT_EQ(end(&first, nullptr), VSA_OK);
  EXPECT_EQ(CoreEventNames(), "loaded init init scan release end");
  EXPECT_EQ(end(&second, &config), VSA_OK);
  EXPECT_EQ(config, nullptr) << "vsa-core releases the configuration record";
  EXPECT_EQ(CoreEventNames(), "loaded init init scan release end end unloaded");

  // Every call got the same block, filled from the adapter's fields.
  const auto events = CoreEvents();
  const CoreEvent& firstInit = events[1];
  EXPECT_EQ(firstInit["gbStarted"], "1");
  EXPECT_EQ(firstInit["gbInit"], "0");
  EXPECT_EQ(firstInit["ref"], "0");
  EXPECT_EQ(firstInit["engine"], "3");
  EXPECT_EQ(firstInit["base"], base_.string());
  EXPECT_EQ(firstInit["sid"], "T01");
  for (const CoreEvent& event : events) {
    if (event.event != "loaded" && event.event != "unloaded") {
      EXPECT_EQ(event["block"], firstInit["block"]) << event.event;
    }
  }
  EXPECT_EQ(events[2]["ref"], "1") << "the counter of the first init reached the second";

  // A later initialisation loads vsa-core again and, with the counter back at 0, gets slot 1.
  VSA_INIT* again = nullptr;
  ASSERT_EQ(init(nullptr, nullptr, &again), VSA_OK);
  EXPECT_EQ(again->EngineSlot, 1u);
  EXPECT_EQ(end(&again, nullptr), VSA_OK);
  EXPECT_EQ(CoreEventNames(), "loaded init init scan release end end unloaded loaded init end unloaded");
  EXPECT_EQ(cleanup(), VSA_OK);
}

TEST_F(AdapterLifeCycle, EmptyStringsFromVsaCoreNeverEraseTheAdaptersValues) {
  InstallCore();
  ASSERT_NO_FATAL_FAILURE(LoadAdapter());
  ASSERT_EQ(startup(), VSA_OK);
  setenv("FAKE_CORE_ENGINE", "4", 1);
  setenv("FAKE_CORE_STARTUP_NAME", "qf_StartupMutex_T01", 1);
  setenv("FAKE_CORE_SID", "FROMCORE", 1);
  VSA_INIT* vsaInit = nullptr;
  ASSERT_EQ(init(nullptr, nullptr, &vsaInit), VSA_OK);

  // From now on vsa-core hands the block back with every string empty.
  setenv("FAKE_CORE_CLEAR_STRINGS", "1", 1);
  const std::string clean = "nothing here";
  VSA_SCANPARAM param = BufferParam("a.txt", clean);
  for (int round = 0; round < 2; ++round) {
    VSA_SCANINFO* info = nullptr;
    ASSERT_EQ(scan(vsaInit, nullptr, &param, nullptr, &info), VSA_OK);
    EXPECT_EQ(releaseScan(&info), VSA_OK);
    const CoreEvent seen = LastCoreEvent("release");
    EXPECT_EQ(seen["engine"], "4") << "numbers are always copied back";
    EXPECT_EQ(seen["gbInit"], "1");
    EXPECT_EQ(seen["ref"], "1");
    EXPECT_EQ(seen["startup"], "qf_StartupMutex_T01") << "round " << round;
    EXPECT_EQ(seen["sid"], "FROMCORE") << "round " << round;
    EXPECT_EQ(seen["base"], base_.string()) << "round " << round;
  }
  EXPECT_EQ(end(&vsaInit, nullptr), VSA_OK);
  EXPECT_EQ(cleanup(), VSA_OK);
}

TEST_F(AdapterLifeCycle, ReservedResult30UnloadsVsaCoreAtOnce) {
  InstallCore();
  ASSERT_NO_FATAL_FAILURE(LoadAdapter());
  ASSERT_EQ(startup(), VSA_OK);
  setenv("FAKE_CORE_INIT_RC", "30", 1);
  VSA_INIT* vsaInit = nullptr;
  EXPECT_EQ(init(nullptr, nullptr, &vsaInit), VSA_E_HANA_DB);
  EXPECT_EQ(CoreEventNames(), "loaded init unloaded");

  // A plain failure leaves it loaded; a success afterwards works on the same library.
  setenv("FAKE_CORE_INIT_RC", "9", 1);
  EXPECT_EQ(init(nullptr, nullptr, &vsaInit), VSA_E_DRIVER_FAILED);
  unsetenv("FAKE_CORE_INIT_RC");
  ASSERT_EQ(init(nullptr, nullptr, &vsaInit), VSA_OK);
  EXPECT_EQ(CoreEventNames(), "loaded init unloaded loaded init init");
  EXPECT_EQ(end(&vsaInit, nullptr), VSA_OK);
  EXPECT_EQ(cleanup(), VSA_OK);
}

struct BrokenCoreCase {
  const char* name;
  CoreKind kind;
  const char* traceLine;   // the adapter's line
  const char* loaderText;  // part of the loader's text in that line
  const char* coreEvents;  // what the fake saw of itself
  const char* cause;       // part of the host's error text
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const BrokenCoreCase& c, std::ostream* out) { *out << c.name; }

class AdapterBrokenCore : public FakeHost, public ::testing::WithParamInterface<BrokenCoreCase> {};

TEST_P(AdapterBrokenCore, InitFailsWithTheLoadersTextAndTheHostGoesOn) {
  const BrokenCoreCase& c = GetParam();
  WriteInstallConfig(TraceSection());
  InstallCore(c.kind);
  ASSERT_NO_FATAL_FAILURE(LoadAdapter());
  ASSERT_EQ(startup(), VSA_OK);
  VSA_CONFIG* config = nullptr;
  ASSERT_EQ(getConfig(&config), VSA_OK);

  VSA_INIT* vsaInit = nullptr;
  EXPECT_EQ(init(nullptr, nullptr, &vsaInit), VSA_E_LOAD_FAILED);
  const std::string trace = Trace();
  const size_t line = trace.find(c.traceLine);
  ASSERT_NE(line, std::string::npos) << trace;
  const std::string lineText = trace.substr(line, trace.find("\r\n", line) - line);
  EXPECT_NE(lineText.find(c.loaderText), std::string::npos) << lineText;
  EXPECT_EQ(CoreEventNames(), c.coreEvents);
  // The host's record and the error line of the trace name the library and the cause.
  ASSERT_NE(vsaInit, nullptr);
  EXPECT_EQ(vsaInit->StructSize, VSA_INIT_SIZE);
  EXPECT_EQ(vsaInit->iErrorRC, 1);
  ASSERT_NE(vsaInit->pszErrorText, nullptr);
  const std::string message = vsaInit->pszErrorText;
  EXPECT_EQ(message.rfind("Cannot load " + (base_ / "vsa-core.so").string() + ": ", 0), 0u) << message;
  EXPECT_NE(message.find(c.cause), std::string::npos) << message;
  EXPECT_NE(trace.find("VsaInit(): Loading the VSA library failed: " + message), std::string::npos) << trace;

  // Nothing is called while vsa-core is missing; the end releases the configuration record.
  const std::string bytes = "x";
  VSA_SCANPARAM param = BufferParam("x.txt", bytes);
  VSA_SCANINFO* info = nullptr;
  EXPECT_EQ(scan(vsaInit, nullptr, &param, nullptr, &info), VSA_E_NOT_INITIALISED);
  EXPECT_EQ(releaseScan(&info), VSA_E_NOT_INITIALISED);
  EXPECT_EQ(end(&vsaInit, &config), VSA_OK);
  EXPECT_EQ(config, nullptr);
  EXPECT_NE(Trace().find("VsaEnd(): Called after libqfvsa has been unloaded. Returning OK. Potential Memory Leak"),
            std::string::npos);

  // The next initialisation tries again and finds the library that has arrived meanwhile.
  InstallCore(CoreKind::kComplete);
  ASSERT_EQ(init(nullptr, nullptr, &vsaInit), VSA_OK);
  EXPECT_EQ(end(&vsaInit, nullptr), VSA_OK);
  EXPECT_EQ(cleanup(), VSA_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdapterBrokenCore,
    ::testing::Values(
        BrokenCoreCase{"Missing", CoreKind::kNone, "VsaLoadLibSGQ(): Failed to open ", "cannot open shared object file",
                       "", "cannot open shared object file"},
        BrokenCoreCase{"WithoutEnd", CoreKind::kWithoutEnd, "VsaLoadLibSGQ(): - Cannot load symbol end(): ",
                       "QFVsaEnd", "loaded unloaded", "it does not export QFVsaEnd"}),
    [](const ::testing::TestParamInfo<BrokenCoreCase>& info) { return std::string(info.param.name); });

struct InitDirectoryCase {
  const char* name;
  VSA_PARAM (*make)(const std::string& text);
  std::string text;
  int expected;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const InitDirectoryCase& c, std::ostream* out) { *out << c.name; }

VSA_PARAM AsString(const std::string& text) { return StringParam(VS_IP_INITDIRECTORY, text.c_str()); }
VSA_PARAM AsNumber(const std::string&) { return NumberParam(VS_IP_INITDIRECTORY, VSA_TYPE_INT, 4, 0x1234); }

class AdapterInitDirectory : public FakeHost, public ::testing::WithParamInterface<InitDirectoryCase> {};

TEST_P(AdapterInitDirectory, RefusedValueLeavesTheBaseDirectoryAsItWas) {
  const InitDirectoryCase& c = GetParam();
  InstallCore();
  ASSERT_NO_FATAL_FAILURE(LoadAdapter());
  ASSERT_EQ(startup(), VSA_OK);

  VSA_PARAM param = c.make(c.text);
  VSA_INITPARAMS params{1, &param};
  VSA_INIT* vsaInit = nullptr;
  EXPECT_EQ(init(nullptr, &params, &vsaInit), c.expected);
  EXPECT_EQ(CoreEventNames(), "") << "vsa-core is not loaded for a refused parameter";

  // The next initialisation still finds vsa-core where it was.
  ASSERT_EQ(init(nullptr, nullptr, &vsaInit), VSA_OK);
  EXPECT_EQ(LastCoreEvent("init")["base"], base_.string());
  EXPECT_EQ(end(&vsaInit, nullptr), VSA_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdapterInitDirectory,
    ::testing::Values(InitDirectoryCase{"Blank", AsString, " \t  ", VSA_E_INVALID_PARAM},
                      InitDirectoryCase{"NotAString", AsNumber, "", VSA_E_INVALID_PARAM},
                      InitDirectoryCase{"LongerThanTheField", AsString, "/" + std::string(259, 'd'),
                                        VSA_E_INVALID_PARAM}),
    [](const ::testing::TestParamInfo<InitDirectoryCase>& info) { return std::string(info.param.name); });

// A base directory that is not there is what the host's message names, not the loader's text
// about a library inside it; the record is the adapter's, and its VsaEnd frees it.
TEST_F(AdapterLifeCycle, MissingInitDirectoryIsNamedInTheHostsMessage) {
  WriteInstallConfig(TraceSection());
  InstallCore();
  ASSERT_NO_FATAL_FAILURE(LoadAdapter());
  ASSERT_EQ(startup(), VSA_OK);
  const std::string missing = (root_ / "missing").string();
  VSA_PARAM param = StringParam(VS_IP_INITDIRECTORY, missing.c_str());
  VSA_INITPARAMS params{1, &param};
  VSA_INIT* vsaInit = nullptr;
  ASSERT_EQ(init(nullptr, &params, &vsaInit), VSA_E_LOAD_FAILED);
  ASSERT_NE(vsaInit, nullptr);
  ASSERT_NE(vsaInit->pszErrorText, nullptr);
  const std::string expected = "Base directory \"" + missing + "\" does not exist";
  EXPECT_EQ(std::string(vsaInit->pszErrorText), expected);
  EXPECT_NE(Trace().find("VsaInit(): Loading the VSA library failed: " + expected), std::string::npos) << Trace();
  EXPECT_EQ(CoreEventNames(), "");
  EXPECT_EQ(end(&vsaInit, nullptr), VSA_OK);
  EXPECT_EQ(vsaInit, nullptr);
}

TEST_F(AdapterLifeCycle, InitDirectoryIsTrimmedAndLoadsFromThere) {
  const std::filesystem::path other = root_ / "other";
  std::filesystem::create_directories(other);
  InstallCore(CoreKind::kComplete, other);
  ASSERT_NO_FATAL_FAILURE(LoadAdapter());
  ASSERT_EQ(startup(), VSA_OK);

  const std::string padded = "  " + other.string() + " ";
  VSA_PARAM params[] = {NumberParam(VS_IP_INITTIMEOUT, VSA_TYPE_LONG, 8, 300),
                        StringParam(VS_IP_INITDIRECTORY, padded.c_str())};
  VSA_INITPARAMS list{2, params};
  VSA_INIT* vsaInit = nullptr;
  ASSERT_EQ(init(nullptr, &list, &vsaInit), VSA_OK);
  const CoreEvent seen = LastCoreEvent("init");
  EXPECT_EQ(seen["base"], other.string());
  // vsa-core gets the host's parameters unchanged (the record ends at the first blank).
  EXPECT_EQ(seen["params"], "5:8:8:300;11:7:" + std::to_string(padded.size()) + ":");
  EXPECT_EQ(end(&vsaInit, nullptr), VSA_OK);
}

TEST_F(AdapterLifeCycle, InitDirectoryAsLongAsTheFieldIsTaken) {
  WriteInstallConfig(TraceSection());
  ASSERT_NO_FATAL_FAILURE(LoadAdapter());
  ASSERT_EQ(startup(), VSA_OK);
  const std::string longest = "/" + std::string(VSA_BASEDIR_MAX - 1, 'd');
  VSA_PARAM param = StringParam(VS_IP_INITDIRECTORY, longest.c_str());
  VSA_INITPARAMS params{1, &param};
  VSA_INIT* vsaInit = nullptr;
  EXPECT_EQ(init(nullptr, &params, &vsaInit), VSA_E_LOAD_FAILED);
  EXPECT_NE(Trace().find("VsaLoadLibSGQ(): Opening VSA library from " + longest + "/vsa-core.so\r\n"),
            std::string::npos);
  // The host releases the record that tells it why, as after any failed initialisation.
  ASSERT_NE(vsaInit, nullptr);
  EXPECT_EQ(std::string(vsaInit->pszErrorText).rfind("Base directory \"" + longest + "\" ", 0), 0u);
  EXPECT_EQ(end(&vsaInit, nullptr), VSA_OK);
}

TEST_F(AdapterLifeCycle, RepeatedStartupKeepsTheBlockAndTheLoadedVsaCore) {
  InstallCore();
  ASSERT_NO_FATAL_FAILURE(LoadAdapter());
  ASSERT_EQ(startup(), VSA_OK);
  VSA_INIT* vsaInit = nullptr;
  ASSERT_EQ(init(nullptr, nullptr, &vsaInit), VSA_OK);
  ASSERT_EQ(startup(), VSA_OK);

  const std::string bytes = "FAKE-BLOCK";
  VSA_SCANPARAM param = BufferParam("b.bin", bytes);
  VSA_SCANINFO* info = nullptr;
  EXPECT_EQ(scan(vsaInit, nullptr, &param, nullptr, &info), VSA_E_BLOCKED_BY_POLICY);
  EXPECT_EQ(releaseScan(&info), VSA_OK);
  EXPECT_EQ(LastCoreEvent("scan")["block"], LastCoreEvent("init")["block"]);
  EXPECT_EQ(LastCoreEvent("scan")["ref"], "1");
  EXPECT_EQ(end(&vsaInit, nullptr), VSA_OK);
  EXPECT_EQ(CoreEventNames(), "loaded init scan release end unloaded");
  EXPECT_EQ(cleanup(), VSA_OK);
}

TEST_F(AdapterLifeCycle, UnloadWaitsForACallStillInsideVsaCore) {
  InstallCore();
  ASSERT_NO_FATAL_FAILURE(LoadAdapter());
  ASSERT_EQ(startup(), VSA_OK);
  VSA_INIT* vsaInit = nullptr;
  ASSERT_EQ(init(nullptr, nullptr, &vsaInit), VSA_OK);
  const std::string bytes = "clean";
  VSA_SCANPARAM param = BufferParam("d.txt", bytes);
  VSA_SCANINFO* info = nullptr;
  ASSERT_EQ(scan(vsaInit, nullptr, &param, nullptr, &info), VSA_OK);

  // One host thread releases its scan slowly while another ends the last initialisation: the
  // unload must not pull vsa-core's code away from under the release.
  setenv("FAKE_CORE_RELEASE_DELAY_MS", "300", 1);
  int released = -100;
  std::thread releaser([&] { released = releaseScan(&info); });
  for (int i = 0; i < 200 && CoreEventNames().find("release") == std::string::npos; ++i) {
    usleep(5000);
  }
  EXPECT_EQ(end(&vsaInit, nullptr), VSA_OK);
  releaser.join();
  EXPECT_EQ(released, VSA_OK);
  const std::string names = CoreEventNames();
  ASSERT_NE(names.find("release-done"), std::string::npos) << names;
  EXPECT_LT(names.find("release-done"), names.find("unloaded")) << names;
}

TEST_F(AdapterLifeCycle, CleanupAnswersByState) {
  InstallCore();
  ASSERT_NO_FATAL_FAILURE(LoadAdapter());
  EXPECT_EQ(cleanup(), VSA_E_NOT_INITIALISED) << "before any start";
  ASSERT_EQ(startup(), VSA_OK);
  VSA_INIT* vsaInit = nullptr;
  ASSERT_EQ(init(nullptr, nullptr, &vsaInit), VSA_OK);
  EXPECT_EQ(cleanup(), VSA_E_IN_USE) << "with a live initialisation";

  // The block is kept: the initialisation still scans.
  const std::string bytes = "clean";
  VSA_SCANPARAM param = BufferParam("c.txt", bytes);
  EXPECT_EQ(scan(vsaInit, nullptr, &param, nullptr, nullptr), VSA_OK);
  EXPECT_EQ(end(&vsaInit, nullptr), VSA_OK);
  EXPECT_EQ(cleanup(), VSA_OK);
  EXPECT_EQ(cleanup(), VSA_E_NOT_INITIALISED) << "after the clean-up";
  EXPECT_EQ(init(nullptr, nullptr, &vsaInit), VSA_E_NOT_INITIALISED) << "no block to hand to vsa-core";

  // A new start works as the first one did.
  ASSERT_EQ(startup(), VSA_OK);
  ASSERT_EQ(init(nullptr, nullptr, &vsaInit), VSA_OK);
  EXPECT_EQ(end(&vsaInit, nullptr), VSA_OK);
  EXPECT_EQ(cleanup(), VSA_OK);
}

TEST_F(AdapterLifeCycle, CleanupClosesTheEpoSemaphoreThatVsaCoreLeftInTheBlock) {
  const std::string name = "qf_adapter_test_epo_" + std::to_string(getpid());
  setenv("FAKE_CORE_EPO_SEM", name.c_str(), 1);
  InstallCore();
  ASSERT_NO_FATAL_FAILURE(LoadAdapter());
  ASSERT_EQ(startup(), VSA_OK);
  VSA_INIT* vsaInit = nullptr;
  ASSERT_EQ(init(nullptr, nullptr, &vsaInit), VSA_OK);
  EXPECT_EQ(end(&vsaInit, nullptr), VSA_OK);

  // vsa-core is gone, its handle lives on in the block.
  qf::platform::NamedSemaphore* probe = qf::platform::named_sem_open(name.c_str(), false, 0, 1);
  ASSERT_NE(probe, nullptr) << "the fake core did not leave a handle";
  qf::platform::named_sem_close(probe);

  EXPECT_EQ(cleanup(), VSA_OK);
  errno = 0;
  probe = qf::platform::named_sem_open(name.c_str(), false, 0, 1);
  EXPECT_EQ(probe, nullptr) << "the last handle was closed, so the semaphore is gone";
  EXPECT_EQ(errno, ENOENT);
  qf::platform::named_sem_close(probe);
}

}  // namespace
}  // namespace qf::test
