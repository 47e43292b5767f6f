// icap-worker as a process: a client library that cannot be loaded ends the worker at start-up
// with exit code 0 and the level-2 line that names the library and the loader's reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "trace_fixture.h"

namespace {

using qf::testing::ChildProcess;

class IcapWorker : public qf::testing::InstallDirFixture {
 protected:
  void SetUp() override {
    InstallDirFixture::SetUp();
    write_config("[TRACE]\nTRACEFILE = " + dir_ + "/trace\nTRACELEVEL = 7\n");
    std::filesystem::create_directories(dir_ + "/lib");
  }
  std::string Trace() const { return read_file(dir_ + "/trace_SEA.log"); }
  // Slot 1, the base directory, a worker endpoint nobody serves, one server, a hash, a parent id.
  int Run() {
    ChildProcess worker({QF_ICAP_WORKER, "1", dir_, "tcp://127.0.0.1:1", "icap://127.0.0.1:1344/avscan",
                         qf::testing::unique_name("icw"), std::to_string(getpid())},
                        {"QF_REGISTRY=" + registry_});
    return worker.wait_exit(20000);
  }
};

TEST_F(IcapWorker, AClientLibraryThatCannotBeLoadedEndsTheWorkerWithItsReason) {
  struct Case {
    const char* what;
    const char* installedAs;  // what lib/libcheckpost.so is; nullptr: nothing there
    const char* reason;       // part of the loader's text in the line
  };
  const Case cases[] = {
      {"missing", nullptr, "libcheckpost.so"},
      // A real shared library, but not the ICAP client: the first client function is missing.
      {"without the client functions", QF_PARSER_LIB_PATH, "undefined symbol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir_ + "/trace_SEA.log");
    std::filesystem::remove(dir_ + "/lib/libcheckpost.so");
    if (c.installedAs) std::filesystem::copy_file(c.installedAs, dir_ + "/lib/libcheckpost.so");
    EXPECT_EQ(Run(), 0);
    const std::string trace = Trace();
    const size_t line = trace.find("Cannot load library libcheckpost: ");
    ASSERT_NE(line, std::string::npos) << trace;
    const std::string text = trace.substr(line, trace.find('\n', line) - line);
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_NE(text.find(". Terminating"), std::string::npos) << text;
    // The worker never got as far as its queue.
    EXPECT_EQ(trace.find("Sending READY"), std::string::npos);
  }
}

}  // namespace
