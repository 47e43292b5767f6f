// The cost of the whole scan chain as an SAP host meets it (vsa-adapter.so loaded in this process,
// VsaScan on a buffer -> vsa-core -> mcafee-service's broker -> mcafee-worker -> mscan64a.so)
// against the scanning core (libclamav) called directly in this process on the same bytes, with
// the same signatures and the same scan options, and against the core's own daemon (clamd, started
// here privately on the same signatures, INSTREAM over a Unix socket, stopped by its process id).
// Text and binary objects of 1 KiB and 1 MiB; 1, 4 and 8 clients: host threads in this process,
// each with its own VsaInit as SAP work processes have, and separate host processes; the control
// service runs as many workers as there are clients. Every side proves a detection before
// anything is timed. Besides p50 and scans/s the host's own CPU time per scan is printed, split
// into MIME detection (libmagic called here as vsa-core calls it) and the rest. A last row takes a
// 100 MB binary object (the engine's largest is 100 MiB) with one client, and splits the chain's
// time into the host's own work, the engine and the way to the worker and back.
//
//   chain_bench [--seconds S]     S seconds per measurement (default 1.5)
//   chain_bench --client KIND SIZE SECONDS   (internal: one host process of the process rows)
#include <arpa/inet.h>
#include <clamav.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_run.h"
#include "chain_support.h"
#include "mscan64a/dat_format.h"
#include "mscan64a/eicar.h"
#include "platform/loader.h"

namespace {

using qf::bench::Clock;
using qf::bench::CpuMs;
using qf::bench::Measure;
using qf::bench::Run;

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
  // The signature files the core was given, for a daemon that loads the same.
  std::string signature_dir() const { return dir_.path(); }

 private:
  mscan::testing::TempDir dir_;
  cl_engine* engine_ = nullptr;
  unsigned signatures_ = 0;
};

int Fail(const char* what) {
  std::fprintf(stderr, "chain_bench: %s\n", what);
  return 1;
}

// Text that no signature matches and no content check blocks: sentences of common words.
std::string PlainText(size_t size) {
  static const char* const kWords[] = {"invoice", "order", "delivery", "customer", "the", "of", "and", "payment",
                                       "account", "material", "plant", "quantity", "date", "price", "total",
                                       "report", "for", "with", "status", "open"};
  std::string text;
  uint64_t x = 0x2545F4914F6CDD1Dull;
  size_t inLine = 0;
  while (text.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const char* word = kWords[x % (sizeof kWords / sizeof kWords[0])];
    text += word;
    inLine += std::strlen(word) + 1;
    if (inLine > 70) {
      text += ".\n";
      inLine = 0;
    } else {
      text += ' ';
    }
  }
  text.resize(size);
  text.back() = '\n';
  return text;
}

struct Payload {
  const char* kind;  // "text" or "binary"
  const char* size_label;
  std::string name;
  std::string data;
};

Payload MakePayload(const std::string& kind, size_t size) {
  const bool text = kind == "text";
  // The binary object has no extension: an extension would have to match its (unknown) type.
  return {text ? "text" : "binary", size == 1024 ? "1KiB" : "1MiB", text ? "object.txt" : "object",
          text ? PlainText(size) : chain::PlainBytes(size)};
}

// libmagic called as vsa-core calls it for one object: the MIME type with its charset in one call,
// and the description. The host's share of MIME detection.
class Magic {
 public:
  bool Open(const std::string& database, std::string* error) {
    library_ = qf::platform::library_open(QF_CHAIN_LIBMAGIC, error);
    if (!library_) return false;
    void* symbols[3] = {qf::platform::library_symbol(library_, "magic_open", error),
                        qf::platform::library_symbol(library_, "magic_load", error),
                        qf::platform::library_symbol(library_, "magic_buffer", error)};
    if (!symbols[0] || !symbols[1] || !symbols[2]) return false;
    std::memcpy(&open_, &symbols[0], sizeof open_);
    std::memcpy(&load_, &symbols[1], sizeof load_);
    std::memcpy(&buffer_, &symbols[2], sizeof buffer_);
    mime_ = open_(0x410);
    text_ = open_(0);
    if (!mime_ || !text_ || load_(mime_, database.c_str()) != 0 || load_(text_, database.c_str()) != 0) {
      *error = "libmagic cannot load " + database;
      return false;
    }
    return true;
  }
  // CPU milliseconds per detection of `data` (this thread's CPU time, so that a busy machine does
  // not count), over at least `seconds` of it.
  double MsPerObject(const std::string& data, double seconds) {
    int n = 0;
    const double start = ThreadCpuMs();
    double elapsed = 0;
    do {
      buffer_(mime_, data.data(), data.size());
      buffer_(text_, data.data(), data.size());
      ++n;
      elapsed = ThreadCpuMs() - start;
    } while (elapsed < seconds * 1e3);
    return elapsed / n;
  }
  static double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  }

 private:
  void* library_ = nullptr;
  void* (*open_)(int) = nullptr;
  int (*load_)(void*, const char*) = nullptr;
  const char* (*buffer_)(void*, const void*, size_t) = nullptr;
  void* mime_ = nullptr;
  void* text_ = nullptr;
};

