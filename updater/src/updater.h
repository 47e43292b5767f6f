// The two updaters, mcafee-updater and sophos-updater, share this code base: one check of one
// component (virus data or engine) against the update server, the installation of a package into
// a new version folder, the publication of that folder in latest_timestamp, and the program frame
// around them. Everything in which the two programs differ lives in their row of UpdProgram.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "runtime/alerts.h"
#include "runtime/semaphore.h"

// ---- The program table -----------------------------------------------------------------------

inline constexpr int kUpdVersion[4] = {3, 1, 13, 873};

enum UpdComponentIndex { UPD_PATTERN = 0, UPD_ENGINE = 1 };

enum class UpdProgramId { kMcAfee, kSophos };

struct UpdProgram {
  UpdProgramId id;
  const char* name;        // program file name, also in the lock-file name
  const char* engine_dir;  // engine folder below the base directory
  const char* component[2];   // component names, by UpdComponentIndex
  int min_args;               // argc must be at least this (program name included)
  int once_arg;               // index of the argument that may hold "once"
  // mcafee-updater: a number argument before "once" that older command lines carry ("<basedir>
  // <temppath> 0 once") is accepted and passed over, so such a line stays a single run.
  bool skips_legacy_number;
  const char* usage;          // the usage line, without its line end
  int start_delay_spread;     // start delay = rand() % spread + 10 seconds
  int engine_age_days;        // engine age above which the age alert is traced
  bool any_negative_is_failure;  // else only -1 (transfer failures) raises the failure alerts
  bool writes_epo;
  bool has_local_sources;
  bool cleans_newer_folders;
  // Texts.
  const char* engine_text;  // alert text of the engine
  const char* pattern_text; // alert text of the virus data
  const char* engine_failed_trace;
  const char* pattern_failed_trace;
  const char* pattern_check_trace;
  const char* pattern_check_console;   // without its line end
  const char* pattern_failed_console;  // without its line end: the cause follows
  const char* done_trace;
};

extern const UpdProgram kUpdMcAfee;
extern const UpdProgram kUpdSophos;

// ---- Settings (section UPDATE, SCRIPTS and EPO of qfvsa31.cfg) --------------------------------

inline constexpr int kUpdDefaultPollInterval = 300;
inline constexpr int kUpdDefaultPollTurnaround = 288;

struct UpdSettings {
  std::string server;  // "host[:port]"; empty: the default update host over HTTPS
  std::string proxy;
  std::string ca_file;  // CA bundle that verifies the update server (empty: the system's)
  int poll_interval = kUpdDefaultPollInterval;
  int poll_turnaround = kUpdDefaultPollTurnaround;
  int get_scanengine = 1;
  int get_virusdata = 1;
  int max_backups = 3;
  int concurrency = 0;
  std::string vse_datdir, vse_enginedir, extradatdir, ens_datdir, ens_extradatdir, ens_libdir, ens_sidadm;
  std::string on_update, on_update_error;
  int epolog = 0;
};

// The IniHandler of the updaters; `user` is the UpdSettings to fill (nullptr: the global state's).
int UpdCallbackReadConfig(void* user, const char* section, const char* name, const char* value);

// The configuration file of the installation that `basedir` belongs to: qfvsa31.cfg of the
// directory the registry names; when it names none, the base directory's own qfvsa31.cfg when
// that file exists (an updater run by hand on an installation that no registry file names), else
// the platform's default installation directory's.
std::string UpdConfigPath(const std::string& basedir);

// The modification time of the configuration file the updater reads (UpdConfigPath of its base
// directory), whose change re-initialises the trace; -1 when there is none.
int64_t UpdConfigMtime();

// Whether SERVER (or SERVER_<host>) holds the marker NOUPDATE, compared as written, as the control
// services compare it: then no update server is ever asked, and only the local sources are checked.
bool UpdNoUpdateServer(const UpdSettings& settings);

// ---- Process-wide state ----------------------------------------------------------------------

struct UpdState {
  const UpdProgram* program = &kUpdMcAfee;
  std::string basedir;
  std::string temppath;
  bool single_run = false;
  time_t start_time = 0;
  int64_t config_mtime = -1;
  std::string sid;
  std::string host;
  UpdSettings settings;
  std::string lock_path;
  std::string epo_path;
  QFSem epo_semaphore = nullptr;
  // Local McAfee sources (derived at start).
  std::string local_datdir;     // empty: no local DAT source
  std::string local_enginedir;  // empty: no local engine source
  std::string extra_dir;        // folder watched for extra.dat
  bool local_dat = false, local_engine = false;
  bool ens_dat = false, ens_lib = false;
  // Why a component's configured local source cannot serve (an ENS root that cannot be read),
  // by UpdComponentIndex; "" when none. Every check of that component fails with it.
  std::string local_problem[2];
  int64_t installed_times[5] = {};  // VSE_lastmodified: mscan64a.so, avvscan, avvclean, avvnames, extra
  int64_t current_times[5] = {};
  // Version texts of the last installation (the package's server stamp), for the ePO records.
  std::string engine_version, dat_version;
  // Why the last update check failed: the transfer's error, or the first error line it traced.
  std::string failure;

  // Transfer limits; tests shorten them.
  long transfer_timeout_s = 300;
  long connect_timeout_s = 30;
  std::string default_host;  // empty: kUpdDefaultHost
  int64_t max_download_bytes = int64_t{2} << 30;
};

extern UpdState gUpd;

inline constexpr char kUpdDefaultHost[] = "update.quillfern.com";

// ---- Files of the engine folder --------------------------------------------------------------

std::string UpdEngineDir();                           // <base>/<engine>
std::string UpdEnginePath(const std::string& name);   // <base>/<engine>/<name>

