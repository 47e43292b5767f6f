// vsa-scan end to end: the real adapter in a private base directory with the fake vsa-core,
// run as a separate process; its lines, its JSON, its exit status, what vsa-core was handed,
// and its behaviour when the adapter, vsa-core or a file is missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteWhole(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

class VsaScanHost : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qf_vsa_scan_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    base_ = root_ / "base";
    files_ = root_ / "files";
    fs::create_directories(base_);
    fs::create_directories(files_);
    fs::create_directories(root_ / "install");
    fs::copy_file(QF_ADAPTER_SO, base_ / "vsa-adapter.so");
    fs::copy_file(QF_FAKE_CORE_SO, base_ / "vsa-core.so");
    WriteWhole(root_ / "install" / "qfvsa31.cfg", "[INIT]\n");
    WriteWhole(root_ / "registry.ini",
               "[HKLM\\Software\\quillfern\\ScanGuard3]\nInstall_Dir=" + (root_ / "install").string() + "\n");
    WriteWhole(files_ / "clean.txt", "nothing to see\n");
    WriteWhole(files_ / "infected.bin", std::string("head\0FAKE-VIRUS\0tail", 20));
    WriteWhole(files_ / "blocked.html", "<html>FAKE-BLOCK</html>");
    env_ = {"FAKE_CORE_LOG=" + (root_ / "core.log").string(), "QF_REGISTRY=" + (root_ / "registry.ini").string(),
            "SAPSYSTEMNAME=T02"};
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Runs `program` (vsa-scan unless given) with the arguments; --adapter points into the base
  // directory unless `withAdapter` is false.
  RunResult Scan(std::vector<std::string> args, bool withAdapter = true, const std::string& program = QF_VSA_SCAN) {
    std::vector<std::string> argv = {program};
    if (withAdapter) {
      argv.push_back("--adapter");
      argv.push_back((base_ / "vsa-adapter.so").string());
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv);
  }

  // Runs vsa-scan as Scan does, from a shell that first limits its address space to `kib` KiB.
  RunResult ScanWithAddressSpaceLimit(long kib, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\" \"$@\"",
                                     QF_VSA_SCAN, "--adapter", (base_ / "vsa-adapter.so").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv);
  }

  RunResult Run(const std::vector<std::string>& argv) {
    const fs::path out = root_ / "stdout", err = root_ / "stderr";
    RunResult run;
    FILE* outFile = fopen(out.c_str(), "we");
    FILE* errFile = fopen(err.c_str(), "we");
    qf::platform::SpawnOptions options;
    options.env = env_;
    options.stdout_fd = fileno(outFile);
    options.stderr_fd = fileno(errFile);
    qf::platform::Process process = qf::platform::spawn(argv, options);
    fclose(outFile);
    fclose(errFile);
    EXPECT_TRUE(process.valid());
    if (process.valid() && process.wait(60000) == qf::platform::WaitResult::kExited) {
      run.status = process.exit_code();
    }
    run.out = ReadWhole(out);
    run.err = ReadWhole(err);
    return run;
  }

  std::string File(const char* name) const { return (files_ / name).string(); }
  std::string CoreLog() const { return ReadWhole(root_ / "core.log"); }

  fs::path root_, base_, files_;
  std::vector<std::string> env_;
};

struct ModeCase {
  const char* name;
  std::vector<std::string> flags;
  const char* objectType;  // as the fake vsa-core records it
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

class VsaScanModes : public VsaScanHost, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(VsaScanModes, OneLinePerObjectAndStatusOneWhenAnyIsNotAccepted) {
  std::vector<std::string> args = GetParam().flags;
  for (const char* name : {"infected.bin", "clean.txt", "blocked.html", "missing.txt"}) {
    args.push_back(File(name));
  }
  const RunResult run = Scan(args);
  EXPECT_EQ(run.status, 1) << run.err;
  const std::vector<std::string> expected = {
      File("infected.bin") + ": -2 VSA_E_VIRUS_FOUND virus=Fake.Test.Virus mime=application/octet-stream ext=.bin",
      File("clean.txt") + ": 0 VSA_OK mime=text/plain ext=.txt",
      File("blocked.html") + ": -6 VSA_E_BLOCKED_BY_POLICY virus=Blocked.Fake.Policy mime=text/html ext=.html",
      File("missing.txt") + ": not scanned error=\"cannot open: No such file or directory\"",
  };
  EXPECT_EQ(Lines(run.out), expected) << run.err;

