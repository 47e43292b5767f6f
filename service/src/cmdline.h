// Command lines of the programs a control service starts. They are argument vectors handed to
// the process layer as they are, never one line cut at a fixed length and split again: a long base
// directory or server list cannot push an argument off the end or split it in two.
#pragma once

#include <string>
#include <vector>

#include "program.h"
#include "settings.h"

// The argument vector of worker `slot_number` (1-based): the worker program in the base
// directory, then the program's arguments in the order its worker reads them.
//   icap-service:   slot, base directory, worker endpoint, server list, hash, own process id
//   mcafee-service: slot, base directory, install timestamp, worker endpoint, hash, EPOLOG, own process id
//   sophos-service: slot, base directory, install timestamp, worker endpoint, hash, own process id
std::vector<std::string> CtlWorkerArguments(const CtlProgram& program, const CtlSettings& settings, int slot_number,
                                            const std::string& install_timestamp, int own_pid);

// The ICAP server list handed to the workers: the list the service was given, or "(null)" when a
// service-mode configuration names none.
std::string CtlWorkerServerList(const CtlSettings& settings);

// The updater's argument vector: the program in the base directory, the base directory and the
// temporary directory (a polling run: no "once").
std::vector<std::string> CtlUpdaterArguments(const CtlProgram& program, const CtlSettings& settings);

// The ePO event sender's argument vector: the program in the base directory, the base directory
// and the [EPO] INTERVAL text as one argument. An interval that is not configured is left out, so
// the sender takes its default; one with blanks stays one argument, since the sender refuses a
// command line with more arguments than these.
std::vector<std::string> CtlEpoNotifierArguments(const CtlSettings& settings);

// An argument vector as one line for the trace: arguments with blanks, tabs or quotes, and empty
// ones, in double quotes.
std::string CtlCommandLineText(const std::vector<std::string>& argv);
