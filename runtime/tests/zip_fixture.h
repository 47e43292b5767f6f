// Test fixture for the ZIP tests: a private temporary folder per test, restoring the working
// directory afterwards (extraction changes it), and small helpers that build archives with
// arbitrary member names and read archives back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/zip.h"

namespace qf_test {

// One archive member to write. method is passed to zipOpenNewFileInZip, so 0 stores the content
// verbatim, and a zeroed date is written as given.
struct Member {
  std::string name;
  std::string content;
  int method = Z_DEFLATED;  // 0: stored
  tm_zip date{};
};

// Writes an archive with exactly these members and names, as a hostile packer could.
inline bool write_archive(const std::string& path, const std::vector<Member>& members) {
  zipFile zf = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
  if (zf == nullptr) return false;
  bool ok = true;
  for (const Member& m : members) {
    zip_fileinfo info{};
    info.tmz_date = m.date;
    // Stored members get level 0. Once any step fails, ok short-circuits the remaining calls for
    // every later member.
    ok = ok && zipOpenNewFileInZip(zf, m.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, m.method,
                                   m.method ? Z_DEFAULT_COMPRESSION : 0) == ZIP_OK;
    // Empty content writes no data.
    ok = ok && (m.content.empty() ||
                zipWriteInFileInZip(zf, m.content.data(), static_cast<unsigned>(m.content.size())) == ZIP_OK);
    ok = ok && zipCloseFileInZip(zf) == ZIP_OK;
  }
  // zipClose comes first, so the handle is closed even after a failed member.
  return zipClose(zf, nullptr) == ZIP_OK && ok;
}

struct ReadMember {
  std::string content;
  unz_file_info info{};
};

// Every member of an open archive by name, in archive order kept in `order`.
inline std::map<std::string, ReadMember> read_members(unzFile uf, std::vector<std::string>* order = nullptr) {
  std::map<std::string, ReadMember> members;
  if (uf == nullptr) return members;
  // A member that fails to report its info or to open ends the loop, leaving the map with the
  // members read before it. A name that appears twice keeps its last content in the map but
  // appears twice in order.
  for (int rc = unzGoToFirstFile(uf); rc == UNZ_OK; rc = unzGoToNextFile(uf)) {
    char name[1024];
    ReadMember m;
    if (unzGetCurrentFileInfo(uf, &m.info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) break;
    if (unzOpenCurrentFile(uf) != UNZ_OK) break;
    char buf[4096];
    int n;
    while ((n = unzReadCurrentFile(uf, buf, sizeof buf)) > 0) m.content.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << "reading " << name;
    // Closing after a full read is where a CRC mismatch is reported.
    EXPECT_EQ(unzCloseCurrentFile(uf), UNZ_OK) << "CRC of " << name;
    if (order) order->push_back(name);
    members[name] = m;
  }
  return members;
}

inline std::map<std::string, ReadMember> read_archive(const std::string& path,
                                                      std::vector<std::string>* order = nullptr) {
  unzFile uf = unzOpen(path.c_str());
  // A null handle is recorded as a failure, and read_members then returns an empty map.
  EXPECT_NE(uf, nullptr) << path;
  auto members = read_members(uf, order);
  if (uf) unzClose(uf);
  return members;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  // Parent folders are created first, so a file can be written into a folder that does not yet
  // exist.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Saves the working directory before each test and restores it before deleting the private folder,
// because extraction leaves the process inside that folder.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "qf_zip_XXXXXX").string();
    // mkdtemp replaces the X's in pattern in place, giving the name of the created folder.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::filesystem::current_path(cwd_);
    std::error_code ec;
    // Owner rights are added to the folder before removal, and errors from either step are
    // ignored.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
  std::filesystem::path cwd_;
};

}  // namespace qf_test
