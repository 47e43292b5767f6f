// The two requests vsa-core sends to the scan queue. A reply frame shorter than its record is read
// as far as it goes; the rest of the record stays zero.
#include "engine_request.h"

#include <czmq.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "control_client.h"
#include "core_state.h"
#include "init_state.h"
#include "runtime/curve.h"
#include "runtime/environment.h"
#include "runtime/log.h"
#include "runtime/semaphore.h"
#include "runtime/strings.h"
#include "runtime/zmqclient.h"
#include "settings.h"

namespace {

constexpr int kInitTimeoutMs = 20000;

// Whether the caller of a request holds the start-up semaphore (the INIT request does: it is sent
// from inside the initialisation); read by the watcher of the wait.
bool gHoldsStartup = true;
bool gFreeStartup = false;

int attempts_for(size_t retries) { return static_cast<int>((retries > 1 ? retries : 1) + 1); }

// A client record with a fresh CURVE REQ socket to the scan queue, with the keys of the
// installation in the base directory; false, and why (naming a key file), when no socket could be
// made. The wait of every attempt is watched: a service that has ended is restarted and the
// request sent again at once, instead of waiting out the time-out on a queue that nobody serves.
bool open_client(qfzmq_client* client, const std::string& endpoint, int timeoutMs, bool holdsStartup,
                 std::string* why) {
  std::memset(client, 0, sizeof *client);
  qfzmq_init();
  const std::string keys = qf::curve::KeysDir(gBaseDir);
  client->endpoint = strdup(endpoint.c_str());
  client->keys_dir = strdup(keys.c_str());
  client->timeout_ms = timeoutMs;
  client->retries = static_cast<size_t>(std::max(gSettings.retries, 0));
  client->keep_waiting = VsaKeepWaitingForService;
  client->keep_waiting_arg = holdsStartup ? &gHoldsStartup : &gFreeStartup;
  if (!client->endpoint || !client->keys_dir) {
    *why = "out of memory";
    return false;
  }
  client->socket = qf::curve::NewClient(ZMQ_REQ, endpoint, keys, why);
  return client->socket != nullptr;
}

// The kept connection of each engine slot; an entry is used only under its slot's scan lock.
std::array<qfzmq_client, VSA_MAX_SLOTS> gSlotClients{};

void close_client(qfzmq_client* client) {
  qfzmq_destroy(client);
  std::memset(client, 0, sizeof *client);
}

// Closes what is left open when the process ends or vsa-core is unloaded without a last end. Runs
// before CZMQ's own end (registered after it), which would otherwise close the sockets under us.
void close_at_exit() {
  for (int slot = 1; slot <= VSA_MAX_SLOTS; ++slot) {
    VsaSlot* s = VsaSlotAt(static_cast<uint64_t>(slot));
    std::unique_lock lock(s->scanLock, std::try_to_lock);
    if (lock.owns_lock()) close_client(&gSlotClients[static_cast<size_t>(slot - 1)]);
  }
}

// The slot's client, ready for a request to the endpoint: the kept socket, or a new one when the
// slot has none or its socket leads elsewhere (a new configuration). false when no socket could
// be made, and why.
bool slot_client(qfzmq_client* client, const std::string& endpoint, int timeoutMs, std::string* why) {
  if (client->endpoint && endpoint != client->endpoint) close_client(client);
  if (client->endpoint && client->socket) {
    client->timeout_ms = timeoutMs;
    client->retries = static_cast<size_t>(std::max(gSettings.retries, 0));
    return true;
  }
  close_client(client);
  if (!open_client(client, endpoint, timeoutMs, false, why)) return false;
  // Registered with this library's own handle, so it runs when the library is unloaded (or the
  // process ends). std::atexit would not say so wherever atexit is not the C library's static
  // wrapper: a sanitizer's run-time exports its own, which runs at process exit only, after the
  // unload.
  struct CloseAtExit {
    ~CloseAtExit() { close_at_exit(); }
  };
  static const CloseAtExit registered;
  return true;
}

// ZeroMQ encrypts a message on its I/O thread into buffers of its own (the plain text with room
// for the nonce, the box, and the message that carries it: about three times the object) and ends
// the process when one of them cannot be had. Whether they could be is asked before the message
// is handed over, while the answer can still be a result for the host: the address space is
// reserved and given back untouched, which costs no memory.
constexpr uint64_t kMessageCopies = 3;
constexpr uint64_t kMessageSlack = 1u << 20;

bool room_for_message(uint64_t length) {
  if (length > (UINT64_MAX - kMessageSlack) / kMessageCopies) return false;
  const size_t size = static_cast<size_t>(kMessageCopies * length + kMessageSlack);
  void* room = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) return false;
  munmap(room, size);
  return true;
}

