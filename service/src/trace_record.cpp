/*
 * Merges the record file's lines with the trace paths in use now, removes the named semaphore of
 * each path that no process holds, and keeps the paths still in use or still current. When asked,
 * it writes those paths back through a staging file renamed over the record.
 */
#include "trace_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/names.h"
#include "platform/semaphore.h"
#include "runtime/log.h"

namespace {

constexpr size_t kPathMax = 4096;

std::vector<std::string> s_read(const std::string& file) {
  std::vector<std::string> paths;
  std::ifstream in(file);
  std::string line;
  // Reading stops after kCtlTraceRecordMax accepted lines; any later lines are not looked at.
  while (paths.size() < kCtlTraceRecordMax && std::getline(in, line)) {
    // Only absolute paths: a line that is none was not written by the service.
    if (!line.empty() && line[0] == '/' && line.size() < kPathMax) paths.push_back(line);
  }
  return paths;
}

void s_write(const std::string& file, const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& p : paths) text += p + "\n";
  // Renamed into place: a service that reads it meanwhile sees the old or the new record whole.
  const std::string staging = file + "." + std::to_string(static_cast<int>(getpid()));
  const int fd =
      open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, qf::names::kSharedFileMode);
  if (fd < 0) return;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // On any failed step the staging file is removed and the old record stays as it was.
  if (close(fd) == 0 && written && rename(staging.c_str(), file.c_str()) == 0) return;
  unlink(staging.c_str());
}

}  // namespace

std::vector<std::string> CtlUpdateTraceRecord(const std::string& record_file, const std::vector<std::string>& current,
                                              bool write) {
  std::vector<std::string> known = record_file.empty() ? std::vector<std::string>() : s_read(record_file);
  for (const std::string& p : current) {
    // A current path already in the record is not added twice, so each semaphore is tried once.
    if (std::find(known.begin(), known.end(), p) == known.end()) known.push_back(p);
  }
  std::vector<std::string> removed, keep;
  for (const std::string& path : known) {
    const std::string name = QFTrcSemaphoreName(path);
    if (qf::platform::named_sem_remove_unused(name.c_str())) removed.push_back(path);
    const bool today = std::find(current.begin(), current.end(), path) != current.end();
    // A current path stays even when its semaphore was just removed. An earlier path stays only
    // while its semaphore still exists.
    if (today || qf::platform::named_sem_exists(name.c_str())) keep.push_back(path);
  }
  if (write && !record_file.empty()) {
    // Current paths were appended last, so trimming from the front drops the oldest recorded ones
    // first.
    if (keep.size() > kCtlTraceRecordMax) keep.erase(keep.begin(), keep.end() - kCtlTraceRecordMax);
    s_write(record_file, keep);
  }
  return removed;
}
