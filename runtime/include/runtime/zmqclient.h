// The request client of the scan queue: one request, one reply, over a ZeroMQ socket that is
// thrown away and created again after every failed attempt (a REQ socket that got no answer can
// never send again, and the control service may have been restarted in between).
//
// Usage: qfzmq_init(); fill a record (endpoint from strdup, a socket such as zsock_new_req,
// time-out, retries); send any number of requests; qfzmq_destroy.
#pragma once

#include <czmq.h>

#include <cstddef>

struct qfzmq_client {
  char* endpoint;       // e.g. "tcp://127.0.0.1:10302"; owned, allocated with malloc, freed by qfzmq_destroy
  zsock_t* socket;      // the current socket; owned
  int timeout_ms;       // how long one attempt waits for the reply
  size_t retries;       // number of retries; 0 counts as 1
  char socket_type[8];  // type name of the socket ("REQ"), kept when the client first meets its socket, so a
                        // socket lost in a failed re-creation can be created again; empty until then
  // Optional: asked every few hundred milliseconds while an attempt waits for its reply, so that a
  // wait on a peer known to be gone ends early. It returns QFZMQ_KEEP_WAITING, QFZMQ_RETRY_NOW (end
  // this attempt; the next one starts at once) or QFZMQ_GIVE_UP (end the whole request). NULL: the
  // attempt waits its whole time-out.
  int (*keep_waiting)(void* arg);
  void* keep_waiting_arg;
  char* keys_dir;       // the installation's keys directory (malloc, freed by qfzmq_destroy): a re-created
                        // socket is a CURVE client (REQ, DEALER) or server (REP, ROUTER); NULL: plain
  // Optional: creates the connected socket of a reconnect, so that a user who sets its sockets up
  // in a way of its own gets the same kind again. NULL: CZMQ's socket of the remembered type.
  zsock_t* (*new_socket)(const char* endpoint);
};

// One frame of a request given as the caller's memory.
struct qfzmq_part {
  const void* data;
  size_t size;
};

inline constexpr int QFZMQ_KEEP_WAITING = 1;
inline constexpr int QFZMQ_RETRY_NOW = 0;
inline constexpr int QFZMQ_GIVE_UP = -1;
// How often an attempt asks keep_waiting.
inline constexpr int QFZMQ_WATCH_SLICE_MS = 250;

// Keeps CZMQ away from the process's signal handlers (inside the SAP host they belong to the
// host). Call it before the first CZMQ call; the client's own functions call it too.
void qfzmq_init();

// Sends the request and returns a new frame holding a copy of the reply's first frame, or NULL
// when the client or the request is NULL or every one of max(retries, 1) + 1 attempts failed. A
// reply whose first frame is empty is the peer's word that it gave the request up (its worker
// ended, would have served it on outdated virus data, or lost it on its way): the request is sent
// again at once on a fresh socket within the time that attempt had left, and such re-sends (up to
// 32 per request) do not count as attempts, so a request never waits longer than its attempts'
// time-outs. The request is taken over and destroyed on every path; the caller destroys the
// returned frame.
zframe_t* qfzmq_ppp_send_req_get_rep(qfzmq_client* client, zmsg_t* request);

// The same request, made of `count` frames that lie in the caller's memory. Nothing is copied:
// every attempt's frames refer to that memory, which must stay valid and unchanged during the
// call; the call returns only once ZeroMQ holds no reference to it any more (a failed attempt's
// socket is destroyed, which lets go of what it had queued).
zframe_t* qfzmq_send_parts_get_rep(qfzmq_client* client, const qfzmq_part* parts, size_t count);

// Destroys the client's socket and creates a new one of the same type (REQ, REP, ROUTER, DEALER,
// each connected or bound the way CZMQ does for that type) to the same endpoint. After a failure
// the client holds no socket; the next call tries again. Does nothing for NULL.
void qfzmq_reconnect(qfzmq_client* client);

// Destroys the socket and frees the endpoint, clearing both; -1 for NULL, else 0. The record
// itself belongs to the caller.
int qfzmq_destroy(qfzmq_client* client);
