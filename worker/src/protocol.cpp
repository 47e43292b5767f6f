// The wait for a request, heartbeats and reconnects on the worker's DEALER socket. Only the
// worker's main thread uses a connection; the watcher thread only sets the stop flag that every
// pass of the wait reads, including the pauses before a reconnect.
#include "worker/protocol.h"

#include <czmq.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "platform/system.h"
#include "runtime/curve.h"
#include "runtime/log.h"

SeaClock SeaClock::System() {
  SeaClock clock;
  clock.now = [] { return qf::platform::monotonic_ms(); };
  clock.sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  return clock;
}

namespace {

// A PAIR socket that receives an event whenever `socket` completes a handshake with the broker or
// loses its connection. ZeroMQ connects a DEALER again by itself, under the same identity, but what
// was on the way is lost, and neither side learns of it otherwise. nullptr when the monitor cannot
// be set up: the worker then relies on its patience alone.
zsock_t* s_new_monitor(zsock_t* socket, const std::string& identity) {
  const std::string endpoint = "inproc://sea-monitor-" + identity;
  if (zmq_socket_monitor(zsock_resolve(socket), endpoint.c_str(),
                         ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED) != 0) {
    QFTrcLog(4, "Cannot watch the connection to the message broker: %s", zmq_strerror(zmq_errno()));
    return nullptr;
  }
  zsock_t* monitor = zsock_new(ZMQ_PAIR);
  if (monitor != nullptr && zsock_connect(monitor, "%s", endpoint.c_str()) != 0) {
    zsock_destroy(&monitor);
  }
  if (monitor == nullptr) {
    zmq_socket_monitor(zsock_resolve(socket), nullptr, 0);
  }
  return monitor;
}

// A DEALER socket connected to the worker queue under an identity that names this process and this
// connection ("SEA-<pid>-<connection>-<socket>"), so that the broker can answer this worker's
// request at once should the process end during it, or should the worker come back on a new socket
// without having answered it; a CURVE client when the connection has keys. Every socket gets a new
// identity: a reconnect must not collide with the old connection's. Sets the connection's socket
// and its monitor.
void s_new_worker_socket(SeaConnection* connection) {
  const std::string identity = std::string(PPP_WORKER_IDENTITY_PREFIX) + std::to_string(getpid()) + "-" +
                               std::to_string(connection->number) + "-" + std::to_string(++connection->sockets);
  zsock_t* socket = nullptr;
  if (!connection->keys_dir.empty()) {
    socket = qf::curve::NewClient(ZMQ_DEALER, connection->endpoint, connection->keys_dir, &connection->error,
                                  identity);
    if (socket == nullptr) {
      QFTrcLog(0, "Cannot connect to %s: %s", connection->endpoint.c_str(), connection->error.c_str());
    }
  } else {
    socket = zsock_new(ZMQ_DEALER);
    if (socket != nullptr) {
      zsock_set_identity(socket, identity.c_str());
      if (zsock_attach(socket, connection->endpoint.c_str(), false) != 0) {
        zsock_destroy(&socket);
      }
    }
  }
  connection->socket = socket;
  connection->monitor = socket != nullptr ? s_new_monitor(socket, identity) : nullptr;
  // The first handshake may be over before the monitor sees it; a loss before it counts as well.
  connection->linked = true;
}

// Closes the connection's socket and its monitor.
void s_close_socket(SeaConnection* connection) {
  if (connection->monitor != nullptr) {
    zmq_socket_monitor(zsock_resolve(connection->socket), nullptr, 0);
    zsock_destroy(&connection->monitor);
  }
  zsock_destroy(&connection->socket);
}

// Takes every event waiting on the monitor; true when one told of the loss of a connection that had
// completed its handshake (a connection that fails before, again and again, is no news).
bool s_take_disconnects(SeaConnection* connection) {
  bool lost = false;
  while (connection->monitor != nullptr && (zsock_events(connection->monitor) & ZMQ_POLLIN) != 0) {
    zmsg_t* event = zmsg_recv(connection->monitor);
    if (event == nullptr) {
      break;
    }
    zframe_t* head = zmsg_first(event);
    uint16_t id = 0;
    if (head != nullptr && zframe_size(head) >= sizeof id) {
      std::memcpy(&id, zframe_data(head), sizeof id);
    }
    if (id == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
      connection->linked = true;
    } else if (id == ZMQ_EVENT_DISCONNECTED && connection->linked) {
      connection->linked = false;
      lost = true;
    }
    zmsg_destroy(&event);
  }
  return lost;
}

}  // namespace