// Client records are destroyed on every path, so no socket outlives the call (or the library).
struct ClientGuard {
  qfzmq_client* client;
  ~ClientGuard() { qfzmq_destroy(client); }
};

}  // namespace

// The texts come from another process: they are cut at the end of their fields, whatever it sent.
void VsaReadInitReply(const void* data, size_t size, SeaInitReply* reply) {
  std::memset(reply, 0, sizeof *reply);
  if (data) std::memcpy(reply, data, std::min(size, sizeof *reply));
  reply->EngineName[sizeof reply->EngineName - 1] = '\0';
  reply->EngineVersion[sizeof reply->EngineVersion - 1] = '\0';
  reply->DATVersion[sizeof reply->DATVersion - 1] = '\0';
  reply->errortext[sizeof reply->errortext - 1] = '\0';
}

void VsaReadScanReply(const void* data, size_t size, SeaReply* reply) {
  std::memset(reply, 0, sizeof *reply);
  if (data) std::memcpy(reply, data, std::min(size, sizeof *reply));
  reply->text[sizeof reply->text - 1] = '\0';
  reply->virusname[sizeof reply->virusname - 1] = '\0';
}

std::string VsaScanQueueEndpoint() {
  return "tcp://" + gSettings.queueIp + ":" + std::to_string(gSettings.scanQueuePort);
}

void VsaFillScanRequest(SeaRequest* request, bool clean, int32_t jobId, uint64_t length, bool extract, const char* sid,
                        const char* objectName) {
  std::memset(request, 0, sizeof *request);
  request->mtype = SEA_MSG_REQUEST;
  request->action = static_cast<int32_t>(clean ? SeaAction::CLEAN_BUFFER : SeaAction::SCAN_BUFFER);
  request->JobID = static_cast<uint32_t>(jobId);
  request->Key = 0;
  request->Len = static_cast<uint32_t>(length);
  request->Parameter = extract ? SEA_PARAM_EXTRACT : 0;
  if (sid) std::memcpy(request->SID, sid, strnlen(sid, SEA_SID_MAX));
  if (objectName) std::memcpy(request->Object, objectName, strnlen(objectName, SEA_OBJECT_MAX));
}

