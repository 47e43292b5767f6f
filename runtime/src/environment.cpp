// The program's surroundings: installation directory, base directory, SAP system id,
// environment values and the parent process.
#include "runtime/environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/names.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "runtime/log.h"
#include "runtime/strings.h"

char gBaseDir[260];

namespace {

constexpr size_t kPathMax = 260;

}  // namespace

int HlpGetInstallDir(char* buffer) {
  std::string value;
  switch (qf::platform::registry_read(qf::names::kProductRegistryKey, qf::names::kInstallDirValue, &value)) {
    case qf::platform::RegistryResult::kKeyMissing:
      return 1;
    case qf::platform::RegistryResult::kValueMissing:
      return 2;
    case qf::platform::RegistryResult::kOk:
      break;
  }
  // A value that does not fit the caller's buffer cannot be read, as an over-long registry value.
  if (value.size() >= kPathMax) return 2;
  std::memcpy(buffer, value.c_str(), value.size() + 1);
  return 0;
}

int HlpGetVsaLibDir(char* errorText) {
  gBaseDir[0] = '\0';
  char value[kPathMax] = "";
  if (HlpGetEnv(qf::names::kAdapterPathEnv, value, sizeof value) == 0) {
    // Unset and empty both end here; an over-long value leaves the buffer empty as well, but is
    // reported by the directory test below like the other unusable values.
    if (!std::getenv(qf::names::kAdapterPathEnv) || !*std::getenv(qf::names::kAdapterPathEnv)) {
      std::snprintf(errorText, 1024, "Could not read DOV_UVE environment variable");
      return -1;
    }
  }
  if (const char* hit = qf::strcasestr(value, qf::names::kAdapterPrefix)) {
    // The directory is the text before the name without its separator. A name without any
    // directory in front of it gives no directory (not the character before the buffer).
    const size_t len = static_cast<size_t>(hit - value);
    if (len > 0) {
      std::memcpy(gBaseDir, value, len - 1);
      gBaseDir[len - 1] = '\0';
    }
  }
  struct stat st {};
  if (stat(gBaseDir, &st) != 0) {
    if (errno == ENOENT) {
      std::snprintf(errorText, 1024, "%s does not exist", gBaseDir);
      gBaseDir[0] = '\0';
    } else {
      std::snprintf(errorText, 1024, "DOV_UVE not set or invalid");
    }
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    std::snprintf(errorText, 1024, "%s is not a valid directory", gBaseDir);
    gBaseDir[0] = '\0';
    return -1;
  }
  return 0;
}

int HlpGetSAPSystemName(char* buffer, int size) {
  if (!buffer || size <= 0) return -1;
  std::memset(buffer, 0, static_cast<size_t>(size));
  // The id ends up in semaphore and file names: a value that does not fit whole is not used.
  if (HlpGetEnv(qf::names::kSapSystemEnv, buffer, static_cast<size_t>(size)) > 0) return 1;
  const std::string host = qf::platform::host_name();
  if (host.empty() || host.size() >= static_cast<size_t>(size)) return -1;
  std::memcpy(buffer, host.c_str(), host.size() + 1);
  return 0;
}

size_t HlpGetEnv(const char* name, char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  std::memset(buffer, 0, size);
  const char* value = std::getenv(name);
  if (!value || !*value) return 0;
  const size_t len = std::strlen(value);
  if (len >= size) return 0;
  std::memcpy(buffer, value, len + 1);
  return len;
}

qf::platform::Process HlpGetParentProcessHandle() {
  QFTrcLog(QF_TRC_DEBUG, "%s(): Getting handle to parent process", "HlpGetParentProcessHandle");
  qf::platform::Process parent = qf::platform::parent_process();
  if (!parent.valid()) return parent;
  QFTrcLog(QF_TRC_DEBUG, "%s(): Got the handle to parent process", "HlpGetParentProcessHandle");
  return parent;
}

int HlpWaitOrKillProcess(int processId, int milliseconds) {
  qf::platform::Process p = qf::platform::open_process(processId);
  if (!p.valid()) return 0;
  if (p.wait(milliseconds) == qf::platform::WaitResult::kExited) return 1;
  return p.terminate(1000) ? 2 : 0;
}

int HlpGetMemoryLoad() { return qf::platform::memory_load_percent(); }

int HlpIsExecutable(const char* path) {
  if (!path) return 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  unsigned char magic[4] = {0, 0, 0, 0};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const ssize_t n = regular ? read(fd, magic, sizeof magic) : 0;
  close(fd);
  if (!regular || access(path, X_OK) != 0) return 0;
  const bool elf = n == 4 && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
  const bool script = n >= 2 && magic[0] == '#' && magic[1] == '!';
  return elf || script ? 1 : 0;
}

void HlpPlatformStub() {}
