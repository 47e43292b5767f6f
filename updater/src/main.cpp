// The program frame of both updaters: arguments, trace, configuration, the instance lock, the
// random start delay and the poll loop that checks the engine and the virus data, raises the
// alerts and the ePO records, and ends after one day, when the parent has gone or when another
// instance appears.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/names.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system.h"
#include "runtime/alerts.h"
#include "runtime/config.h"
#include "runtime/config_files.h"
#include "runtime/environment.h"
#include "runtime/epologwriter.h"
#include "runtime/files.h"
#include "runtime/lockfile.h"
#include "runtime/log.h"
#include "runtime/strings.h"
#include "updater.h"

using qf::platform::path_join;

namespace {

constexpr size_t kPathMax = 4094;
constexpr size_t kEpoTextMax = 1023;

qf::platform::Process gParent;

void close_lock_and_trace() {
  QFTrcCloseTrace();
  FLCloseLockFile();
}

[[noreturn]] void finish(int code) {
  QFsem_close(gUpd.epo_semaphore);
  gUpd.epo_semaphore = nullptr;
  exit(code);
}

// Sleeps `seconds` in slices of at most 10 s, watching the parent and the instance lock.
int UpdSleepButCheckOrphaned(int seconds) {
  QFTrcLog(7, "UpdSleepButCheckOrphaned(): Sleeping %d seconds...", seconds);
  int slept = 0;
  while (slept < seconds) {
    if (gParent.valid() && gParent.wait(500) == qf::platform::WaitResult::kExited) {
      QFTrcLog(5, "UpdSleepButCheckOrphaned(): Parent has died. Terminating.");
      QFTrcCloseTrace();
      finish(0);
    }
    if (FLCountLocks() > 0) {
      QFTrcLog(3, "Another %s is running for this basedir", gUpd.program->name);
      close_lock_and_trace();
      finish(-1);
    }
    int slice = std::min(seconds - slept, 10);
    sleep(static_cast<unsigned>(slice));
    slept += slice;
  }
  return seconds;
}

std::string threat_name(const char* format) {
  char buffer[1024];
  snprintf(buffer, sizeof buffer, format, UpdCleanField(gUpd.host, 255).c_str(), UpdCleanField(gUpd.sid, 255).c_str());
  return buffer;
}

// An update check failed: alerts and ePO record when `alerts` (the program's kind of failure); a
// single run ends here with -1 after one line that names the component and the cause.
void report_failure(int index, bool alerts) {
  const UpdProgram& p = *gUpd.program;
  const bool engine = index == UPD_ENGINE;
  QFTrcLog(7, "%s", engine ? p.engine_failed_trace : p.pattern_failed_trace);
  const std::string text = engine ? p.engine_text : p.pattern_text;
  if (gUpd.single_run) {
    const std::string cause = gUpd.failure.empty() ? "see the trace" : gUpd.failure;
    UpdConsole(std::string(engine ? "Engine update failed" : p.pattern_failed_console) + " (" + p.component[index] +
               "): " + cause);
    if (alerts) {
      UpdRunAlert("ON_UPDATE_ERROR", gUpd.settings.on_update_error, text + " (manual update)");
      if (engine) {
        UpdWriteEpoRecord(202958, threat_name("%s/%s: Manual engine update failed"), "ops.update.error",
                          "Manual engine update not deployed", " ");
      } else {
        UpdWriteEpoRecord(202960, threat_name("%s/%s: Manual DAT update failed"), "ops.update.error", "none", " ");
      }
    }
    QFTrcCloseTrace();
    FLCloseLockFile();
    finish(-1);
  }
  if (!alerts) return;
  UpdRunAlert("ON_UPDATE_ERROR", gUpd.settings.on_update_error, text);
  if (engine) {
    UpdWriteEpoRecord(202958, threat_name("%s/%s: Engine update failed"), "ops.update.error",
                      "Automatic engine update not deployed", " ");
  } else {
    UpdWriteEpoRecord(202960, threat_name("%s/%s: Automatic DAT update failed"), "ops.update.error",
                      "DAT update not deployed", " ");
  }
}

void report_installed(int index) {
  const UpdProgram& p = *gUpd.program;
  if (index == UPD_ENGINE) {
    UpdRunAlert("ON_UPDATE", gUpd.settings.on_update, p.engine_text);
    const std::string v = UpdCleanField(gUpd.engine_version, 64);
    char name[1024];
    snprintf(name, sizeof name, "%s/%s: Engine update to v.%s deployed", UpdCleanField(gUpd.host, 255).c_str(),
             UpdCleanField(gUpd.sid, 255).c_str(), v.c_str());
    UpdWriteEpoRecord(202957, name, "ops.update.end", "Engine " + v + " deployed", v);
  } else {
    UpdRunAlert("ON_UPDATE", gUpd.settings.on_update, p.pattern_text);
    const std::string v = UpdCleanField(gUpd.dat_version, 64);
    char name[1024];
    snprintf(name, sizeof name, "%s/%s: DAT update to v.%s deployed", UpdCleanField(gUpd.host, 255).c_str(),
             UpdCleanField(gUpd.sid, 255).c_str(), v.c_str());
    UpdWriteEpoRecord(202959, name, "ops.update.end", "DAT " + v + " deployed", " ");
  }
}

// Whether a failed check raises the failure alerts; every failure of a single run ends it with -1.
bool alerts_failure(int rc) { return gUpd.program->any_negative_is_failure || rc == -1; }

// One pass: the engine once, the virus data POLL_TURNAROUND times. True when it slept.
bool poll_pass() {
  const UpdProgram& p = *gUpd.program;
  bool slept = false;
  if (p.cleans_newer_folders) UpdCleanupNewerDirectories();
  if (gUpd.settings.get_scanengine) {
    QFTrcLog(7, "Checking for an engine update...");
    UpdConsole("Checking for engine update");
    int rc = UpdCheckForUpdate(UPD_ENGINE);
    if (rc < 0) {
      report_failure(UPD_ENGINE, alerts_failure(rc));
    } else if (rc == 1) {
      report_installed(UPD_ENGINE);
      if (!gUpd.single_run) {
        UpdSleepButCheckOrphaned(gUpd.settings.poll_interval);
        slept = true;
      }
    }
  } else {
    QFTrcLog(6, "Engine update disabled");
  }
  if (gUpd.settings.get_virusdata) {
    for (int i = 0; i < gUpd.settings.poll_turnaround; ++i) {
      QFTrcLog(7, "%s", p.pattern_check_trace);
      UpdConsole(p.pattern_check_console);
      int rc = UpdCheckForUpdate(UPD_PATTERN);
      if (rc < 0) {
        report_failure(UPD_PATTERN, alerts_failure(rc));
      } else if (rc == 1) {
        report_installed(UPD_PATTERN);
      }
      if (gUpd.single_run) break;
      UpdSleepButCheckOrphaned(gUpd.settings.poll_interval);
      slept = true;
    }
  } else {
    QFTrcLog(6, "Virus definitions update disabled");
  }
  return slept;
}

}  // namespace

