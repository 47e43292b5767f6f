// The control services' reading of the configuration file: which file, and the keys each program
// takes from it. The trace keys of the same file are the trace's own business.
#pragma once

#include <string>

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

// Reads the file into the settings; logs "INFO: Cannot open %s" and keeps the defaults when it
// cannot be opened. Returns false in that case.
bool CtlReadConfigFile(const CtlProgram& program, CtlSettings* settings);
