// Version folders: a new folder is built complete from the live one (the base) and one package
// before its name is published. A new folder never reuses an existing name (workers may run on
// it), is created here with mkdir, and is the only thing a failed installation removes. A
// folder that lacks the files its engine needs never reaches publication.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/names.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "updater.h"

using qf::platform::path_join;

namespace {

constexpr int kMaxNameTries = 100;
constexpr size_t kMaxBackupValues = 256;
constexpr char kStaging[] = ".package";

// The engine files each updater installs and checks.
constexpr char kMcAfeeLibrary[] = "mscan64a.so";
constexpr char kMcAfeeConfig[] = "config.dat";
constexpr const char* kMcAfeeDatFiles[] = {"avvscan.dat", "avvclean.dat", "avvnames.dat"};
constexpr char kSophosLibrary[] = "SAVI.so";
constexpr const char* kSophosOptionalLibraries[] = {"VEEX.so", "OSDP.so"};

bool non_empty_file(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Recursive copy that refuses to copy a folder onto itself (which would truncate what it reads).
int copy_tree(const std::string& from, const std::string& to) {
  if (same_file(from, to)) {
    QFTrcLog(3, "UpdInstallUpdate(): refusing to copy %s onto itself", from.c_str());
    return -1;
  }
  if (HlpRecursiveDirCopy(from.c_str(), to.c_str()) != 0) {
    QFTrcLog(3, "UpdInstallUpdate(): recursive copying of %s failed. Aborting update", from.c_str());
    return -1;
  }
  return 0;
}

// The local-source files of the installation in progress, for the engine check's message.
UpdFileOrigins gOrigins;

// Where a file of the new version folder came from: its local source when it was copied from
// one, else its path in the folder (which a failed installation removes).
std::string origin_of(const std::string& path) {
  for (const auto& [copy, source] : gOrigins) {
    if (copy == path) return source;
  }
  return path;
}

// A folder of the new version that could not be created, with the system's text (errno).
void mkdir_failed(const std::string& folder) {
  const std::string why = qf::platform::error_text(errno);
  QFTrcLog(3, "UpdInstallUpdate(): Cannot create %s: %s, aborting the update", folder.c_str(), why.c_str());
}

int copy_file(const std::string& from, const std::string& to) {
  if (same_file(from, to)) {
    QFTrcLog(3, "UpdInstallUpdate(): refusing to copy %s onto itself, aborting the update", from.c_str());
    return -1;
  }
  if (HlpCopyFile(from.c_str(), to.c_str()) != 0) {
    const std::string why = qf::platform::error_text(errno);
    QFTrcLog(3, "UpdInstallUpdate(): Failed to copy %s to %s: %s, aborting the update", from.c_str(), to.c_str(),
             why.c_str());
    return -1;
  }
  QFTrcLog(7, "UpdInstallUpdate(): Copied %s to %s", from.c_str(), to.c_str());
  gOrigins.emplace_back(to, from);
  return 0;
}

// Moves every file of the extracted tree `from` into `to` (same file system), creating folders,
// replacing files of the same name. The staging tree holds only folders and regular files.
int merge_tree(const std::string& from, const std::string& to) {
  if (mkdir(to.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  DIR* dir = opendir(from.c_str());
  if (dir == nullptr) return -1;
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    std::string src = path_join(from, name), dst = path_join(to, name);
    struct stat st {};
    if (lstat(src.c_str(), &st) != 0) return -1;
    if (S_ISDIR(st.st_mode)) {
      if (merge_tree(src, dst) != 0) return -1;
    } else if (!S_ISREG(st.st_mode) || rename(src.c_str(), dst.c_str()) != 0) {
      QFTrcLog(3, "UpdInstallUpdate(): cannot move %s to %s: %s", src.c_str(), dst.c_str(),
               qf::platform::error_text(errno).c_str());
      return -1;
    }
  }
  return 0;
}

// How many regular files lie below the folder.
int count_files(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return 0;
  int n = 0;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    std::string path = path_join(folder, e->d_name);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) ++n;
    if (S_ISDIR(st.st_mode)) n += count_files(path);
  }
  closedir(dir);
  return n;
}

// Unpacks the package into a fresh staging folder inside the new version, then moves its files to
// `into`. A package that unpacks to nothing is refused as well. 0, or the unpack result to trace.
int unpack_into(const std::string& package, const std::string& version, const std::string& into) {
  std::string staging = path_join(version, kStaging);
  int rc = UpdExtractPackage(package.c_str(), staging.c_str());
  if (rc == UPD_UNZ_OK && count_files(staging) == 0) {
    QFTrcLog(3, "UpdInstallUpdate(): %s holds no file", package.c_str());
    rc = UPD_UNZ_REFUSED;
  }
  if (rc != UPD_UNZ_OK) return rc;
  if (merge_tree(staging, into) != 0) return UPD_UNZ_REFUSED;
  HlpRemoveDir(staging.c_str());
  return 0;
}

bool is_ten_digits(const std::string& s) {
  return s.size() == 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Copies extra.dat from the watched folder when there is one; -1 only when a present file cannot
// be copied.
int add_extra_dat(const std::string& version) {
  if (gUpd.extra_dir.empty()) return 0;
  std::string extra = path_join(gUpd.extra_dir, "extra.dat");
  QFTrcLog(7, "UpdInstallUpdate(): Checking if %s exists", extra.c_str());
  if (!qf::platform::is_regular_file(extra.c_str())) return 0;
  QFTrcLog(7, "UpdInstallUpdate(): Extra.dat found");
  if (copy_file(extra, path_join(version, "dat/extra.dat")) != 0) {
    return -1;
  }
  gUpd.installed_times[LF_EXTRA] = gUpd.current_times[LF_EXTRA];
  return 0;
}

int fill_mcafee(int index, const std::string& version, const std::string& base, const std::string& package) {
  std::string lib = path_join(version, "lib"), dat = path_join(version, "dat");
  if (index == UPD_ENGINE) {
    if (gUpd.local_engine) {
      if (mkdir(lib.c_str(), 0755) != 0) {
        mkdir_failed(lib);
        return -1;
      }
      QFTrcLog(7, "UpdInstallUpdate(): Created %s", lib.c_str());
      if (copy_file(path_join(gUpd.local_enginedir, kMcAfeeLibrary), path_join(lib, kMcAfeeLibrary)) != 0) {
        return -1;
      }
      // The engine stand-in needs no configuration file; one that is there comes along.
      std::string config = path_join(gUpd.local_enginedir, kMcAfeeConfig);
      if (qf::platform::path_exists(config.c_str()) && copy_file(config, path_join(lib, kMcAfeeConfig)) != 0) {
        return -1;
      }
      gUpd.installed_times[LF_ENGINE] = gUpd.current_times[LF_ENGINE];
    } else if (int rc = unpack_into(package, version, version); rc != 0) {
      QFTrcLog(3, "UpdInstallUpdate(): Error unpacking the update. (%d)", rc);
      return -1;
    }
    if (copy_tree(path_join(base, "dat"), dat) != 0) return -1;
    return add_extra_dat(version);
  }

  QFTrcLog(7, "UpdInstallUpdate(): installing %s to %s", package.c_str(), dat.c_str());
  if (mkdir(dat.c_str(), 0755) != 0) {
    mkdir_failed(dat);
    return -1;
  }
  if (gUpd.local_dat) {
    for (int i = 0; i < 3; ++i) {
      if (copy_file(path_join(gUpd.local_datdir, kMcAfeeDatFiles[i]), path_join(dat, kMcAfeeDatFiles[i])) != 0) {
        return -1;
      }
    }
    for (int i = LF_AVVSCAN; i <= LF_AVVNAMES; ++i) gUpd.installed_times[i] = gUpd.current_times[i];
  } else {
    QFTrcLog(3, "UpdInstallUpdate(): Unzipping %s to %s", package.c_str(), dat.c_str());
    if (int rc = unpack_into(package, version, dat); rc != 0) {
      QFTrcLog(3, "UpdInstallUpdate(): zipDecompress returned %d, aborting the update", rc);
      return -1;
    }
  }
  QFTrcLog(3, "UpdInstallUpdate(): Copying %s to %s", path_join(base, "lib").c_str(), lib.c_str());
  if (copy_tree(path_join(base, "lib"), lib) != 0) return -1;
  return add_extra_dat(version);
}

int fill_sophos(int index, const std::string& version, const std::string& base, const std::string& package) {
  std::string lib = path_join(version, "lib"), sav = path_join(version, "sav");
  if (copy_tree(path_join(base, "bin"), path_join(version, "bin")) != 0) return -1;
  if (copy_tree(path_join(base, "sav"), sav) != 0) return -1;
  if (index == UPD_PATTERN) {
    if (copy_tree(path_join(base, "lib"), lib) != 0) return -1;
    QFTrcLog(7, "UpdInstallUpdate(): unzipping %s to %s", package.c_str(), sav.c_str());
    if (int rc = unpack_into(package, version, sav); rc != 0) {
      QFTrcLog(3, "UpdInstallUpdate(): zipDecompress() returned %d, aborting the update", rc);
      return -1;
    }
    QFTrcLog(7, "UpdInstallUpdate(): Successfully unpacked the zip file");
    return 0;
  }

  QFTrcLog(7, "UpdInstallUpdate(): Installing engine update");
  if (mkdir(lib.c_str(), 0755) != 0) {
    mkdir_failed(lib);
    return -1;
  }
  QFTrcLog(7, "UpdInstallUpdate(): created %s", lib.c_str());
  std::string install = path_join(version, "sav-install");
  QFTrcLog(7, "UpdInstallUpdate(): unzipping %s to %s", package.c_str(), install.c_str());
  int rc = UpdExtractPackage(package.c_str(), install.c_str());
  if (rc != UPD_UNZ_OK) {
    QFTrcLog(3, "UpdInstallUpdate(): zipDecompress() returned %d, aborting the update", rc);
    return -1;
  }
  QFTrcLog(7, "UpdInstallUpdate(): Successfully unpacked the zip file");
  if (!qf::platform::is_regular_file(path_join(install, kSophosLibrary).c_str())) {
    // The engine files lie at the package's top level; a package built from a folder holding them
    // has them one level down.
    QFTrcLog(3, "UpdInstallUpdate(): The engine package holds no %s at its top level, aborting the update",
             kSophosLibrary);
    return -1;
  }
  std::vector<std::string> libraries = {kSophosLibrary};
  for (const char* optional : kSophosOptionalLibraries) {
    if (qf::platform::path_exists(path_join(install, optional).c_str())) libraries.emplace_back(optional);
  }
  for (const std::string& name : libraries) {
    std::string from = path_join(install, name), to = path_join(lib, name);
    if (same_file(from, to)) {
      QFTrcLog(3, "UpdInstallUpdate(): refusing to copy %s onto itself", from.c_str());
      return -1;
    }
    if (HlpCopyOverwriteFile(from.c_str(), to.c_str()) != 0) {
      const std::string why = qf::platform::error_text(errno);
      QFTrcLog(3, "UpdInstallUpdate(): Failed to copy %s to %s: %s", from.c_str(), to.c_str(), why.c_str());
      return -1;
    }
    chmod(to.c_str(), 0755);
    QFTrcLog(7, "UpdInstallUpdate(): copied %s to %s", from.c_str(), to.c_str());
  }
  // The virus-data files of an engine package go to sav as well.
  for (const char* kind : {"DAT", "IDE", "VDB"}) {
    const std::string glob = std::string("*") + kind;
    if (HlpWildcardCopy(install.c_str(), sav.c_str(), glob.c_str(), 1) != 0) {
      QFTrcLog(3, "UpdInstallUpdate(): Failed to copy *%s from %s to %s", kind, install.c_str(), sav.c_str());
      return -1;
    }
    QFTrcLog(7, "UpdInstallUpdate(): copied *.%s from %s to %s", kind, install.c_str(), sav.c_str());
  }
  QFTrcLog(7, "UpdInstallUpdate(): deleting directory %s", install.c_str());
  if (HlpRemoveDir(install.c_str()) != 0) QFTrcLog(3, "UpdInstallUpdate(): Failed to remove %s", install.c_str());
  return 0;
}

// The files without which the engine cannot start from the folder.
bool folder_is_complete(const std::string& version) {
  std::vector<std::string> needed;
  if (gUpd.program->id == UpdProgramId::kMcAfee) {
    needed.push_back(path_join(version, std::string("lib/") + kMcAfeeLibrary));
    for (const char* f : kMcAfeeDatFiles) needed.push_back(path_join(version, std::string("dat/") + f));
  } else {
    needed.push_back(path_join(version, std::string("lib/") + kSophosLibrary));
  }
  bool complete = true;
  for (const std::string& path : needed) {
    if (!non_empty_file(path)) {
      QFTrcLog(3, "UpdInstallUpdate(): %s is missing or empty, the new version cannot go live",
               origin_of(path).c_str());
      complete = false;
    }
  }
  return complete;
}

}  // namespace

std::string UpdNewFolderName(time_t candidate, const std::string& live) {
  unsigned long long value = static_cast<unsigned long long>(candidate);
  if (is_ten_digits(live)) value = std::max(value, std::strtoull(live.c_str(), nullptr, 10) + 1);
  char name[32];
  snprintf(name, sizeof name, "%010llu", value);
  return name;
}

void UpdCleanupAfterFailedInstall(const char* name) {
  std::string path = UpdEnginePath(name);
  if (HlpRemoveDir(path.c_str()) != 0) QFTrcLog(3, "UpdCleanupAfterFailedInstall(): Failed to remove %s", path.c_str());
}

int UpdIsVersionFolder(const char* name) {
  if (name == nullptr || *name == '\0') return 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
  }
  std::string path = path_join(UpdEngineDir(), name);
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return 0;
  closedir(dir);
  return 1;
}

