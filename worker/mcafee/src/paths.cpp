// Paths of the engine version folder the worker runs on. The folder name comes from the command
// line, which the control service took from latest_timestamp: only ten digits or "default" may
// become part of a path, so no content of that file can point the loader elsewhere.
#include <climits>

#include "internal.h"
#include "platform/paths.h"

bool SeaMakeEnginePaths(const SeaMcAfeeEngine& engine, SeaEnginePaths* paths, std::string* why) {
  if (!qf::platform::is_version_folder_name(engine.timestamp)) {
    *why = "invalid version folder name '" + engine.timestamp + "'";
    return false;
  }
  using qf::platform::path_join;
  std::string version = path_join(path_join(engine.basedir, kSeaMcAfeeDir), engine.timestamp);
  std::string dat = path_join(version, "dat");
  paths->engine_dir = path_join(version, "lib");
  paths->library = path_join(paths->engine_dir, "mscan64a.so");
  paths->avvnames = path_join(dat, "avvnames.dat");
  paths->avvscan = path_join(dat, "avvscan.dat");
  paths->avvclean = path_join(dat, "avvclean.dat");
  paths->extra = path_join(dat, "extra.dat");
  for (const std::string* p : {&paths->library, &paths->avvnames, &paths->avvscan, &paths->avvclean, &paths->extra}) {
    if (p->size() >= PATH_MAX) {
      *why = "path too long: " + p->substr(0, 64) + "...";
      return false;
    }
  }
  return true;
}
