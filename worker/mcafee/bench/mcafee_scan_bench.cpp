// A scan through the binding and our engine library (every byte fetched through the worker's
// I/O callback, events turned into the reply) against the scanning core called directly on the
// same memory with the same signatures and options. Both are proven to detect before anything is
// timed: an engine without signatures would be fast and useless. Prints the ratio per size.
#include <benchmark/benchmark.h>
#include <clamav.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mcafee/binding.h"
#include "mscan_test_support.h"

namespace {

// The scanning core set up as our engine sets it up, with the default signatures.
class Core {
 public:
  bool Open() {
    if (cl_init(CL_INIT_DEFAULT) != CL_SUCCESS) return false;
    engine_ = cl_engine_new();
    mscan::DatFile scan;
    std::string error;
    if (!mscan::ParseDat(mscan::testing::ReadFile(mscan::testing::DefaultDatDir() + "/avvscan.dat"), &scan, &error)) {
      return false;
    }
    unsigned count = 0;
    for (const mscan::DatSignatures& s : scan.signatures) {
      std::string path = dir_ / ("bench." + s.format);
      std::string text;
      for (const std::string& line : s.lines) text += line + "\n";
      mscan::testing::WriteFile(path, text);
      if (cl_load(path.c_str(), engine_, &count, 0) != CL_SUCCESS) return false;
    }
    cl_engine_set_num(engine_, CL_ENGINE_DISABLE_CACHE, 1);
    cl_engine_set_str(engine_, CL_ENGINE_TMPDIR, "/dev/shm");
    return count > 0 && cl_engine_compile(engine_) == CL_SUCCESS;
  }
  ~Core() {
    if (engine_) cl_engine_free(engine_);
  }
  // True when the core found something.
  bool Scan(const std::string& data) {
    cl_fmap_t* map = cl_fmap_open_memory(data.data(), data.size());
    cl_scan_options options{};
    options.general = CL_SCAN_GENERAL_ALLMATCHES | CL_SCAN_GENERAL_HEURISTICS;
    options.parse = ~0u & ~static_cast<uint32_t>(CL_SCAN_PARSE_ARCHIVE);
    options.heuristic = CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE | CL_SCAN_HEURISTIC_EXCEEDS_MAX;
    const char* name = nullptr;
    unsigned long scanned = 0;
    cl_error_t status = cl_scanmap_callback(map, "object", &name, &scanned, engine_, &options, nullptr);
    cl_fmap_close(map);
    return status == CL_VIRUS;
  }

 private:
  mscan::testing::TempDir dir_;
  cl_engine* engine_ = nullptr;
};

struct Setup {
  mscan::testing::TempDir base;
  SeaMcAfeeEngine engine;
  Core core;
  bool ok = false;
};

std::unique_ptr<Setup>& setup_holder() {
  static std::unique_ptr<Setup> s;
  return s;
}

Setup& setup() {
  std::unique_ptr<Setup>& s = setup_holder();
  if (!s) {
    s = std::make_unique<Setup>();
    mscan::testing::InstallEngineFolder(s->base.path());
    s->engine.basedir = s->base.path();
    s->engine.timestamp = "default";
    s->ok = SeaLoadlib_libengine(&s->engine) == 0 && SeaStartEngine(&s->engine) == 0 && s->core.Open();
  }
  return *s;
}

// Unloads the engine and removes the benchmark's folders.
int finish(int code) {
  if (setup_holder()) SeaUnloadEngine(&setup_holder()->engine);
  setup_holder().reset();
  return code;
}

int32_t ScanThroughBinding(const std::string& data) {
  SeaRequest request{};
  request.action = static_cast<int32_t>(SeaAction::SCAN_BUFFER);
  request.Len = static_cast<uint32_t>(data.size());
  std::snprintf(request.Object, sizeof request.Object, "%s", "bench/object.bin");
  SeaReply reply{};
  SeaScanObject(&setup().engine, request, reinterpret_cast<const uint8_t*>(data.data()), data.size(), &reply);
  return reply.rc;
}

void BM_Binding(benchmark::State& state) {
  const std::string data = mscan::testing::PlainBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (ScanThroughBinding(data) != SEA_RC_OK) state.SkipWithError("not clean");
  }
}

void BM_Core(benchmark::State& state) {
  const std::string data = mscan::testing::PlainBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (setup().core.Scan(data)) state.SkipWithError("not clean");
  }
}

BENCHMARK(BM_Binding)->Arg(1 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Core)->Arg(1 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// Console output as usual, and the time per scan of each run kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      seconds[run.run_name.function_name][run.run_name.args] =
          run.real_accumulated_time / static_cast<double>(run.iterations);
    }
  }
  std::map<std::string, std::map<std::string, double>> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  Setup& s = setup();
  if (!s.ok) {
    std::fprintf(stderr, "mcafee_scan_bench: engine or core could not be started\n");
    return finish(1);
  }
  const std::string eicar = mscan::testing::EicarObject();
  if (ScanThroughBinding(eicar) != SEA_RC_INFECTED || !s.core.Scan(eicar)) {
    std::fprintf(stderr, "mcafee_scan_bench: EICAR is not detected by both; nothing to compare\n");
    return finish(1);
  }
  std::printf("mcafee_scan_bench: both detect EICAR\n");

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return finish(1);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  for (const auto& [size, binding] : reporter.seconds["BM_Binding"]) {
    auto core = reporter.seconds["BM_Core"].find(size);
    if (core == reporter.seconds["BM_Core"].end() || core->second <= 0) continue;
    std::printf("mcafee_scan_bench: %s bytes: binding %.1f us, core %.1f us, ratio binding/core %.2f\n",
                size.c_str(), binding * 1e6, core->second * 1e6, binding / core->second);
  }
  return finish(0);
}
