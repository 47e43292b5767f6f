// Test support: a Turkish character-type locale, built for the test with localedef. Under it the
// C library folds 'I' to a dotless i, so "tracefile" no longer equals "TRACEFILE" for its
// strcasecmp: the locale shows where a reader folds case with the locale instead of in ASCII.
#pragma once

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/process.h"

namespace qf::testing {

class TurkishCtype {
 public:
  // Builds the locale below `dir`; available() tells whether that could be done here.
  explicit TurkishCtype(const std::string& dir) : locales_(dir + "/locales") {
    std::filesystem::create_directories(locales_);
    qf::platform::SpawnOptions quiet;
    quiet.null_stdio = true;
    qf::platform::Process localedef = qf::platform::spawn(
        {"/usr/bin/localedef", "-i", "tr_TR", "-f", "ISO-8859-9", locales_ + "/tr_TR.ISO-8859-9"}, quiet);
    built_ = localedef.valid() && localedef.wait(120000) == qf::platform::WaitResult::kExited &&
             localedef.exit_code() == 0;
  }
  ~TurkishCtype() { leave(); }
  TurkishCtype(const TurkishCtype&) = delete;
  TurkishCtype& operator=(const TurkishCtype&) = delete;

  bool available() const { return built_; }

  // Switches the process's character types to the locale; true when it is in force and folds
  // 'I' to something other than 'i' (the premise of every test that uses it).
  bool enter() {
    setenv("LOCPATH", locales_.c_str(), 1);
    entered_ = true;
    return setlocale(LC_CTYPE, "tr_TR.ISO-8859-9") != nullptr && std::tolower('I') != 'i';
  }

  // Back to the C locale (also when the object ends).
  void leave() {
    if (!entered_) return;
    setlocale(LC_CTYPE, "C");
    unsetenv("LOCPATH");
    entered_ = false;
  }

 private:
  std::string locales_;
  bool built_ = false;
  bool entered_ = false;
};

}  // namespace qf::testing
