// Test host: loads vsa-core.so as the adapter does (by path, local binding), owns the state block,
// and runs the calls named on its command line, printing one result line per call.
//
//   vsa-core-host <vsa-core.so> <base directory> <command>...
//   commands: init | init-engines <ENGINES> | scan-buffer <name> <text> | scan-file <path> | end | unload | load
//             | sleep <ms> | pid
// Lines: "init rc=<rc> slot=<n> engine=<name> version=<major>.<minor> error=<text>",
//        "scan rc=<rc> scanned=<n> clean=<n> infections=<n> virus=<name> error=<text>",
//        "end rc=<rc> refcounter=<n> init=<0|1>", "unload", "load ok|failed", "pid <pid>".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/loader.h"
#include "vsa/globals.h"

namespace {

// The library handle and its four entry points: all null until load fills them, and again after
// unload, so a later load command starts from an empty record.
struct Core {
  void* library = nullptr;
  QFVsaInitFn init = nullptr;
  QFVsaScanFn scan = nullptr;
  QFVsaReleaseScanFn release = nullptr;
  QFVsaEndFn end = nullptr;
};

// Resolves a symbol. The address is copied into the function-pointer type with memcpy, because
// standard C++ does not guarantee a direct cast between object and function pointers. The result
// is null when the symbol is absent; the error text is dropped.
template <typename Fn>
Fn symbol(void* library, const char* name) {
  std::string error;
  void* address = qf::platform::library_symbol(library, name, &error);
  Fn fn = nullptr;
  if (address) std::memcpy(&fn, &address, sizeof fn);
  return fn;
}

// Reports success only when the library opened and all four entry points resolved. Only an open
// failure prints its reason to stderr.
bool load(const char* path, Core* core) {
  std::string error;
  core->library = qf::platform::library_open(path, &error);
  if (!core->library) {
    std::fprintf(stderr, "load: %s\n", error.c_str());
    return false;
  }
  core->init = symbol<QFVsaInitFn>(core->library, QFVSA_INIT_SYMBOL);
  core->scan = symbol<QFVsaScanFn>(core->library, QFVSA_SCAN_SYMBOL);
  core->release = symbol<QFVsaReleaseScanFn>(core->library, QFVSA_RELEASESCAN_SYMBOL);
  core->end = symbol<QFVsaEndFn>(core->library, QFVSA_END_SYMBOL);
  return core->init && core->scan && core->release && core->end;
}

void unload(Core* core) {
  qf::platform::library_close(core->library);
  *core = Core{};
}

// Turns a null C string into an empty one, since passing null to printf's %s is undefined.
const char* text(const char* s) { return s ? s : ""; }

// Each field reads zero or empty when info is null. The virus name is taken from the first entry
// only when infections is nonzero, so a clean result never touches p_virusinfo.
void print_scan(int rc, const VSA_SCANINFO* info) {
  std::printf("scan rc=%d scanned=%u clean=%u infections=%u virus=%s error=%s\n", rc, info ? info->uiScanned : 0,
              info ? info->uiClean : 0, info ? info->uiInfections : 0,
              info && info->uiInfections ? text(info->p_virusinfo[0].pszVirusName) : "",
              info && info->p_scanerror ? text(info->p_scanerror->pszErrorText) : "");
}

}  // namespace

// Exits with 2 on a usage error or an unknown command, with 3 when the first load fails, and
// otherwise with 0.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vsa-core-host <vsa-core.so> <base> <command>...\n");
    return 2;
  }
  // Line buffering makes each result line reach a reading pipe as soon as it is printed, instead
  // of when the buffer fills.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* path = argv[1];
  VsaGlobals globals{};
  globals.gbStarted = 1;
  globals.gEngine = 3;
  std::snprintf(globals.gBaseDir, sizeof globals.gBaseDir, "%s", argv[2]);
  Core core;
  if (!load(path, &core)) return 3;
  // One handle is shared by all commands: scans before any init pass it as null, and end receives
  // its address.
  VSA_INIT* init = nullptr;

  // Each command advances i past its own arguments. A command missing them fails its bounds test
  // and ends the run as unknown; for example, "scan-buffer a" with no text exits with 2.
  for (int i = 3; i < argc; ++i) {
    const std::string cmd = argv[i];
    if (cmd == "init" || (cmd == "init-engines" && i + 1 < argc)) {
      VSA_PARAM param{};
      VSA_INITPARAMS params{};
      if (cmd == "init-engines") {
        param.StructSize = VSA_PARAM_SIZE;
        param.iParamCode = VS_IP_INITENGINES;
        param.iValueType = VSA_TYPE_STRING;
        param.pszValue = argv[++i];
        param.uiLength = std::strlen(param.pszValue);
        params.usParams = 1;
        params.p_params = &param;
      }
      // A plain init passes no parameter list at all, since usParams stays 0.
      const int rc = core.init(nullptr, params.usParams ? &params : nullptr, &init, &globals);
      std::printf("init rc=%d slot=%llu engine=%s version=%u.%u error=%s\n", rc,
                  init ? static_cast<unsigned long long>(init->EngineSlot) : 0ULL,
                  init ? text(init->pszEngineName) : "", init ? init->usEngineMajor : 0u,
                  init ? init->usEngineMinor : 0u, init ? text(init->pszErrorText) : "");
    } else if (cmd == "scan-buffer" && i + 2 < argc) {
      char* name = argv[++i];
      char* data = argv[++i];
      VSA_SCANPARAM sp{};
      sp.StructSize = VSA_SCANPARAM_SIZE;
      sp.iObjectType = VSA_OBJECT_BUFFER;
      sp.uiActionFlags = VSA_ACTION_SCAN;
      sp.pszObjectName = name;
      sp.p_data = reinterpret_cast<uint8_t*>(data);
      // The command-line text is scanned in place, and strlen stops at the first zero byte, so a
      // buffer here never contains one.
      sp.ObjectLength = std::strlen(data);
      VSA_SCANINFO* info = nullptr;
      const int rc = core.scan(init, nullptr, &sp, nullptr, &info, &globals);
      print_scan(rc, info);
      // Released only after print_scan has read the information.
      core.release(&info, &globals);
    } else if (cmd == "scan-file" && i + 1 < argc) {
      VSA_SCANPARAM sp{};
      sp.StructSize = VSA_SCANPARAM_SIZE;
      sp.iObjectType = VSA_OBJECT_FILE;
      sp.uiActionFlags = VSA_ACTION_SCAN;
      sp.pszObjectName = argv[++i];
      VSA_SCANINFO* info = nullptr;
      const int rc = core.scan(init, nullptr, &sp, nullptr, &info, &globals);
      print_scan(rc, info);
      core.release(&info, &globals);
    } else if (cmd == "end") {
      const int rc = core.end(&init, nullptr, &globals);
      std::printf("end rc=%d refcounter=%lld init=%d\n", rc, static_cast<long long>(globals.gRefCounter),
                  globals.gbInit);
    } else if (cmd == "unload") {
      unload(&core);
      std::printf("unload\n");
    } else if (cmd == "load") {
      std::printf("load %s\n", load(path, &core) ? "ok" : "failed");
    } else if (cmd == "sleep" && i + 1 < argc) {
      // atoi yields 0 for non-numeric text, which makes the sleep return at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[++i])));
    } else if (cmd == "pid") {
      std::printf("pid %d\n", static_cast<int>(getpid()));
    } else {
      std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
      return 2;
    }
  }
  // Skipped when an unload command already left the library closed.
  if (core.library) unload(&core);
  return 0;
}
