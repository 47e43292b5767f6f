// mcafee-updater's local sources: DAT files and the engine taken from McAfee products installed
// on the same computer (fixed VSE folders, or the newest version folders of an ENS installation),
// and an extra.dat from a watched folder. A source file counts as new when its modification time
// is later than the one recorded at its last installation (VSE_lastmodified).
#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/paths.h"
#include "platform/system.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "updater.h"

using qf::platform::path_join;

namespace {

constexpr size_t kRecordBytes = 40;
const char* const kLocalNames[5] = {"mscan64a.so", "avvscan.dat", "avvclean.dat", "avvnames.dat", "extra.dat"};

int64_t mtime_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtime);
}

// The entry of `root` with the latest modification time (strictly later than every earlier one);
// "" when the root holds none. false when the root cannot be opened.
bool newest_entry(const std::string& root, bool skipExtra, std::string* out) {
  DIR* dir = opendir(root.c_str());
  if (dir == nullptr) return false;
  int64_t best = 0;
  out->clear();
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (skipExtra && strcmp(e->d_name, "extra") == 0) continue;
    int64_t t = mtime_of(path_join(root, e->d_name));
    if (t > best) {
      best = t;
      *out = e->d_name;
    }
  }
  closedir(dir);
  return true;
}

// What a local source folder lacks entirely: "" when it holds one of its files at least (a file
// that is missing from a set fails the installation's copy, naming it), else the names of the
// files it should hold.
std::string missing_source_files(bool dat, const std::string& folder) {
  const int first = dat ? LF_AVVSCAN : LF_ENGINE, last = dat ? LF_AVVNAMES : LF_ENGINE;
  std::string names;
  for (int i = first; i <= last; ++i) {
    if (qf::platform::path_exists(path_join(folder, kLocalNames[i]).c_str())) return "";
    names += std::string(names.empty() ? "" : ", ") + kLocalNames[i];
  }
  return (dat ? "DAT file (" : "engine library (") + names + ")";
}

}  // namespace

std::string UpdUnreadableFolder(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir != nullptr) {
    closedir(dir);
    return "";
  }
  return qf::platform::error_text(errno);
}

int ENSgetLatest() {
  const UpdSettings& s = gUpd.settings;
  std::string datEntry, libEntry;
  if (!s.ens_datdir.empty()) {
    if (!newest_entry(s.ens_datdir, true, &datEntry)) {
      QFTrcLog(3, "ENSgetLatest(): Failed to open directory %s", s.ens_datdir.c_str());
      return -1;
    }
    // An empty root names no folder: the previous one stays rather than the root itself.
    if (datEntry.empty()) {
      QFTrcLog(3, "ENSgetLatest(): %s holds no DAT folder", s.ens_datdir.c_str());
      return -1;
    }
  }
  if (!s.ens_libdir.empty()) {
    if (!newest_entry(s.ens_libdir, false, &libEntry)) {
      QFTrcLog(3, "ENSgetLatest(): Failed to open directory %s", s.ens_libdir.c_str());
      return -1;
    }
    if (libEntry.empty()) {
      QFTrcLog(3, "ENSgetLatest(): %s holds no engine folder", s.ens_libdir.c_str());
      return -1;
    }
  }
  // Both roots were read: only now do the folders change, so a failure leaves both as they were.
  if (!datEntry.empty()) {
    gUpd.local_datdir = s.ens_datdir + "/" + datEntry;
    QFTrcLog(3, "ENSgetLatest(): latest DAT-Dir: %s", gUpd.local_datdir.c_str());
  }
  if (!libEntry.empty()) {
    gUpd.local_enginedir = s.ens_libdir + "/" + libEntry;
    QFTrcLog(3, "ENSgetLatest(): latest LIB-Dir: %s", gUpd.local_enginedir.c_str());
  }
  if (!s.ens_extradatdir.empty()) {
    gUpd.extra_dir = s.ens_extradatdir;
    QFTrcLog(3, "ENSgetLatest(): latest extra-Dir: %s", gUpd.extra_dir.c_str());
  }
  return 0;
}

