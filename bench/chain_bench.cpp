// The cost of the whole scan chain as an SAP host meets it (vsa-adapter.so loaded in this process,
// VsaScan on a buffer -> vsa-core -> mcafee-service's broker -> mcafee-worker -> mscan64a.so)
// against the scanning core (libclamav) called directly in this process on the same bytes, with
// the same signatures and the same scan options. For 1, 2 and 4 workers the host runs as many
// threads, each with its own VsaInit as SAP work processes have; the direct side runs the same
// number of threads on one compiled engine. Both sides prove a detection before anything is timed.
//
//   chain_bench [--seconds S]     S seconds per measurement (default 1.5)
#include <clamav.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chain_support.h"
#include "mscan64a/dat_format.h"
#include "mscan64a/eicar.h"

namespace {

using Clock = std::chrono::steady_clock;

// The scanning core set up as mscan64a.so sets it up for a worker's scan list: cache off, size
// limits at the core's ceiling, nesting limit 20, archives opened, every match, heuristics.
class DirectCore {
 public:
  bool Open(const std::string& dat_dir, std::string* error) {
    if (cl_init(CL_INIT_DEFAULT) != CL_SUCCESS || !(engine_ = cl_engine_new())) {
      *error = "core cannot start";
      return false;
    }
    unsigned count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dat_dir)) {
      mscan::DatFile dat;
      if (!mscan::ParseDat(chain::ReadFile(entry.path().string()), &dat, error)) return false;
      for (const mscan::DatSignatures& s : dat.signatures) {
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
    cl_engine_set_num(engine_, CL_ENGINE_MAX_RECURSION, 20);
    // The engine library keeps the core's per-scan directories in memory too.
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
    options.heuristic = CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE | CL_SCAN_HEURISTIC_EXCEEDS_MAX;
    const char* name = nullptr;
    unsigned long scanned = 0;
    cl_error_t status = cl_scanmap_callback(map, "object", &name, &scanned, engine_, &options, nullptr);
    cl_fmap_close(map);
    return status == CL_VIRUS && name ? name : "";
  }
  unsigned signatures() const { return signatures_; }

 private:
  mscan::testing::TempDir dir_;
  cl_engine* engine_ = nullptr;
  unsigned signatures_ = 0;
};

struct Measure {
  double per_second = 0;
  double p50_ms = 0;
  bool ok = true;
};

// Runs `threads` threads that each call scan(thread) until `seconds` have passed (after two calls
// of warm-up each); scans per second over all threads and the median time of one call.
template <typename Scan>
Measure Run(int threads, double seconds, Scan scan) {
  std::vector<std::vector<double>> times(static_cast<size_t>(threads));
  std::atomic<bool> ok{true};
  std::atomic<int> warm{0};
  std::atomic<bool> go{false};
  Clock::time_point start, end;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < 2; ++i) ok = scan(t) && ok;
      ++warm;
      while (!go) std::this_thread::yield();
      while (Clock::now() < end) {
        Clock::time_point a = Clock::now();
        if (!scan(t)) ok = false;
        times[static_cast<size_t>(t)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
      }
    });
  }
  while (warm < threads) std::this_thread::yield();
  start = Clock::now();
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (std::thread& t : pool) t.join();
  std::vector<double> all;
  for (const auto& v : times) all.insert(all.end(), v.begin(), v.end());
  Measure m;
  m.ok = ok && !all.empty();
  if (all.empty()) return m;
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  m.per_second = static_cast<double>(all.size()) / elapsed;
  std::nth_element(all.begin(), all.begin() + static_cast<long>(all.size() / 2), all.end());
  m.p50_ms = all[all.size() / 2];
  return m;
}

int Fail(const char* what) {
  std::fprintf(stderr, "chain_bench: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1.5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: chain_bench [--seconds S]\n");
      return 2;
    }
  }
  if (seconds <= 0) return Fail("--seconds must be positive");

  chain::ChainBase base;
  base.SetEnvironment();
  DirectCore direct;
  std::string error;
  if (!direct.Open(base.base() + "/mcafee/default/dat", &error)) return Fail(error.c_str());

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

  std::printf("chain_bench: direct core: %u signatures, EICAR detected as %s\n", direct.signatures(),
              direct_name.c_str());
  std::printf("chain_bench: %.1f s per measurement; threads = workers; ratio = chain / direct\n\n", seconds);
  std::printf("%-7s %-6s | %12s %10s | %12s %10s | %13s %11s\n", "workers", "object", "chain scan/s", "chain p50",
              "direct scan/s", "direct p50", "ratio scan/s", "ratio p50");

  chain::Host host(base.AdapterPath());
  int status = 0;
  for (int workers : {1, 2, 4}) {
    // A configuration of its own (ports, hash) per worker count, traces off while timing.
    base.WriteConfig(workers, "", -1);
    std::vector<std::unique_ptr<chain::Host::Session>> sessions;
    for (int t = 0; t < workers; ++t) {
      sessions.push_back(std::make_unique<chain::Host::Session>(&host));
      if (sessions.back()->init_rc() != VSA_OK) return Fail("VsaInit failed");
    }
    if (!chain::WaitUntil([&] { return static_cast<int>(base.WorkerPids().size()) == workers; }, 30000)) {
      return Fail("the control service did not start every worker");
    }
    chain::Verdict found = sessions[0]->Scan("eicar.txt", eicar);
    if (found.rc != VSA_E_VIRUS_FOUND || found.virus.empty()) {
      return Fail("the chain does not detect EICAR; nothing to compare");
    }
    std::printf("%-7d chain detects EICAR as %s\n", workers, found.virus.c_str());
    for (const Size& s : sizes) {
      Measure through = Run(workers, seconds, [&](int t) {
        return sessions[static_cast<size_t>(t)]->Scan("object", s.data).rc == VSA_OK;
      });
      Measure core = Run(workers, seconds, [&](int) { return direct.Scan(s.data).empty(); });
      if (!through.ok || !core.ok) {
        std::fprintf(stderr, "chain_bench: a scan of the %s object was not answered clean\n", s.label);
        status = 1;
        continue;
      }
      std::printf("%-7d %-6s | %12.0f %7.3f ms | %12.0f %7.3f ms | %13.3f %11.2f\n", workers, s.label,
                  through.per_second, through.p50_ms, core.per_second, core.p50_ms,
                  through.per_second / core.per_second, through.p50_ms / core.p50_ms);
    }
    sessions.clear();  // the last VsaEnd: the control service ends once it sees no client
    if (!base.EnsureGone(15000)) std::fprintf(stderr, "chain_bench: the control service had to be killed\n");
  }
  return status;
}
