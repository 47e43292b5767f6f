// The configuration files of vsa-core: "qfvsa31.cfg" and its variants for one computer, one SAP
// system and one SAP system on one computer, read from the installation directory and then from
// the base directory, the last value of a key winning unless the host fixed it.
#pragma once

#include <string>

// Reads the four files of one directory that exist; true when any of them gave a value. The
// first file that is there but cannot be read is named in `unreadable` (traced at level 1).
bool VsaReadConfigDirectory(const char* directory, std::string* unreadable);

// The full read: installation directory, base directory, then the values that change the base
// directory, engine, ICAP servers, temporary directory and SAPCAR tool. 0, or -1 with a text (a
// configuration file that is there but cannot be read is such a failure, named with its error).
int VsaReadConfigFile(std::string* errorText);

// (Re)initialises the trace from section TRACE of the same files, in the same order, so that the
// trace follows the configuration the host's processes and their control service read.
void VsaTraceInit();

// The ICAP time-out in milliseconds from an INITSERVERS text (at least 20000).
int VsaGetICAPTimeout(const char* initServers);
