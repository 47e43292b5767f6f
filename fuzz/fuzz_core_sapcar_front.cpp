// Fuzz target: HandleSAPCAR over arbitrary archives, with a scripted buffer scan in place of the
// real one. The script reads every byte of each member it is handed (so a member buffer shorter
// than its length is caught by the address sanitizer), checks the composed member name, sends
// members that are archives themselves back into HandleSAPCAR up to a small depth, and answers by
// the member's first byte: 'V' infected, 'P' blocked, anything else clean.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "content/sapcar_front.h"
#include "records.h"
#include "sapcar/sapcar.h"

namespace {

int gDepth = 0;
volatile uint8_t gSink;

}  // namespace

int VsaScanBuffer(int slot, VSA_SCANPARAM* sp, VSA_SCANINFO* si, VsaScanOptions* options, char*, std::string* message,
                  SeaRequest* request, SeaReply* reply, bool, const char*, bool, const char*) {
  if (!sp->p_data) abort();
  uint8_t x = 0;
  for (uint64_t i = 0; i < sp->ObjectLength; ++i) x ^= sp->p_data[i];
  gSink = x;
  if (!sp->pszObjectName || std::strlen(sp->pszObjectName) > 4094) abort();
  // The whole archive comes back only while HandleSAPCAR has it marked.
  if (SapcarScanningWhole(sp->p_data, sp->ObjectLength)) return 0;
  if (SapcarIsArchive(sp->p_data, sp->ObjectLength) && gDepth < 3) {
    ++gDepth;
    const int r = HandleSAPCAR(slot, sp, si, options, nullptr, message, request, reply, true);
    --gDepth;
    return r;
  }
  if (sp->ObjectLength > 0 && sp->p_data[0] == 'V') return -2;
  if (sp->ObjectLength > 0 && sp->p_data[0] == 'P') return -6;
  return 0;
}

// The definition above replaces the library's only while it has the declared signature; with
// another one it would be a second overload, and taking the address below would not compile.
static_assert(sizeof(&VsaScanBuffer) != 0);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  VsaScanOptions options{};
  // The first byte picks the size limit: none, or a few KiB.
  options.maxSizeKb = data[0] & 1 ? -1 : data[0] >> 1;
  options.extractDepth = 20;
  std::string archive(reinterpret_cast<const char*>(data + 1), size - 1);
  char name[] = "fuzz.sar";
  VSA_SCANPARAM sp{};
  sp.StructSize = sizeof sp;
  sp.pszObjectName = name;
  sp.p_data = reinterpret_cast<uint8_t*>(archive.data());
  sp.ObjectLength = archive.size();
  auto* si = static_cast<VSA_SCANINFO*>(std::calloc(1, sizeof(VSA_SCANINFO)));
  SeaRequest request{};
  SeaReply reply{};
  std::string message;
  const int r = HandleSAPCAR(1, &sp, si, &options, nullptr, &message, &request, &reply, true);
  if (r != 0 && r != -2 && r != -6 && r != 13 && r != 14) abort();
  VsaFreeScanInfo(&si);
  return 0;
}