SeaConnection::SeaConnection(std::string endpoint_text, const std::atomic<bool>* stop_flag, std::string keys)
    : endpoint(std::move(endpoint_text)), keys_dir(std::move(keys)), stop(stop_flag) {
  static std::atomic<unsigned> connections{0};
  number = connections.fetch_add(1) + 1;
  s_new_worker_socket(this);
}

SeaConnection::~SeaConnection() {
  // What was sent last (the READY of test mode, a final reply) still gets out at the end.
  if (socket != nullptr) {
    zsock_set_linger(socket, 500);
  }
  s_close_socket(this);
}

namespace {

// Sends a one-byte signal without blocking: a broker that is gone must not stall the worker.
int s_send_signal(zsock_t* socket, uint8_t signal, const char* function) {
  if (socket == nullptr) {
    return ENOTCONN;
  }
  zframe_t* frame = zframe_new(&signal, 1);
  if (zframe_send(&frame, socket, ZFRAME_DONTWAIT) == 0) {
    return 0;
  }
  int err = zmq_errno();
  QFTrcLog(3, "%s():  Failed to send heartbeat: %d (%s(", function, err, zmq_strerror(err));
  zframe_destroy(&frame);
  return err;
}

int s_send_hearbeat(zsock_t* socket) { return s_send_signal(socket, PPP_HEARTBEAT, "s_send_hearbeat"); }

// Sleeps `ms` in short slices so that a stop request is honoured during a long pause.
void s_pause(SeaConnection* connection, int ms) {
  while (ms > 0 && !connection->stopping()) {
    int step = std::min(ms, std::max(connection->timing.pause_slice_ms, 1));
    connection->clock.sleep(step);
    ms -= step;
  }
}

// Pause, replace the socket, announce readiness on the new one.
void s_reconnect(SeaConnection* connection, int* interval) {
  QFTrcLog(4, "%s(): Heartbeats from message broker expired. Reconnecting in %d msec...", "s_reconnect", *interval);
  s_pause(connection, *interval);
  if (*interval < connection->timing.max_interval_ms) {
    *interval = std::min(*interval * 2, connection->timing.max_interval_ms);
    QFTrcLog(7, "%s(): New interval is %d", "s_reconnect", *interval);
  }
  if (connection->stopping()) {
    return;
  }
  QFTrcLog(7, "%s(): Closing socket", "s_reconnect");
  s_close_socket(connection);
  QFTrcLog(4, "%s(): Connecting to %s", "s_reconnect", connection->endpoint.c_str());
  s_new_worker_socket(connection);
  if (connection->socket == nullptr) {
    // No READY on a socket that does not exist; the next passes expire and try again.
    QFTrcLog(3, "%s(): Cannot connect to %s: %s", "s_reconnect", connection->endpoint.c_str(),
             zmq_strerror(zmq_errno()));
    return;
  }
  Sea_ppp_send_ready(connection->socket);
}

zpoller_t* s_new_poller(SeaConnection* connection) {
  if (connection->socket == nullptr) {
    return nullptr;
  }
  return connection->monitor != nullptr ? zpoller_new(connection->socket, connection->monitor, nullptr)
                                        : zpoller_new(connection->socket, nullptr);
}

}  // namespace

SeaReceivedRequest* SeaTakeRequest(zmsg_t** msg) {
  size_t frames = zmsg_size(*msg);
  QFTrcLog(7, "Got regular message with %zu frames", frames);
  if (frames < 4) {
    QFTrcLog(3, "Invalid message received: %zu frames", frames);
    zmsg_destroy(msg);
    return nullptr;
  }
  auto* request = new (std::nothrow) SeaReceivedRequest();
  if (request == nullptr) {
    QFTrcLog(3, "Failed to allocate result struct");
    zmsg_destroy(msg);
    return nullptr;
  }
  request->message = *msg;
  *msg = nullptr;
  zframe_t* empty = zmsg_pop(request->message);
  zframe_destroy(&empty);
  request->identity = zmsg_pop(request->message);
  if (QFTrcEnabled(7)) {
    char* hex = zframe_strhex(request->identity);
    QFTrcLog(7, "%s(): Message from %s", "Sea_ppp_get_message", hex);
    zstr_free(&hex);
  }
  empty = zmsg_pop(request->message);
  zframe_destroy(&empty);
  request->request = zmsg_pop(request->message);
  request->data = zmsg_pop(request->message);  // nullptr when there is none (INIT)
  return request;
}

int Sea_ppp_send_ready(zsock_t* socket) { return s_send_signal(socket, PPP_READY, "Sea_ppp_send_ready"); }

