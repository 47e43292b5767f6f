// Test support: opening the archives vsa-core writes the way an operator would (the unzip program
// with the password) and member by member through minizip (names, encryption, method, dates).
#pragma once

#include <minizip/unzip.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "core_fixture.h"
#include "platform/process.h"

namespace qf::coretest {

// Runs a program with its standard streams on /dev/null; its exit code, or -1.
inline int run_program(const std::vector<std::string>& argv) {
  qf::platform::SpawnOptions options;
  options.null_stdio = true;
  qf::platform::Process p = qf::platform::spawn(argv, options);
  if (!p.valid() || p.wait(60000) != qf::platform::WaitResult::kExited) return -1;
  return p.exit_code();
}

// Extracts the archive with "unzip -P <password>" into a new directory and returns each file's
// content by name; empty with `ok` false when unzip fails.
inline std::map<std::string, std::string> unzip_with_password(const std::string& archive, const std::string& password,
                                                              const std::string& into, bool* ok) {
  std::filesystem::remove_all(into);
  std::filesystem::create_directories(into);
  *ok = run_program({"/usr/bin/unzip", "-qq", "-o", "-P", password, archive, "-d", into}) == 0;
  std::map<std::string, std::string> files;
  if (!*ok) return files;
  for (const auto& e : std::filesystem::directory_iterator(into)) {
    files[e.path().filename().string()] = read_file(e.path().string());
  }
  return files;
}

struct Member {
  std::string name;
  bool encrypted = false;
  int method = -1;
  int level = -1;  // from the general-purpose flags: 0 normal, 1 maximum, 2 fast, 3 super fast
  tm_unz date{};
  std::string content;  // of a member that is not encrypted
  bool readable = false;
};

// Every member of the archive; the content only of members that are not encrypted (encrypted
// ones are read with unzip_with_password, by a program independent of ours).
inline std::vector<Member> zip_members(const std::string& archive) {
  std::vector<Member> members;
  unzFile zip = unzOpen64(archive.c_str());
  if (!zip) return members;
  for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    char name[1024];
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) break;
    Member m;
    m.name = name;
    m.encrypted = (info.flag & 1) != 0;
    m.method = static_cast<int>(info.compression_method);
    m.level = static_cast<int>((info.flag >> 1) & 3);
    m.date = info.tmu_date;
    if (!m.encrypted && unzOpenCurrentFile(zip) == UNZ_OK) {
      char buffer[4096];
      int n;
      while ((n = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0) m.content.append(buffer, static_cast<size_t>(n));
      m.readable = n == 0 && unzCloseCurrentFile(zip) == UNZ_OK;
      if (n != 0) unzCloseCurrentFile(zip);
    }
    members.push_back(m);
  }
  unzClose(zip);
  return members;
}

// Regular files of a directory whose names end with `suffix`, with their full paths, sorted.
inline std::vector<std::string> files_ending_with(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> found;
  if (!std::filesystem::is_directory(dir)) return found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      found.push_back(e.path().string());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace qf::coretest