// A private clamd on the direct core's signature files, answering INSTREAM on a Unix socket.
class Clamd {
 public:
  bool Start(const std::string& signatures, int threads, std::string* error) {
    socket_ = dir_.path() + "/clamd.sock";
    const std::string conf = dir_.path() + "/clamd.conf";
    std::ostringstream c;
    c << "LocalSocket " << socket_ << "\nDatabaseDirectory " << signatures << "\nTemporaryDirectory "
      << (std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") << "\nForeground yes\nMaxThreads "
      << threads << "\nStreamMaxLength 100M\nMaxFileSize 100M\nMaxScanSize 100M\nDisableCache yes\n"
      << "LogFile " << dir_.path() << "/clamd.log\n";
    chain::WriteFile(conf, c.str());
    const std::string arg = "--config-file=" + conf;
    char* argv[] = {const_cast<char*>("clamd"), const_cast<char*>(arg.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "clamd", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = 0;
      *error = "cannot start clamd";
      return false;
    }
    if (!chain::WaitUntil([&] { return !Scan(std::string("ping")).empty() || !chain::Running(pid_); }, 60000) ||
        !chain::Running(pid_)) {
      *error = "clamd did not come up (see " + dir_.path() + "/clamd.log)";
      return false;
    }
    return true;
  }
  ~Clamd() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!chain::WaitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10000)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
  }
  // clamd's answer ("stream: OK", "stream: <name> FOUND"), "" when it could not be asked.
  std::string Scan(const std::string& data) const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && SendAll(fd, "zINSTREAM", 10)) {
      bool sent = true;
      for (size_t at = 0; sent && at < data.size(); at += kChunk) {
        const uint32_t n = static_cast<uint32_t>(std::min(kChunk, data.size() - at));
        const uint32_t length = htonl(n);
        sent = SendAll(fd, &length, sizeof length) && SendAll(fd, data.data() + at, n);
      }
      const uint32_t end = 0;
      if (sent && SendAll(fd, &end, sizeof end)) {
        char buffer[512];
        ssize_t got;
        while ((got = read(fd, buffer, sizeof buffer)) > 0) {
          answer.append(buffer, static_cast<size_t>(got));
          if (answer.find('\0') != std::string::npos) break;
        }
        answer = answer.substr(0, answer.find('\0'));
      }
    }
    close(fd);
    return answer;
  }

 private:
  static constexpr size_t kChunk = 256 * 1024;
  static bool SendAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  mscan::testing::TempDir dir_;
  std::string socket_;
  pid_t pid_ = 0;
};

// One host process of the process rows: initialises, warms up, prints "ready", waits for a line on
// stdin, scans for `seconds`, prints "<scans> <p50 ms> <cpu ms>" and ends its initialisation.
int ClientProcess(const std::string& kind, size_t size, double seconds) {
  const Payload payload = MakePayload(kind, size);
  chain::Host host(std::getenv(qf::names::kAdapterPathEnv));
  chain::Host::Session session(&host);
  if (session.init_rc() != VSA_OK) return Fail("VsaInit failed in a client process");
  for (int i = 0; i < 2; ++i) {
    if (session.Scan(payload.name, payload.data).rc != VSA_OK) return Fail("a client process got no clean answer");
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char line[16];
  if (!std::fgets(line, sizeof line, stdin)) return 1;
  std::vector<double> times;
  const double cpu0 = CpuMs();
  const Clock::time_point end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  bool ok = true;
  while (Clock::now() < end) {
    const Clock::time_point a = Clock::now();
    ok = session.Scan(payload.name, payload.data).rc == VSA_OK && ok;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  const double cpu = CpuMs() - cpu0;
  std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2), times.end());
  std::printf("%zu %.4f %.3f %d\n", times.size(), times[times.size() / 2], cpu, ok ? 1 : 0);
  std::fflush(stdout);
  return ok ? 0 : 1;
}

