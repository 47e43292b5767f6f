// External SAPCAR program and unpacking of archives into temporary folders. Names in the shared
// temporary directory are never tested first and created later: folders come from mkdtemp and
// files from O_EXCL opens, so no other user can slip a link or a file of their own in between.
#include "content/sapcar_ext.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/process.h"
#include "runtime/environment.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/zip.h"
#include "sapcar/sapcar.h"
#include "settings.h"

namespace {

constexpr size_t kPathMax = 2047;
// How long the external program may take before it counts as failed.
constexpr int kExternalTimeoutMs = 10 * 60 * 1000;

// A new folder "<parent>/QF-VSA_DIR_<random>" (mkdtemp wants the random part last); empty on
// failure.
std::string MakeFolder(const std::string& parent) {
  const std::string name = parent + "/QF-VSA_DIR_XXXXXX";
  if (name.size() > kPathMax) return {};
  std::vector<char> b(name.begin(), name.end());
  b.push_back('\0');
  if (!::mkdtemp(b.data())) return {};
  return std::string(b.data());
}

// A new empty file "<dir>/QF-VSA<random><suffix>" created with O_EXCL; empty on failure.
std::string MakeFile(const std::string& dir, const char* suffix, int* fd) {
  std::string name = dir + "/QF-VSAXXXXXX" + suffix;
  if (name.size() > kPathMax) return {};
  std::vector<char> b(name.begin(), name.end());
  b.push_back('\0');
  *fd = ::mkostemps(b.data(), static_cast<int>(std::strlen(suffix)), O_CLOEXEC);
  if (*fd < 0) return {};
  return std::string(b.data());
}

// A name for a file to be created later by another routine (the ZIP writer): a file created empty
// here with O_EXCL, which the writer replaces.
std::string ReserveFile(const std::string& dir, const char* suffix) {
  int fd = -1;
  std::string path = MakeFile(dir, suffix, &fd);
  if (fd >= 0) ::close(fd);
  return path;
}

bool WriteAll(int fd, const uint8_t* data, uint64_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<uint64_t>(w);
  }
  return true;
}

// Runs the external program on the archive into the folder; its exit status, or -1.
int RunSapcar(const std::string& archive, const std::string& folder, std::string* command) {
  const std::string& program = *gSettings.sapcarPath;
  const std::vector<std::string> argv = {program, "-xvf", archive, "-flat", "-R", folder};
  *command = program + " -xvf " + archive + " -flat -R " + folder;
  qf::platform::SpawnOptions options;
  options.null_stdio = true;
  qf::platform::Process p = qf::platform::spawn(argv, options);
  if (!p.valid()) return -1;
  if (p.wait(kExternalTimeoutMs) != qf::platform::WaitResult::kExited) {
    p.terminate(5000);
    return -1;
  }
  return p.exit_code();
}

bool RemoveFolder(const std::string& folder, const char* fn) {
  if (HlpRemoveDir(folder.c_str()) == 0) return true;
  QFTrcLog(QF_TRC_ERROR, "%s(): Failed to remove directory %s", fn, folder.c_str());
  return false;
}

}  // namespace

bool SapcarExtInit() {
  auto& path = gSettings.sapcarPath;
  if (!path || path->empty()) {
    QFTrcLog(QF_TRC_INFO, "SapcarExtInit(): SAPCARPATH is not set");
    QFTrcLog(QF_TRC_DEBUG, "SapcarExtInit(): using built-in SAPCAR extraction");
    return false;
  }
  if (!HlpFileExists(path->c_str(), 0)) {
    QFTrcLog(QF_TRC_DEBUG, "SapcarExtInit(): SAPCAR does not exist at %s", path->c_str());
    path.reset();
    return false;
  }
  if (HlpIsExecutable(path->c_str())) {
    QFTrcLog(QF_TRC_DEBUG, "SapcarExtInit(): %s exists and is executable", path->c_str());
    return true;
  }
  QFTrcLog(QF_TRC_DEBUG, "SapcarExtInit(): %s exists but is not executable", path->c_str());
  path.reset();
  return false;
}

