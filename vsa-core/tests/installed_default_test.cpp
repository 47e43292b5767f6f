// The whole host chain on the installed default configuration switched to the DUMMY engine:
// vsa-scan loads the adapter, the adapter loads vsa-core from the base directory, and the DUMMY
// engine answers every file and buffer; the traces of adapter and vsa-core show the calls, and
// vsa-core is unloaded at the end. The shipped configuration itself names a real engine.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core_fixture.h"

namespace qf::coretest {
namespace {

// `text` as a pattern that matches only itself.
std::string literal(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

class InstalledDefault : public BaseDirFixture {
 protected:
  void SetUp() override {
    BaseDirFixture::SetUp();
    std::filesystem::copy_file(QF_ADAPTER_SO, base_ + "/vsa-adapter.so");
    std::filesystem::copy_file(QF_VSA_CORE_SO, base_ + "/vsa-core.so");
    write_file(base_ + "/qfvsa31.cfg", read_file(QF_DEFAULT_CONFIG) + "\n[INIT]\nINITENGINES=DUMMY\n[TRACE]\nTRACEFILE=" +
                                           base_ + "/trace\nTRACELEVEL=7\n");
    write_file(base_ + "/letter.txt", "Dear customer,\n");
    write_file(base_ + "/invoice.pdf", "%PDF-1.4\n");
  }
  // Runs vsa-scan with its output on a pipe; the exit status and the lines.
  int scan(std::vector<std::string> args, std::vector<std::string>* lines) {
    std::vector<std::string> argv = {QF_VSA_SCAN, "--adapter", base_ + "/vsa-adapter.so"};
    argv.insert(argv.end(), args.begin(), args.end());
    qf::testing::ChildProcess child(argv, {"TMPDIR=" + temp_});
    EXPECT_TRUE(child.started());
    for (std::string line = child.read_line(30000); !line.empty(); line = child.read_line(30000)) {
      lines->push_back(line);
    }
    return child.wait_exit(30000);
  }
};

TEST_F(InstalledDefault, VsaScanInitialisesScansFilesAndBuffersReleasesAndEnds) {
  const std::string letter = base_ + "/letter.txt", invoice = base_ + "/invoice.pdf";
  for (const bool buffers : {false, true}) {
    SCOPED_TRACE(buffers ? "buffers" : "files");
    std::vector<std::string> args = {letter, invoice};
    if (buffers) args.insert(args.begin(), "--buffer");
    std::vector<std::string> lines;
    EXPECT_EQ(scan(args, &lines), 0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind(letter + ": 0 VSA_OK", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind(invoice + ": 0 VSA_OK", 0), 0u) << lines[1];
  }
  const std::string core = trace();
  EXPECT_EQ(count_lines_with(core, "VsaInit() returns 0, gRefCounter = 1"), 2);
  EXPECT_EQ(count_lines_with(core, "VsaScan(): DUMMY mode, skipping actual scan"), 4);
  EXPECT_EQ(count_lines_with(core, "VsaScan(): Scan request: " + letter +
                                       " as FILE. Actions: SCAN, CHECK MIME TYPE, BLOCK ACTIVE CONTENT"),
            1);
  EXPECT_EQ(count_lines_with(core, "VsaScan(): Scan request: " + letter +
                                       " as BUFFER. Actions: SCAN, CHECK MIME TYPE, BLOCK ACTIVE CONTENT"),
            1);
  EXPECT_EQ(count_lines_with(core, "VsaReleaseScan() returning 0"), 4);
  EXPECT_EQ(count_lines_with(core, "VsaEnd() returns with 0"), 2);
  // The adapter unloaded vsa-core after each last end.
  EXPECT_EQ(count_lines_with(read_file(base_ + "/trace_VSA.log"), "VsaEnd(): Unloading libqfvsa"), 2);
}

// A DUMMY scan is no clean verdict, and the scan log says so: one line per object, with the
// object's name and no MIME type, whether the log is named by the configuration or by the scan's
// options, for file objects and buffers alike.
TEST_F(InstalledDefault, ADummyScanIsLoggedAsNotScanned) {
  const std::string letter = base_ + "/letter.txt", invoice = base_ + "/invoice.pdf";
  const std::string log = base_ + "/logs/scan.log";
  std::filesystem::create_directories(base_ + "/logs");
  struct Case {
    const char* what;
    const char* config;                // added to the configuration file
    std::vector<std::string> options;  // vsa-scan's options before the files
  };
  const Case cases[] = {
      {"SCANLOGPATH of the configuration", "[SCAN]\nSCANLOGPATH=", {}},
      {"the scan's option", "", {"--option", "SCANLOGPATH=" + log}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(log);
    write_file(base_ + "/qfvsa31.cfg", read_file(QF_DEFAULT_CONFIG) + "\n[INIT]\nINITENGINES=DUMMY\n" + c.config +
                                           (*c.config != '\0' ? log + "\n" : "") + "[TRACE]\nTRACEFILE=" + base_ +
                                           "/trace\nTRACELEVEL=7\n");
    for (const bool buffers : {false, true}) {
      std::vector<std::string> args = c.options;
      if (buffers) args.push_back("--buffer");
      args.push_back(buffers ? invoice : letter);
      std::vector<std::string> lines;
      EXPECT_EQ(scan(args, &lines), 0);
    }
    const std::string text = read_file(log);
    const std::string time = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}";
    const std::string head = time + ";" + literal(sid_ + "@" + qf::platform::host_name() + ",");
    EXPECT_TRUE(std::regex_match(text, std::regex(head + literal(letter) + ";n/a;NOT SCANNED - DUMMY MODE;\r\n" +
                                                  head + literal(invoice) + ";n/a;NOT SCANNED - DUMMY MODE;\r\n")))
        << text;
    EXPECT_EQ(text.find("CLEAN"), std::string::npos) << text;
  }
}

// The shipped configuration as it stands never accepts unscanned: it names the McAfee engine, so
// without the engine's control service installed the initialisation fails (nothing passes as
// clean), and with the DUMMY line added (above) the same chain succeeds.
TEST_F(InstalledDefault, TheShippedConfigurationNamesARealEngine) {
  write_file(base_ + "/qfvsa31.cfg",
             read_file(QF_DEFAULT_CONFIG) + "\n[TRACE]\nTRACEFILE=" + base_ + "/trace\nTRACELEVEL=7\n");
  std::vector<std::string> lines;
  EXPECT_NE(scan({base_ + "/letter.txt"}, &lines), 0);
  for (const std::string& line : lines) EXPECT_EQ(line.find("VSA_OK"), std::string::npos) << line;
  const std::string core = trace();
  EXPECT_EQ(count_lines_with(core, "DUMMY mode"), 0);
  EXPECT_GE(count_lines_with(core, "VsaStartControlProcess(): Could not find Control Process at"), 1);
}

}  // namespace
}  // namespace qf::coretest
