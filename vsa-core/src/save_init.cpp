// The engine's init template. The reply's texts come from a worker process and are read only
// within their fields.
#include "save_init.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "alloc.h"
#include "core_state.h"
#include "init_state.h"
#include "records.h"
#include "runtime/log.h"
#include "vsa/engine_table.h"

namespace {

// These feed VsaPrintVersion, VsaGetVersionNumber and VsaGetBuildNumber.
constexpr int kMajor = 3, kMinor = 1, kPatch = 13, kBuild = 873;
constexpr size_t kEngineNameMax = 255;

// Reads at most size bytes, so a field with no NUL gives exactly size characters and nothing past
// the field.
std::string field_text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Local time of the given fields without daylight-saving time; 0 when they name no valid moment.
time_t local_time(int year, int month, int day, int hour, int minute) {
  // Day 31 passes for every month; mktime then normalises the date, so February 31 becomes a day
  // in March.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59) {
    return 0;
  }
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = 0;
  const time_t value = mktime(&t);
  // mktime's failure value -1 becomes 0, the same result as rejected fields.
  return value == static_cast<time_t>(-1) ? 0 : value;
}

// The two leading numbers of a version text split at ".,;:-"; a missing token gives 0.
void split_version(const std::string& text, uint16_t* major, uint16_t* minor) {
  std::string tokens[2];
  size_t count = 0;
  std::string current;
  // The appended "." flushes the last token, and empty tokens are skipped: "..7.2" gives 7 and 2,
  // "5" gives 5 and 0, and values above 65535 wrap in the cast.
  for (char c : text + ".") {
    if (std::strchr(".,;:-", c)) {
      if (!current.empty() && count < 2) tokens[count++] = current;
      current.clear();
    } else {
      current += c;
    }
  }
  *major = static_cast<uint16_t>(std::atoi(tokens[0].c_str()));
  *minor = static_cast<uint16_t>(std::atoi(tokens[1].c_str()));
}

}  // namespace

const char* VsaDriverText() { return "quillfern VSA library 3.1.13.873, \r\n"; }

time_t VsaDriverDate() {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The day is space-padded, which atoi skips; a month name that matches nothing leaves 0, and
  // local_time rejects it.
  const char* date = __DATE__;  // "Mmm dd yyyy"
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (std::strncmp(date, kMonths[i], 3) == 0) month = i + 1;
  }
  return local_time(std::atoi(date + 7), month, std::atoi(date + 4), 0, 0);
}

int VsaSaveInit(const SeaInitReply& reply) {
  // Clearing first frees the texts of an earlier init, so saving twice does not leak them.
  VsaClearInitTemplates();
  VSA_INIT* init = VsaInitTemplate();
  VSA_DRIVERINFO* driver = VsaDriverTemplate();
  int rc = 0;

  init->StructSize = VSA_INIT_SIZE;
  init->EngineSlot = 0;
  init->uiSignatures = reply.signatures;
  init->uiMarker = VSA_INIT_MARKER;
  init->usDriverCount = 1;
  init->p_driverinfo = driver;

  std::string name = field_text(reply.EngineName, sizeof reply.EngineName);
  if (name.size() > kEngineNameMax) name.resize(kEngineNameMax);
  // A failed copy sets rc but filling goes on, so the other fields are still set and this field
  // stays NULL.
  if (!(init->pszEngineName = VsaStrdup(name.c_str()))) rc = 1;

  // ICAP and never-fail mode report a fixed 3.1 instead of parsing the engine's version text.
  if (gEngine == VSA_ENGINE_ICAP || gNeverFailActive) {
    init->usEngineMajor = 3;
    init->usEngineMinor = 1;
  } else {
    split_version(field_text(reply.EngineVersion, sizeof reply.EngineVersion), &init->usEngineMajor,
                  &init->usEngineMinor);
  }

  QFTrcLog(QF_TRC_INFO, "VsaSaveInit(): Pattern date is %d.%d.%d %02d:%02d", reply.day, reply.month, reply.year,
           reply.hour, reply.minute);
  init->PatternDate = local_time(reply.year, reply.month, reply.day, reply.hour, reply.minute);
  // A bad date leaves PatternDate at 0 without changing rc.
  if (init->PatternDate == 0) QFTrcLog(QF_TRC_ERROR, "VsaSaveInit(): Bad pattern date");

  init->iErrorRC = reply.status;
  if (!(init->pszErrorText = VsaStrdup(field_text(reply.errortext, sizeof reply.errortext).c_str()))) rc = 1;

  driver->StructSize = VSA_DRIVERINFO_SIZE;
  if (!(driver->pszDriverText = VsaStrdup(VsaDriverText()))) rc = 1;
  driver->usDriverMajor = 3;
  driver->usDriverMinor = 1;
  driver->DriverDate = VsaDriverDate();
  if (driver->DriverDate == 0) QFTrcLog(QF_TRC_ERROR, "VsaSaveInit(): Bad driver date");
  driver->uiSignatures = reply.signatures;

  const std::string dat = field_text(reply.DATVersion, sizeof reply.DATVersion);
  // snprintf cuts the text to fit gDatVersion.
  std::snprintf(gDatVersion, sizeof gDatVersion, "%s", dat.c_str());

  if (rc != 0) QFTrcLog(QF_TRC_ERROR, "VsaSaveInit(): malloc failed");
  QFTrcLog(QF_TRC_DEBUG, "VsaSaveInit(): returning %d", rc);
  return rc;
}

void VsaPrintVersion() {
  std::printf("libqfvsa.so: VSA implementation library, Version %d.%d.%d - Build %d\r\n", kMajor, kMinor, kPatch,
              kBuild);
}

int VsaGetVersionNumber() {
  char text[32];
  // The digits are joined, not weighted: 3, 1 and 13 give "3113", so 3113.
  std::snprintf(text, sizeof text, "%d%d%d", kMajor, kMinor, kPatch);
  return std::atoi(text);
}

int VsaGetBuildNumber() { return kBuild; }