int SapcarExtSarToTar(const char* archivePath, std::string* zipPath, std::string* folderPath, const char* folder) {
  zipPath->clear();
  folderPath->clear();
  if (!archivePath || !folder || !gSettings.sapcarPath) return -1;
  const std::string dir = MakeFolder(folder);
  if (dir.empty()) return -1;
  const std::string zip = ReserveFile(gSettings.tempDir, ".zip");
  if (zip.empty()) {
    RemoveFolder(dir, "SapcarExtSarToTar");
    return -1;
  }
  QFTrcLog(QF_TRC_DEBUG, "SapcarExtSarToTar(): starting SAPCAR extraction");
  std::string command;
  const int status = RunSapcar(archivePath, dir, &command);
  if (status != 0) {
    QFTrcLog(QF_TRC_ERROR, "SapcarExtSarToTar(): %s returned %d, aborting", command.c_str(), status);
    RemoveFolder(dir, "SapcarExtSarToTar");
    ::unlink(zip.c_str());
    return -1;
  }
  if (HlpZipFolder(dir.c_str(), zip.c_str()) != 0) {
    ::unlink(zip.c_str());
    if (!RemoveFolder(dir, "SapcarExtSarToTar")) return -1;
  }
  *zipPath = zip;
  *folderPath = dir;
  return 0;
}

int SapcarExtSarBufferToTar(const uint8_t* bytes, uint64_t length, std::string* zipPath, std::string* folderPath,
                            const char* folder) {
  zipPath->clear();
  folderPath->clear();
  if (!bytes || !folder || !gSettings.sapcarPath) return -1;
  int fd = -1;
  const std::string sar = MakeFile(gSettings.tempDir, ".sar", &fd);
  if (sar.empty() || !WriteAll(fd, bytes, length)) {
    QFTrcLog(QF_TRC_ERROR, "SapcarExtSarBufferToTar(): could not open %s for writing, aborting", sar.c_str());
    if (fd >= 0) ::close(fd);
    if (!sar.empty()) ::unlink(sar.c_str());
    return -1;
  }
  ::close(fd);
  const std::string dir = MakeFolder(gSettings.tempDir);
  const std::string tar = ReserveFile(folder, ".tar");
  if (dir.empty() || tar.empty()) {
    ::unlink(sar.c_str());
    if (!dir.empty()) RemoveFolder(dir, "SapcarExtSarBufferToTar");
    if (!tar.empty()) ::unlink(tar.c_str());
    return -1;
  }
  QFTrcLog(QF_TRC_DEBUG, "SapcarExtSarBufferToTar(): starting SAPCAR extraction");
  std::string command;
  const int status = RunSapcar(sar, dir, &command);
  if (status != 0) {
    QFTrcLog(QF_TRC_ERROR, "SapcarExtSarBufferToTar(): %s returned %d, aborting", command.c_str(), status);
    ::unlink(sar.c_str());
    ::unlink(tar.c_str());
    RemoveFolder(dir, "SapcarExtSarBufferToTar");
    return -1;
  }
  if (HlpZipFolder(dir.c_str(), tar.c_str()) != 0) {
    QFTrcLog(QF_TRC_ERROR, "SapcarExtSarBufferToTar(): Failed to create temp Archive");
    ::unlink(sar.c_str());
    ::unlink(tar.c_str());
    if (!RemoveFolder(dir, "SapcarExtSarBufferToTar")) return -1;
  }
  ::unlink(sar.c_str());
  *zipPath = tar;
  *folderPath = dir;
  return 0;
}

int ExtractSapcarInt(const char* archivePath, std::string* zipPath, std::string* folderPath, const char* folder) {
  zipPath->clear();
  folderPath->clear();
  if (!archivePath || !folder) return -1;
  const std::string dir = MakeFolder(folder);
  if (dir.empty()) return -1;
  QFTrcLog(QF_TRC_DEBUG, "ExtractSapcarInt(): Extracting SAPCAR file %s to %s", archivePath, dir.c_str());
  char error[256] = "";
  SapcarEntry* list = SapcarExtractFile(archivePath, dir.c_str(), error);
  if (!list) {
    QFTrcLog(QF_TRC_ERROR, "ExtractSapcarInt(): ExtractSar() failed: %s", error);
    RemoveFolder(dir, "ExtractSapcarInt");
    return -1;
  }
  SapcarFreeEntries(list);
  // The name of a ZIP archive of the folder, as the other routines give one; nothing is written.
  *zipPath = gSettings.tempDir + "/" + dir.substr(dir.rfind('/') + 1) + ".zip";
  *folderPath = dir;
  return 0;
}

int SapcarIntSarBufferToTar(const uint8_t* bytes, uint64_t length, std::string* path) {
  path->clear();
  if (!bytes) return -1;
  int fd = -1;
  const std::string sar = MakeFile(gSettings.tempDir, ".sar", &fd);
  if (sar.empty() || !WriteAll(fd, bytes, length)) {
    QFTrcLog(QF_TRC_ERROR, "SapcarIntSarBufferToTar(): could not open %s for writing, aborting", sar.c_str());
    if (fd >= 0) ::close(fd);
    if (!sar.empty()) ::unlink(sar.c_str());
    return -1;
  }
  ::close(fd);
  *path = sar;
  return 0;
}

int SapcarExtNop(const char*, const char*) { return 0; }
