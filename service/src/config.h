// The control services' reading of the configuration file: which file, and the keys each program
// takes from it. The trace keys of the same file are the trace's own business.
#pragma once

#include <string>
#include <vector>

#include "program.h"
#include "settings.h"

// What the handler fills; its user pointer.
struct CtlConfigTarget {
  const CtlProgram* program;
  CtlSettings* settings;
};

// The IniHandler of the control services. Returns 0 for every pair: the services look only at
// whether the file could be opened.
int CtlCallbackReadConfig(void* user, const char* section, const char* name, const char* value);

// The installation directory: the registry's Install_Dir, or the default one when the registry
// names none. The configuration file is read from it, and in service mode it is the base
// directory unless INITDIRECTORY names another.
std::string CtlInstallDir();

// The configuration file: <Install_Dir>/qfvsa31.cfg, or the default installation directory's.
std::string CtlConfigFilePath();

// The configuration files the service reads, in order. In service mode the installation
// directory's file. In process mode the files of the vsa-core that started it, chosen by the same
// rule (runtime/config_files.h) for the base directory of the command line, this computer and the
// SAP system id of the environment it inherited from its client: the settings both sides use (the
// queue address and ports, the trace) then agree.
std::vector<std::string> CtlConfigFiles(const CtlSettings& settings);

// Reads the configuration files into the settings; logs "INFO: Cannot open %s" and keeps the
// defaults when there is none. Returns false in that case. The first file that is there but
// cannot be read is named in `unreadable` (and traced at level 1).
bool CtlReadConfigFile(const CtlProgram& program, CtlSettings* settings, std::string* unreadable = nullptr);
