// vsa-scan: plays the SAP application server's side of NW-VSI. It loads the adapter, calls
// VsaStartup, VsaGetConfig and VsaInit, scans every file given (VsaScan, VsaReleaseScan), and
// ends with VsaEnd and VsaCleanup, printing one line per file. Whatever fails, the calls that
// release what was obtained still run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "adapter_library.h"
#include "command_line.h"
#include "host_params.h"
#include "platform/names.h"
#include "report.h"

using namespace qf::vsascan;

namespace {

void ReportCall(const char* call, int rc, const char* text = nullptr) {
  fprintf(stderr, "vsa-scan: %s failed: %s%s%s\n", call, ResultText(rc).c_str(), text && *text ? ": " : "",
          text ? text : "");
}

// Opens a regular file for reading; -1 with the reason in `error`. Nothing but a regular file is
// opened for long: a named pipe or a device would hold the host (a pipe until a writer comes, a
// device for ever), so the name is looked at first and the descriptor, opened without blocking,
// is checked again.
int OpenRegular(const std::string& path, std::string* error) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    *error = std::string("cannot open: ") + strerror(errno);
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    *error = "not a regular file";
    return -1;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("cannot open: ") + strerror(errno);
    return -1;
  }
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    *error = "not a regular file";
    return -1;
  }
  return fd;
}

// Closes a descriptor at the end of its scope.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) {
      close(fd);
    }
  }
};

