// What vsa-core does the moment it is loaded into the host and the moment it is unloaded again,
// whatever calls came in between (the adapter may unload it after a failed initialisation without
// an end). Built into the library only: the unit tests link the same code without it.
#include <re2/re2.h>

#include "library_logs.h"
#include "platform/loader.h"

namespace {

// RE2 allocates its shared empty-group tables once per process and never frees them; unloaded with
// vsa-core and loaded again at the next VsaInit, it would leave them behind at every cycle of the
// host. So it stays loaded once vsa-core has brought it in. Nothing is traced here (no trace is
// open yet); a library that cannot be pinned only costs those few bytes per cycle.
void KeepRe2Loaded() {
  const auto any_function = &re2::RE2::QuoteMeta;
  qf::platform::library_pin_containing(reinterpret_cast<const void*>(any_function), nullptr);
}

struct LoadedIntoTheHost {
  LoadedIntoTheHost() {
    KeepRe2Loaded();
    VsaRouteLibraryLogs();
  }
  ~LoadedIntoTheHost() { VsaRestoreLibraryLogs(); }
  LoadedIntoTheHost(const LoadedIntoTheHost&) = delete;
  LoadedIntoTheHost& operator=(const LoadedIntoTheHost&) = delete;
};

const LoadedIntoTheHost gLoaded;

}  // namespace
