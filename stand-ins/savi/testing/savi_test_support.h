// Test support for SAVI.so and its users: engine version folders laid out as they are installed
// (<base>/sophos/<folder>/{bin,lib,sav}) with the library and virus data of the build tree, and
// virus data of a test's own.
#pragma once

#include <filesystem>
#include <string>

#include "mscan_test_support.h"
#include "savi/sav_format.h"

namespace savi::testing {

inline std::string DefaultEngineDir() { return QF_SAVI_DEFAULT_DIR; }
inline std::string DefaultLibrary() { return DefaultEngineDir() + "/lib/SAVI.so"; }
inline std::string DefaultSavDir() { return DefaultEngineDir() + "/sav"; }
// The same engine with its test switches (QF_SAVI_FAULTS, QF_SAVI_LOG), which the installed one
// lacks.
#ifdef QF_SAVI_SWITCHABLE_LIBRARY
inline std::string SwitchableLibrary() { return QF_SAVI_SWITCHABLE_LIBRARY; }
#endif

// Virus names of the default virus data.
inline constexpr char kEicarName[] = "EICAR-AV-Test";
inline constexpr char kScannerName[] = "Scanner-Test-Program";

// Lays out <base>/sophos/<folder> with the build's library (or `library`) and default virus data;
// returns the sav folder.
inline std::string InstallSaviFolder(const std::string& base, const std::string& folder = "default",
                                     const std::string& library = DefaultLibrary()) {
  namespace fs = std::filesystem;
  fs::path version = fs::path(base) / "sophos" / folder;
  fs::create_directories(version / "bin");
  fs::create_directories(version / "lib");
  fs::create_directories(version / "sav");
  fs::create_symlink(library, version / "lib" / "SAVI.so");
  for (const char* name : {kSavMainFile, "qftest.ide"}) {
    fs::copy_file(fs::path(DefaultSavDir()) / name, version / "sav" / name);
  }
  return (version / "sav").string();
}

// A file header of the default data's date.
inline SavFile SavOf(SavKind kind, const std::string& version = "1.0") {
  SavFile f;
  f.kind = kind;
  f.version = version;
  f.year = 2025;
  f.month = 6;
  f.day = 2;
  f.hour = 9;
  f.minute = 30;
  return f;
}

}  // namespace savi::testing