// Reads from `fd` into `into` (at most `room` bytes): the count, or -1 after an error other than
// EINTR.
ssize_t ReadSome(int fd, uint8_t* into, size_t room) {
  ssize_t n;
  do {
    n = read(fd, into, room);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Reads a regular file whole; false with the reason in `error`. A file larger than the memory the
// program may take is refused like an unreadable one: the host answers every file it is given,
// and the next one is still scanned.
bool ReadObject(const std::string& path, std::vector<uint8_t>* data, std::string* error) {
  const Descriptor file{OpenRegular(path, error)};
  if (file.fd < 0) {
    return false;
  }
  struct stat info {};
  if (fstat(file.fd, &info) != 0) {
    *error = std::string("cannot read: ") + strerror(errno);
    return false;
  }
  // The whole size at once: a buffer grown while reading would ask for up to twice as much.
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  try {
    data->resize(static_cast<size_t>(size));
  } catch (const std::exception& e) {
    *error = "cannot hold " + std::to_string(size) + " bytes in memory: " + e.what();
    return false;
  }
  size_t filled = 0;
  ssize_t n = 1;
  while (filled < data->size() && (n = ReadSome(file.fd, data->data() + filled, data->size() - filled)) > 0) {
    filled += static_cast<size_t>(n);
  }
  data->resize(filled);  // shorter when the file shrank meanwhile
  // It may also have grown since it was measured: what came after is read too.
  uint8_t chunk[65536];
  while (n > 0 && (n = ReadSome(file.fd, chunk, sizeof chunk)) > 0) {
    try {
      data->insert(data->end(), chunk, chunk + n);
    } catch (const std::exception& e) {
      *error = "cannot hold " + std::to_string(data->size() + static_cast<size_t>(n)) + " bytes in memory: " + e.what();
      return false;
    }
  }
  if (n < 0) {
    *error = std::string("cannot read: ") + strerror(errno);
    return false;
  }
  return true;
}

// A file object is handed over by path: the scanner opens it itself, so it must be a readable
// regular file.
bool CheckReadable(const std::string& path, std::string* error) {
  const int fd = OpenRegular(path, error);
  if (fd < 0) {
    return false;
  }
  close(fd);
  return true;
}

// Releases the scan information at the end of its scope, unless Release() did so before.
class ScanInfoHolder {
 public:
  explicit ScanInfoHolder(AdapterLibrary& adapter) : adapter_(adapter) {}
  ~ScanInfoHolder() {
    if (info_) {
      adapter_.releaseScan(&info_);
    }
  }
  ScanInfoHolder(const ScanInfoHolder&) = delete;
  ScanInfoHolder& operator=(const ScanInfoHolder&) = delete;
  VSA_SCANINFO** address() { return &info_; }
  const VSA_SCANINFO* get() const { return info_; }
  // VsaReleaseScan's result; VSA_OK when there is nothing to release.
  int Release() { return info_ ? adapter_.releaseScan(&info_) : VSA_OK; }

 private:
  AdapterLibrary& adapter_;
  VSA_SCANINFO* info_ = nullptr;
};

// The line of a file that was not handed to the adapter, and its exit status.
int NotScanned(const std::string& file, const std::string& why, bool json) {
  ObjectOutcome outcome;
  outcome.object = file;
  outcome.hostError = why;
  PrintObject(stdout, outcome, json);
  return kExitNotAccepted;
}

// Scans one file; returns the exit status it stands for.
int ScanOne(AdapterLibrary& adapter, VSA_INIT* vsaInit, const ScanOptions& options, ParamList& optionParams,
            const std::string& file, uint32_t tag) {
  std::string error;
  std::vector<uint8_t> data;
  const bool ready = options.buffers ? ReadObject(file, &data, &error) : CheckReadable(file, &error);
  if (!ready) {
    return NotScanned(file, error, options.json);
  }

  VSA_SCANPARAM param{};
  param.StructSize = VSA_SCANPARAM_SIZE;
  param.iObjectType = options.buffers ? VSA_OBJECT_BUFFER : VSA_OBJECT_FILE;
  param.uiActionFlags = options.actions;
  param.pszObjectName = const_cast<char*>(file.c_str());
  // An empty file is an empty buffer, not a missing one: the adapter refuses a NULL data pointer
  // ("Buffer is NULL pointer"), and an empty vector may hand out exactly that.
  static uint8_t emptyBuffer = 0;
  param.p_data = !options.buffers ? nullptr : data.empty() ? &emptyBuffer : data.data();
  param.ObjectLength = options.buffers ? data.size() : 0;
  param.uiCallerTag = tag;

  ScanInfoHolder info(adapter);
  const int rc = adapter.scan(vsaInit, nullptr, &param, optionParams.options(), info.address());
  ObjectOutcome outcome;
  outcome.object = file;
  outcome.result = rc;
  outcome.info = info.get();
  PrintObject(stdout, outcome, options.json);
  int status = rc == VSA_OK ? kExitAccepted : kExitNotAccepted;
  if (int released = info.Release(); released != VSA_OK) {
    ReportCall("VsaReleaseScan", released);
    status = kExitFailure;
  }
  return status;
}

// ScanOne, and for a file whose handling ends in an exception (no memory left for the line
// itself) a line that says so: the next file is still scanned.
int ScanOneGuarded(AdapterLibrary& adapter, VSA_INIT* vsaInit, const ScanOptions& options, ParamList& optionParams,
                   const std::string& file, uint32_t tag) {
  try {
    return ScanOne(adapter, vsaInit, options, optionParams, file, tag);
  } catch (const std::exception& e) {
    fflush(stdout);
    fprintf(stderr, "vsa-scan: %s: not answered: %s\n", file.c_str(), e.what());
    return kExitNotAccepted;
  }
}

int RunHost(AdapterLibrary& adapter, const ScanOptions& options, ParamList& initParams, ParamList& optionParams) {
  int rc = adapter.startup();
  if (rc != VSA_OK) {
    ReportCall("VsaStartup", rc);
    return kExitFailure;
  }
  int status = kExitAccepted;
  VSA_CONFIG* config = nullptr;
  rc = adapter.getConfig(&config);
  if (rc != VSA_OK) {
    ReportCall("VsaGetConfig", rc);
    status = kExitFailure;
  } else if (options.printConfig) {
    PrintConfig(stdout, config);
  }

  VSA_INIT* vsaInit = nullptr;
  if (!options.files.empty() && status == kExitAccepted) {
    rc = adapter.init(nullptr, initParams.init(), &vsaInit);
    if (rc != VSA_OK) {
      ReportCall("VsaInit", rc, vsaInit ? vsaInit->pszErrorText : nullptr);
      status = kExitFailure;
    } else {
      if (options.printInfo) {
        PrintInit(stdout, vsaInit, options.json);
      }
      for (size_t i = 0; i < options.files.size(); ++i) {
        status = std::max(status, ScanOneGuarded(adapter, vsaInit, options, optionParams, options.files[i],
                                                 static_cast<uint32_t>(i + 1)));
      }
    }
  }

  // The end releases the configuration record and, after a failed initialisation, whatever
  // vsa-core built for it.
  rc = adapter.end(vsaInit ? &vsaInit : nullptr, &config);
  if (rc != VSA_OK) {
    ReportCall("VsaEnd", rc);
    status = kExitFailure;
  }
  rc = adapter.cleanup();
  if (rc != VSA_OK) {
    ReportCall("VsaCleanup", rc);
    status = kExitFailure;
  }
  return status;
}

int Main(int argc, char** argv) {
  ScanOptions options;
  std::string error;
  switch (ParseCommandLine(argc, argv, &options, &error)) {
    case ParseResult::kHelp:
      fputs(UsageText(), stdout);
      return kExitAccepted;
    case ParseResult::kVersion:
      printf("vsa-scan %s\n", QF_VERSION_TEXT);
      return kExitAccepted;
    case ParseResult::kError:
      fprintf(stderr, "vsa-scan: %s\n%s", error.c_str(), UsageText());
      return kExitFailure;
    case ParseResult::kRun:
      break;
  }

  ParamList initParams, optionParams;
  BuildInitParams(options, &initParams);
  if (!BuildOptionParams(options, &optionParams, &error)) {
    fprintf(stderr, "vsa-scan: %s\n", error.c_str());
    return kExitFailure;
  }

  // The adapter finds its base directory in DOV_UVE, as it does inside an SAP host.
  const std::string adapterPath = AdapterPath(options.adapter);
  if (setenv(qf::names::kAdapterPathEnv, adapterPath.c_str(), 1) != 0) {
    fprintf(stderr, "vsa-scan: cannot set %s: %s\n", qf::names::kAdapterPathEnv, strerror(errno));
    return kExitFailure;
  }
  AdapterLibrary adapter;
  if (!adapter.Open(adapterPath, &error)) {
    fprintf(stderr, "vsa-scan: cannot load the adapter %s: %s\n", adapterPath.c_str(), error.c_str());
    return kExitFailure;
  }
  return RunHost(adapter, options, initParams, optionParams);
}

}  // namespace

// No exception leaves the program: one that is not caught where it arises ends it with the usage
// and failure status, with its reason.
int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "vsa-scan: %s\n", e.what());
  } catch (...) {
    fprintf(stderr, "vsa-scan: unknown failure\n");
  }
  return kExitFailure;
}
