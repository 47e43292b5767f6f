// The engine details reader. The file is written through a text stream, so its line ends are
// CR CR LF; each line is cut at its first CR or LF, which reads CR CR LF, CR LF and LF alike.
// Lines are read whole, however long: a long file path must not split into a piece that is then
// taken for the line after a label.
#include "engine_details.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/names.h"
#include "platform/paths.h"
#include "runtime/log.h"

std::string CtlEngineDetailsPath(const std::string& basedir) {
  return qf::platform::path_join(qf::platform::path_join(basedir, qf::names::kMcAfeeDir), "EngineDetails");
}

namespace {

// Reads the next line into `line` without its line end; false at the end of the file.
bool s_next_line(FILE* file, std::string* line) {
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t n = getline(&buffer, &capacity, file);
  if (n < 0) {
    std::free(buffer);
    return false;
  }
  line->assign(buffer, static_cast<size_t>(n));
  std::free(buffer);
  size_t end = line->find_first_of("\r\n");
  if (end != std::string::npos) {
    line->resize(end);
  }
  return true;
}

// The parser; `trace` off for the trial reads of a wait.
int s_parse(FILE* file, const char* label, std::string* out, bool trace) {
  int rc = 0;
  std::string line;
  while (s_next_line(file, &line)) {
    if (line.find(label) == std::string::npos) {
      continue;
    }
    if (trace) QFTrcLog(7, "found %s", label);
    std::string next;
    bool have_next = s_next_line(file, &next);
    if (trace) QFTrcLog(7, "Parsing %s", next.c_str());
    size_t colon = next.find(':');
    if (!have_next || next.find("Version:") == std::string::npos) {
      *out = "not available";
      rc = -1;
      continue;
    }
    // The colon and the blank after it are skipped.
    *out = colon + 2 < next.size() ? next.substr(colon + 2) : std::string();
  }
  return rc;
}

int s_read(const std::string& basedir, const char* label, std::string* out, bool trace) {
  std::string path = CtlEngineDetailsPath(basedir);
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    if (trace) QFTrcLog(3, "Could not open file %s", path.c_str());
    return -1;
  }
  if (trace) QFTrcLog(7, "%s opened", path.c_str());
  int rc = s_parse(file, label, out, trace);
  std::fclose(file);
  return rc;
}

}  // namespace

int CtlReadEngineDetails(const std::string& basedir, const char* label, std::string* out) {
  return s_read(basedir, label, out, true);
}

int CtlParseEngineDetails(FILE* stream, const char* label, std::string* out) {
  return s_parse(stream, label, out, false);
}

bool CtlEngineDetailsComplete(const std::string& basedir) {
  std::string engine, dat;
  return s_read(basedir, kCtlEngineDetailsLabel, &engine, false) == 0 && !engine.empty() &&
         s_read(basedir, kCtlDatDetailsLabel, &dat, false) == 0 && !dat.empty();
}
