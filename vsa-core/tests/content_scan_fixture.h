// Test support: the buffer scan in-process with real libmagic, real job ids and the real content
// checks, in front of a scripted engine on the scan queue that answers "infected" for data holding
// kMarker. Content checks that look inside objects can be followed to the bytes the engine saw.
#pragma once

#include <czmq.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "buffer_details.h"
#include "content/mime_tables.h"
#include "core_fixture.h"
#include "core_state.h"
#include "engine_request.h"
#include "runtime/environment.h"
#include "init_state.h"
#include "jobid.h"
#include "magic_lib.h"
#include "records.h"
#include "runtime/curve.h"
#include "runtime/log.h"
#include "scan_options.h"
#include "settings.h"

namespace qf::coretest {

constexpr char kMarker[] = "QF-TEST-MALWARE";

inline SeaReply make_reply(uint32_t mtype, int32_t rc, const char* text, const char* virus = "", uint32_t detection = 0,
                    uint32_t category = 0) {
  SeaReply r{};
  r.mtype = mtype;
  r.rc = rc;
  r.detection = detection;
  r.category = category;
  std::snprintf(r.text, sizeof r.text, "%s", text);
  std::snprintf(r.virusname, sizeof r.virusname, "%s", virus);
  return r;
}
inline std::string bytes_of(const SeaReply& r) { return std::string(reinterpret_cast<const char*>(&r), sizeof r); }

// The scan queue: a REP socket that records every request and answers with the bytes `answer`
// gives for it (by default: infected for data holding the marker, clean otherwise).
class Engine {
 public:
  using Answer = std::function<std::string(const SeaRequest&, const std::string&)>;
  Engine(int port, std::string keys) : port_(port), keys_(std::move(keys)) {
    std::string error;
    EXPECT_TRUE(qf::curve::EnsureKeys(keys_, &error)) << error;
    zsys_handler_set(nullptr);
    answer_ = [](const SeaRequest& q, const std::string& data) {
      if (data.find(kMarker) != std::string::npos) {
        return bytes_of(make_reply(SeaReplyType(q.JobID), SEA_RC_INFECTED, "infected", "QF-Test-Malware", 1, 3));
      }
      return bytes_of(make_reply(SeaReplyType(q.JobID), SEA_RC_OK, "clean"));
    };
    // Bound before the test scans: a client that connected first would wait out a reconnect
    // interval and a CURVE handshake, which the request's slice of patience may not cover.
    zsock_t* socket = qf::curve::NewServer(ZMQ_REP, "tcp://127.0.0.1:" + std::to_string(port_), keys_, &error);
    if (!socket) {
      ADD_FAILURE() << "no scan queue: " << error;
      return;
    }
    thread_ = std::thread([this, socket] { serve(socket); });
  }
  ~Engine() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void answer(Answer a) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(a);
  }
  size_t requests() {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  SeaRequest request(size_t i) {
    std::lock_guard lock(mutex_);
    return requests_.at(i);
  }
  std::string data(size_t i) {
    std::lock_guard lock(mutex_);
    return data_.at(i);
  }

 private:
  // The scan queue as the service offers it: a CURVE server with the installation's keys.
  void serve(zsock_t* socket) {
    zpoller_t* poller = zpoller_new(socket, nullptr);
    while (!stop_) {
      if (zpoller_wait(poller, 50) != socket) continue;
      zmsg_t* msg = zmsg_recv(socket);
      if (!msg) continue;
      zframe_t* head = zmsg_pop(msg);
      zframe_t* body = zmsg_pop(msg);
      SeaRequest q{};
      if (head) std::memcpy(&q, zframe_data(head), std::min(zframe_size(head), sizeof q));
      const std::string data =
          body ? std::string(reinterpret_cast<const char*>(zframe_data(body)), zframe_size(body)) : std::string();
      std::string reply;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(q);
        data_.push_back(data);
        reply = answer_(q, data);
      }
      zsock_send(socket, "b", reply.data(), reply.size());
      zframe_destroy(&head);
      zframe_destroy(&body);
      zmsg_destroy(&msg);
    }
    zpoller_destroy(&poller);
    zsock_destroy(&socket);
  }

  int port_;
  std::string keys_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Answer answer_;
  std::vector<SeaRequest> requests_;
  std::vector<std::string> data_;
  std::thread thread_;
};

// The two ways of asking for active content to be blocked: the configuration's switch, and the
// host's action flag (0x12: scan and block active content) with the switch off.
struct BlockingWay {
  const char* how;
  int setting;  // BLOCKACTIVECONTENT
  uint32_t flags;
};
inline constexpr BlockingWay kBlockingWays[] = {{"BLOCKACTIVECONTENT = 1", 1, VSA_ACTION_SCAN},
                                                {"action flag 0x12", 0, VSA_ACTION_SCAN | VSA_ACTION_BLOCKACTIVE}};
static_assert((VSA_ACTION_SCAN | VSA_ACTION_BLOCKACTIVE) == 0x12u);

// A page, drawing or document that runs script in a browser, or its harmless twin.
struct MarkupConstruction {
  const char* what;
  const char* name;
  std::string data;
  int rc;
  const char* finding;  // how the finding's name begins; nullptr for a pass
};

