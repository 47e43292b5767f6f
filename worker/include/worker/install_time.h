// The time an engine version was installed, as the INIT reply and the engine details file report
// it: taken from the version folder's timestamp (seconds since 1970, UTC), or the program's build
// date and time when there is none.
#pragma once

#include <cstdint>
#include <string>

struct SeaTime {
  int minute = 0;
  int hour = 0;
  int day = 0;    // 1..31
  int month = 0;  // 1..12
  int year = 0;
};

// Build date and time of the worker program.
SeaTime SeaBuildTime();

// The install time for an install timestamp: "default" and values that cannot be converted
// (negative) give the build time; each case is traced.
SeaTime SeaInstallTime(const std::string& install_timestamp);

// "Last successful update installed on:" text of the engine details file: the C library's
// ctime text (local time, 24 characters and a line feed) of the timestamp; "default" reads as 0.
std::string SeaInstallTimeText(const std::string& install_timestamp);
