// Install and build times of the worker: the build time comes from the compiler's date and time
// of this file, the install time from the version folder's timestamp.
#include "worker/install_time.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/log.h"

SeaTime SeaBuildTime() {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* date = __DATE__;  // "Dec 13 2026"
  const char* time = __TIME__;  // "08:03:00"
  SeaTime t;
  for (int i = 0; i < 12; ++i) {
    if (std::strncmp(date, kMonths[i], 3) == 0) {
      t.month = i + 1;
    }
  }
  t.day = std::atoi(date + 4);
  t.year = std::atoi(date + 7);
  t.hour = std::atoi(time);
  t.minute = std::atoi(time + 3);
  return t;
}

namespace {

// `lead` is the text before the date: "Build date is" or "Default timestamp, build date is".
SeaTime s_build_time_logged(const char* lead) {
  SeaTime t = SeaBuildTime();
  QFTrcLog(7, "%s %d.%d.%d %02d:%02d", lead, t.day, t.month, t.year, t.hour, t.minute);
  return t;
}

}  // namespace

SeaTime SeaInstallTime(const std::string& install_timestamp) {
  if (install_timestamp == "default") {
    return s_build_time_logged("Default timestamp, build date is");
  }
  long long seconds = std::strtoll(install_timestamp.c_str(), nullptr, 10);
  time_t when = static_cast<time_t>(seconds);
  struct tm utc;
  if (seconds < 0 || gmtime_r(&when, &utc) == nullptr) {
    QFTrcLog(3, "Bad timestamp %s, %lld", install_timestamp.c_str(), seconds);
    return s_build_time_logged("Build date is");
  }
  SeaTime t;
  t.minute = utc.tm_min;
  t.hour = utc.tm_hour;
  t.day = utc.tm_mday;
  t.month = utc.tm_mon + 1;
  t.year = utc.tm_year + 1900;
  QFTrcLog(7, "Install timestamp is %d.%d.%d %02d:%02d", t.day, t.month, t.year, t.hour, t.minute);
  return t;
}

std::string SeaInstallTimeText(const std::string& install_timestamp) {
  time_t when = install_timestamp == "default" ? 0 : static_cast<time_t>(std::strtoll(install_timestamp.c_str(), nullptr, 10));
  char text[64] = "";
  if (ctime_r(&when, text) == nullptr) {
    return "\n";
  }
  return text;
}