  // Three objects reached vsa-core, each with the default actions (scan, check MIME, block
  // active content = 19) and its own caller tag; the unreadable one did not.
  const std::string log = CoreLog();
  for (const char* seen : {"tag=1", "tag=2", "tag=3"}) {
    EXPECT_NE(log.find(seen), std::string::npos) << seen << "\n" << log;
  }
  EXPECT_EQ(log.find("tag=4"), std::string::npos) << log;
  EXPECT_EQ(log.find("missing.txt"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("type=") + GetParam().objectType + " actions=19"), std::string::npos) << log;
  EXPECT_NE(log.find("\nunloaded"), std::string::npos) << "VsaEnd unloaded vsa-core\n" << log;
}

// A named pipe (no writer ever comes), a device that never ends and a directory: each is refused
// at once, never waited on, and the file after them is still scanned.
TEST_P(VsaScanModes, ANamedPipeADeviceOrADirectoryIsRefusedAtOnce) {
  ASSERT_EQ(mkfifo(File("pipe").c_str(), 0600), 0);
  fs::create_directories(files_ / "folder.txt");
  std::vector<std::string> args = GetParam().flags;
  for (const std::string& object : {File("pipe"), std::string("/dev/zero"), File("folder.txt"), File("clean.txt")}) {
    args.push_back(object);
  }
  const RunResult run = Scan(args);
  EXPECT_EQ(run.status, 1) << run.err;
  const std::vector<std::string> expected = {
      File("pipe") + ": not scanned error=\"not a regular file\"",
      "/dev/zero: not scanned error=\"not a regular file\"",
      File("folder.txt") + ": not scanned error=\"not a regular file\"",
      File("clean.txt") + ": 0 VSA_OK mime=text/plain ext=.txt",
  };
  EXPECT_EQ(Lines(run.out), expected) << run.err;
  const std::string log = CoreLog();
  EXPECT_NE(log.find("tag=4"), std::string::npos) << log;
  for (const char* refused : {"tag=1", "tag=2", "tag=3"}) {
    EXPECT_EQ(log.find(refused), std::string::npos) << refused << "\n" << log;
  }
}

// A buffer object larger than the program may hold: the host refuses that file with one line that
// names it and the cause, scans the files after it (a detection first, so that the clean answer
// after it means something), and ends normally with the status of a file not scanned. The big file
// is sparse, so the case costs neither disk nor time.
TEST_F(VsaScanHost, ABufferTooLargeToHoldIsRefusedAndTheNextFilesAreScanned) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot bound a program built with AddressSanitizer: its shadow memory "
                  "alone takes terabytes of address space at start";
#else
  constexpr long kLimitKib = 512 * 1024;
  constexpr off_t kBigBytes = off_t{1} << 30;  // twice the limit
  const std::string big = File("big.bin");
  {
    const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kBigBytes), 0);
    close(fd);
  }
  const RunResult run =
      ScanWithAddressSpaceLimit(kLimitKib, {"--buffer", big, File("infected.bin"), File("clean.txt")});
  EXPECT_EQ(run.status, 1) << run.err;
  const std::vector<std::string> expected = {
      big + ": not scanned error=\"cannot hold " + std::to_string(kBigBytes) + " bytes in memory: std::bad_alloc\"",
      File("infected.bin") + ": -2 VSA_E_VIRUS_FOUND virus=Fake.Test.Virus mime=application/octet-stream ext=.bin",
      File("clean.txt") + ": 0 VSA_OK mime=text/plain ext=.txt",
  };
  EXPECT_EQ(Lines(run.out), expected) << run.err;
  EXPECT_EQ(run.err, "");
  // vsa-core was handed the two files after the big one, and was ended and unloaded.
  const std::string log = CoreLog();
  EXPECT_EQ(log.find("tag=1"), std::string::npos) << log;
  for (const char* seen : {"tag=2", "tag=3", "\nunloaded"}) {
    EXPECT_NE(log.find(seen), std::string::npos) << seen << "\n" << log;
  }