void UpdConsole(const std::string& line) {
  if (!gUpd.single_run) return;
  fputs(line.c_str(), stdout);
  fputs("\r\n", stdout);
  fflush(stdout);
}

std::string UpdCleanField(const std::string& text, size_t max) {
  std::string out = text.substr(0, max);
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ';') c = '_';
  }
  return out;
}

void UpdRunAlert(const char* key, const std::string& script, const std::string& text) {
  HlpRunAlert(key, gUpd.basedir.c_str(), script.c_str(), HlpAlertForm::kExecuted, {text.c_str()}, /*quiet=*/false);
}

bool UpdIsSingleRun(const UpdProgram& program, int argc, char** argv) {
  auto holds_once = [&](int i) { return argc > i && strstr(argv[i], "once") != nullptr; };
  return holds_once(program.once_arg) || (program.skips_legacy_number && holds_once(program.once_arg + 1));
}

void UpdWriteEpoRecord(int eventId, const std::string& threatName, const char* category, const std::string& action,
                       const std::string& engineVersion) {
  if (!gUpd.program->writes_epo || gUpd.settings.epolog != 1) return;
  if (WriteEPOlogLine(gUpd.epo_path.c_str(), gUpd.epo_semaphore, EPO_SOURCE_UPD, eventId, " ",
                      UpdCleanField(threatName, kEpoTextMax).c_str(), " ", category,
                      UpdCleanField(action, kEpoTextMax).c_str(), engineVersion.empty() ? " " : engineVersion.c_str(),
                      " ") != 0) {
    QFTrcLog(3, "Failed to write EPO log");
  }
}

