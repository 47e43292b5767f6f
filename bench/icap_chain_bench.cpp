// The cost of the ICAP route as an SAP host meets it (vsa-adapter.so loaded in this process,
// VsaScan on a buffer -> vsa-core -> icap-service's broker -> icap-worker -> libcheckpost.so ->
// a private c-icap with virus_scan -> a private clamd) against a bare RESPMOD of the same bytes
// sent to the same server over a fresh connection, as a minimal ICAP client would. For 1 and 4
// workers the host runs as many threads, each with its own VsaInit; the bare side runs the same
// number of threads. Both sides prove that EICAR is detected before anything is timed.
//
//   icap_chain_bench [--seconds S]     S seconds per measurement (default 1.5)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_run.h"
#include "chain_support.h"
#include "icap_fixtures.h"

namespace {

using qf::bench::Clock;
using qf::bench::Measure;
using qf::bench::Run;

int Fail(const std::string& what) {
  std::fprintf(stderr, "icap_chain_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1.5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: icap_chain_bench [--seconds S]\n");
      return 2;
    }
  }
  if (seconds <= 0) return Fail("--seconds must be positive");

  icaptest::IcapServerRig rig;
  if (!rig.Start()) return Fail("c-icap did not start: " + rig.error());
  chain::ChainBase base;
  namespace fs = std::filesystem;
  fs::create_symlink(QF_ICAP_SERVICE, base.base() + "/" + qf::names::kIcapService);
  fs::create_symlink(QF_ICAP_WORKER, base.base() + "/" + qf::names::kIcapWorker);
  fs::copy_file(QF_CHECKPOST_LIB, base.base() + "/lib/" + qf::names::kIcapClientLib);
  fs::copy_file(QF_PARSER_LIB_PATH, base.base() + "/lib/" + qf::names::kParserLib);
  base.SetEnvironment();

  const std::string eicar = icaptest::Eicar();
  const std::string raw_eicar = icaptest::RawExchange(rig.port(), icaptest::RawRespmod(rig.kService, eicar));
  if (raw_eicar.find(icaptest::kEicarSignature) == std::string::npos) {
    return Fail("the bare RESPMOD does not see EICAR detected; nothing to compare");
  }
  struct Size {
    const char* label;
    std::string data;
  };
  const Size sizes[] = {{"1 KiB", chain::PlainBytes(1 << 10)}, {"1 MiB", chain::PlainBytes(1 << 20)}};
  for (const Size& s : sizes) {
    if (icaptest::RawExchange(rig.port(), icaptest::RawRespmod(rig.kService, s.data)).compare(0, 12,
                                                                                               "ICAP/1.0 204") != 0) {
      return Fail("the benchmark object is not clean for the server");
    }
  }
  std::printf("icap_chain_bench: %.1f s per measurement; threads = workers; ratio = chain / bare RESPMOD\n\n",
              seconds);
  std::printf("%-7s %-6s | %12s %10s | %12s %10s | %13s %11s\n", "workers", "object", "chain scan/s", "chain p50",
              "bare scan/s", "bare p50", "ratio scan/s", "ratio p50");

  chain::Host host(base.AdapterPath());
  int status = 0;
  for (int workers : {1, 4}) {
    // Queue ports of its own: the measurement must not depend on what else runs on the machine.
    const int port = chain::FreePortBlock();
    if (port <= 0) return Fail("no free block of queue ports");
    chain::WriteFile(base.base() + "/" + qf::names::kConfigFile,
                     "[INIT]\nINITENGINES = ICAP;" + std::to_string(workers) + "\nINITSERVERS = " + rig.Url() +
                         " 2000 20000\nINITTEMP_PATH = " + base.temp() + "\nSCAN_QUEUE_PORT = " +
                         std::to_string(port) + "\nWORKER_QUEUE_PORT = " + std::to_string(port + 1) +
                         "\nCONTROL_QUEUE_PORT = " + std::to_string(port + 2) +
                         "\n[UPDATE]\nSERVER = NOUPDATE\n[TRACE]\nTRACELEVEL = -1\n");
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
      const std::string request = icaptest::RawRespmod(rig.kService, s.data);
      Measure bare = Run(workers, seconds, [&](int) {
        return icaptest::RawExchange(rig.port(), request).compare(0, 12, "ICAP/1.0 204") == 0;
      });
      if (!through.ok || !bare.ok) {
        std::printf("%-7d %-6s | a scan failed\n", workers, s.label);
        status = 1;
        continue;
      }
      std::printf("%-7d %-6s | %12.1f %8.3fms | %12.1f %8.3fms | %13.3f %11.3f\n", workers, s.label,
                  through.per_second, through.p50_ms, bare.per_second, bare.p50_ms, through.per_second / bare.per_second,
                  through.p50_ms / bare.p50_ms);
    }
    sessions.clear();
    base.EnsureGone(15000);
  }
  return status;
}
