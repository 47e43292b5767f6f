// Test fixture for everything that reads the configuration through the installation directory:
// a private directory, a registry file that names it, and a qfvsa31.cfg written by the test.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/names.h"

namespace qf::testing {

class InstallDirFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qf_instXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    registry_ = dir_ + "/registry.ini";
    std::ofstream(registry_) << "[" << qf::names::kProductRegistryKey << "]\nInstall_Dir=" << dir_ << "\n";
    setenv(qf::names::kRegistryEnv, registry_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv(qf::names::kRegistryEnv);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void write_config(const std::string& text) { std::ofstream(dir_ + "/" + qf::names::kConfigFile) << text; }
  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_, registry_;
};

}  // namespace qf::testing