int UpdMain(const UpdProgram& program, int argc, char** argv) {
  gUpd = UpdState();
  gUpd.program = &program;
  gUpd.start_time = time(nullptr);
  const bool sophos = program.id == UpdProgramId::kSophos;

  // The count first: nothing below may read an argument that is not there.
  if (sophos && argc < 2) {
    fprintf(stderr, "sophos-updater version %d.%d.%d.%d \r\n", kUpdVersion[0], kUpdVersion[1], kUpdVersion[2],
            kUpdVersion[3]);
    return -1;
  }
  const bool enough = argc >= program.min_args;
  gUpd.single_run = UpdIsSingleRun(program, argc, argv);
  char banner[128];
  snprintf(banner, sizeof banner, "%s version %d.%d.%d.%d", program.name, kUpdVersion[0], kUpdVersion[1],
           kUpdVersion[2], kUpdVersion[3]);
  if (!sophos) UpdConsole(banner);
  if (enough) {
    if (strlen(argv[1]) > kPathMax) {
      fputs("Invalid Parameter Basedir\r\n", stderr);
      return -1;
    }
    // Version folders are built below it: never beside the working directory.
    if (std::string problem = qf::platform::unusable_directory(argv[1], false); !problem.empty()) {
      fprintf(stderr, "Invalid Parameter Basedir: \"%s\" %s\r\n", argv[1], problem.c_str());
      return -1;
    }
    if (strlen(argv[2]) > kPathMax) {
      fputs("Invalid Parameter TempDir\r\n", stderr);
      return -1;
    }
    gUpd.basedir = argv[1];
    snprintf(gBaseDir, sizeof gBaseDir, "%s", argv[1]);
  }

  // The trace follows the same file as the settings below.
  QFTrcInitFromFiles({UpdConfigPath(gUpd.basedir)}, QF_TRC_SUFFIX_UPDATER);
  QFTrcLog(5, "******************************************");
  QFTrcLog(6, "%s version %d.%d.%d.%d started with PID %d", program.name, kUpdVersion[0], kUpdVersion[1],
           kUpdVersion[2], kUpdVersion[3], getpid());
  if (!enough) {
    QFTrcLog(0, "%s version %d.%d.%d.%d", program.name, kUpdVersion[0], kUpdVersion[1], kUpdVersion[2],
             kUpdVersion[3]);
    QFTrcLog(0, "Usage: %s", program.usage);
    QFTrcLog(0, "Not enough arguments. Terminating");
    fprintf(stderr, "Usage: %s\r\n", program.usage);
    QFTrcCloseTrace();
    return -1;
  }

  QFTrcLog(7, "Storing last config update time");
  gUpd.config_mtime = UpdConfigMtime();
  gUpd.temppath = argv[2];
  if (gUpd.single_run) {
    QFTrcLog(6, "Single run");
    if (sophos) UpdConsole(banner);
  }
  QFTrcLog(7, "basedir: %s", gUpd.basedir.c_str());
  QFTrcLog(7, "temppath: %s", gUpd.temppath.c_str());

  gParent = HlpGetParentProcessHandle();
  char sid[4096] = "";
  HlpGetSAPSystemName(sid, sizeof sid);
  gUpd.sid = sid;

  const std::string configPath = UpdConfigPath(gUpd.basedir);
  std::string unreadable;
  if (QFReadConfigFile(configPath, UpdCallbackReadConfig, &gUpd.settings, &unreadable) < 0) {
    // A file that is there but cannot be read is never passed over: its defaults would ask the
    // default update host where the file may say NOUPDATE, and install what the file would not.
    if (!unreadable.empty()) {
      fprintf(stderr, "%s\r\n", unreadable.c_str());
      QFTrcCloseTrace();
      return -1;
    }
    QFTrcLog(6, "INFO: Cannot open %s", configPath.c_str());
  } else {
    QFTrcLog(6, "Configuration read from %s", configPath.c_str());
  }
  if (!sophos) {
    gUpd.host = qf::platform::host_name().substr(0, kPathMax);
    QFTrcLog(7, "Read config");
  }
  if (UpdNoUpdateServer(gUpd.settings)) {
    QFTrcLog(6, "SERVER holds NOUPDATE: no update server is asked, only local sources are checked");
    UpdConsole("SERVER holds NOUPDATE: no update server is asked, only local sources are checked");
  } else if (!gUpd.settings.server.empty()) {
    std::string shown = UpdRedactUrl(gUpd.settings.server);
    QFTrcLog(7, "Alternate Update Server: %s", shown.c_str());
    UpdConsole("Alternate Update Server: " + shown);
  }
  if (program.has_local_sources) UpdPrepareLocalSources();

  if (!gUpd.settings.proxy.empty()) {
    std::string shown = UpdRedactUrl(gUpd.settings.proxy);
    QFTrcLog(7, "Using proxy setting from config file: %s", shown.c_str());
    UpdConsole("Using proxy setting from config file: " + shown);
  } else {
    char proxy[4096] = "";
    if (HlpGetEnv("http_proxy", proxy, sizeof proxy) > 0) {
      gUpd.settings.proxy = proxy;
      std::string shown = UpdRedactUrl(proxy);
      QFTrcLog(7, "Using proxy setting from environment variable http_proxy: %s", shown.c_str());
      UpdConsole("Using proxy setting from environment variable http_proxy: " + shown);
    }
  }

  if (program.writes_epo) {
    gUpd.epo_path = path_join(path_join(gUpd.basedir, qf::names::kMcAfeeDir), qf::names::kEpoLogFile);
    // The semaphore of the ePO log, as the control service, vsa-core and the workers name it. It
    // is only opened: the writer does not wait on it, so a missing one changes nothing.
    const char* semName = EPO_LOG_SEMAPHORE;
    QFTrcLog(7, "EPO-Log Path: %s", gUpd.epo_path.c_str());
    if (gUpd.settings.epolog == 1) {
      QFTrcLog(7, "Attempting to open EPOlog Semaphore: %s", semName);
      gUpd.epo_semaphore = QFsem_open(semName, 0, QF_SEM_MODE, 0, 1);
      QFTrcLog(7, "Attempting to open EPOlog Semaphore returns %d", gUpd.epo_semaphore != nullptr ? 1 : 0);
      if (gUpd.epo_semaphore == nullptr) {
        QFTrcLog(3, "Failed to open EPOlog mutex %s. Error: %s", semName, LastErrorText());
      } else {
        QFTrcLog(7, "EPOlog %s mutex opened: 0x%x", semName, 1u);
      }
    }
  }
  QFTrcLog(6, "Poll interval: %d sec", gUpd.settings.poll_interval);
  QFTrcLog(6, "Poll turnaround: %d", gUpd.settings.poll_turnaround);

  char baseName[QF_PATH_TO_NAME_OUT];
  HlpPathToName(gUpd.basedir.c_str(), baseName);
  gUpd.lock_path = path_join(gUpd.temppath, std::string(".qfvsa_lock_") + program.name + "_" + baseName);
  QFTrcLog(7, "Lockfile is: %s", gUpd.lock_path.c_str());
  FLOpenLockFile(gUpd.lock_path.c_str());
  if (FlGetLock() < 0) {
    // Every byte taken, or no lock file at all: then the file and the system's text say why.
    std::string text = "Failed to acquire lock on lockfile";
    const int fd = open(gUpd.lock_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
    } else {
      int err = errno;
      // Not there: it could not be created in the temporary directory, which then says why.
      if (err == ENOENT && access(gUpd.temppath.c_str(), W_OK | X_OK) != 0) err = errno;
      text += " " + gUpd.lock_path + ": " + qf::platform::error_text(err);
    }
    QFTrcLog(2, "%s", text.c_str());
    close_lock_and_trace();
    fprintf(stdout, "%s\r\n", text.c_str());
    finish(-1);
  }
  if (FLCountLocks() > 0) {
    QFTrcLog(2, "Another %s is running for this base directory", program.name);
    close_lock_and_trace();
    printf("Another %s is running for this base directory\r\n", program.name);
    finish(-1);
  }

  if (!gUpd.single_run) {
    srand(static_cast<unsigned>(qf::platform::thread_id() + static_cast<unsigned long>(getpid()) +
                                static_cast<unsigned long>(clock())));
    UpdSleepButCheckOrphaned(rand() % program.start_delay_spread + 10);
  }

  for (;;) {
    bool slept = poll_pass();
    if (!gUpd.single_run && gUpd.start_time + 86400 >= time(nullptr)) {
      // A pass that did not sleep (engine checks only, or both switches off) would otherwise
      // repeat at once, for a whole day.
      if (!slept) UpdSleepButCheckOrphaned(gUpd.settings.poll_interval);
      continue;
    }
    break;
  }
  QFTrcLog(5, "%s", program.done_trace);
  close_lock_and_trace();
  // The lock file stays: another instance may hold a byte of it, and on this system deleting it
  // would let a third instance create a fresh file and run beside that one.
  finish(0);
}
