// Helper program for the trace tests: a process of a program that writes trace lines.
//   trace_helper <suffix> <lines> <tag> [rotate-threshold]
// Reads the trace settings like every program (registry -> installation directory -> config).
#include <cstdlib>
#include <string>

#include "runtime/log.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  if (argc > 4) QFTrcSetRotateThreshold(std::atoll(argv[4]));
  QFTrcInit(nullptr, argv[1]);
  const int lines = std::atoi(argv[2]);
  const std::string padding(60, 'x');
  for (int i = 0; i < lines; ++i) QFTrcLog(QF_TRC_INFO, "%s %d %s", argv[3], i, padding.c_str());
  QFTrcCloseTrace();
  return 0;
}
