// EICAR inside every container format the tests can make, through the engine library as a worker
// drives it: the formats the core opens itself (ZIP, gzip, tar, nesting) and those it skips and
// the engine unpacks for it (ZIP64 archives, .Z data). What lies beyond the limits is reported as
// not scanned, never as clean.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core_gaps.h"
#include "engine_harness.h"

namespace mscan::testing {
namespace {

// Runs a program with its arguments and no shell; its exit status.
int RunProgram(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Python's zipfile, tarfile and gzip write the containers as other tools meet them; the payload
// file is read from `in`, the container written to `out`.
std::string MakeWithPython(const TempDir& dir, const std::string& payload, const std::string& script) {
  WriteFile(dir / "payload", payload);
  const std::string prelude =
      "import sys, zipfile, tarfile, gzip, io\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "out = sys.argv[2]\n";
  if (RunProgram({"python3", "-c", prelude + script, dir / "payload", dir / "container"}) != 0) {
    throw std::runtime_error("python3 could not write the container");
  }
  return ReadFile(dir / "container");
}

constexpr char kZip64[] =
    "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
    "    with z.open('eicar.com', 'w', force_zip64=True) as f: f.write(data)\n";
constexpr char kZip64AfterZeros[] =
    "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
    "    with z.open('padded.bin', 'w', force_zip64=True) as f:\n"
    "        for i in range(int(sys.argv[3]) if len(sys.argv) > 3 else 1): f.write(bytes(1 << 20))\n"
    "        f.write(data)\n";
constexpr char kZipAfterZeros[] =
    "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
    "    with z.open('padded.bin', 'w') as f:\n"
    "        for i in range(int(sys.argv[3]) if len(sys.argv) > 3 else 1): f.write(bytes(1 << 20))\n"
    "        f.write(data)\n";
constexpr char kTar[] =
    "with tarfile.open(out, 'w') as t:\n"
    "    i = tarfile.TarInfo('eicar.com'); i.size = len(data); t.addfile(i, io.BytesIO(data))\n";
constexpr char kGzip[] = "open(out, 'wb').write(gzip.compress(data))\n";

class Containers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lib_ = new EngineLib();
    AV_INITRESULT result;
    ASSERT_EQ(Initialise(*lib_, InitCall(), &result), AV_OK);
    handle_ = result.handle;
  }
  static void TearDownTestSuite() {
    if (lib_ && handle_) lib_->close(handle_);
    delete lib_;
    lib_ = nullptr;
  }
  static uint64_t Scan(FakeWorker* worker) {
    ScanOptions options;
    options.extract = true;
    EXPECT_EQ(worker->Scan(*lib_, handle_, options), AV_OK);
    return worker->FinalState();
  }
  static inline EngineLib* lib_ = nullptr;
  static inline uint64_t handle_ = 0;
  TempDir dir_;
};

std::string DotZ(const TempDir& dir, const std::string& payload) {
  WriteFile(dir / "z", payload);
  if (RunProgram({"compress", "-f", dir / "z"}) != 0) throw std::runtime_error("compress failed");
  return ReadFile(dir / "z.Z");
}

TEST_F(Containers, EicarIsFoundInEveryContainerFormat) {
  const std::string eicar = EicarObject();
  struct Case {
    const char* format;
    std::string data;
  };
  const std::string zip64 = MakeWithPython(dir_, eicar, kZip64);
  ASSERT_EQ(CoreGap(reinterpret_cast<const uint8_t*>(zip64.data()), zip64.size()), GapKind::kZip64);
  const std::vector<Case> cases = {
      {"plain", eicar},
      {"ZIP", MakeZip({{"eicar.com", eicar}})},
      {"ZIP64 (force_zip64)", zip64},
      {"ZIP64 after 1 MiB of zeros", MakeWithPython(dir_, eicar, kZip64AfterZeros)},
      {"gzip", MakeWithPython(dir_, eicar, kGzip)},
      {".Z", DotZ(dir_, eicar)},
      {"tar", MakeWithPython(dir_, eicar, kTar)},
      {"nested ZIP", NestedZip("eicar.com", eicar, 3)},
      {"ZIP64 inside a ZIP", MakeZip({{"inner.zip", zip64}})},
      {".Z inside a ZIP", MakeZip({{"eicar.Z", DotZ(dir_, eicar)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    FakeWorker worker(std::string("object.") + c.format, c.data);
    EXPECT_EQ(Scan(&worker), AV_DONE_INFECTED);
    EXPECT_EQ(worker.Detections(), std::vector<std::string>{"EICAR test file"});
  }
  // The same containers holding text are clean: the route that found EICAR above passes them.
  const std::string text = "Quarterly figures, nothing else.\n";
  for (const std::string& data : {MakeWithPython(dir_, text, kZip64), DotZ(dir_, text)}) {
    FakeWorker worker("clean", data);
    EXPECT_EQ(Scan(&worker), AV_DONE_OK);
    EXPECT_TRUE(worker.Of(AV_EV_NOT_SCANNED).empty());
  }
}

TEST_F(Containers, WhatExceedsTheLimitsIsNotScannedNeverClean) {
  // A member larger than the core's file limit, EICAR at its end: in a ZIP64 archive (unpacked by
  // the engine) and in a plain ZIP archive (unpacked by the core, which cuts the member at the
  // limit and would scan only what it kept).
  WriteFile(dir_ / "payload", EicarObject());
  for (const char* script : {kZip64AfterZeros, kZipAfterZeros}) {
    SCOPED_TRACE(script);
    ASSERT_EQ(RunProgram({"python3", "-c",
                          std::string("import sys, zipfile, tarfile, gzip, io\n"
                                      "data = open(sys.argv[1], 'rb').read()\nout = sys.argv[2]\n") +
                              script,
                          dir_ / "payload", dir_ / "big.zip", "110"}),
              0);
    FakeWorker worker("big.zip", ReadFile(dir_ / "big.zip"));
    EXPECT_EQ(Scan(&worker), AV_DONE_NOT_SCANNED);
    ASSERT_EQ(worker.Of(AV_EV_NOT_SCANNED).size(), 1u);
    EXPECT_EQ(worker.Of(AV_EV_NOT_SCANNED)[0]->value, AV_ERR_UNSUPPORTED);
  }
}

TEST(CoreGaps, DotZDecoderStopsAtItsLimit) {
  TempDir dir;
  const std::string plain = PlainBytes(200000);
  const std::string z = DotZ(dir, plain);
  std::string out;
  bool over = false;
  ASSERT_TRUE(UncompressDotZ(reinterpret_cast<const uint8_t*>(z.data()), z.size(), 1 << 20, &out, &over));
  EXPECT_EQ(out, plain);
  EXPECT_FALSE(UncompressDotZ(reinterpret_cast<const uint8_t*>(z.data()), z.size(), 1000, &out, &over));
  EXPECT_TRUE(over);
  EXPECT_EQ(out.size(), 1000u);
}

}  // namespace
}  // namespace mscan::testing
