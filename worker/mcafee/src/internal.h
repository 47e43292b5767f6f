// Pieces of the McAfee binding shared between its source files.
#pragma once

#include <string>

#include "mcafee/binding.h"

// The paths of one engine version folder.
struct SeaEnginePaths {
  std::string library;     // <basedir>/mcafee/<timestamp>/lib/mscan64a.so
  std::string engine_dir;  // <basedir>/mcafee/<timestamp>/lib
  std::string avvnames, avvscan, avvclean, extra;
};

// Builds the paths; false (with the reason) when the timestamp names no version folder or a path
// would not fit the system's path limit.
bool SeaMakeEnginePaths(const SeaMcAfeeEngine& engine, SeaEnginePaths* paths, std::string* why);

// The engine that is scanning (the callback's way back to the scan), or nullptr between scans.
SeaMcAfeeEngine* SeaActiveEngine();
void SeaSetActiveEngine(SeaMcAfeeEngine* engine);

// Answers one object I/O request of the engine.
void SeaObjectIo(SeaMcAfeeEngine* engine, AV_IOREQUEST* request);

// Category and reply text of a detection; `name` is the threat name.
uint32_t SeaDetectionCategory(uint16_t type);
std::string SeaDetectionText(uint16_t type, const std::string& object, const std::string& name);

// Bounded, always terminated copy of a text into a fixed field.
template <size_t N>
inline void SeaCopyField(char (&field)[N], const std::string& text) {
  size_t n = text.size() < N - 1 ? text.size() : N - 1;
  text.copy(field, n);
  field[n] = '\0';
}