int VsaSendInitRequest(SeaInitReply* reply, std::string* errorText) {
  const std::string endpoint = VsaScanQueueEndpoint();
  qfzmq_client client;
  ClientGuard guard{&client};
  // Every attempt of the INIT request is sent while the SAP-wide start-up semaphore is held: all of
  // them together stay within the start-up time-out.
  const int attempts = attempts_for(static_cast<size_t>(std::max(gSettings.retries, 0)));
  const int perAttempt = std::max(1000, std::min(kInitTimeoutMs, gStartupTimeout / attempts));
  std::string why;
  if (!open_client(&client, endpoint, perAttempt, true, &why)) {
    QFTrcLog(QF_TRC_ERROR, "VsaInit(): Failed get new REQ socket to %s: %s", endpoint.c_str(), why.c_str());
    *errorText = "Failed to allocate REQ socket: " + why;
    return 9;
  }
  uint8_t request[SEA_INIT_REQUEST_SIZE] = {};
  SeaRequest head{};
  head.mtype = SEA_MSG_REQUEST;
  head.action = static_cast<int32_t>(SeaAction::INIT);
  std::memcpy(request, &head, sizeof head);
  zmsg_t* message = zmsg_new();
  if (!message || zmsg_addmem(message, request, sizeof request) != 0) {
    QFTrcLog(QF_TRC_ERROR, "VsaInit(): Failed to allocate INIT request: %s", LastErrorText());
    zmsg_destroy(&message);
    *errorText = "Failed to allocate SEA_Init message";
    return 9;
  }
  const auto sent = std::chrono::steady_clock::now();
  zframe_t* frame = qfzmq_ppp_send_req_get_rep(&client, message);
  if (!frame) {
    const std::string reason = LastErrorText();
    const long long waited =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - sent).count();
    // The host's text stays short; the trace names the queue that did not answer, which is what an
    // operator compares with the ports the control service listens on.
    QFTrcLog(QF_TRC_ERROR,
             "VsaInit(): Error initializing the scan engine connection: no answer on the scan queue %s "
             "(QUEUE_IP %s, SCAN_QUEUE_PORT %d) within %lld s: %s",
             endpoint.c_str(), gSettings.queueIp.c_str(), gSettings.scanQueuePort, waited, reason.c_str());
    if (gSettings.serviceMode) {
      QFTrcLog(QF_TRC_ERROR,
               "VsaInit(): In service mode the control service listens on the queue ports of the qfvsa31.cfg of "
               "the installation its registry names; qfvsa31_<computer>.cfg and qfvsa31_<SID>.cfg are read by "
               "vsa-core only, so queue ports set there are called where no service listens");
    }
    *errorText = "Error initializing the scan engine connection";
    return 9;
  }
  VsaReadInitReply(zframe_data(frame), zframe_size(frame), reply);
  zframe_destroy(&frame);
  return 0;
}

int VsaEngineTimeout(const VsaSettings& s, const char* mimeType, bool archive, uint64_t length, uint64_t zipEntries) {
  const int base = s.scanTimeoutMs;
  QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer(): Configured scan timeout %d", base);
  if (!archive) return base;
  // 128 bits, so that no product of a configured rate and an object size can wrap.
  auto total = [base](unsigned __int128 extra) {
    const __int128 sum = static_cast<__int128>(base) + static_cast<__int128>(extra);
    return static_cast<int>(std::min<__int128>(std::max<__int128>(sum, INT_MIN), INT_MAX));
  };
  if (mimeType && qf::strcasecmp(mimeType, "application/zip") == 0 && s.perZipElementRead) {
    const uint64_t perElement =
        s.archiveExtraPerZipElement > 0 ? static_cast<uint64_t>(s.archiveExtraPerZipElement) : 0;
    const unsigned __int128 extra = static_cast<unsigned __int128>(perElement) * zipEntries;
    const int timeout = total(extra);
    QFTrcLog(
        QF_TRC_DEBUG,
        "VsaScanBuffer(): scan timeout adjusted to %d elements in the ZIP-file. Scan-Timeout: %d (%d ms + %d ms (%d "
        "x %d)",
        static_cast<int>(std::min<uint64_t>(zipEntries, INT_MAX)), timeout, base,
        static_cast<int>(std::min<unsigned __int128>(extra, INT_MAX)), static_cast<int>(perElement),
        static_cast<int>(std::min<uint64_t>(zipEntries, INT_MAX)));
    return timeout;
  }
  const uint64_t perMb = s.archiveExtraPerMb > 0 ? static_cast<uint64_t>(s.archiveExtraPerMb) : 0;
  const unsigned __int128 extra = static_cast<unsigned __int128>(perMb) * length / 1000000u;
  const int timeout = total(extra);
  QFTrcLog(
      QF_TRC_DEBUG,
      "VsaScanBuffer(): scan timeout adjusted to archive format. File size: %llu bytes, Scan-Timeout: %d (%d ms + %d "
      "ms)",
      static_cast<unsigned long long>(length), timeout, base,
      static_cast<int>(std::min<unsigned __int128>(extra, INT_MAX)));
  return timeout;
}

