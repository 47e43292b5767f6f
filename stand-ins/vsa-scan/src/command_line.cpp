// Parsing vsa-scan's command line. Values are checked here, so that the NW-VSI calls only ever see
// parameters a host could have sent.
#include "command_line.h"

#include <getopt.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "vsa/nwvsi.h"

namespace qf::vsascan {

namespace {

// The values start at 1000, clear of any character code. getopt_long returns these values for
// matched long options because the flag pointers are null.
enum LongOption {
  kAdapter = 1000,
  kConfig,
  kBuffer,
  kActions,
  kJson,
  kInfo,
  kInitDirectory,
  kInitEngines,
  kInitServers,
  kInitTempPath,
  kInitTimeout,
  kOption,
  kHelp,
  kVersion,
};

// The optstring passed to getopt_long below is empty, so every single-dash letter is an unknown
// option.
constexpr option kLongOptions[] = {
    {"adapter", required_argument, nullptr, kAdapter},
    {"config", no_argument, nullptr, kConfig},
    {"buffer", no_argument, nullptr, kBuffer},
    {"actions", required_argument, nullptr, kActions},
    {"json", no_argument, nullptr, kJson},
    {"info", no_argument, nullptr, kInfo},
    {"init-directory", required_argument, nullptr, kInitDirectory},
    {"init-engines", required_argument, nullptr, kInitEngines},
    {"init-servers", required_argument, nullptr, kInitServers},
    {"init-temp-path", required_argument, nullptr, kInitTempPath},
    {"init-timeout", required_argument, nullptr, kInitTimeout},
    {"option", required_argument, nullptr, kOption},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// These are the codes that may be named. ParseOptionSetting compares against VsaParamName's text
// for each, so any other code can only be given as a number.
constexpr int32_t kOptionCodes[] = {VS_OP_SCANBESTEFFORT,  VS_OP_SCANALLFILES,    VS_OP_SCANALLEMBEDDED,
                                    VS_OP_SCANEXTENSIONS,  VS_OP_SCANEXTRACT,     VS_OP_SCANEXTRACT_DEPTH,
                                    VS_OP_SCANLOGPATH,     VS_OP_SCANMIMETYPES,   VS_OP_BLOCKMIMETYPES,
                                    VS_OP_BLOCKEXTENSIONS};

// Base 0 lets strtoll read decimal, "0x" hex and leading-zero octal, so "010" is 8 and "0x10" is
// 16. strtoll also takes leading blanks and a sign; errno, trailing characters and the [low, high]
// range are then checked.
bool ParseNumber(const char* text, long long low, long long high, long long* out) {
  if (!text || !*text) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  long long value = strtoll(text, &end, 0);
  if (errno != 0 || *end != '\0' || value < low || value > high) {
    return false;
  }
  *out = value;
  return true;
}

// "scan,checkmime,clean,blockactive" or a number.
bool ParseActions(const char* text, uint32_t* out) {
  // A number is taken whole as the flag set. Anything else, including an empty text, falls through
  // to the names.
  long long number;
  if (ParseNumber(text, 0, UINT32_MAX, &number)) {
    *out = static_cast<uint32_t>(number);
    return true;
  }
  static constexpr struct {
    const char* name;
    uint32_t flag;
  } kActionNames[] = {{"scan", VSA_ACTION_SCAN},
                      {"checkmime", VSA_ACTION_CHECKMIME},
                      {"clean", VSA_ACTION_CLEAN},
                      {"blockactive", VSA_ACTION_BLOCKACTIVE}};
  uint32_t flags = 0;
  std::string list(text);
  size_t start = 0;
  // The <= lets a trailing comma or empty text yield one empty word. That word matches no name and
  // fails the list, so "scan," and "scan,,clean" are both refused.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) {
      comma = list.size();
    }
    const std::string word = list.substr(start, comma - start);
    bool known = false;
    for (const auto& action : kActionNames) {
      // Names match in any case, and a repeated name only sets its bit again: "Scan,SCAN" gives
      // VSA_ACTION_SCAN.
      if (strcasecmp(word.c_str(), action.name) == 0) {
        flags |= action.flag;
        known = true;
      }
    }
    if (!known) {
      return false;
    }
    // After the last word, comma equals the size, so start goes past it and the loop ends.
    start = comma + 1;
  }
  *out = flags;
  return true;
}

// NAME=VALUE with NAME the option's name ("VS_OP_SCANEXTRACT" or "SCANEXTRACT") or its code.
bool ParseOptionSetting(const char* text, OptionSetting* out) {
  // Only the first '=' splits, so the value may contain '='. "NAME=" keeps an empty value, which
  // is judged later by its type; "=x" is refused.
  const char* eq = strchr(text, '=');
  if (!eq || eq == text) {
    return false;
  }
  const std::string name(text, eq);
  out->value = eq + 1;
  long long code;
  // A numeric name gives any int32 code, including one not in kOptionCodes.
  if (ParseNumber(name.c_str(), INT32_MIN, INT32_MAX, &code)) {
    out->code = static_cast<int32_t>(code);
    return true;
  }
  for (int32_t candidate : kOptionCodes) {
    const char* full = VsaParamName(candidate);
    // Skipping the "VS_OP_" prefix of the returned name lets both "VS_OP_SCANEXTRACT" and
    // "scanextract" match.
    if (strcasecmp(name.c_str(), full) == 0 || strcasecmp(name.c_str(), full + strlen("VS_OP_")) == 0) {
      out->code = candidate;
      return true;
    }
  }
  return false;
}

}  // namespace

