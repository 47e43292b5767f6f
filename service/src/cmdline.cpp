// Worker argument vectors per program.
#include "cmdline.h"

#include "platform/names.h"
#include "platform/paths.h"

// Without a set server list this returns the literal text "(null)", so the ICAP worker still gets
// an argument in that position.
std::string CtlWorkerServerList(const CtlSettings& settings) {
  return settings.initservers_set ? settings.initservers : std::string("(null)");
}

// The vector always starts with the worker's path, slot number and base directory and ends with
// `own_pid`; only the middle depends on the program. For ICAP in slot 3 it reads: path, "3",
// basedir, endpoint, server list, confighash, pid.
std::vector<std::string> CtlWorkerArguments(const CtlProgram& program, const CtlSettings& settings, int slot_number,
                                            const std::string& install_timestamp, int own_pid) {
  std::vector<std::string> argv;
  argv.push_back(qf::platform::path_join(settings.basedir, program.worker_file));
  argv.push_back(std::to_string(slot_number));
  argv.push_back(settings.basedir);
  // An empty install timestamp becomes "default"; only McAfee and Sophos workers are passed it.
  std::string timestamp = install_timestamp.empty() ? "default" : install_timestamp;
  switch (program.id) {
    case CtlProgramId::kIcap:
      argv.push_back(settings.WorkerEndpoint());
      argv.push_back(CtlWorkerServerList(settings));
      argv.push_back(settings.confighash);
      break;
    case CtlProgramId::kMcAfee:
      argv.push_back(timestamp);
      argv.push_back(settings.WorkerEndpoint());
      argv.push_back(settings.confighash);
      argv.push_back(std::to_string(settings.epolog));
      break;
    case CtlProgramId::kSophos:
      argv.push_back(timestamp);
      argv.push_back(settings.WorkerEndpoint());
      argv.push_back(settings.confighash);
      break;
  }
  argv.push_back(std::to_string(own_pid));
  return argv;
}

std::vector<std::string> CtlUpdaterArguments(const CtlProgram& program, const CtlSettings& settings) {
  return {qf::platform::path_join(settings.basedir, program.updater_file), settings.basedir, settings.temppath};
}

std::vector<std::string> CtlEpoNotifierArguments(const CtlSettings& settings) {
  std::vector<std::string> argv = {qf::platform::path_join(settings.basedir, qf::names::kEpoNotifier),
                                   settings.basedir};
  // An empty interval adds no argument, leaving just the path and base directory.
  if (!settings.interval.empty()) {
    argv.push_back(settings.interval);
  }
  return argv;
}

std::string CtlCommandLineText(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) {
    if (!line.empty()) {
      line += ' ';
    }
    // An argument is quoted when it is empty or holds a space, tab or double quote, e.g. {"a b",
    // "", "c"} gives "a b" "" c.
    bool quote = a.empty() || a.find_first_of(" \t\"") != std::string::npos;
    line += quote ? "\"" + a + "\"" : a;
  }
  return line;
}