int UpdCompareDescending(const void* a, const void* b) {
  int64_t x = *static_cast<const int64_t*>(a), y = *static_cast<const int64_t*>(b);
  return x < y ? 1 : (x > y ? -1 : 0);
}

int UpdCleanupBackups(const char* engineFolder) {
  QFTrcLog(7, "UpdCleanupBackups():Cleaning up all but %d backups in %s", gUpd.settings.max_backups, engineFolder);
  DIR* dir = opendir(engineFolder);
  if (dir == nullptr) {
    QFTrcLog(3, "UpdCleanupBackups(): Failed to open directory %s", engineFolder);
    return -1;
  }
  // The live folder is never a backup to delete: with MAX_BACKUPS 1 it would go before the new
  // folder is published, leaving workers a name that no longer exists.
  const std::string live = UpdReadLiveFolder();
  struct Entry {
    int64_t value;
    std::string name;
  };
  std::vector<Entry> entries;
  while (dirent* e = readdir(dir)) {
    if (entries.size() >= kMaxBackupValues) break;
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 || strlen(e->d_name) > 18) continue;
    if (!UpdIsVersionFolder(e->d_name)) continue;
    entries.push_back({std::strtoll(e->d_name, nullptr, 10), e->d_name});
  }
  closedir(dir);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.value > b.value; });
  const size_t keep = static_cast<size_t>(std::max(gUpd.settings.max_backups, 1));
  if (keep >= entries.size()) return 0;
  int deleted = 0;
  for (size_t i = keep; i < entries.size(); ++i) {
    if (entries[i].name == live) continue;
    std::string path = path_join(engineFolder, entries[i].name);
    QFTrcLog(7, "UpdCleanupBackups(): Deleting %s", path.c_str());
    HlpRemoveDir(path.c_str());
    ++deleted;
  }
  return deleted;
}

