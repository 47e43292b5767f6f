// The EICAR anti-virus test string, put together at run time from pieces so that no file of the
// repository holds it whole (a scanner on a developer's machine would quarantine that file).
#pragma once

#include <string>

namespace mscan {

inline std::string EicarTestString() {
  static const char* const kPieces[] = {"X5O!P%@AP[4\\PZX54(P^)7CC)7}$", "EICAR-STANDARD-", "ANTIVIRUS-",
                                        "TEST-FILE!$H+H*"};
  std::string text;
  for (const char* piece : kPieces) text += piece;
  return text;
}

}  // namespace mscan