#endif
}

INSTANTIATE_TEST_SUITE_P(Modes, VsaScanModes,
                         ::testing::Values(ModeCase{"Files", {}, "4"}, ModeCase{"Buffers", {"--buffer"}, "2"}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// An empty file sent as a buffer reaches vsa-core as an empty buffer (a data pointer, length 0),
// which vsa-core scans, not as the NULL pointer it refuses with a scan error.
TEST_F(VsaScanHost, AnEmptyFileIsAnEmptyBufferNotAMissingOne) {
  WriteWhole(files_ / "empty.txt", "");
  const RunResult run = Scan({"--buffer", File("empty.txt")});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string log = CoreLog();
  EXPECT_NE(log.find("name=" + File("empty.txt") + " length=0 tag=1 data=set"), std::string::npos) << log;
}

TEST_F(VsaScanHost, CleanFilesExitZeroWithTheAdapterBesideTheProgram) {
  // Installed layout: vsa-scan and vsa-adapter.so in the base directory, no --adapter.
  fs::copy_file(QF_VSA_SCAN, base_ / "vsa-scan");
  fs::permissions(base_ / "vsa-scan", fs::perms::owner_all);
  const RunResult run = Scan({File("clean.txt"), File("clean.txt")}, false, (base_ / "vsa-scan").string());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Lines(run.out).size(), 2u) << run.out;
  EXPECT_NE(CoreLog().find("base=" + base_.string() + " "), std::string::npos) << CoreLog();
}

TEST_F(VsaScanHost, JsonLinesCarryTheSameAnswers) {
  WriteWhole(files_ / "we\"ird\tname.txt", "FAKE-VIRUS");
  const RunResult run = Scan({"--json", File("clean.txt"), File("we\"ird\tname.txt"), File("missing.txt")});
  EXPECT_EQ(run.status, 1) << run.err;
  const std::string dir = files_.string();
  const std::vector<std::string> expected = {
      "{\"object\":\"" + dir + "/clean.txt\",\"result\":0,\"name\":\"VSA_OK\",\"accepted\":true,\"viruses\":[],"
      "\"content\":[{\"object\":\"" + dir + "/clean.txt\",\"mime\":\"text/plain\",\"extension\":\".txt\","
      "\"encoding\":\"\",\"size\":15,\"code\":0}],\"error\":null}",
      "{\"object\":\"" + dir + "/we\\\"ird\\tname.txt\",\"result\":-2,\"name\":\"VSA_E_VIRUS_FOUND\","
      "\"accepted\":false,\"viruses\":[{\"name\":\"Fake.Test.Virus\",\"text\":\"Fake.Test.Virus\",\"action\":\"blocked\"}],"
      "\"content\":[{\"object\":\"" + dir + "/we\\\"ird\\tname.txt\",\"mime\":\"text/plain\",\"extension\":\".txt\","
      "\"encoding\":\"\",\"size\":10,\"code\":0}],\"error\":null}",
      "{\"object\":\"" + dir + "/missing.txt\",\"result\":null,\"name\":null,\"accepted\":false,\"viruses\":[],"
      "\"content\":[],\"error\":\"cannot open: No such file or directory\"}",
  };
  EXPECT_EQ(Lines(run.out), expected);
  // --help names every field these lines carry.
  const std::string help = Scan({"--help"}, false).out;
  for (const char* field : {"object", "result", "name", "accepted", "viruses", "text", "action", "content", "mime",
                            "extension", "encoding", "size", "code", "error"}) {
    EXPECT_NE(help.find(std::string("\"") + field + "\""), std::string::npos) << field;
  }
}

// The engine line comes first, once, from the record VsaInit returned (the real engine's values
// are checked through the whole chain by the control service's tests).
TEST_F(VsaScanHost, InfoPrintsWhatVsaInitReportedBeforeTheResults) {
  const RunResult text = Scan({"--info", File("clean.txt"), File("clean.txt")});
  EXPECT_EQ(text.status, 0) << text.err;
  std::vector<std::string> lines = Lines(text.out);
  ASSERT_EQ(lines.size(), 3u) << text.out;
  EXPECT_EQ(lines[0], "engine: fake engine 0.0 signatures=0 pattern-date=\"\" driver=\"\"");
  EXPECT_EQ(lines[1].rfind(File("clean.txt") + ": 0 VSA_OK", 0), 0u) << lines[1];

  const RunResult json = Scan({"--info", "--json", File("clean.txt")});
  lines = Lines(json.out);
  ASSERT_EQ(lines.size(), 2u) << json.out;
  EXPECT_EQ(lines[0], "{\"engine\":{\"name\":\"fake engine\",\"version\":\"0.0\",\"signatures\":0,"
                      "\"patternDate\":\"\",\"driver\":\"\"}}");
}

TEST_F(VsaScanHost, ParametersReachVsaCoreAsTyped) {
  const RunResult run = Scan({"--init-engines", "ICAP", "--init-servers", "icap://s:1344", "--init-directory", base_.string(),
                        "--init-temp-path", "/var/tmp", "--init-timeout", "300", "--option", "SCANEXTENSIONS=.exe",
                        "--option", "VS_OP_SCANEXTRACT=no", "--option", "112=5", "--actions", "scan,clean",
                        File("clean.txt")});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string log = CoreLog();
  EXPECT_NE(log.find(" params=12:7:4:ICAP;4:7:13:icap://s:1344;11:7:" + std::to_string(base_.string().size()) + ":" +
                     base_.string() + ";10:7:8:/var/tmp;5:8:8:300\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" actions=10 "), std::string::npos) << log;
  EXPECT_NE(log.find(" opts=104:7:4:.exe;108:0:4:0;112:3:4:5\n"), std::string::npos) << log;
}

TEST_F(VsaScanHost, ConfigWithoutFilesPrintsTheAnnouncementOnly) {
  const RunResult run = Scan({"--config"});
  EXPECT_EQ(run.status, 0) << run.err;
  for (const char* line : {"Adapter:      Scan Guard for SAP, wrapper v.3.1.13", "Vendor:       quillfern Software GmbH",
                           "Object types: 0x6 (BUFFER, FILE)", "Actions:      0x1b (CHECKMIME, SCAN, CLEAN, BLOCKACTIVE)",
                           "Initialisation parameters (5):",
                           "     5 INITTIMEOUT              long   length 8   value 150",
                           "Option parameters (10):",
                           "   112 VS_OP_SCANEXTRACT_DEPTH  int    length 4   value 20"}) {
    EXPECT_NE(run.out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << run.out;
  }
  EXPECT_EQ(CoreLog(), "") << "nothing was initialised, so vsa-core was never loaded";
}

struct FailureCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> setup;  // "no-core", "no-adapter" or environment entries
  bool scans;                      // whether the file is scanned before the failure
  const char* message;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class VsaScanFailures : public VsaScanHost, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(VsaScanFailures, ExitTwoWithTheReason) {
  const FailureCase& c = GetParam();
  for (const std::string& setup : c.setup) {
    if (setup == "no-core") {
      fs::remove(base_ / "vsa-core.so");
    } else if (setup == "no-adapter") {
      fs::remove(base_ / "vsa-adapter.so");
    } else {
      env_.push_back(setup);
    }
  }
  std::vector<std::string> args = c.args;
  args.push_back(File("clean.txt"));
  const RunResult run = Scan(args);
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find(File("clean.txt") + ": 0 VSA_OK"), c.scans ? 0 : std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VsaScanFailures,
    ::testing::Values(
        FailureCase{"MissingAdapter", {}, {"no-adapter"}, false, "vsa-scan: cannot load the adapter "},
        FailureCase{"MissingVsaCore", {}, {"no-core"}, false,
                    "vsa-scan: VsaInit failed: 7 VSA_E_LOAD_FAILED: Cannot load "},
        FailureCase{"MissingInitDirectory", {"--init-directory", "/nonexistent/qf-base"}, {}, false,
                    "vsa-scan: VsaInit failed: 7 VSA_E_LOAD_FAILED: Base directory \"/nonexistent/qf-base\" does not "
                    "exist"},
        FailureCase{"InitRefused", {}, {"FAKE_CORE_INIT_RC=9"}, false, "vsa-scan: VsaInit failed: 9 VSA_E_DRIVER_FAILED"},
        FailureCase{"BlankInitDirectory", {"--init-directory", "   "}, {}, false, "VsaInit failed: 3 VSA_E_INVALID_PARAM"},
        // vsa-core keeps the initialisation it refused to end; the host cannot free it.
        FailureCase{"EndRefused", {}, {"FAKE_CORE_END_RC=16", "ASAN_OPTIONS=detect_leaks=0"}, true,
                    "vsa-scan: VsaEnd failed: 16 VSA_E_IN_USE"},
        FailureCase{"BadActions", {"--actions", "scan,sing"}, {}, false, "invalid --actions"},
        FailureCase{"BadOption", {"--option", "NOSUCH=1"}, {}, false, "invalid --option"},
        FailureCase{"BadOptionValue", {"--option", "SCANEXTRACT=maybe"}, {}, false, "VS_OP_SCANEXTRACT takes yes or no"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// --help: every option on one line, each of them one the parser takes with the argument the help
// line shows, and the three exit statuses.
TEST_F(VsaScanHost, HelpListsEveryOptionOnOneLineWithTheExitStatuses) {
  const RunResult help = Scan({"--help"}, false);
  ASSERT_EQ(help.status, 0) << help.err;
  const std::vector<std::string> lines = Lines(help.out);
  const std::map<std::string, std::string> samples = {{"PATH", (base_ / "vsa-adapter.so").string()},
                                                      {"LIST", "scan,clean"},
                                                      {"DIR", "/tmp"},
                                                      {"TEXT", "MCAFEE"},
                                                      {"SECONDS", "5"},
                                                      {"NAME=VALUE", "SCANEXTRACT=1"}};
  int options = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("  --", 0) != 0) continue;
    ++options;
    SCOPED_TRACE(lines[i]);
    // The next line is another option or ends the list, never a continuation.
    if (i + 1 < lines.size()) {
      EXPECT_NE(lines[i + 1].rfind("    ", 0), 0u);
    }
    std::istringstream words(lines[i]);
    std::string name, argument;
    words >> name >> argument;
    std::vector<std::string> args = {name};
    if (auto sample = samples.find(argument); sample != samples.end()) args.push_back(sample->second);
    if (name != "--help" && name != "--version") args.push_back("--version");
    // Options are taken in order: a known one lets --version end the run with its text.
    const RunResult run = Scan(args, false);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
  }
  EXPECT_EQ(options, 14);
  for (const char* status : {"  0  every file was accepted", "  1  a file was not accepted", "  2  usage error"}) {
    EXPECT_NE(help.out.find(status), std::string::npos) << status;
  }
  // An option it does not know is a usage error.
  const RunResult unknown = Scan({"--no-such-option", File("clean.txt")}, false);
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("unknown or incomplete option: --no-such-option"), std::string::npos) << unknown.err;
}

}  // namespace
