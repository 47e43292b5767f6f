// The engine's init template: what the engine reported at initialisation (name, versions, virus
// data date, signatures, error), turned into the VSA_INIT and VSA_DRIVERINFO templates that every
// new initialisation of the process copies.
#pragma once

#include <ctime>

#include "runtime/wire.h"

// Fills the templates from the engine's reply. 0, or 1 when a text cannot be copied.
int VsaSaveInit(const SeaInitReply& reply);

// Build date of vsa-core at 00:00 local time; 0 when it cannot be converted.
time_t VsaDriverDate();

// The driver text: "quillfern VSA library 3.1.13.873, \r\n".
const char* VsaDriverText();

// Version facilities (no program of the system calls them).
void VsaPrintVersion();
int VsaGetVersionNumber();
int VsaGetBuildNumber();
