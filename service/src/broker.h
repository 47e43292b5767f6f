// The broker between scan clients and worker processes: one thread per control service that hands
// each request to the worker that has been ready longest, carries the reply back to its client,
// keeps heartbeats with the ready workers and forgets a ready worker that falls silent. It moves
// frames and never looks into requests or replies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct _zactor_t;

// What the broker thread needs; read once when it starts.
struct CtlBrokerArgs {
  std::string frontend;  // scan queue, "tcp://%s:%d" of QUEUE_IP and SCAN_QUEUE_PORT
  std::string backend;   // worker queue, "tcp://%s:%d" of QUEUE_IP and WORKER_QUEUE_PORT
  int heartbeat_ms = 1000;  // period of the broker's heartbeats to ready workers
  // The installation's <base>/keys: both sockets are CURVE servers that accept only its client key.
  // Empty only in tests of the routing itself.
  std::string keys_dir;
  int expiry_ms = 3000;     // a ready worker silent for this long is forgotten
  // Millisecond clock of the expiries; a monotonic clock unless a test drives its own.
  std::function<int64_t()> clock;
  // When set, only a worker whose identity names a process for which this answers true is taken
  // on by its READY: a worker of an earlier control service on the same ports, which ZeroMQ
  // connects here while it has yet to notice its own service's end, must not be handed requests.
  // Asked once per process. Unset: every worker is taken on (tests of the routing itself).
  std::function<bool(int pid)> accepts_worker;
};

// The running broker thread. Starting it binds both sockets before it returns, so the control
// service learns of an endpoint it cannot bind instead of running on without a broker.
class CtlBrokerThread {
 public:
  // nullptr when a socket could not be bound (or the thread not started), with the reason in
  // `error`.
  static std::unique_ptr<CtlBrokerThread> Start(const CtlBrokerArgs& args, std::string* error);
  // Stops the thread and closes both sockets.
  ~CtlBrokerThread();
  CtlBrokerThread(const CtlBrokerThread&) = delete;
  CtlBrokerThread& operator=(const CtlBrokerThread&) = delete;

  // The endpoints as bound (an ephemeral port "*" resolved to its number).
  const std::string& frontend() const { return frontend_; }
  const std::string& backend() const { return backend_; }
  // Tells the thread that the worker with that process id has ended: the request it held is
  // answered with an empty reply at once (see s_worker_ended). Call only from the owner's thread.
  void WorkerEnded(int pid);
  // A ZeroMQ socket handle for a poll item: it becomes readable when the thread has ended, which
  // the owner does not ask for except by destroying this object.
  void* pollable() const;

 private:
  CtlBrokerThread() = default;
  _zactor_t* actor_ = nullptr;
  std::string frontend_;
  std::string backend_;
};
