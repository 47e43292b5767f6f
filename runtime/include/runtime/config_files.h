// Which configuration files a program of an installation reads, and in which order. vsa-core and
// the control service it starts in process mode read through this one rule, so that both sides of
// the scan queue take the same settings from the same files, whatever files the installation has.
#pragma once

#include <string>
#include <vector>

#include "runtime/config.h"

// The four names of one directory, in the order they are read: "qfvsa31.cfg", then the variants
// for the computer, the SAP system, and the SAP system on the computer.
std::vector<std::string> QFConfigFileNames(const std::string& computer, const std::string& sapSystem);

// The configuration files that exist, in the order they are read: the four names in the registry's
// installation directory (when the registry names one), then the four names in `baseDir` (when it
// is not empty; the same files again when both are one directory). A later file's value replaces
// an earlier one's.
std::vector<std::string> QFConfigFiles(const std::string& baseDir, const std::string& computer,
                                       const std::string& sapSystem);

// The files the adapter (vsa-adapter.so) reads, section INIT and its trace alike, in order:
// `baseDir`/qfvsa31.cfg (the directory of the adapter; none when empty), then qfvsa31.cfg and
// qfvsa31_<sapSystem>.cfg of the registry's installation directory (when the registry names one).
std::vector<std::string> QFAdapterConfigFiles(const std::string& baseDir, const std::string& sapSystem);

// The one file an updater reads, settings and trace: qfvsa31.cfg of the registry's installation
// directory; without one, `baseDir`/qfvsa31.cfg when that file exists, else the default
// installation's.
std::string QFUpdaterConfigFile(const std::string& baseDir);

// The installation directory that the registry names; empty when it names none.
std::string QFRegistryInstallDir();

// Reads one configuration file with `handler` (IniParse). -1 when it cannot be opened. A file that
// is there but cannot be read is traced at level 1, naming it and the system's error, and the same
// text ("Cannot read the configuration file <path>: <error>") goes to `unreadable` when given; a
// file that does not exist is no error.
int QFReadConfigFile(const std::string& path, IniHandler handler, void* user, std::string* unreadable);
