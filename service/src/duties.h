// Duties a control service has beyond brokering scans and keeping its workers alive: for the
// engines with version folders, keeping the updater running and handing each new worker the live
// version's timestamp; for McAfee, the ePO records of its start and end and the ePO event sender.
// The start-up and the supervision loop call these hooks at their fixed places; a program without
// such duties keeps the no-op defaults.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "program.h"
#include "settings.h"

class CtlDuties {
 public:
  virtual ~CtlDuties() = default;

  // Start-up, before the instance's names are built: host name and ePO set-up. 0, or the
  // CtlMain result to end with at once.
  virtual int PrepareStartUp(CtlSettings& settings) { (void)settings; return 0; }

  // Start-up, just before the first workers are launched: the live version, the helper programs
  // (updater, ePO event sender).
  virtual void StartHelpers(const CtlSettings& settings) { (void)settings; }

  // Every pass of the supervision loop: start again the helper programs that have ended.
  virtual void KeepHelpersAlive(const CtlSettings& settings) { (void)settings; }

  // The end of the program, before its lock file goes: ends the helper programs, waiting for
  // each at most `grace_ms` before it is killed.
  virtual void StopHelpers(int grace_ms) { (void)grace_ms; }

  // Before every worker launch: the timestamp of the live version folder, "" when none is known
  // (the worker is then given "default").
  virtual std::string InstallTimestamp(const CtlSettings& settings) { (void)settings; return {}; }

  // Start-up, after at least one worker was started. `wait(ms)` lets time pass while the pool
  // notes workers that end, and returns false when no worker is left to wait for; at most
  // `budget_ms` may be spent so (it is taken from the start delay, which follows).
  virtual void AfterWorkersStarted(const CtlSettings& settings, const std::function<bool(int)>& wait,
                                   int budget_ms) {
    (void)settings;
    (void)wait;
    (void)budget_ms;
  }

  // Start-up, at its very end: a worker still runs after the start delay, so the start stands.
  // A start that fails before this point reports only its failure (AtEnd).
  virtual void StartConfirmed(const CtlSettings& settings) { (void)settings; }

  // The end of the program: `failed_start` after a start-up failure, else after the loop ended.
  virtual void AtEnd(const CtlSettings& settings, bool failed_start) { (void)settings; (void)failed_start; }
};

// The duties of a program, as its row of the program table gives them.
std::unique_ptr<CtlDuties> CtlMakeDuties(const CtlProgram& program);
