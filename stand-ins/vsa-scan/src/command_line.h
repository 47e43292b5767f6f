// vsa-scan's command line: which adapter to load, the initialisation and option parameters to
// hand it, how to send the objects and how to print the answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qf::vsascan {

// Exit status of the program.
inline constexpr int kExitAccepted = 0;     // every object accepted
inline constexpr int kExitNotAccepted = 1;  // an object was not accepted, or could not be read or held
inline constexpr int kExitFailure = 2;      // usage error, or an NW-VSI call failed

// One option parameter as the user wrote it, resolved to its code.
struct OptionSetting {
  int32_t code = 0;
  std::string value;
};

struct ScanOptions {
  std::string adapter;              // empty: vsa-adapter.so beside the executable
  bool printConfig = false;
  bool buffers = false;             // buffer objects instead of file objects
  bool json = false;
  bool printInfo = false;           // print what VsaInit reported before the results
  uint32_t actions = 0;             // set by the parser (default scan, check MIME, block active)
  std::optional<std::string> initDirectory, initEngines, initServers, initTempPath;
  std::optional<int64_t> initTimeout;
  std::vector<OptionSetting> options;
  std::vector<std::string> files;
};

enum class ParseResult { kRun, kHelp, kVersion, kError };

// Parses argv into `options`; on kError `error` says why.
ParseResult ParseCommandLine(int argc, char** argv, ScanOptions* options, std::string* error);

// The help text.
const char* UsageText();

}  // namespace qf::vsascan
