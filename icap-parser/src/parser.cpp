// libqfparser.so: reads the outcome of a RESPMOD from the reply headers an ICAP server sent
// (X-Infection-Found, X-Virus-Name, X-Virus-ID, X-Violations-Found) or from a block page that
// carries the threat name between <QF_VIRUSINFO> tags. Everything it reads comes from a remote
// server: every scan is bounded by the end of the text and of the header line, and every copy
// by the field it goes into.
#include <cstring>
#include <string_view>

#include "icap/abi.h"

#define QF_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

QfIcapLogFn g_log = nullptr;

template <typename... Args>
void Log(int level, const char* format, Args... args) {
  if (g_log != nullptr) g_log(level, format, args...);
}

// Copies text into a field of `size` bytes, cut to size - 1 and terminated.
void CopyField(char* out, size_t size, std::string_view text) {
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// The header line holding position `at`: from `at` to the CR LF (or the end of the text).
std::string_view LineFrom(std::string_view text, size_t at) {
  size_t end = text.find("\r\n", at);
  return text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
}

int ParseXtag(std::string_view headers, int32_t* infected, int32_t* cleaned, char* name) {
  Log(7, "libqfparser:parse_Xtag(): Entering");
  // The fields of the first X-Infection-Found, read on its own line only.
  std::string_view line = LineFrom(headers, headers.find("X-Infection-Found"));
  size_t threat = line.find("Threat=");
  if (threat == std::string_view::npos) {
    name[0] = '\0';
    Log(5, "libqfparser:parse_Xtag(): X-Infection or X-Virus-ID tag found, but no Threat found");
    return 1;
  }
  std::string_view value = line.substr(threat + 7);
  value = value.substr(0, value.find(';'));
  CopyField(name, kQfThreatNameSize, value);
  Log(7, "libqfparser:get_x_inf_threat(): Len=%d", static_cast<int>(std::strlen(name)));
  Log(7, "libqfparser:get_x_inf_threat(): Virusname: %s", name);
  *infected = 1;
  size_t resolution = line.find("Resolution=");
  if (resolution != std::string_view::npos) {
    int number = 0;
    for (size_t i = resolution + 11; i < line.size() && line[i] >= '0' && line[i] <= '9' && number < 1000; ++i) {
      number = number * 10 + (line[i] - '0');
    }
    if (number == 1) *cleaned = 1;
  }
  return 0;
}

// X-Virus-Name / X-Virus-ID: the rest of the line after "<field>:", leading blank kept. A field
// without its colon, or a line without its CR LF, names nothing.
int ParseNameLine(std::string_view headers, const char* field, const char* entering, int32_t* infected,
                  int32_t* cleaned, char* name) {
  Log(7, "%s", entering);
  size_t at = headers.find(field);
  size_t colon = at + std::strlen(field);
  if (colon >= headers.size() || headers[colon] != ':') return 1;
  size_t end = headers.find("\r\n", colon + 1);
  if (end == std::string_view::npos) return 1;
  CopyField(name, kQfThreatNameSize, headers.substr(colon + 1, end - colon - 1));
  *infected = 1;
  *cleaned = 0;
  return 0;
}

int ParseViolations(std::string_view headers, int32_t* infected, int32_t* cleaned, char* name) {
  Log(7, "libqfparser:parse_X_violations(): Entering");
  size_t at = headers.find("X-Violations-Found");
  if (at == std::string_view::npos) {
    Log(3, "libqfparser:parse_X_violations(): could not find X-Violations-found header");
    return 1;
  }
  char fields[4][2000];
  const size_t sizes[4] = {2000, 208, 24, 8};
  size_t end = headers.find("\r\n", at);
  for (int i = 0; i < 4; ++i) {
    // CR, LF and one leading character (a tab as a rule) are skipped; none may be the end.
    if (end == std::string_view::npos || end + 3 > headers.size()) return 1;
    size_t start = end + 3;
    end = headers.find("\r\n", start);
    if (end == std::string_view::npos && i < 3) return 1;
    CopyField(fields[i], sizes[i], headers.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                                       : end - start));
  }
  switch (fields[3][0]) {
    case '0':
    case '2':
      *infected = 1;
      *cleaned = 0;
      break;
    case '1':
      *infected = 1;
      *cleaned = 1;
      break;
    default:
      Log(3, "libqfparser:parse_X_violations(): Invalid Resolution ID %d", static_cast<int>(fields[3][0]));
      return 2;
  }
  CopyField(name, kQfThreatNameSize, fields[1]);
  return 0;
}

}  // namespace

QF_EXPORT int initialize(QfIcapLogFn log) {
  g_log = log;
  return 0;
}

QF_EXPORT int header(IcapCtx* ctx, int32_t* infected, int32_t* cleaned, char* name) {
  std::string_view headers(ctx->headers, strnlen(ctx->headers, sizeof ctx->headers));
  if (headers.find("X-Infection-Found") != std::string_view::npos) {
    return ParseXtag(headers, infected, cleaned, name);
  }
  if (headers.find("X-Virus-Name") != std::string_view::npos) {
    return ParseNameLine(headers, "X-Virus-Name", "libqfparser:parse_X_virusname(): Entering:", infected, cleaned,
                         name);
  }
  if (headers.find("X-Virus-ID") != std::string_view::npos) {
    return ParseNameLine(headers, "X-Virus-ID", "libqfparser:parse_X_virusid(): Entering:", infected, cleaned, name);
  }
  if (headers.find("X-Violations-Found") != std::string_view::npos &&
      headers.find("SAVDI/ICAP") == std::string_view::npos) {
    return ParseViolations(headers, infected, cleaned, name);
  }
  Log(5, "libqfparser:header(): Could not find any supported usable extended X-header in ICAP reply");
  *infected = -1;
  return 1;
}

QF_EXPORT int html(const char* body, char* name) {
  static const char kOpen[] = "<QF_VIRUSINFO>";
  static const char kClose[] = "</QF_VIRUSINFO>";
  static const char kNotFound[] = "No <QF_VIRUSINFO> Tags found in HTML reply";
  Log(7, "libqfparser:html(): Looking for <QF_VIRUS_INFO> tags in HTML response");
  const char* open = std::strstr(body, kOpen);
  if (open != nullptr) {
    Log(7, "libqfparser.html(): Found <QF_VIRUSINFO> Tag");
    const char* start = open + sizeof kOpen - 1;
    // The closing tag counts only after the opening one.
    const char* close = std::strstr(start, kClose);
    if (close != nullptr) {
      Log(7, "libqfparser.html(): Found </QF_VIRUSINFO> Tag");
      CopyField(name, kQfThreatNameSize, std::string_view(start, static_cast<size_t>(close - start)));
      return 0;
    }
  }
  CopyField(name, kQfThreatNameSize, kNotFound);
  Log(7, "libqfparser.html(): No <QF_VIRUSINFO> Tags found in HTML reply");
  return 1;
}