// `clients` host processes scanning at once: scans/s over all, the median of their p50s, and
// their CPU time per scan.
Measure RunProcesses(const char* self, int clients, const Payload& payload, double seconds) {
  struct Child {
    pid_t pid = 0;
    FILE* in = nullptr;
    FILE* out = nullptr;
  };
  std::vector<Child> children(static_cast<size_t>(clients));
  Measure m;
  const std::string size = std::to_string(payload.data.size()), secs = std::to_string(seconds);
  for (Child& c : children) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
      m.ok = false;
      return m;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    char* argv[] = {const_cast<char*>(self),        const_cast<char*>("--client"), const_cast<char*>(payload.kind),
                    const_cast<char*>(size.c_str()), const_cast<char*>(secs.c_str()), nullptr};
    if (posix_spawn(&c.pid, self, &actions, nullptr, argv, environ) != 0) c.pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    c.in = fdopen(toChild[1], "w");
    c.out = fdopen(fromChild[0], "r");
  }
  char line[128];
  for (Child& c : children) {
    if (c.pid == 0 || !std::fgets(line, sizeof line, c.out) || std::strncmp(line, "ready", 5) != 0) m.ok = false;
  }
  const Clock::time_point start = Clock::now();
  for (Child& c : children) {
    std::fputs("go\n", c.in);
    std::fflush(c.in);
  }
  size_t scans = 0;
  double cpu = 0;
  std::vector<double> p50s;
  for (Child& c : children) {
    size_t n = 0;
    double p50 = 0, ms = 0;
    int good = 0;
    if (!std::fgets(line, sizeof line, c.out) || std::sscanf(line, "%zu %lf %lf %d", &n, &p50, &ms, &good) != 4 ||
        !good) {
      m.ok = false;
    }
    scans += n;
    cpu += ms;
    p50s.push_back(p50);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (Child& c : children) {
    if (c.in) std::fclose(c.in);
    if (c.out) std::fclose(c.out);
    int status = 0;
    if (c.pid > 0 && (waitpid(c.pid, &status, 0) != c.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
      m.ok = false;
    }
  }
  if (scans == 0) {
    m.ok = false;
    return m;
  }
  m.per_second = static_cast<double>(scans) / elapsed;
  m.cpu_ms_per_scan = cpu / static_cast<double>(scans);
  std::sort(p50s.begin(), p50s.end());
  m.p50_ms = p50s[p50s.size() / 2];
  return m;
}

// One client scanning a 100 MB binary object: each side's scans are timed one by one after a
// warm-up. The chain's time is split into the host's part (the CPU time of its scanning thread:
// the content checks and the request record; ZeroMQ's own threads send the bytes), the engine (the
// core in this process on the same bytes, as the worker's engine library calls it) and the rest,
// the way to the worker and back: the two encrypted hops through the broker, and the reply.
struct LargeRow {
  Measure direct, clamd, chain;
  double host_ms = 0;
};

template <typename Scan>
Measure TimedScans(int scans, Scan scan) {
  Measure m;
  m.ok = scan();
  std::vector<double> times;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < scans; ++i) {
    const Clock::time_point a = Clock::now();
    m.ok = scan() && m.ok;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  m.per_second = scans / std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(times.begin(), times.end());
  m.p50_ms = times[times.size() / 2];
  return m;
}

LargeRow RunLarge(const DirectCore& direct, const Clamd& clamd, chain::Host::Session& session, int scans) {
  const std::string data = chain::PlainBytes(100000000);
  LargeRow r;
  r.direct = TimedScans(scans, [&] { return direct.Scan(data).empty(); });
  r.clamd = TimedScans(scans, [&] { return clamd.Scan(data).find(" OK") != std::string::npos; });
  std::vector<double> host;
  r.chain = TimedScans(scans, [&] {
    const double cpu = Magic::ThreadCpuMs();
    const bool clean = session.Scan("object", data).rc == VSA_OK;
    host.push_back(Magic::ThreadCpuMs() - cpu);
    return clean;
  });
  std::sort(host.begin(), host.end());
  r.host_ms = host[host.size() / 2];
  return r;
}

void PrintLarge(const LargeRow& r, int scans) {
  std::printf("\n100 MB binary, 1 client, %d scans per side after a warm-up:\n", scans);
  std::printf("  %-12s %9s %10s\n", "", "scans/s", "p50 ms");
  std::printf("  %-12s %9.3f %10.0f\n", "direct", r.direct.per_second, r.direct.p50_ms);
  std::printf("  %-12s %9.3f %10.0f\n", "clamd", r.clamd.per_second, r.clamd.p50_ms);
  std::printf("  %-12s %9.3f %10.0f   ratio %.2f of in-process\n", "chain", r.chain.per_second, r.chain.p50_ms,
              r.chain.per_second / r.direct.per_second);
  const double way = r.chain.p50_ms - r.host_ms - r.direct.p50_ms;
  std::printf("  chain p50 split: host %.0f ms, to the worker and back %.0f ms, engine %.0f ms\n", r.host_ms, way,
              r.direct.p50_ms);
}

struct Row {
  std::string payload;
  int clients;
  Measure direct, clamd, threads, processes;
};

void PrintRow(const Row& r, double mimeMs) {
  const double rest = r.threads.cpu_ms_per_scan - mimeMs;
  std::printf(
      "%-11s %2d | %9.0f %8.3f | %9.0f %8.3f | %9.0f %8.3f %6.2f | %9.0f %8.3f %6.2f | %7.3f %7.3f %7.3f\n",
      r.payload.c_str(), r.clients, r.direct.per_second, r.direct.p50_ms, r.clamd.per_second, r.clamd.p50_ms,
      r.threads.per_second, r.threads.p50_ms, r.threads.per_second / r.direct.per_second, r.processes.per_second,
      r.processes.p50_ms, r.processes.per_second / r.direct.per_second, r.threads.cpu_ms_per_scan, mimeMs, rest);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--client") == 0) {
    return ClientProcess(argv[2], static_cast<size_t>(std::atoll(argv[3])), std::atof(argv[4]));
  }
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
  signal(SIGPIPE, SIG_IGN);  // a client process that ended must not end this one
  // Client processes run this program again.
  char self[4096];
  const ssize_t selfLength = readlink("/proc/self/exe", self, sizeof self - 1);
  if (selfLength <= 0) return Fail("cannot find this program");
  self[selfLength] = '\0';

  chain::ChainBase base;
  base.SetEnvironment();
  setenv(qf::names::kAdapterPathEnv, base.AdapterPath().c_str(), 1);
  DirectCore direct;
  std::string error;
  if (!direct.Open(base.base() + "/mcafee/default/dat", &error)) return Fail(error.c_str());
  Magic magic;
  if (!magic.Open(base.base() + "/magic.mgc", &error)) return Fail(error.c_str());

  const std::string eicar = mscan::EicarTestString();
  const std::string direct_name = direct.Scan(eicar);
  if (direct_name.empty()) return Fail("the core called directly does not detect EICAR; nothing to compare");
  std::vector<Payload> payloads;
  for (const char* kind : {"text", "binary"}) {
    for (size_t size : {size_t{1} << 10, size_t{1} << 20}) payloads.push_back(MakePayload(kind, size));
  }
  for (const Payload& p : payloads) {
    if (!direct.Scan(p.data).empty()) return Fail("a benchmark object is not clean for the core");
  }
  Clamd clamd;
  if (!clamd.Start(direct.signature_dir(), 8, &error)) return Fail(error.c_str());
  const std::string clamd_eicar = clamd.Scan(eicar);
  if (clamd_eicar.find("FOUND") == std::string::npos) return Fail("clamd does not detect EICAR; nothing to compare");

  std::printf("chain_bench: direct core: %u signatures, EICAR detected as %s; clamd: %s\n", direct.signatures(),
              direct_name.c_str(), clamd_eicar.c_str());
  std::printf(
      "chain_bench: %.1f s per measurement; workers = clients; ratio = chain scans/s / in-process scans/s;\n"
      "host ms = the host's CPU time per scan (threads row), split into MIME detection and the rest\n\n",
      seconds);
  std::printf("%-11s %2s | %9s %8s | %9s %8s | %9s %8s %6s | %9s %8s %6s | %7s %7s %7s\n", "object", "cl",
              "direct/s", "p50 ms", "clamd/s", "p50 ms", "thread/s", "p50 ms", "ratio", "proc/s", "p50 ms", "ratio",
              "host ms", "mime", "rest");

  std::vector<double> mimeMs;
  for (const Payload& p : payloads) mimeMs.push_back(magic.MsPerObject(p.data, 0.3));

  chain::Host host(base.AdapterPath());
  std::vector<Row> rows;
  int status = 0;
  for (int clients : {1, 4, 8}) {
    // A configuration of its own (ports, hash) per client count, traces off while timing.
    base.WriteConfig(clients, "", -1);
    std::vector<std::unique_ptr<chain::Host::Session>> sessions;
    for (int t = 0; t < clients; ++t) {
      sessions.push_back(std::make_unique<chain::Host::Session>(&host));
      if (sessions.back()->init_rc() != VSA_OK) return Fail("VsaInit failed");
    }
    if (!chain::WaitUntil([&] { return static_cast<int>(base.WorkerPids().size()) == clients; }, 30000)) {
      return Fail("the control service did not start every worker");
    }
    chain::Verdict found = sessions[0]->Scan("eicar.txt", eicar);
    if (found.rc != VSA_E_VIRUS_FOUND || found.virus.empty()) {
      return Fail("the chain does not detect EICAR; nothing to compare");
    }
    for (size_t i = 0; i < payloads.size(); ++i) {
      const Payload& p = payloads[i];
      Row r;
      r.payload = std::string(p.kind) + " " + p.size_label;
      r.clients = clients;
      r.direct = Run(clients, seconds, [&](int) { return direct.Scan(p.data).empty(); });
      r.clamd = Run(clients, seconds, [&](int) { return clamd.Scan(p.data).find(" OK") != std::string::npos; });
      r.threads = Run(clients, seconds, [&](int t) {
        return sessions[static_cast<size_t>(t)]->Scan(p.name, p.data).rc == VSA_OK;
      });
      r.processes = RunProcesses(self, clients, p, seconds);
      if (!r.direct.ok || !r.clamd.ok || !r.threads.ok || !r.processes.ok) {
        std::fprintf(stderr, "chain_bench: a scan of the %s object was not answered clean\n", r.payload.c_str());
        status = 1;
        continue;
      }
      PrintRow(r, mimeMs[i]);
      std::fflush(stdout);
      rows.push_back(r);
    }
    if (clients == 1) {
      constexpr int kLargeScans = 3;
      const LargeRow large = RunLarge(direct, clamd, *sessions[0], kLargeScans);
      if (!large.direct.ok || !large.clamd.ok || !large.chain.ok) {
        std::fprintf(stderr, "chain_bench: a scan of the 100 MB object was not answered clean\n");
        status = 1;
      } else {
        PrintLarge(large, kLargeScans);
        std::printf("\n");
      }
      std::fflush(stdout);
    }
    sessions.clear();  // the last VsaEnd: the control service ends once it sees no client
    if (!base.EnsureGone(15000)) std::fprintf(stderr, "chain_bench: the control service had to be killed\n");
  }

  auto find = [&](const std::string& payload, int clients) -> const Row* {
    for (const Row& r : rows) {
      if (r.payload == payload && r.clients == clients) return &r;
    }
    return nullptr;
  };
  std::printf("\nGoals (measured in this run):\n");
  for (size_t i = 0; i < payloads.size(); ++i) {
    const std::string name = std::string(payloads[i].kind) + " " + payloads[i].size_label;
    if (payloads[i].data.size() != 1024) continue;
    if (const Row* r = find(name, 1)) {
      const double rest = r->threads.cpu_ms_per_scan - mimeMs[i];
      std::printf("  host ms per %s scan outside MIME detection: %.3f (goal <= 0.5) %s\n", name.c_str(), rest,
                  rest <= 0.5 ? "met" : "NOT met");
    }
  }
  for (int clients : {1, 4}) {
    if (const Row* r = find("binary 1MiB", clients)) {
      const double ratio = r->threads.per_second / r->direct.per_second;
      const double goal = clients == 1 ? 0.85 : 0.8;
      std::printf("  1 MiB binary, %d client(s): %.3f of in-process (goal >= %.2f) %s\n", clients, ratio, goal,
                  ratio >= goal ? "met" : "NOT met");
    }
  }
  const Row* one = find("text 1KiB", 1);
  const Row* four = find("text 1KiB", 4);
  if (one && four) {
    const double scale = four->threads.per_second / one->threads.per_second;
    std::printf("  1 KiB text, 4 host threads vs 1: %.2fx (goal >= 3) %s\n", scale, scale >= 3 ? "met" : "NOT met");
  }
  return status;
}
