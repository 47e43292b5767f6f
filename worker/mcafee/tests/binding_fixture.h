// Test support for the McAfee binding: a private base directory with the trace switched on (so
// that tests can read what the binding logged), an engine version folder of the build's engine
// library and virus data, and requests built the way vsa-core sends them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "mcafee/binding.h"
#include "mscan_test_support.h"
#include "runtime/log.h"
#include "trace_fixture.h"

using mscan::testing::Val;

namespace mcafee_testing {

class BindingFixture : public qf::testing::InstallDirFixture {
 protected:
  void SetUp() override {
    InstallDirFixture::SetUp();
    write_config("[TRACE]\nTRACEFILE = " + dir_ + "/trace\nTRACELEVEL = 7\n");
    QFTrcInit(nullptr, QF_TRC_SUFFIX_WORKER);
  }
  void TearDown() override {
    QFTrcCloseTrace();
    InstallDirFixture::TearDown();
  }
  std::string Trace() const { return read_file(dir_ + "/trace_SEA.log"); }

  // An engine pointed at <base>/mcafee/<folder>; not loaded yet.
  std::unique_ptr<SeaMcAfeeEngine> Engine(const std::string& folder = "default") {
    auto engine = std::make_unique<SeaMcAfeeEngine>();
    engine->basedir = dir_;
    engine->timestamp = folder;
    return engine;
  }
  // An engine loaded and started on the build's default virus data (and the build's library, or
  // `library`).
  std::unique_ptr<SeaMcAfeeEngine> StartedEngine(const std::string& folder = "default",
                                                 const std::string& library = mscan::testing::DefaultLibrary()) {
    mscan::testing::InstallEngineFolder(dir_, folder, library);
    auto engine = Engine(folder);
    EXPECT_EQ(SeaLoadlib_libengine(engine.get()), 0) << engine->load_error;
    EXPECT_EQ(SeaStartEngine(engine.get()), 0);
    return engine;
  }
};

inline SeaRequest Request(SeaAction action, const std::string& object, uint32_t length, uint32_t parameter = 0) {
  SeaRequest request;
  std::memset(&request, 0, sizeof request);
  request.mtype = 0x8001;
  request.action = static_cast<int32_t>(action);
  request.JobID = 42;
  request.Len = length;
  request.Parameter = parameter;
  std::snprintf(request.SID, sizeof request.SID, "%s", "QF1");
  std::snprintf(request.Object, sizeof request.Object, "%s", object.c_str());
  return request;
}

// Scans `data` as vsa-core would send it; the reply lives in a block of exactly its own size, so a
// write past any of its fields is caught by the address sanitizer.
inline std::unique_ptr<SeaReply> Scan(SeaMcAfeeEngine* engine, SeaAction action, const std::string& object,
                                      const std::string& data, uint32_t parameter = 0) {
  auto reply = std::make_unique<SeaReply>();
  SeaRequest request = Request(action, object, static_cast<uint32_t>(data.size()), parameter);
  SeaScanObject(engine, request, reinterpret_cast<const uint8_t*>(data.data()), data.size(), reply.get());
  return reply;
}

}  // namespace mcafee_testing
