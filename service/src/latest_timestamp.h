// The live version of an engine as its updater names it in <base>/<engine>/latest_timestamp: the
// ten-digit name of the version folder new workers are to run on, or "default" for the folder
// installed with the product. The control service hands the value to every worker it starts.
#pragma once

#include <string>
#include <string_view>

// Reads <basedir>/<engine_dir>/latest_timestamp (its first ten bytes). 1 when it names another
// version than `known`, which then takes the new value; 0 when the file cannot be read, names the
// known version, or holds anything but a version folder name (the known value then stays, so a
// read during the updater's write is corrected by the next one).
int CtlReadLatestTimestamp(const std::string& basedir, const char* engine_dir, std::string* known);

// Whether `name` may become part of a path as a version folder: ten digits or "default".
bool CtlIsVersionFolderName(std::string_view name);
