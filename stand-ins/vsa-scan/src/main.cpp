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

// Reads a regular file whole; false with the reason in `error`.
bool ReadObject(const std::string& path, std::vector<uint8_t>* data, std::string* error) {
  const int fd = OpenRegular(path, error);
  if (fd < 0) {
    return false;
  }
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n == 0) {
      break;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      *error = std::string("cannot read: ") + strerror(errno);
      close(fd);
      return false;
    }
    data->insert(data->end(), chunk, chunk + n);
  }
  close(fd);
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

// Scans one file; returns the exit status it stands for.
int ScanOne(AdapterLibrary& adapter, VSA_INIT* vsaInit, const ScanOptions& options, ParamList& optionParams,
            const std::string& file, uint32_t tag) {
  ObjectOutcome outcome;
  outcome.object = file;
  std::vector<uint8_t> data;
  const bool ready = options.buffers ? ReadObject(file, &data, &outcome.hostError)
                                     : CheckReadable(file, &outcome.hostError);
  if (!ready) {
    PrintObject(stdout, outcome, options.json);
    return kExitNotAccepted;
  }

  VSA_SCANPARAM param{};
  param.StructSize = VSA_SCANPARAM_SIZE;
  param.iObjectType = options.buffers ? VSA_OBJECT_BUFFER : VSA_OBJECT_FILE;
  param.uiActionFlags = options.actions;
  param.pszObjectName = const_cast<char*>(file.c_str());
  param.p_data = options.buffers ? data.data() : nullptr;
  param.ObjectLength = options.buffers ? data.size() : 0;
  param.uiCallerTag = tag;

  VSA_SCANINFO* info = nullptr;
  const int rc = adapter.scan(vsaInit, nullptr, &param, optionParams.options(), &info);
  outcome.result = rc;
  outcome.info = info;
  PrintObject(stdout, outcome, options.json);
  int status = rc == VSA_OK ? kExitAccepted : kExitNotAccepted;
  if (info) {
    if (int released = adapter.releaseScan(&info); released != VSA_OK) {
      ReportCall("VsaReleaseScan", released);
      status = kExitFailure;
    }
  }
  return status;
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
        status = std::max(status,
                          ScanOne(adapter, vsaInit, options, optionParams, options.files[i], static_cast<uint32_t>(i + 1)));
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

}  // namespace

int main(int argc, char** argv) {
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
