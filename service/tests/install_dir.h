// Test fixture for code that reads the configuration through the installation directory: a
// private directory, a registry file naming it (through QF_REGISTRY), and a qfvsa31.cfg the test
// writes.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/names.h"

class InstallDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qf_ctlinstXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::ofstream(dir_ + "/registry.ini") << "[" << qf::names::kProductRegistryKey << "]\nInstall_Dir=" << dir_
                                          << "\n";
    setenv(qf::names::kRegistryEnv, (dir_ + "/registry.ini").c_str(), 1);
  }
  void TearDown() override {
    unsetenv(qf::names::kRegistryEnv);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void write_config(const std::string& text) { std::ofstream(dir_ + "/" + qf::names::kConfigFile) << text; }

  std::string dir_;
};
