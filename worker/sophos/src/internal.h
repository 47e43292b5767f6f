// Pieces of the binding shared between its source files.
#pragma once

#include <string>

#include "sophos/binding.h"

struct SeaSaviPaths {
  std::string library;   // <basedir>/sophos/<timestamp>/lib/SAVI.so
  std::string data_dir;  // <basedir>/sophos/<timestamp>/sav
};

// The engine's paths. false with a reason when the version folder name is not ten digits or
// "default", or a path does not fit.
bool SeaMakeSaviPaths(const SeaSophosEngine& engine, SeaSaviPaths* paths, std::string* why);

// Appends `text` to `out` without letting `out` grow beyond `max` bytes; a cut never splits a
// UTF-8 sequence.
void SeaAppendBounded(std::string* out, std::string_view text, size_t max);