bool VsaIsScanReplyFor(const SeaRequest& request, const void* frame, size_t size) {
  if (!frame || size != sizeof(SeaReply)) return false;
  uint32_t type;
  std::memcpy(&type, frame, sizeof type);
  return type == SeaReplyType(request.JobID);
}

void VsaCloseSlotConnection(int slot) {
  if (slot < 1 || slot > VSA_MAX_SLOTS) return;
  qfzmq_client* client = &gSlotClients[static_cast<size_t>(slot - 1)];
  if (client->socket) QFTrcLog(QF_TRC_DEBUG, "VsaEnd(): Closing the scan queue connection of slot %d", slot);
  close_client(client);
}

void VsaCloseSlotConnections() {
  for (qfzmq_client& client : gSlotClients) close_client(&client);
}

int VsaSendScanRequest(int slot, const SeaRequest& request, const uint8_t* data, uint64_t length, int timeoutMs,
                       SeaReply* reply, std::string* message) {
  QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer(): Adding scan meta data frame - %d bytes", static_cast<int>(sizeof request));
  QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer(): Adding scan data frame - %llu bytes",
           static_cast<unsigned long long>(length));
  if (!data && length > 0) {
    QFTrcLog(QF_TRC_ERROR, "VsaScanBuffer(): Failed to allocate scan request");
    *message = "Failed to allocate scan request";
    return 1;
  }
  if (!room_for_message(length)) {
    QFTrcLog(QF_TRC_ERROR, "VsaScanBuffer(): No memory for the %llu bytes of the scan request on its way",
             static_cast<unsigned long long>(length));
    throw std::bad_alloc();
  }
  const qfzmq_part parts[] = {{&request, sizeof request}, {data, static_cast<size_t>(length)}};
  const std::string endpoint = VsaScanQueueEndpoint();
  // A slot number outside the table gets a connection of the call's own.
  const bool kept = slot >= 1 && slot <= VSA_MAX_SLOTS;
  qfzmq_client own;
  std::memset(&own, 0, sizeof own);
  ClientGuard guard{&own};
  qfzmq_client* client = kept ? &gSlotClients[static_cast<size_t>(slot - 1)] : &own;
  std::string why;
  if (kept ? !slot_client(client, endpoint, timeoutMs, &why) : !open_client(client, endpoint, timeoutMs, false, &why)) {
    QFTrcLog(QF_TRC_ERROR, "VsaScanBuffer(): Failed get new REQ socket to %s: %s", endpoint.c_str(), why.c_str());
    *message = "Failed get new REQ socket";
    return 1;
  }
  zframe_t* frame = qfzmq_send_parts_get_rep(client, parts, 2);
  if (!frame) {
    QFTrcLog(QF_TRC_ERROR, "VsaScanBuffer(): Failed to send/receive request to/from Scan Engine , %s", LastErrorText());
    *message = "Failed to send/receive request to/from Scan Engine";
    return 1;
  }
  if (!VsaIsScanReplyFor(request, zframe_data(frame), zframe_size(frame))) {
    uint32_t type = 0;
    if (zframe_size(frame) >= sizeof type) std::memcpy(&type, zframe_data(frame), sizeof type);
    QFTrcLog(
        QF_TRC_ERROR,
        "VsaScanBuffer(): Invalid reply to scan request 0x%x from Scan Engine: %zu bytes of type 0x%x, expected %zu "
        "bytes of type 0x%x",
        request.JobID, zframe_size(frame), type, sizeof(SeaReply), SeaReplyType(request.JobID));
    zframe_destroy(&frame);
    *message = "Invalid reply from Scan Engine";
    return 1;
  }
  VsaReadScanReply(zframe_data(frame), zframe_size(frame), reply);
  zframe_destroy(&frame);
  QFTrcLog(QF_TRC_DEBUG, "Got scan reply");
  return 0;
}
