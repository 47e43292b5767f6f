// What vsa-core does the moment it is loaded into the host and the moment it is unloaded again,
// whatever calls came in between (the adapter may unload it after a failed initialisation without
// an end). Built into the library only: the unit tests link the same code without it.
#include "library_logs.h"

namespace {

struct LoadedIntoTheHost {
  LoadedIntoTheHost() { VsaRouteLibraryLogs(); }
  ~LoadedIntoTheHost() { VsaRestoreLibraryLogs(); }
  LoadedIntoTheHost(const LoadedIntoTheHost&) = delete;
  LoadedIntoTheHost& operator=(const LoadedIntoTheHost&) = delete;
};

const LoadedIntoTheHost gLoaded;

}  // namespace
