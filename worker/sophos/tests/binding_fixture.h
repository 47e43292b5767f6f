// Test support for the SAVI binding: a private base directory with the trace switched on (so that
// tests can read what the binding logged) and an engine version folder of the build's library and
// default virus data.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "runtime/log.h"
#include "savi_test_support.h"
#include "sophos/binding.h"
#include "trace_fixture.h"

namespace sophos_testing {

class BindingFixture : public qf::testing::InstallDirFixture {
 protected:
  void SetUp() override {
    InstallDirFixture::SetUp();
    write_config("[TRACE]\nTRACEFILE = " + dir_ + "/trace\nTRACELEVEL = 7\n");
    QFTrcInit(nullptr, QF_TRC_SUFFIX_WORKER);
  }
  void TearDown() override {
    if (engine_) SeaUnloadSavi(engine_.get());
    QFTrcCloseTrace();
    InstallDirFixture::TearDown();
  }
  std::string Trace() const { return read_file(dir_ + "/trace_SEA.log"); }

  // An engine pointed at <base>/sophos/<folder>; not loaded yet.
  SeaSophosEngine* Engine(const std::string& folder = "default") {
    engine_ = std::make_unique<SeaSophosEngine>();
    engine_->basedir = dir_;
    engine_->timestamp = folder;
    return engine_.get();
  }
  // An engine loaded and started on the build's default virus data.
  SeaSophosEngine* StartedEngine() {
    savi::testing::InstallSaviFolder(dir_);
    SeaSophosEngine* engine = Engine();
    EXPECT_EQ(SeaLoadlib_libengine(engine), 0) << engine->load_error;
    EXPECT_EQ(SeaStartSavi(engine), 0);
    return engine;
  }

  // Scans `data` as a request would bring it; the reply lives in a block of exactly its own size,
  // so a write past any of its fields is caught by the address sanitizer.
  std::unique_ptr<SeaReply> Scan(SeaAction action, const std::string& object, std::string* data,
                                 uint32_t parameter = SEA_PARAM_EXTRACT) {
    auto reply = std::make_unique<SeaReply>();
    std::memset(reply.get(), 0, sizeof *reply);
    SeaSophosScan(engine_.get(), action, object, parameter, reinterpret_cast<uint8_t*>(data->data()), data->size(),
                  reply.get());
    return reply;
  }

  std::unique_ptr<SeaSophosEngine> engine_;
};

template <class T>
constexpr T Val(T value) {
  return value;
}

}  // namespace sophos_testing
