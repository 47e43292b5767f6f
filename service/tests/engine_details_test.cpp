// Reading the engine and virus-data versions out of the engine details file, as the worker writes
// it (CR CR LF line ends) and as other writers might (CR LF, LF), with the labelled line followed
// or not followed by a "Version:" line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine_details.h"

namespace {

class CtlEngineDetailsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qf_ctldetXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    base_ = dir;
    std::filesystem::create_directories(base_ + "/mcafee");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  void Write(const std::string& text) {
    std::ofstream(base_ + "/mcafee/EngineDetails", std::ios::binary | std::ios::trunc) << text;
  }
  std::string base_;
};

// The worker's form, with its line ends replaced by `eol`.
std::string WorkerForm(const std::string& eol) {
  std::string text =
      "Product Version: 3.1.13\nBuild: 873\n\nEngine Details:\nVersion: 5.8\n\nVirus Definitions Details:\n"
      "Version: 1001.0\n\nFile: /opt/Quillfern3x/mcafee/default/dat/avvnames.dat\nDate: 2.6.2025\n\n"
      "Last successful update installed on:Thu Jan  1 00:00:00 1970\n\n";
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += eol;
    } else {
      out += c;
    }
  }
  return out;
}

TEST_F(CtlEngineDetailsTest, LineEndsOfEveryWriter) {
  for (const char* eol : {"\r\r\n", "\r\n", "\n"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(eol)));
    Write(WorkerForm(eol));
    std::string engine, dat;
    EXPECT_EQ(CtlReadEngineDetails(base_, kCtlEngineDetailsLabel, &engine), 0);
    EXPECT_EQ(engine, "5.8");
    EXPECT_EQ(CtlReadEngineDetails(base_, kCtlDatDetailsLabel, &dat), 0);
    EXPECT_EQ(dat, "1001.0");
    EXPECT_TRUE(CtlEngineDetailsComplete(base_));
  }
}

TEST_F(CtlEngineDetailsTest, WhatFollowsTheLabel) {
  struct Case {
    const char* what;
    std::string text;
    int rc;
    const char* value;
  };
  const std::string long_path(5000, 'p');
  const Case cases[] = {
      {"label, then version", "Engine Details:\r\r\nVersion: 6.0\r\r\n", 0, "6.0"},
      {"label, then no version", "Engine Details:\r\r\nBuild: 6\r\r\n", -1, "not available"},
      {"label on the last line", "Engine Details:\r\r\n", -1, "not available"},
      {"version without a value", "Engine Details:\r\r\nVersion:\r\r\n", 0, ""},
      {"version and a blank only", "Engine Details:\r\r\nVersion: \r\r\n", 0, ""},
      {"a later block wins", "Engine Details:\nVersion: 5.1\nEngine Details:\nVersion: 5.2\n", 0, "5.2"},
      {"a later bad block spoils the result",
       "Engine Details:\nVersion: 5.1\nEngine Details:\nnothing\n", -1, "not available"},
      {"a long line is one line",
       "File: " + long_path + " Engine Details\nVersion: 7.7\n" + "Engine Details:\nVersion: 7.8\n", 0, "7.8"},
      {"label absent", "Product Version: 3.1.13\r\r\nBuild: 873\r\r\n", 0, "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(c.text);
    std::string value = "untouched";
    EXPECT_EQ(CtlReadEngineDetails(base_, kCtlEngineDetailsLabel, &value), c.rc);
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(CtlEngineDetailsTest, MissingOrIncompleteFile) {
  std::string value;
  EXPECT_EQ(CtlReadEngineDetails(base_, kCtlEngineDetailsLabel, &value), -1);
  EXPECT_FALSE(CtlEngineDetailsComplete(base_));
  // A worker that has truncated the file but not yet written it.
  Write("");
  EXPECT_FALSE(CtlEngineDetailsComplete(base_));
  // An engine without virus data names no version under the second label.
  Write("Engine Details:\r\r\nVersion: 5.8\r\r\n\r\r\nVirus Definitions Details:\r\r\n");
  EXPECT_FALSE(CtlEngineDetailsComplete(base_));
}

}  // namespace