// Writes the bytes to path through a temporary file in the same folder, fsync and rename: a
// reader sees the old content or the new, never a part. 0 or -1 (traced by the caller).
int UpdPublishFile(const std::string& path, const void* data, size_t length);

// latest_timestamp as a version-folder name: ten digits or "default"; "" when the file is
// missing or holds anything else (traced).
std::string UpdReadLiveFolder();

// ---- Package extraction ----------------------------------------------------------------------

struct UpdPackageLimits {
  uint64_t max_members = 10000;
  uint64_t max_total_bytes = uint64_t{2} << 30;
};

// Results of UpdExtractPackage.
inline constexpr int UPD_UNZ_OK = 0;
inline constexpr int UPD_UNZ_CANNOT_OPEN = 1;    // not a readable ZIP archive
inline constexpr int UPD_UNZ_NO_TARGET = -1;     // the target folder could not be created fresh
inline constexpr int UPD_UNZ_REFUSED = 2;        // a member was refused or failed: nothing is usable

// Unpacks every member of the package into `target`, which must not exist yet and is created
// here. Member names that are absolute, hold a ".." component, "\\" or ":", links and special
// files are refused; the member count and the total size are capped, declared and actual. Any
// refusal fails the whole extraction before or while writing; the caller removes the folder.
int UpdExtractPackage(const char* zipPath, const char* target, const UpdPackageLimits& limits = {});

// The same over an archive that is already open (the fuzz target opens one in memory). The
// archive stays open.
int UpdExtractOpenArchive(void* unzArchive, const char* target, const UpdPackageLimits& limits);

// Whether a member name may be unpacked (relative, no "..", no "\\" or ":").
bool UpdMemberNameIsSafe(const std::string& name);

// ---- Installation (version folders) ----------------------------------------------------------

int UpdInstallUpdate(int index, const char* name, std::string* installed);

// Files of a new version folder copied from a local source: (path in the folder, source path).
using UpdFileOrigins = std::vector<std::pair<std::string, std::string>>;

// mcafee-updater: starts the engine of the version folder `folderName` on its virus data, as a
// worker will, and releases it again. 0, or -1 with the cause in `cause`: the file the engine
// blamed (its local source path when it was copied from one) and the engine's error.
int UpdEngineStartsOn(const std::string& folderName, const UpdFileOrigins& origins, std::string* cause);
void UpdCleanupAfterFailedInstall(const char* name);
int UpdCleanupBackups(const char* engineFolder);
int UpdCleanupNewerDirectories();
int UpdIsVersionFolder(const char* name);
int UpdCompareDescending(const void* a, const void* b);

// The name of a new version folder: max(candidate, live + 1), ten digits.
std::string UpdNewFolderName(time_t candidate, const std::string& live);

// ---- Update check ----------------------------------------------------------------------------

// One check of one component (results below). A check that fails leaves no download or package
// file behind and its cause in gUpd.failure.
int UpdCheckForUpdate(int index);
size_t UpdReadHeader(char* data, size_t size, size_t count, void* user);
size_t UpdWriteBody(char* data, size_t size, size_t count, void* stream);
int UpdCheckMD5Sum();
void UpdAlertUpdateAge(int index, const char* stamp);
// The number of whole days between the stamp's date (YYYYMMDD at 23:59:59 local time) and now;
// -1 when the stamp holds no date.
int UpdStampAgeDays(const char* stamp, time_t now);

// The request URL of a check; `have` is the installed stamp ("" for none).
std::string UpdBuildUrl(int index, const std::string& have);
// The 11-character server stamp cut from a final URL; "" when there is none or it holds
// characters a stamp never has.
std::string UpdStampFromUrl(const std::string& url, const std::string& component);
// The URL with any user information replaced by "***", for traces.
std::string UpdRedactUrl(const std::string& url);

// ---- Local McAfee sources --------------------------------------------------------------------

inline constexpr char kUpdVseLastModified[] = "VSE_lastmodified";
enum UpdLocalFile { LF_ENGINE = 0, LF_AVVSCAN = 1, LF_AVVCLEAN = 2, LF_AVVNAMES = 3, LF_EXTRA = 4 };

void UpdPrepareLocalSources();
int ENSgetLatest();
int isExtraDatNewer(int64_t installed);
int isLocalDATnewer();
int isLocalEngineNewer(int64_t installed);
int UpdLoadLastModified();
int UpdSaveLastModified();
int UpdLocalCheck(int index, const std::string& folderName);
// Why a folder cannot be read as a local source ("" when it can): the system's text.
std::string UpdUnreadableFolder(const std::string& folder);

// ---- Program frame ---------------------------------------------------------------------------

// One line on standard output in a single run, with its line end; nothing otherwise.
void UpdConsole(const std::string& line);

// The whole program: arguments, start-up, instance lock, poll loop. Returns the exit code.
int UpdMain(const UpdProgram& program, int argc, char** argv);
// Runs the alert script (ON_UPDATE, ON_UPDATE_ERROR) with one text, bounded by the alert time-out
// (runtime/alerts.h); the trace shows the script and its argument as they are executed.
void UpdRunAlert(const char* key, const std::string& script, const std::string& text);
// Whether the arguments ask for a single run: "once" inside the argument after the temporary
// directory (mcafee-updater: or inside the one after a legacy number argument).
bool UpdIsSingleRun(const UpdProgram& program, int argc, char** argv);
// Appends an ePO record of the updater (mcafee-updater with EPOLOG on).
void UpdWriteEpoRecord(int eventId, const std::string& threatName, const char* category, const std::string& action,
                       const std::string& engineVersion);
// Replaces ';', CR, LF and other control characters, and bounds the text.
std::string UpdCleanField(const std::string& text, size_t max);