int Sea_ppp_announce_ready(SeaConnection* connection) {
  s_take_disconnects(connection);
  return Sea_ppp_send_ready(connection->socket);
}

SeaReceivedRequest* Sea_ppp_get_message(SeaConnection* connection) {
  const SeaTiming& timing = connection->timing;
  SeaClock& clock = connection->clock;
  int interval = timing.interval_ms;
  int64_t heard_at = clock.now();  // the broker's last message, or the start of the wait
  int64_t heartbeat_at = heard_at + timing.heartbeat_ms;
  zpoller_t* poller = s_new_poller(connection);

  SeaReceivedRequest* result = nullptr;
  while (!connection->stopping()) {
    const int64_t wake_at = std::min(heartbeat_at, heard_at + timing.liveness_ms);
    int timeout = static_cast<int>(std::max<int64_t>(0, wake_at - clock.now()));
    void* which = nullptr;
    bool terminated = false;
    if (poller != nullptr) {
      which = zpoller_wait(poller, timeout);
      terminated = which == nullptr && !zpoller_expired(poller) && zpoller_terminated(poller);
    } else {
      s_pause(connection, timeout);  // no socket: this pass only waits for its time
    }

    if (clock.now() >= heartbeat_at) {
      // A socket that failed to reconnect does not exist; nothing is sent until one does.
      if (connection->socket != nullptr && s_send_hearbeat(connection->socket) != 0) {
        QFTrcLog(4, "Failed to send heartbeat: %s", zmq_strerror(zmq_errno()));
      }
      heartbeat_at = clock.now() + timing.heartbeat_ms;
    }

    if (which != nullptr && which == connection->monitor) {
      // Whatever was on its way to this worker went with the connection. ZeroMQ connects again by
      // itself (the broker hands the identity over to the new connection); READY on it tells the
      // broker that this worker holds no request, so the client of one that was lost sends it again.
      if (s_take_disconnects(connection)) {
        QFTrcLog(6, "%s(): Connection to message broker lost. Announcing readiness again", "Sea_ppp_get_message");
        Sea_ppp_send_ready(connection->socket);
        heard_at = clock.now();
      }
      continue;
    }
    if (which != nullptr) {
      zmsg_t* msg = zmsg_recv(connection->socket);
      if (msg == nullptr) {
        continue;
      }
      if (zmsg_size(msg) == 1) {
        zframe_t* frame = zmsg_first(msg);
        if (zframe_size(frame) == 1 && zframe_data(frame)[0] == PPP_HEARTBEAT) {
          heard_at = clock.now();
        } else {
          QFTrcLog(3, "Invalid message received");
        }
        zmsg_destroy(&msg);
        continue;
      }
      heard_at = clock.now();
      result = SeaTakeRequest(&msg);
      if (result != nullptr) {
        break;
      }
      continue;
    }
    // A connection whose socket could not be made is tried again after every pass.
    if (connection->socket == nullptr || clock.now() - heard_at >= timing.liveness_ms) {
      zpoller_destroy(&poller);
      s_reconnect(connection, &interval);
      QFTrcLog(7, "Socket reconnected");
      poller = s_new_poller(connection);
      if (poller != nullptr) {
        QFTrcLog(7, "poller restarted");
      }
      heard_at = clock.now();
      heartbeat_at = heard_at + timing.heartbeat_ms;
      continue;
    }
    if (terminated) {
      break;
    }
  }
  zpoller_destroy(&poller);
  return result;
}

void Sea_ppp_free_message(SeaReceivedRequest** request) {
  if (request == nullptr || *request == nullptr) {
    return;
  }
  SeaReceivedRequest* r = *request;
  zframe_destroy(&r->data);
  zframe_destroy(&r->request);
  zframe_destroy(&r->identity);
  zmsg_destroy(&r->message);
  delete r;
  *request = nullptr;
}

int Sea_ppp_send_reply(SeaConnection* connection, const SeaReceivedRequest& request, const void* record,
                       size_t size) {
  if (connection->socket == nullptr) {
    errno = ENOTCONN;
    return -1;
  }
  zmsg_t* reply = zmsg_new();
  zframe_t* identity = request.identity != nullptr ? zframe_dup(request.identity) : zframe_new_empty();
  zmsg_append(reply, &identity);
  zmsg_addmem(reply, nullptr, 0);
  zmsg_addmem(reply, record, size);
  if (zmsg_send(&reply, connection->socket) == 0) {
    return 0;
  }
  int err = zmq_errno();
  zmsg_destroy(&reply);
  errno = err;
  return -1;
}
