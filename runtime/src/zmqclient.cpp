// The lazy-pirate request client: each attempt sends a copy of the request on the current socket
// and waits a bounded time for the reply; a failed attempt throws the socket away and creates a
// new one, so the next attempt starts clean.
#include "runtime/zmqclient.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/curve.h"
#include "runtime/log.h"

namespace {

constexpr char kSend[] = "qfzmq_ppp_send_req_get_rep";
constexpr char kReconnect[] = "qfzmq_reconnect";

void remember_type(qfzmq_client* client) {
  if (!client->socket) return;
  const char* type = zsock_type_str(client->socket);
  if (!type) return;
  std::strncpy(client->socket_type, type, sizeof client->socket_type - 1);
  client->socket_type[sizeof client->socket_type - 1] = '\0';
}

zsock_t* create_socket(const char* type, const char* endpoint, const char* keys_dir) {
  if (keys_dir) {
    std::string error;
    bool server = std::strcmp(type, "REP") == 0 || std::strcmp(type, "ROUTER") == 0;
    int kind = std::strcmp(type, "REQ") == 0   ? ZMQ_REQ
               : std::strcmp(type, "REP") == 0 ? ZMQ_REP
               : server                        ? ZMQ_ROUTER
                                               : ZMQ_DEALER;
    zsock_t* sock = server ? qf::curve::NewServer(kind, endpoint, keys_dir, &error)
                           : qf::curve::NewClient(kind, endpoint, keys_dir, &error);
    if (!sock) QFTrcLog(QF_TRC_ERROR, "%s(): %s", kReconnect, error.c_str());
    return sock;
  }
  if (std::strcmp(type, "REQ") == 0) return zsock_new_req(endpoint);
  if (std::strcmp(type, "REP") == 0) return zsock_new_rep(endpoint);
  if (std::strcmp(type, "ROUTER") == 0) return zsock_new_router(endpoint);
  return zsock_new_dealer(endpoint);
}

bool known_type(const char* type) {
  return std::strcmp(type, "REQ") == 0 || std::strcmp(type, "REP") == 0 || std::strcmp(type, "ROUTER") == 0 ||
         std::strcmp(type, "DEALER") == 0;
}

// Waits for the socket up to the attempt's time-out, asking the client's watcher between slices.
// true when the socket is readable; *give_up is set when the watcher ends the whole request.
bool wait_reply(qfzmq_client* client, zpoller_t* poller, bool* give_up) {
  if (!client->keep_waiting) return zpoller_wait(poller, client->timeout_ms) == client->socket;
  const int64_t deadline = zclock_mono() + client->timeout_ms;
  for (;;) {
    const int64_t left = deadline - zclock_mono();
    if (left <= 0) return false;
    const int slice = static_cast<int>(left < QFZMQ_WATCH_SLICE_MS ? left : QFZMQ_WATCH_SLICE_MS);
    if (zpoller_wait(poller, slice) == client->socket) return true;
    if (zpoller_terminated(poller)) return false;
    const int verdict = client->keep_waiting(client->keep_waiting_arg);
    if (verdict == QFZMQ_KEEP_WAITING) continue;
    QFTrcLog(QF_TRC_WARNING, "%s(): Peer gone, %s", kSend,
             verdict == QFZMQ_GIVE_UP ? "giving the request up" : "trying again at once");
    if (verdict == QFZMQ_GIVE_UP) *give_up = true;
    return false;
  }
}

// One attempt: send a copy, wait for the reply. The reply's first frame, or NULL.
zframe_t* attempt(qfzmq_client* client, zmsg_t* request, bool* give_up) {
  if (!client->socket) {
    QFTrcLog(QF_TRC_ERROR, "%s(): No socket to send on", kSend);
    return nullptr;
  }
  // A send must not outlast the attempt either (a socket with no peer to queue for blocks).
  zsock_set_sndtimeo(client->socket, client->timeout_ms);
  zpoller_t* poller = zpoller_new(client->socket, nullptr);
  if (!poller) return nullptr;
  zframe_t* result = nullptr;
  zmsg_t* copy = zmsg_dup(request);
  if (!copy || zmsg_send(&copy, client->socket) != 0) {
    QFTrcLog(QF_TRC_ERROR, "%s(): Failed to send request: %s", kSend, std::strerror(errno));
  } else {
    QFTrcLog(QF_TRC_DEBUG, "%s(): Request Sent", kSend);
    if (wait_reply(client, poller, give_up)) {
      zmsg_t* reply = zmsg_recv(client->socket);
      if (!reply) {
        QFTrcLog(QF_TRC_ERROR, "%s(): Failed to read reply from socket", kSend);
      } else {
        QFTrcLog(QF_TRC_DEBUG, "%s(): Got a message with %d frames", kSend, static_cast<int>(zmsg_size(reply)));
        zframe_t* first = zmsg_first(reply);
        if (first && zframe_size(first) == 0) {
          QFTrcLog(QF_TRC_WARNING, "%s(): The request was given up by its peer", kSend);
        } else if (first) {
          result = zframe_dup(first);
        }
        zmsg_destroy(&reply);
      }
    }
  }
  zmsg_destroy(&copy);  // a failed send leaves the copy with us
  zpoller_destroy(&poller);
  return result;
}

}  // namespace

