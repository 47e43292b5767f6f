// A fake SAP host for the adapter's tests: a private base directory with its own copy of
// vsa-adapter.so (so every test gets a fresh library instance), optionally the fake vsa-core,
// a registry file naming an installation directory, and the environment that points at them.
// The seven exports are resolved by name, as the host does.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/loader.h"
#include "vsa/adapter.h"
#include "vsa/globals.h"

namespace qf::test {

// One line of the fake core's record: the event and its key=value pairs.
struct CoreEvent {
  std::string event;
  std::map<std::string, std::string> fields;
  const std::string& operator[](const std::string& key) const {
    static const std::string kMissing = "<missing>";
    auto it = fields.find(key);
    return it == fields.end() ? kMissing : it->second;
  }
};

inline std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteWhole(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

enum class CoreKind { kNone, kComplete, kWithoutEnd };

class FakeHost : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qf_adapter_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    base_ = root_ / "base";
    install_ = root_ / "install";
    std::filesystem::create_directories(base_);
    std::filesystem::create_directories(install_);
    std::filesystem::copy_file(QF_ADAPTER_SO, base_ / "vsa-adapter.so");
    WriteWhole(root_ / "registry.ini",
               "[HKLM\\Software\\quillfern\\ScanGuard3]\nInstall_Dir=" + install_.string() + "\n");
    setenv("QF_REGISTRY", (root_ / "registry.ini").c_str(), 1);
    setenv("DOV_UVE", (base_ / "vsa-adapter.so").c_str(), 1);
    setenv("SAPSYSTEMNAME", "T01", 1);
    setenv("FAKE_CORE_LOG", CoreLogPath().c_str(), 1);
    for (const char* name : {"FAKE_CORE_INIT_RC", "FAKE_CORE_SCAN_RC", "FAKE_CORE_RELEASE_RC", "FAKE_CORE_END_RC",
                             "FAKE_CORE_LEGACY", "FAKE_CORE_ENGINE", "FAKE_CORE_STARTUP_NAME", "FAKE_CORE_SID",
                             "FAKE_CORE_BASEDIR", "FAKE_CORE_CLEAR_STRINGS", "FAKE_CORE_EPO_SEM",
                             "FAKE_CORE_RELEASE_DELAY_MS"}) {
      unsetenv(name);
    }
  }

  void TearDown() override {
    // A host ends with VsaCleanup; without it the state block and the trace stay allocated.
    if (cleanup) {
      cleanup();
    }
    if (library_) {
      qf::platform::library_close(library_);
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Puts a fake vsa-core into `dir` (the base directory unless given).
  void InstallCore(CoreKind kind = CoreKind::kComplete, const std::filesystem::path& dir = {}) {
    const std::filesystem::path target = (dir.empty() ? base_ : dir) / "vsa-core.so";
    std::filesystem::remove(target);
    if (kind == CoreKind::kComplete) {
      std::filesystem::copy_file(QF_FAKE_CORE_SO, target);
    } else if (kind == CoreKind::kWithoutEnd) {
      std::filesystem::copy_file(QF_FAKE_CORE_WITHOUT_END_SO, target);
    }
  }

  // The installation directory's configuration file.
  void WriteInstallConfig(const std::string& text) { WriteWhole(install_ / "qfvsa31.cfg", text); }
  // The configuration file beside the adapter (found through DOV_UVE).
  void WriteBaseConfig(const std::string& text) { WriteWhole(base_ / "qfvsa31.cfg", text); }
  // A TRACE section that writes every line to TracePath().
  std::string TraceSection() const { return "[TRACE]\nTRACEFILE=" + (root_ / "trace").string() + "\nTRACELEVEL=7\n"; }
  std::filesystem::path TracePath() const { return root_ / "trace_VSA.log"; }
  std::string Trace() const { return ReadWhole(TracePath()); }
  std::filesystem::path CoreLogPath() const { return root_ / "core.log"; }

  // Opens the test's copy of the adapter and resolves the seven exports.
  void LoadAdapter() {
    std::string error;
    library_ = qf::platform::library_open((base_ / "vsa-adapter.so").c_str(), &error);
    ASSERT_NE(library_, nullptr) << error;
    Resolve(&startup, "VsaStartup");
    Resolve(&getConfig, "VsaGetConfig");
    Resolve(&init, "VsaInit");
    Resolve(&scan, "VsaScan");
    Resolve(&releaseScan, "VsaReleaseScan");
    Resolve(&end, "VsaEnd");
    Resolve(&cleanup, "VsaCleanup");
  }

  std::vector<CoreEvent> CoreEvents() const {
    std::vector<CoreEvent> events;
    std::istringstream lines(ReadWhole(CoreLogPath()));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      CoreEvent event;
      words >> event.event;
      std::string word;
      while (words >> word) {
        auto eq = word.find('=');
        if (eq != std::string::npos) {
          event.fields[word.substr(0, eq)] = word.substr(eq + 1);
        }
      }
      events.push_back(std::move(event));
    }
    return events;
  }

  // The names of the recorded events in order ("loaded init scan ...").
  std::string CoreEventNames() const {
    std::string names;
    for (const CoreEvent& event : CoreEvents()) {
      names += (names.empty() ? "" : " ") + event.event;
    }
    return names;
  }

  // The last recorded event of that name.
  CoreEvent LastCoreEvent(const std::string& name) const {
    CoreEvent last;
    for (const CoreEvent& event : CoreEvents()) {
      if (event.event == name) {
        last = event;
      }
    }
    return last;
  }

  std::filesystem::path root_, base_, install_;
  void* library_ = nullptr;
  VsaStartupFn startup = nullptr;
  VsaGetConfigFn getConfig = nullptr;
  VsaInitFn init = nullptr;
  VsaScanFn scan = nullptr;
  VsaReleaseScanFn releaseScan = nullptr;
  VsaEndFn end = nullptr;
  VsaCleanupFn cleanup = nullptr;

 private:
  template <typename Fn>
  void Resolve(Fn* slot, const char* name) {
    std::string error;
    void* symbol = qf::platform::library_symbol(library_, name, &error);
    ASSERT_NE(symbol, nullptr) << name << ": " << error;
    *slot = reinterpret_cast<Fn>(symbol);
  }
};

// A string parameter whose text the caller keeps alive.
inline VSA_PARAM StringParam(int32_t code, const char* text) {
  VSA_PARAM param{};
  param.StructSize = VSA_PARAM_SIZE;
  param.iParamCode = code;
  param.iValueType = VSA_TYPE_STRING;
  param.uiLength = text ? strlen(text) : 0;
  param.pszValue = const_cast<char*>(text);
  return param;
}

inline VSA_PARAM NumberParam(int32_t code, int32_t type, uint64_t length, uint64_t value) {
  VSA_PARAM param{};
  param.StructSize = VSA_PARAM_SIZE;
  param.iParamCode = code;
  param.iValueType = type;
  param.uiLength = length;
  param.uiValue = value;
  return param;
}

}  // namespace qf::test
