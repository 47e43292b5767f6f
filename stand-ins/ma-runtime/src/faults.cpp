// The fault switch of the failure paths (see internal.h). Compiled only into the tests' own builds
// of the runtime (QF_STANDIN_TEST_SWITCHES), never into the library that is installed.
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "internal.h"

namespace qf::ma_runtime {
namespace {

struct Fault {
  int code = 0;
  long first = 1;    // first failing call (1-based)
  bool onward = true;  // every call from `first` on, or only that one
};

std::mutex gFaultMutex;
std::map<std::string, Fault> gFaults;
std::map<std::string, long> gCalls;

void ParseFaults(const std::string& text) {
  std::string spec = text;
  for (char& c : spec) {
    if (c == ',') c = ' ';
  }
  std::istringstream in(spec);
  for (std::string entry; in >> entry;) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    Fault f;
    std::string value = entry.substr(eq + 1);
    const size_t at = value.find('@');
    f.code = std::atoi(value.substr(0, at).c_str());
    if (at != std::string::npos) {
      std::string when = value.substr(at + 1);
      f.onward = !when.empty() && when.back() == '+';
      f.first = std::atol(when.c_str());
      if (f.first < 1) f.first = 1;
    }
    if (f.code != 0) gFaults[entry.substr(0, eq)] = f;
  }
}

}  // namespace

void LoadFaults() {
  std::lock_guard<std::mutex> lock(gFaultMutex);
  gFaults.clear();
  gCalls.clear();
  const char* env = std::getenv("QF_MA_FAULTS");
  if (env == nullptr || *env == '\0') return;
  std::string spec = env;
  if (spec[0] == '@') {
    std::ifstream in(spec.substr(1));
    std::stringstream text;
    text << in.rdbuf();
    spec = text.str();
  }
  ParseFaults(spec);
}

int InjectedFault(const char* function) {
  std::lock_guard<std::mutex> lock(gFaultMutex);
  if (gFaults.empty()) return 0;
  const long call = ++gCalls[function];
  auto it = gFaults.find(function);
  if (it == gFaults.end()) return 0;
  const Fault& f = it->second;
  const bool fails = f.onward ? call >= f.first : call == f.first;
  return fails ? f.code : 0;
}

}  // namespace qf::ma_runtime