int UpdCleanupNewerDirectories() {
  std::string path = UpdEnginePath("latest_timestamp");
  if (!qf::platform::path_exists(path.c_str())) {
    QFTrcLog(6, "UpdCleanupNewerDirectories(): latest_timestamp does not exist");
    return 0;
  }
  // "default" is older than every version folder; anything else that is no folder name leaves
  // the folders alone, as the live one cannot be told.
  std::string live = UpdReadLiveFolder();
  if (!is_ten_digits(live) && live != "default") {
    QFTrcLog(6, "UpdCleanupNewerDirectories(): Failed to open %s", path.c_str());
    return -1;
  }
  QFTrcLog(7, "UpdCleanupNewerDirectories(): Cleaning folders newer than %s", live.c_str());
  const int64_t liveValue = live == "default" ? 0 : std::strtoll(live.c_str(), nullptr, 10);
  std::string engine = UpdEngineDir();
  QFTrcLog(7, "UpdCleanupNewerDirectories():Checking directories in %s for ones newer than %" PRId64, engine.c_str(),
           liveValue);
  DIR* dir = opendir(engine.c_str());
  if (dir == nullptr) {
    QFTrcLog(3, "UpdCleanupNewerDirectories(): Failed to open directory %s", engine.c_str());
    return -1;
  }
  std::vector<std::string> newer;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 || strlen(e->d_name) > 18) continue;
    if (UpdIsVersionFolder(e->d_name) && std::strtoll(e->d_name, nullptr, 10) > liveValue) newer.emplace_back(e->d_name);
  }
  closedir(dir);
  for (const std::string& name : newer) {
    std::string victim = path_join(engine, name);
    QFTrcLog(7, "UpdCleanupNewerDirectories(): Attempting to remove %s", victim.c_str());
    HlpRemoveDir(victim.c_str());
  }
  return 0;
}

