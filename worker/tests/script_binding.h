// The engine binding of the test worker: answers come from a script file named by
// QF_TEST_WORKER_SCRIPT, so a test decides per object name whether the "engine" finds it clean,
// infected, fails, takes its time or crashes, and per slot whether the worker dies at start.
//
// Script lines (blank lines and lines starting with '#' are skipped):
//   [slot N] start exit CODE              bring-up fails: the worker ends with CODE before READY
//   [slot N] start die-after MS           the worker ends itself (exit code 0) MS after start
//   scan PATTERN [delay MS] clean
//   scan PATTERN [delay MS] infected NAME
//   scan PATTERN [delay MS] error RC TEXT...
//   scan PATTERN crash                    the worker kills itself while it holds the request
//   init NAME VERSION DAT SIGNATURES      the INIT reply's engine fields
// PATTERN is a shell wildcard over the object name; the first matching line wins, no match is
// clean. Every reply's text begins with the object name, so a client can tell its own reply.
//
// When QF_TEST_WORKER_DIR names a directory, the worker leaves traces there for the test:
//   started-<slot>-<pid>   its arguments, one per line, then SAPSYSTEMNAME=<value>
//   busy-<pid>             exists while a delayed request is being answered
#pragma once

#include <string>
#include <vector>

#include "worker/binding.h"

struct ScriptRule {
  int slot = 0;  // 0: every slot
  std::string kind;  // "start", "scan", "init"
  std::vector<std::string> words;  // the rest of the line
};

class ScriptBinding : public SeaBinding {
 public:
  ScriptBinding(std::vector<std::string> argv) : argv_(std::move(argv)) {}

  // Parses script text; false with the bad line in `error`.
  static bool Parse(const std::string& text, std::vector<ScriptRule>* rules, std::string* error);

  int BringUp(const SeaWorkerContext& context) override;
  std::string EngineDetails(const SeaWorkerContext& context) override;
  void FillInitReply(const SeaWorkerContext& context, SeaInitReply* reply) override;
  void Scan(const SeaScanJob& job, SeaReply* reply) override;

 private:
  const ScriptRule* FindScanRule(const std::string& object) const;
  void MarkStarted(const SeaWorkerContext& context) const;

  std::vector<std::string> argv_;
  std::vector<ScriptRule> rules_;
  std::string marker_dir_;
  int slot_ = 0;
};
