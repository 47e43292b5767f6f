// The cost of the scan chain on the SAVI engine as an SAP host meets it (vsa-adapter.so loaded in
// this process, VsaScan on a buffer -> vsa-core -> sophos-service's broker -> its one
// sophos-worker -> SAVI.so) against the scanning core (libclamav) called directly in this process
// on the same bytes, with the same signatures and the same scan options. Both sides prove a
// detection before anything is timed.
//
//   chain_savi_bench [--seconds S]     S seconds per measurement (default 1.5)
#include <clamav.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_run.h"
#include "chain_support.h"
#include "mscan64a/eicar.h"
#include "savi/sav_format.h"

namespace {

using qf::bench::Clock;
using qf::bench::Measure;
using qf::bench::Run;

// The scanning core set up as SAVI.so sets it up: cache off, size limits at the core's ceiling,
// archives opened, every match, heuristics for encrypted archives.
class DirectCore {
 public:
  bool Open(const std::string& sav_dir, std::string* error) {
    if (cl_init(CL_INIT_DEFAULT) != CL_SUCCESS || !(engine_ = cl_engine_new())) {
      *error = "core cannot start";
      return false;
    }
    unsigned count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(sav_dir)) {
      savi::SavFile sav;
      if (!savi::ParseSav(chain::ReadFile(entry.path().string()), &sav, error)) return false;
      for (const savi::SavSignatures& s : sav.signatures) {
        std::string text;
        for (const std::string& line : s.lines) text += line + "\n";
        std::string path = dir_ / (entry.path().stem().string() + "." + s.format);
        chain::WriteFile(path, text);
        if (cl_load(path.c_str(), engine_, &count, 0) != CL_SUCCESS) {
          *error = "core refuses " + path;
          return false;
        }
      }
    }
    const long long ceiling = 2LL * 1024 * 1024 * 1024 - 1;
    cl_engine_set_num(engine_, CL_ENGINE_DISABLE_CACHE, 1);
    cl_engine_set_num(engine_, CL_ENGINE_MAX_FILESIZE, ceiling);
    cl_engine_set_num(engine_, CL_ENGINE_MAX_SCANSIZE, ceiling);
    cl_engine_set_str(engine_, CL_ENGINE_TMPDIR, std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
    if (count == 0 || cl_engine_compile(engine_) != CL_SUCCESS) {
      *error = "no signatures compiled";
      return false;
    }
    signatures_ = count;
    return true;
  }
  ~DirectCore() {
    if (engine_) cl_engine_free(engine_);
  }
  // The threat name, "" when clean.
  std::string Scan(const std::string& data) const {
    cl_fmap_t* map = cl_fmap_open_memory(data.data(), data.size());
    cl_scan_options options{};
    options.parse = ~0u;
    options.general = CL_SCAN_GENERAL_ALLMATCHES | CL_SCAN_GENERAL_HEURISTICS;
    options.heuristic = CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE;
    const char* name = nullptr;
    unsigned long scanned = 0;
    cl_error_t status = cl_scanmap_callback(map, nullptr, &name, &scanned, engine_, &options, nullptr);
    cl_fmap_close(map);
    return status == CL_VIRUS && name ? name : "";
  }
  unsigned signatures() const { return signatures_; }

 private:
  mscan::testing::TempDir dir_;
  cl_engine* engine_ = nullptr;
  unsigned signatures_ = 0;
};

int Fail(const char* what) {
  std::fprintf(stderr, "chain_savi_bench: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1.5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: chain_savi_bench [--seconds S]\n");
      return 2;
    }
  }
  if (seconds <= 0) return Fail("--seconds must be positive");

  chain::ChainBase base;
  base.UseEngine("SOPHOS");
  base.SetEnvironment();
  DirectCore direct;
  std::string error;
  if (!direct.Open(base.base() + "/sophos/default/sav", &error)) return Fail(error.c_str());

  const std::string eicar = mscan::EicarTestString();
  const std::string direct_name = direct.Scan(eicar);
  if (direct_name.empty()) return Fail("the core called directly does not detect EICAR; nothing to compare");
  struct Size {
    const char* label;
    std::string data;
  };
  const Size sizes[] = {{"1 KiB", chain::PlainBytes(1 << 10)}, {"1 MiB", chain::PlainBytes(1 << 20)}};
  for (const Size& s : sizes) {
    if (!direct.Scan(s.data).empty()) return Fail("the benchmark object is not clean for the core");
  }

  // sophos-service always runs one worker; traces off while timing.
  base.WriteConfig(1, "", -1);
  chain::Host host(base.AdapterPath());
  auto session = std::make_unique<chain::Host::Session>(&host);
  if (session->init_rc() != VSA_OK) return Fail("VsaInit failed");
  chain::Verdict found = session->Scan("eicar.txt", eicar);
  if (found.rc != VSA_E_VIRUS_FOUND || found.virus.empty()) return Fail("the chain does not detect EICAR");

  std::printf("chain_savi_bench: direct core: %u signatures, EICAR detected as %s; chain detects it as %s\n",
              direct.signatures(), direct_name.c_str(), found.virus.c_str());
  std::printf("chain_savi_bench: %.1f s per measurement; one worker, one host thread; ratio = chain / direct\n\n",
              seconds);
  std::printf("%-6s | %12s %10s | %13s %10s | %13s %11s\n", "object", "chain scan/s", "chain p50", "direct scan/s",
              "direct p50", "ratio scan/s", "ratio p50");
  int status = 0;
  for (const Size& s : sizes) {
    Measure through = Run(1, seconds, [&](int) { return session->Scan("object", s.data).rc == VSA_OK; });
    Measure core = Run(1, seconds, [&](int) { return direct.Scan(s.data).empty(); });
    if (!through.ok || !core.ok) {
      std::fprintf(stderr, "chain_savi_bench: a scan of the %s object was not answered clean\n", s.label);
      status = 1;
      continue;
    }
    std::printf("%-6s | %12.0f %7.3f ms | %13.0f %7.3f ms | %13.3f %11.2f\n", s.label, through.per_second,
                through.p50_ms, core.per_second, core.p50_ms, through.per_second / core.per_second,
                through.p50_ms / core.p50_ms);
  }
  session.reset();  // the last VsaEnd: the control service ends once it sees no client
  if (!base.EnsureGone(15000)) std::fprintf(stderr, "chain_savi_bench: the control service had to be killed\n");
  return status;
}