int UpdInstallUpdate(int index, const char* name, std::string* installed) {
  const char* component = gUpd.program->component[index];
  QFTrcLog(5, "UpdInstallUpdate(): Installing %s...", component);
  const std::string engine = UpdEngineDir();
  const std::string timestampPath = path_join(engine, "latest_timestamp");

  std::string live;
  std::string base = path_join(engine, "default");
  if (!qf::platform::path_exists(timestampPath.c_str())) {
    QFTrcLog(6, "UpdInstallUpdate(): %s does not exist", timestampPath.c_str());
  } else {
    live = UpdReadLiveFolder();
    if (live.empty()) {
      // Building on the default folder would quietly go back to the engine installed with the
      // product; the operator has to repair the file first.
      QFTrcLog(3, "UpdInstallUpdate(): %s names no version folder, aborting the update", timestampPath.c_str());
      return -1;
    }
    std::string folder = path_join(engine, live);
    if (qf::platform::is_directory(folder.c_str())) {
      base = folder;
    } else {
      QFTrcLog(6, "UpdInstallUpdate(): %s does not exist", folder.c_str());
    }
  }

  // A fresh name: the candidate, but never at or below the live folder, and never one that exists.
  std::string folderName = UpdNewFolderName(static_cast<time_t>(std::strtoll(name, nullptr, 10)), live);
  std::string version;
  for (int attempt = 0;; ++attempt) {
    version = path_join(engine, folderName);
    QFTrcLog(6, "UpdInstallUpdate(): Installing the update to %s using %s as the base", version.c_str(), base.c_str());
    if (mkdir(version.c_str(), 0755) == 0) break;
    if (errno != EEXIST || attempt >= kMaxNameTries) {
      mkdir_failed(version);
      return -1;
    }
    folderName = UpdNewFolderName(static_cast<time_t>(std::strtoll(folderName.c_str(), nullptr, 10) + 1), live);
  }
  QFTrcLog(7, "UpdInstallUpdate(): created %s", version.c_str());
  chmod(version.c_str(), 0755);

  const std::string package = path_join(engine, component);
  gOrigins.clear();
  int rc = gUpd.program->id == UpdProgramId::kMcAfee ? fill_mcafee(index, version, base, package)
                                                     : fill_sophos(index, version, base, package);
  if (rc != 0 || !folder_is_complete(version)) {
    UpdCleanupAfterFailedInstall(folderName.c_str());
    return -1;
  }
  // Nothing goes live that the engine refuses: the live folder stays, and so do the recorded
  // times of the local sources, so the next check tries the same files again.
  std::string refused;
  if (gUpd.program->id == UpdProgramId::kMcAfee && UpdEngineStartsOn(folderName, gOrigins, &refused) != 0) {
    QFTrcLog(3, "UpdInstallUpdate(): %s", refused.c_str());
    gUpd.failure = refused;
    UpdCleanupAfterFailedInstall(folderName.c_str());
    return -1;
  }
  if (gUpd.program->id == UpdProgramId::kMcAfee) {
    chmod(path_join(version, std::string("lib/") + kMcAfeeLibrary).c_str(), 0755);
  } else {
    chmod(path_join(version, std::string("lib/") + kSophosLibrary).c_str(), 0755);
  }
  QFTrcLog(6, "UpdInstallUpdate(): Deleted %d backups", UpdCleanupBackups(engine.c_str()));
  QFTrcLog(7, "UpdInstallUpdate(): Deleting %s", package.c_str());
  unlink(package.c_str());
  char now[64];
  snprintf(now, sizeof now, "%lld", static_cast<long long>(time(nullptr)));
  std::string stampFile = path_join(gUpd.basedir, std::string(index == UPD_ENGINE ? "engine" : "pattern") +
                                                      "_update.timestamp");
  if (UpdPublishFile(stampFile, now, strlen(now)) != 0) {
    QFTrcLog(3, "UpdInstallUpdate(): Failed to write %s", stampFile.c_str());
  }
  QFTrcLog(5, "UpdInstallUpdate(): The %s update was successfully installed", component);
  if (installed != nullptr) *installed = folderName;
  return 0;
}