void UpdPrepareLocalSources() {
  const UpdSettings& s = gUpd.settings;
  gUpd.local_datdir = s.vse_datdir;
  gUpd.local_enginedir = s.vse_enginedir;
  gUpd.extra_dir = s.extradatdir;
  gUpd.local_dat = !s.vse_datdir.empty() || !s.ens_datdir.empty();
  gUpd.local_engine = !s.vse_enginedir.empty() || !s.ens_libdir.empty();
  gUpd.ens_dat = !s.ens_datdir.empty();
  gUpd.ens_lib = !s.ens_libdir.empty();
  if (gUpd.ens_dat || gUpd.ens_lib) {
    if (s.ens_sidadm.empty()) {
      std::string adm = gUpd.sid + "adm";
      for (char& c : adm) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      gUpd.settings.ens_sidadm = adm;
      QFTrcLog(7, "Built SIDadm: %s", adm.c_str());
    }
    if (ENSgetLatest() != 0) {
      QFTrcLog(7, "Failed to get latest engine/dat/extra directory from ENS");
      // A root that cannot be read, with no VSE folder to fall back on, fails every check of its
      // component: the operator configured a source, and it must not pass for "no update".
      auto note = [](bool fallback, const std::string& root, const char* what, std::string* problem) {
        if (fallback) return;
        if (std::string why = UpdUnreadableFolder(root); !why.empty()) {
          *problem = std::string(what) + " " + root + " cannot be read: " + why;
        }
      };
      if (gUpd.ens_dat) {
        gUpd.ens_dat = false;
        gUpd.local_dat = !s.vse_datdir.empty();
        note(gUpd.local_dat, s.ens_datdir, "local DAT source", &gUpd.local_problem[UPD_PATTERN]);
      }
      if (gUpd.ens_lib) {
        gUpd.ens_lib = false;
        gUpd.local_engine = !s.vse_enginedir.empty();
        note(gUpd.local_engine, s.ens_libdir, "local engine source", &gUpd.local_problem[UPD_ENGINE]);
      }
    }
  }
  if (!s.vse_datdir.empty() || gUpd.local_dat) {
    QFTrcLog(7, "Using local DAT updates from %s", gUpd.local_datdir.c_str());
    UpdConsole("Using local DAT updates from " + gUpd.local_datdir);
  }
  if (gUpd.local_engine) {
    QFTrcLog(7, "Using local Engine updates from %s", gUpd.local_enginedir.c_str());
    UpdConsole("Using local Engine updates from " + gUpd.local_enginedir);
  }
}

int isExtraDatNewer(int64_t installed) {
  if (gUpd.extra_dir.empty()) return 0;
  int64_t t = mtime_of(path_join(gUpd.extra_dir, "extra.dat"));
  gUpd.current_times[LF_EXTRA] = t;
  if (t < 0) {
    QFTrcLog(6, "isExtraDatNewer(): No extra.dat found");
    return 0;
  }
  if (t > installed) {
    QFTrcLog(6, "isExtraDatNewer(): extra.dat timestamp (%" PRId64 ") is newer than installed (%" PRId64 ")", t,
             installed);
    return 1;
  }
  return 0;
}

int isLocalDATnewer() {
  int newer = 0;
  for (int i = LF_AVVSCAN; i <= LF_AVVNAMES; ++i) {
    int64_t t = mtime_of(path_join(gUpd.local_datdir, kLocalNames[i]));
    gUpd.current_times[i] = t;
    if (t >= 0 && t > gUpd.installed_times[i]) {
      QFTrcLog(6, "isLocalDATnewer(): %s timestamp (%" PRId64 ") is newer than installed (%" PRId64 ")",
               kLocalNames[i], t, gUpd.installed_times[i]);
      newer = 1;
    }
  }
  return newer;
}

int isLocalEngineNewer(int64_t installed) {
  int64_t t = mtime_of(path_join(gUpd.local_enginedir, kLocalNames[LF_ENGINE]));
  gUpd.current_times[LF_ENGINE] = t;
  if (t >= 0 && t > installed) {
    QFTrcLog(6, "isLocalDATnewer(): %s timestamp (%" PRId64 ") is newer than installed (%" PRId64 ")",
             kLocalNames[LF_ENGINE], t, installed);
    return 1;
  }
  return 0;
}