// The process-wide state a scan needs, set up the way an initialisation leaves it: libmagic and
// the handles of slot 1, the job-id file and its semaphore, the MIME map, the settings.
class ContentScan : public BaseDirFixture {
 protected:
  void SetUp() override {
    BaseDirFixture::SetUp();
    write_config("");
    QFTrcInit(nullptr, QF_TRC_SUFFIX_CORE);
    std::snprintf(gBaseDir, sizeof gBaseDir, "%s", base_.c_str());
    std::snprintf(gSID, sizeof gSID, "%s", "PIP");
    VsaSetDefaults();
    gSettings.tempDir = temp_;
    gSettings.scanQueuePort = port_;
    gSettings.retries = 0;
    // Long enough for a loaded machine to carry a large object to the stand-in and back under the
    // sanitizers; no test here waits it out.
    gSettings.scanTimeoutMs = 60000;
    // The engine stand-in runs in no control-service process: requests wait for its replies as
    // for a service's, without looking for a process (a large object takes more than a glance).
    gSettings.serviceMode = 1;
    std::string error;
    {
      std::lock_guard lock(gMagicCS);
      ASSERT_EQ(VsaLoadLib_libmagic(&error), 0) << error;
      ASSERT_EQ(VsaOpenSlotMagic(VsaSlotAt(1), 0, (base_ + "/magic.mgc").c_str(), &error), 0) << error;
    }
    ASSERT_EQ(load_mime_mapping((base_ + "/mime_ext_map").c_str(), &gMimeExtMap), 0);
    ASSERT_EQ(load_mime_translation((base_ + "/mime-translation.tbl").c_str(), &gMimeTranslation), 0);
    gJobIdMutex = QFsem_open(("qf_jobid_" + sid_).c_str(), QF_O_CREAT, QF_SEM_MODE, 1, 1);
    ASSERT_NE(gJobIdMutex, nullptr);
    ASSERT_EQ(VsaOpenJobIdFile((temp_ + "/.qfvsa_jobid").c_str()), 0);
    ASSERT_EQ(VsaResetJobIdFile(), 0);
    engine_ = std::make_unique<Engine>(port_, qf::curve::KeysDir(base_));
  }
  void TearDown() override {
    engine_.reset();
    VsaFreeScanInfo(&si_);
    VsaFreeScanOptions(&options_);
    VsaCloseJobIdFile();
    QFsem_close(gJobIdMutex);
    gJobIdMutex = nullptr;
    free_mime_list(&gMimeExtMap);
    free_mime_list(&gMimeTranslation);
    {
      std::lock_guard lock(gMagicCS);
      VsaCloseSlotMagic(VsaSlotAt(1));
      VsaUnloadLib_libmagic();
    }
    QFTrcCloseTrace();
    BaseDirFixture::TearDown();
  }

  // One top-level scan with fresh records (the options from the settings as they are now).
  int scan(const char* name, std::string_view data, uint32_t flags = VSA_ACTION_SCAN) {
    VsaFreeScanInfo(&si_);
    VsaFreeScanOptions(&options_);
    si_ = static_cast<VSA_SCANINFO*>(std::calloc(1, sizeof(VSA_SCANINFO)));
    si_->StructSize = VSA_SCANINFO_SIZE;
    options_ = VsaScanOptions{};
    VsaFillScanOptions(&options_);
    options_.actionFlags = flags;
    reply_ = SeaReply{};
    request_ = SeaRequest{};
    message_ = "unset";
    std::memset(extension_, 0, sizeof extension_);
    sp_ = buffer_param(name, data, flags);
    return VsaScanBuffer(1, &sp_, si_, &options_, extension_, &message_, &request_, &reply_, false);
  }

  // One top-level scan: its result and the name of its first finding ("-6 Directory traversal"),
  // or "0".
  std::string verdictOf(const char* name, std::string_view data) {
    const int r = scan(name, data);
    if (r == 0) return "0";
    return std::to_string(r) + " " + (si_->uiInfections > 0 ? si_->p_virusinfo[0].pszVirusName : message_);
  }

  // Each construction through the buffer scan, blocked by the configuration and by the host's
  // flag: a finding is refused with its name and passes without active-content blocking, a
  // harmless twin passes with no virus entry.
  void expectConstructions(const std::vector<MarkupConstruction>& cases) {
    for (const BlockingWay& how : kBlockingWays) {
      SCOPED_TRACE(how.how);
      for (const MarkupConstruction& c : cases) {
        SCOPED_TRACE(c.what);
        gSettings.blockActiveContent = how.setting;
        ASSERT_EQ(scan(c.name, c.data, how.flags), c.rc) << message_;
        if (c.finding == nullptr) {
          EXPECT_EQ(si_->uiInfections, 0u);
          EXPECT_EQ(reply_.rc, SEA_RC_OK);
          continue;
        }
        ASSERT_EQ(si_->uiInfections, 1u);
        EXPECT_EQ(std::string(si_->p_virusinfo[0].pszVirusName).rfind(c.finding, 0), 0u)
            << si_->p_virusinfo[0].pszVirusName;
        EXPECT_EQ(reply_.rc, SEA_RC_ACTIVE_CONTENT);
        gSettings.blockActiveContent = 0;
        EXPECT_EQ(scan(c.name, c.data, VSA_ACTION_SCAN), 0) << message_;
      }
    }
  }

  std::unique_ptr<Engine> engine_;
  VSA_SCANINFO* si_ = nullptr;
  VsaScanOptions options_{};
  VSA_SCANPARAM sp_{};
  SeaReply reply_{};
  SeaRequest request_{};
  std::string message_;
  char extension_[VSA_EXTENSION_SIZE] = {};
};

}  // namespace qf::coretest
