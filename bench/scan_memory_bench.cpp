// What memory one scan needs in the SAP host: vsa-scan, the host, scans one object through the
// whole chain (adapter, vsa-core, the McAfee control service and its worker), and its peak
// resident size is read from the kernel when it ends. The baseline of the same run is the same
// host scanning a 1 KiB object of the same kind the same way; the figure printed is the peak above
// that baseline in units of the object's size, which is what a work process needs on top of what
// it holds anyway (for a buffer object the host's own copy of the bytes is part of it, as vsa-scan
// reads the file into its memory first). File and buffer objects, with and without the content
// checks, for a UTF-8 and a UTF-16LE page (with byte-order mark) of plain markup.
//
//   scan_memory_bench [MiB...]    object sizes (default 16 64)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "chain_support.h"

extern char** environ;

namespace {

// Writes a page of about `bytes` bytes to `path`: ordinary markup, no script, repeated. Written
// as it is made: the host's peak is read from the kernel, which counts into it the peak of this
// process at the moment the host was started from it.
size_t write_page(const std::string& path, size_t bytes, bool utf16) {
  const std::string row = "<p class=\"row\">Quarterly figures, region north: 1234.56 EUR</p>\n";
  auto encode = [utf16](const std::string& text) {
    if (!utf16) return text;
    std::string out;
    for (char c : text) {
      out += c;
      out += '\0';
    }
    return out;
  };
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  size_t written = 0;
  auto put = [&](const std::string& text) {
    out << text;
    written += text.size();
  };
  if (utf16) put("\xFF\xFE");
  put(encode("<html><head><title>Report</title></head><body>\n"));
  const std::string rows = encode(row);
  while (written + rows.size() < bytes) put(rows);
  put(encode("</body></html>\n"));
  return written;
}

struct Run {
  int exitCode = -1;
  long peakKb = 0;
};

// vsa-scan on one file; its exit status and peak resident size (KiB).
Run scan(const chain::ChainBase& chain, const std::string& file, bool buffer, bool checks) {
  std::vector<std::string> args = {QF_VSA_SCAN, "--adapter", chain.AdapterPath(), "--actions",
                                   checks ? "scan,checkmime,blockactive" : "scan"};
  if (buffer) args.push_back("--buffer");
  args.push_back(file);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = chain.Environment();
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  Run run;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) == pid) {
      run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      run.peakKb = usage.ru_maxrss;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizesMb;
  for (int i = 1; i < argc; ++i) sizesMb.push_back(static_cast<size_t>(std::atol(argv[i])));
  if (sizesMb.empty()) sizesMb = {16, 64};

  for (bool checks : {false, true}) {
    chain::ChainBase chain;
    // The engine's own limits stay as shipped; what is measured is the host's side.
    chain.WriteConfig(1, std::string("[SCAN]\nBLOCKACTIVECONTENT = ") + (checks ? "1" : "0") +
                             "\nCHECKMIMETYPE = " + (checks ? "1" : "0") + "\n");
    std::printf("content checks %s\n", checks ? "on (BLOCKACTIVECONTENT = 1, CHECKMIMETYPE = 1)" : "off");
    std::printf("  %-14s %-7s %8s %12s %12s %10s\n", "page", "object", "MiB", "peak MiB", "base MiB",
                "x size");
    for (bool utf16 : {false, true}) {
      const std::string small = chain.temp() + "/small.html";
      write_page(small, 1024, utf16);
      for (bool buffer : {false, true}) {
        // A first scan starts the control service; the baseline is taken after it.
        scan(chain, small, buffer, checks);
        const Run base = scan(chain, small, buffer, checks);
        for (size_t mb : sizesMb) {
          const std::string file = chain.temp() + "/page.html";
          const size_t size = write_page(file, mb << 20, utf16);
          const Run r = scan(chain, file, buffer, checks);
          std::remove(file.c_str());
          const double ratio =
              static_cast<double>(r.peakKb - base.peakKb) * 1024.0 / static_cast<double>(size);
          std::printf("  %-14s %-7s %8zu %12.1f %12.1f %10.2f%s\n", utf16 ? "UTF-16LE+BOM" : "UTF-8",
                      buffer ? "buffer" : "file", mb, r.peakKb / 1024.0, base.peakKb / 1024.0, ratio,
                      r.exitCode == 2 || r.exitCode < 0 ? "  (scan failed)" : "");
          std::fflush(stdout);
        }
      }
      std::remove(small.c_str());
    }
  }
  return 0;
}