int UpdLoadLastModified() {
  std::string path = UpdEnginePath(kUpdVseLastModified);
  if (!qf::platform::path_exists(path.c_str())) {
    for (int64_t& t : gUpd.installed_times) t = 0;
    if (UpdSaveLastModified() != 0) {
      QFTrcLog(3, "UpdCheckForUpdate(): Cannot create %s: %s", path.c_str(), qf::platform::error_text(errno).c_str());
      return -1;
    }
    QFTrcLog(7, "UpdCheckForUpdate(): %s did not exist. Created it.", path.c_str());
    return 0;
  }
  unsigned char bytes[kRecordBytes] = {};
  uint64_t size = 0;
  // A short record would leave slots undefined: it is read as all zero, so every present
  // source file counts as newer and is installed again.
  if (HlpGetFileSize(path.c_str(), &size) != 0 || HlpReadBufferFromFile(bytes, sizeof bytes, path.c_str()) != 0) {
    QFTrcLog(3, "UpdCheckForUpdate(): Cannot read %s: %s", path.c_str(), qf::platform::error_text(errno).c_str());
    return -1;
  }
  if (size < kRecordBytes) memset(bytes, 0, sizeof bytes);
  for (int i = 0; i < 5; ++i) {
    uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = (v << 8) | bytes[i * 8 + b];
    gUpd.installed_times[i] = static_cast<int64_t>(v);
  }
  QFTrcLog(7, "UpdCheckForUpdate(): %s read", path.c_str());
  return 0;
}

int UpdSaveLastModified() {
  unsigned char bytes[kRecordBytes];
  for (int i = 0; i < 5; ++i) {
    uint64_t v = static_cast<uint64_t>(gUpd.installed_times[i]);
    for (int b = 0; b < 8; ++b) bytes[i * 8 + b] = static_cast<unsigned char>(v >> (8 * b));
  }
  return UpdPublishFile(UpdEnginePath(kUpdVseLastModified), bytes, sizeof bytes);
}

int UpdLocalCheck(int index, const std::string& folderName) {
  const bool dat = index == UPD_PATTERN;
  if (!(dat ? gUpd.settings.get_virusdata : gUpd.settings.get_scanengine)) return 0;
  // A source folder that is not there or cannot be read is a failed check, never "no update".
  const std::string& folder = dat ? gUpd.local_datdir : gUpd.local_enginedir;
  if (std::string why = UpdUnreadableFolder(folder); !why.empty()) {
    gUpd.failure = std::string(dat ? "local DAT source " : "local engine source ") + folder + " cannot be read: " + why;
    QFTrcLog(3, "UpdCheckForUpdate(): %s", gUpd.failure.c_str());
    return -2;
  }
  // A folder without the source's files is a wrong setting, not a source with nothing new.
  if (std::string missing = missing_source_files(dat, folder); !missing.empty()) {
    gUpd.failure = std::string(dat ? "local DAT source " : "local engine source ") + folder + " holds no " + missing;
    QFTrcLog(3, "UpdCheckForUpdate(): %s", gUpd.failure.c_str());
    return -2;
  }
  bool newer = false;
  if (isExtraDatNewer(gUpd.installed_times[LF_EXTRA])) {
    QFTrcLog(6, "UpdCheckForUpdate(): Updated extra.dat detected. Initiating update");
    newer = true;
  } else {
    QFTrcLog(6, "UpdCheckForUpdate(): Extra file is not newer than the currently installed one");
  }
  if (dat ? isLocalDATnewer() : isLocalEngineNewer(gUpd.installed_times[LF_ENGINE])) {
    QFTrcLog(6, dat ? "UpdCheckForUpdate(): Initiating DAT update from local McAfee installation"
                    : "UpdCheckForUpdate(): Initiating Engine update from local McAfee installation");
    newer = true;
  } else {
    QFTrcLog(6, dat ? "UpdCheckForUpdate(): Local DAT file is not newer than the currently installed one"
                    : "UpdCheckForUpdate(): Local Engine is not newer than the currently installed one");
  }
  if (!newer) {
    UpdConsole("Got no update");
    return 0;
  }
  std::string installed;
  if (UpdInstallUpdate(index, folderName.c_str(), &installed) != 0) return -2;
  std::string latest = UpdEnginePath("latest_timestamp");
  if (UpdPublishFile(latest, installed.data(), installed.size()) != 0) {
    QFTrcLog(3, "UpdCheckForUpdate(): Failed to open the file %s for writing: %s", latest.c_str(),
             qf::platform::error_text(errno).c_str());
    UpdCleanupAfterFailedInstall(installed.c_str());
    return -2;
  }
  (dat ? gUpd.dat_version : gUpd.engine_version) = installed;
  UpdSaveLastModified();
  UpdConsole("Installed version " + installed);
  return 1;
}
