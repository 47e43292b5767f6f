// The engine duties of mcafee-service and sophos-service, driven by their rows of the program
// table: the version folder they read (engine_dir), the updater they keep running (updater_file)
// and, for McAfee, the ePO reports and the ePO event sender (runs_epo_notifier). icap-service has
// none of them and gets the no-op set.
#include "duties.h"

#include <sys/stat.h>

#include <algorithm>

#include "cmdline.h"
#include "engine_details.h"
#include "epo_reports.h"
#include "helpers.h"
#include "latest_timestamp.h"
#include "platform/names.h"
#include "platform/system.h"
#include "runtime/log.h"

namespace {

constexpr size_t kHostNameMax = 259;
constexpr int kDetailsPollMs = 50;

// What the engine details file looked like before the workers were launched, so that the start
// record can wait for the one a worker of this start writes.
struct FileState {
  bool exists = false;
  ino_t inode = 0;
  int64_t mtime_ns = 0;

  static FileState Of(const std::string& path) {
    FileState state;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
      state.exists = true;
      state.inode = st.st_ino;
      state.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    return state;
  }
  bool operator==(const FileState& o) const {
    return exists == o.exists && inode == o.inode && mtime_ns == o.mtime_ns;
  }
};

class CtlEngineDuties : public CtlDuties {
 public:
  explicit CtlEngineDuties(const CtlProgram& program)
      : program_(program),
        updater_("CtlCheckAndStartUpdateProcess", program.updater_file),
        epo_notifier_(" CtlCheckAndStartEpoNotifier", qf::names::kEpoNotifier) {}

  int PrepareStartUp(CtlSettings& settings) override {
    host_name_ = CtlCut(qf::platform::host_name(), kHostNameMax);
    if (HasUpdater() && settings.noupdate && program_.logs_noupdate_at_start) {
      QFTrcLog(7, "Not starting %s", program_.updater_file);
    }
    if (ReportsToEpo(settings) && epo_.SetUp(settings, host_name_) != 0) {
      return -1;
    }
    return 0;
  }

  void StartHelpers(const CtlSettings& settings) override {
    CtlReadLatestTimestamp(settings.basedir, program_.engine_dir, &timestamp_);
    if (HasUpdater() && settings.noupdate && !program_.logs_noupdate_at_start && !settings.service_mode) {
      QFTrcLog(7, "Not starting %s", program_.updater_file);
    }
    KeepHelpersAlive(settings);
    if (program_.runs_epo_notifier) {
      details_before_launch_ = FileState::Of(CtlEngineDetailsPath(settings.basedir));
    }
  }

  void KeepHelpersAlive(const CtlSettings& settings) override {
    if (HasUpdater() && !settings.noupdate) {
      updater_.CheckAndStart(CtlUpdaterArguments(program_, settings));
    }
    if (ReportsToEpo(settings)) {
      epo_notifier_.CheckAndStart(CtlEpoNotifierArguments(settings));
    }
  }

  void StopHelpers(int grace_ms) override {
    updater_.Stop(grace_ms);
    epo_notifier_.Stop(grace_ms);
  }

  std::string InstallTimestamp(const CtlSettings& settings) override {
    CtlReadLatestTimestamp(settings.basedir, program_.engine_dir, &timestamp_);
    return timestamp_;
  }

  void AfterWorkersStarted(const CtlSettings& settings, const std::function<bool(int)>& wait,
                           int budget_ms) override {
    if (!program_.runs_epo_notifier) {
      return;
    }
    WaitForFreshDetails(settings, wait, budget_ms);
    QFTrcLog(7, "Getting Engine Details");
    if (CtlReadEngineDetails(settings.basedir, kCtlEngineDetailsLabel, &engine_version_) != 0) {
      engine_version_ = "could not read";
    }
    QFTrcLog(7, "Engine Version: %s", engine_version_.c_str());
    if (CtlReadEngineDetails(settings.basedir, kCtlDatDetailsLabel, &dat_version_) != 0) {
      dat_version_ = "could not read";
    }
    QFTrcLog(7, "DAT Version: %s", dat_version_.c_str());
  }

  // The start record waits for the end of the start delay: workers that die during it fail the
  // start, and a log that says "started" and then "failed to start" would leave ePO to guess.
  void StartConfirmed(const CtlSettings& settings) override {
    if (program_.runs_epo_notifier) {
      epo_.Started(settings, engine_version_, dat_version_);
    }
  }

  void AtEnd(const CtlSettings& settings, bool failed_start) override {
    if (failed_start) {
      epo_.FailedStart(settings);
    } else {
      epo_.Ended(settings);
    }
  }

 private:
  bool HasUpdater() const { return program_.updater_file != nullptr && program_.updater_file[0] != '\0'; }
  bool ReportsToEpo(const CtlSettings& settings) const { return program_.runs_epo_notifier && settings.epolog == 1; }

  // The workers write the engine details once they have brought their engine up, which takes
  // longer than their launch. Read at once, the start record would carry the versions of an
  // earlier start (or none on a first start); so the start waits, within its start delay, until a
  // worker of this start has replaced the file with one that names both versions.
  void WaitForFreshDetails(const CtlSettings& settings, const std::function<bool(int)>& wait, int budget_ms) {
    std::string path = CtlEngineDetailsPath(settings.basedir);
    int64_t until = qf::platform::monotonic_ms() + budget_ms;
    for (;;) {
      if (!(FileState::Of(path) == details_before_launch_) && CtlEngineDetailsComplete(settings.basedir)) {
        return;
      }
      int64_t left = until - qf::platform::monotonic_ms();
      if (left <= 0) {
        return;
      }
      if (!wait(static_cast<int>(std::min<int64_t>(left, kDetailsPollMs)))) {
        return;  // no worker is left to write them
      }
    }
  }

  const CtlProgram& program_;
  std::string host_name_;
  std::string timestamp_;
  CtlHelper updater_;
  CtlHelper epo_notifier_;
  CtlEpoReports epo_;
  FileState details_before_launch_;
  std::string engine_version_;
  std::string dat_version_;
};

}  // namespace

std::unique_ptr<CtlDuties> CtlMakeDuties(const CtlProgram& program) {
  if (program.engine_dir == nullptr) {
    return std::make_unique<CtlDuties>();
  }
  return std::make_unique<CtlEngineDuties>(program);
}
