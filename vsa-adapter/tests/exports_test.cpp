// The adapter shows the host its seven NW-VSI functions and nothing else: no copy of the runtime,
// the C++ library or its own helpers may leak into the host's symbol space.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/loader.h"
#include "platform/process.h"
#include "vsa/adapter.h"

namespace {

// The defined dynamic symbols of a shared object, as nm lists them.
std::set<std::string> DefinedDynamicSymbols(const char* path) {
  char name[] = "/tmp/qf_adapter_nm_XXXXXX";
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  qf::platform::SpawnOptions options;
  options.stdout_fd = fd;
  qf::platform::Process nm = qf::platform::spawn({"/usr/bin/nm", "-D", "--defined-only", path}, options);
  EXPECT_TRUE(nm.valid());
  EXPECT_EQ(nm.wait(30000), qf::platform::WaitResult::kExited);
  EXPECT_EQ(nm.exit_code(), 0);
  close(fd);
  std::ifstream in(name);
  std::set<std::string> symbols;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string address, kind, symbol;
    if (words >> address >> kind >> symbol) {
      symbols.insert(symbol);
    }
  }
  unlink(name);
  return symbols;
}

TEST(AdapterExports, ExactlyTheSevenNwVsiFunctions) {
  const std::set<std::string> expected(std::begin(kNwVsiExports), std::end(kNwVsiExports));
  ASSERT_EQ(expected.size(), 7u);
  EXPECT_EQ(DefinedDynamicSymbols(QF_ADAPTER_SO), expected);
}

TEST(AdapterExports, ResolvableByNameWhileTheRuntimeStaysHidden) {
  std::string error;
  void* library = qf::platform::library_open(QF_ADAPTER_SO, &error);
  ASSERT_NE(library, nullptr) << error;
  for (const char* name : kNwVsiExports) {
    EXPECT_NE(qf::platform::library_symbol(library, name, &error), nullptr) << name << ": " << error;
  }
  for (const char* hidden : {"QFTrcLog", "QFTrcInit", "IniParse", "HlpGetVsaLibDir", "gBaseDir", "QFsem_close"}) {
    EXPECT_EQ(qf::platform::library_symbol(library, hidden, &error), nullptr) << hidden;
  }
  qf::platform::library_close(library);
}

}  // namespace