void qfzmq_init() {
  static std::once_flag once;
  std::call_once(once, [] { zsys_handler_set(nullptr); });
}

zframe_t* qfzmq_ppp_send_req_get_rep(qfzmq_client* client, zmsg_t* request) {
  qfzmq_init();
  if (!client || !request) {
    zmsg_destroy(&request);
    return nullptr;
  }
  remember_type(client);
  const int attempts = static_cast<int>((client->retries > 1 ? client->retries : 1) + 1);
  zframe_t* reply = nullptr;
  bool give_up = false;
  for (int i = 1; i <= attempts && !give_up; ++i) {
    QFTrcLog(QF_TRC_DEBUG, "%s(): Attempt %d of %d ", kSend, i, attempts);
    reply = attempt(client, request, &give_up);
    if (reply) {
      QFTrcLog(QF_TRC_WARNING, "%s(): Operation was successful", kSend);
      break;
    }
    QFTrcLog(QF_TRC_WARNING, "%s(): Retrying...", kSend);
    qfzmq_reconnect(client);
  }
  zmsg_destroy(&request);
  return reply;
}

void qfzmq_reconnect(qfzmq_client* client) {
  if (!client) return;
  qfzmq_init();
  remember_type(client);
  const char* endpoint = client->endpoint ? client->endpoint : "(null)";
  if (client->socket) {
    zsock_destroy(&client->socket);
    QFTrcLog(QF_TRC_INFO, "%s(): %s socket to %s destroyed", kReconnect, client->socket_type, endpoint);
  }
  if (!known_type(client->socket_type)) {
    QFTrcLog(QF_TRC_ERROR, "%s(): Invalid socket type %s", kReconnect,
             client->socket_type[0] ? client->socket_type : "(none)");
    return;
  }
  errno = 0;
  if (client->endpoint) client->socket = create_socket(client->socket_type, client->endpoint, client->keys_dir);
  if (client->socket) {
    QFTrcLog(QF_TRC_INFO, "%s(): socket reconnected to %s", kReconnect, endpoint);
  } else {
    QFTrcLog(QF_TRC_ERROR, "%s(): failed to reconnect socket to %s: %s", kReconnect, endpoint,
             std::strerror(client->endpoint ? errno : EINVAL));
  }
}

int qfzmq_destroy(qfzmq_client* client) {
  if (!client) return -1;
  if (client->socket) zsock_destroy(&client->socket);
  std::free(client->endpoint);
  client->endpoint = nullptr;
  std::free(client->keys_dir);
  client->keys_dir = nullptr;
  return 0;
}
