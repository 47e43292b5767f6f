// Engine selection: the engine text of the host's parameter (INITENGINES, INITDRIVERS) and of the
// configuration file names the engine and the number of its workers. The two readers differ in
// the words they know, as hosts and configuration files have always differed.
#pragma once

#include <string>

// Number of engine instances (workers) of the chosen engine: 1 to 25.
extern int gEngineInstances;

// Reader of a host parameter: 0 with gEngine, gEngineInstances and possibly gSharedControl set, or
// -1 with gEngine 0 for an unknown engine.
int VsaExtractEngine(const char* text);

// Reader of the configuration file's INITENGINES: 0, or -1 with gEngine 0 and the error text.
int VsaReadEngineFromConfig(const char* text, std::string* errorText);
