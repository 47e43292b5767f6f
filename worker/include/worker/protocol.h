// The worker's side of the broker protocol: one DEALER connection to the worker queue, the wait
// for the next request with heartbeats both ways, the reconnect with a growing pause when the
// broker falls silent, and the frames of a request and of a reply. Shared by every worker program.
//
// The patience of the wait is counted in time, not in heartbeats: a request arrives whole or not at
// all, and a large one takes seconds on the way, during which nothing else can arrive. A worker
// whose connection breaks announces itself ready on a new one at once, so that the broker gives
// the request it may have lost on the way back to its client.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "runtime/wire.h"

typedef struct _zsock_t zsock_t;
typedef struct _zframe_t zframe_t;
typedef struct _zmsg_t zmsg_t;

// Timing of the wait. The defaults are the protocol's; tests shorten them.
struct SeaTiming {
  int heartbeat_ms = 1000;    // heartbeat period, also the longest single poll
  // How long the broker may be silent before the worker reconnects: far longer than the largest
  // object the engines accept (100 MiB, about 2 s on loopback) needs to arrive on a loaded
  // machine. A broker that has gone is noticed sooner: it runs in the control service, whose end
  // ends the worker.
  int liveness_ms = 60000;
  int interval_ms = 1000;     // pause before the first reconnect of a wait
  int max_interval_ms = 32000;
  int pause_slice_ms = 100;   // a pause is slept in slices of this length, testing the stop flag
};

// Time source of the wait: a monotonic millisecond clock and a sleep. Tests replace them.
struct SeaClock {
  std::function<int64_t()> now;
  std::function<void(int ms)> sleep;
  static SeaClock System();
};

// One connection to the worker queue, owned by the worker program for its whole life.
struct SeaConnection {
  std::string endpoint;
  // The installation's keys directory: the socket is then a CURVE client; empty: unauthenticated.
  std::string keys_dir;
  std::string error;          // why the last socket could not be made
  zsock_t* socket = nullptr;  // replaced on every reconnect; nullptr after a failed one
  zsock_t* monitor = nullptr;  // the socket's disconnect events; with the socket, or nullptr
  bool linked = false;         // the socket's connection completed its handshake and holds
  unsigned number = 0;         // this connection among the process's connections, from 1
  unsigned sockets = 0;        // sockets made for it so far
  const std::atomic<bool>* stop = nullptr;  // the program's stop flag, read on every pass
  SeaTiming timing;
  SeaClock clock = SeaClock::System();

  // Copies the endpoint and connects a DEALER socket to it (socket stays nullptr on failure).
  SeaConnection(std::string endpoint_text, const std::atomic<bool>* stop_flag, std::string keys = {});
  ~SeaConnection();
  SeaConnection(const SeaConnection&) = delete;
  SeaConnection& operator=(const SeaConnection&) = delete;

  bool stopping() const { return stop != nullptr && stop->load(); }
};

// A received request. The frames are taken out of the message; `data` is nullptr for an INIT
// request, which carries no object bytes.
struct SeaReceivedRequest {
  zmsg_t* message = nullptr;
  zframe_t* identity = nullptr;  // the scan client, as the broker put it in front
  zframe_t* request = nullptr;   // the SeaRequest record
  zframe_t* data = nullptr;      // the object's bytes
};

// Sends PPP_READY; 0, or the send error (logged).
int Sea_ppp_send_ready(zsock_t* socket);

// Sends PPP_READY on the connection, after which the broker takes this worker as holding no
// request: a loss of the connection before it needs no announcement of its own and is forgotten.
// 0, or the send error (logged).
int Sea_ppp_announce_ready(SeaConnection* connection);

// Waits for the next request, sending heartbeats and reconnecting as the protocol says. nullptr
// when the stop flag is set, the poll was terminated, or the record could not be allocated.
SeaReceivedRequest* Sea_ppp_get_message(SeaConnection* connection);

// Splits a received request (empty, client identity, empty, request record, data) into its
// frames. The frame count is checked before any frame is used: a message of fewer than four frames
// is destroyed (traced) and nullptr returned. Takes the message over.
SeaReceivedRequest* SeaTakeRequest(zmsg_t** message);

// Destroys the frames, the message and the record; accepts nullptr. Nulls the caller's pointer.
void Sea_ppp_free_message(SeaReceivedRequest** request);

// Sends a reply to the request's client: a copy of the identity, an empty frame, the record.
// 0, or -1 with errno when it could not be sent (nothing is sent when the connection has no
// socket).
int Sea_ppp_send_reply(SeaConnection* connection, const SeaReceivedRequest& request, const void* record,
                       size_t size);