const char* UsageText() {
  return "Usage: vsa-scan [OPTION]... FILE...\n"
         "Scans each FILE through the NW-VSI adapter, calling it as an SAP application server does:\n"
         "VsaStartup, VsaGetConfig, VsaInit, VsaScan and VsaReleaseScan per file, VsaEnd, VsaCleanup.\n"
         "\n"
         "Options:\n"
         "  --adapter PATH          adapter library to load (default: vsa-adapter.so beside vsa-scan)\n"
         "  --config                print what the adapter announces (VsaGetConfig); FILE optional\n"
         "  --buffer                send each file's bytes as a buffer object (default: its path)\n"
         "  --actions LIST          scan, checkmime, clean, blockactive, comma-separated, or a number\n"
         "  --init-directory DIR    initialisation parameter INITDIRECTORY\n"
         "  --init-engines TEXT     initialisation parameter INITENGINES\n"
         "  --init-servers TEXT     initialisation parameter INITSERVERS\n"
         "  --init-temp-path DIR    initialisation parameter INITTEMP_PATH\n"
         "  --init-timeout SECONDS  initialisation parameter INITTIMEOUT\n"
         "  --option NAME=VALUE     option for every scan, by name (SCANEXTENSIONS) or code; repeatable\n"
         "  --info                  first print what VsaInit reported about the engine\n"
         "  --json                  print one JSON object per line instead of text\n"
         "  --help                  print this text\n"
         "  --version               print the version\n"
         "\n"
         "The adapter is loaded with DOV_UVE set to its path. --actions defaults to\n"
         "scan,checkmime,blockactive. Yes/no options of --option take 1, 0, yes, no, true or false.\n"
         "\n"
         "Output, one line per FILE:\n"
         "  FILE: RESULT NAME [virus=NAME,...] [mime=TYPE ext=EXTENSION] [error=\"TEXT\"]\n"
         "With --json: {\"object\", \"result\", \"name\", \"accepted\",\n"
         "  \"viruses\": [{\"name\", \"text\", \"action\"}] (\"action\": \"blocked\", \"cleaned\" or the number),\n"
         "  \"content\": [{\"object\", \"mime\", \"extension\", \"encoding\", \"size\", \"code\"}], \"error\"};\n"
         "  \"result\" and \"name\" are null for a file that could not be read.\n"
         "--info prints before the results:\n"
         "  engine: NAME VERSION signatures=N pattern-date=\"DATE\" driver=\"TEXT\"\n"
         "  (with --json: {\"engine\": {\"name\", \"version\", \"signatures\", \"patternDate\", \"driver\"}})\n"
         "\n"
         "Exit status:\n"
         "  0  every file was accepted (result 0)\n"
         "  1  a file was not accepted, or could not be read or held in memory\n"
         "  2  usage error or a failed NW-VSI call (the code and its name go to standard error)\n";
}

// Options are reset first, so nothing carries over from an earlier call. Later single-value
// options overwrite earlier ones, while --option accumulates.
ParseResult ParseCommandLine(int argc, char** argv, ScanOptions* options, std::string* error) {
  *options = ScanOptions{};
  options->actions = VSA_ACTION_SCAN | VSA_ACTION_CHECKMIME | VSA_ACTION_BLOCKACTIVE;
  // Resetting optind to 1 lets the parser run again in one process. Setting opterr to 0 silences
  // getopt's own messages, so the kError text is the only report.
  optind = 1;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "", kLongOptions, nullptr)) != -1) {
    long long number;
    switch (c) {
      case kAdapter: options->adapter = optarg; break;
      case kConfig: options->printConfig = true; break;
      case kBuffer: options->buffers = true; break;
      case kJson: options->json = true; break;
      case kInfo: options->printInfo = true; break;
      case kActions:
        if (!ParseActions(optarg, &options->actions)) {
          *error = std::string("invalid --actions: ") + optarg;
          return ParseResult::kError;
        }
        break;
      case kInitDirectory: options->initDirectory = optarg; break;
      case kInitEngines: options->initEngines = optarg; break;
      case kInitServers: options->initServers = optarg; break;
      case kInitTempPath: options->initTempPath = optarg; break;
      case kInitTimeout:
        if (!ParseNumber(optarg, 0, INT32_MAX, &number)) {
          *error = std::string("invalid --init-timeout: ") + optarg;
          return ParseResult::kError;
        }
        // The range check above keeps the timeout within 0..INT32_MAX, though it is stored and
        // later sent as a 64-bit value.
        options->initTimeout = number;
        break;
      case kOption: {
        OptionSetting setting;
        if (!ParseOptionSetting(optarg, &setting)) {
          *error = std::string("invalid --option (NAME=VALUE): ") + optarg;
          return ParseResult::kError;
        }
        options->options.push_back(setting);
        break;
      }
      case kHelp: return ParseResult::kHelp;
      case kVersion: return ParseResult::kVersion;
      // getopt_long returns '?' here for an unknown option or a missing argument. argv[optind - 1]
      // is then normally the word it just examined.
      default:
        *error = std::string("unknown or incomplete option: ") + (optind > 0 ? argv[optind - 1] : "?");
        return ParseResult::kError;
    }
  }
  // The rest are files in the order given; main.cpp turns each one's position into the caller tag,
  // starting at 1.
  for (int i = optind; i < argc; ++i) {
    options->files.emplace_back(argv[i]);
  }
  // --config with no file is a complete run: the host then calls VsaGetConfig and skips VsaInit.
  if (options->files.empty() && !options->printConfig) {
    *error = "no file to scan";
    return ParseResult::kError;
  }
  return ParseResult::kRun;
}

}  // namespace qf::vsascan
