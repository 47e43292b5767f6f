// The test switches of SAVI.so (see faults.h).
#include "faults.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace savi {

namespace {

// One parsed entry of QF_SAVI_FAULTS.
struct Fault {
  std::string call;
  SaviHResult status = 0;
  unsigned only_call = 0;  // 0 = every call
};

std::vector<Fault> parse(const char* text);

// Read once, on first use; lives as long as the library is loaded.
struct Switches {
  Switches();
  std::vector<Fault> faults;
  // How many times each call name has been checked; the transparent comparator allows lookup by
  // string_view.
  std::map<std::string, unsigned, std::less<>> calls;
  std::string log_path;
  std::mutex lock;
};

// Malformed entries are ignored: the switch is for tests, and a test that mistypes one sees its
// fault not happen.
std::vector<Fault> parse(const char* text) {
  // Entries are split on commas. The status is read with base 0, so hex needs "0x". Example:
  // "SweepBuffer=5@2" forces 5 on the second call only. "=5", "X=5@0" and "X=5z" are dropped.
  std::vector<Fault> out;
  std::string_view rest = text ? text : "";
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    Fault f;
    f.call = std::string(entry.substr(0, eq));
    std::string value(entry.substr(eq + 1));
    char* end = nullptr;
    unsigned long status = std::strtoul(value.c_str(), &end, 0);
    if (end == value.c_str() || status > 0xFFFFFFFFul) continue;
    f.status = static_cast<SaviHResult>(static_cast<uint32_t>(status));
    if (*end == '@') {
      const char* n = end + 1;
      f.only_call = static_cast<unsigned>(std::strtoul(n, &end, 10));
      if (end == n || f.only_call == 0) continue;
    }
    if (*end != '\0') continue;
    out.push_back(std::move(f));
  }
  return out;
}

Switches::Switches() : faults(parse(std::getenv("QF_SAVI_FAULTS"))) {
  if (const char* log = std::getenv("QF_SAVI_LOG")) log_path = log;
}

Switches& switches() {
  static Switches s;
  return s;
}

}  // namespace

// Without any fault entries, calls are not even counted. Otherwise every call is counted, and the
// first matching entry in list order wins. Example with "SweepBuffer=5@2": calls 1 and 3 return
// false, call 2 returns true with 5.
bool ForcedStatus(std::string_view call, SaviHResult* status) {
  Switches& s = switches();
  if (s.faults.empty()) return false;
  std::lock_guard<std::mutex> hold(s.lock);
  auto it = s.calls.find(call);
  if (it == s.calls.end()) it = s.calls.emplace(std::string(call), 0).first;
  unsigned count = ++it->second;
  for (const Fault& f : s.faults) {
    if (f.call == call && (f.only_call == 0 || f.only_call == count)) {
      *status = f.status;
      return true;
    }
  }
  return false;
}

// The file is reopened in append mode for each line, so every line reaches the file before the
// call returns. The shared lock keeps lines from interleaving, and an open failure is ignored.
void LogCall(const std::string& line) {
  Switches& s = switches();
  if (s.log_path.empty()) return;
  std::lock_guard<std::mutex> hold(s.lock);
  if (FILE* f = std::fopen(s.log_path.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

}  // namespace savi
