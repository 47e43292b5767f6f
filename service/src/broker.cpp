// The broker thread: two ROUTER sockets joined by a reactor. Clients (REQ) talk to the frontend,
// workers (DEALER) to the backend; the ready list holds the workers that may take a request now,
// oldest signal first. Frames are moved, never copied; of a request only its record and a few bytes
// at both ends of its data are read, to know a client's retry of a request already in work.
#include "broker.h"

#include <czmq.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "platform/system.h"
#include "runtime/curve.h"
#include "runtime/log.h"
#include "runtime/wire.h"

namespace {

// The worker a socket identity of the form "SEA-<pid>-<connection>-<socket>" belongs to: all but
// its last "-<socket>". "" for an identity of another form, which stands only for itself.
std::string s_identity_worker(zframe_t* identity) {
  if (identity == nullptr) {
    return "";
  }
  std::string text(reinterpret_cast<const char*>(zframe_data(identity)), zframe_size(identity));
  const size_t prefix = std::strlen(PPP_WORKER_IDENTITY_PREFIX);
  const size_t last = text.rfind('-');
  if (text.rfind(PPP_WORKER_IDENTITY_PREFIX, 0) != 0 || last == std::string::npos || last < prefix) {
    return "";
  }
  return text.substr(0, last);
}

// The process id a worker put into its socket identity ("SEA-<pid>-..."); 0 when the identity
// has another form.
int s_identity_pid(zframe_t* identity) {
  if (identity == nullptr) {
    return 0;
  }
  std::string text(reinterpret_cast<const char*>(zframe_data(identity)), zframe_size(identity));
  if (text.rfind(PPP_WORKER_IDENTITY_PREFIX, 0) != 0) {
    return 0;
  }
  long pid = std::strtol(text.c_str() + std::strlen(PPP_WORKER_IDENTITY_PREFIX), nullptr, 10);
  return pid > 0 && pid <= INT_MAX ? static_cast<int>(pid) : 0;
}

// One ready worker. Owns its identity frame.
struct CtlWorkerEntry {
  zframe_t* identity = nullptr;
  std::string identity_text;  // hex; two entries are the same socket when these are equal
  std::string worker;         // see s_identity_worker
  int pid = 0;                // see s_identity_pid
  int64_t expiry = 0;

  CtlWorkerEntry(zframe_t* id, int64_t expires)
      : identity(id), worker(s_identity_worker(id)), pid(s_identity_pid(id)), expiry(expires) {
    char* hex = zframe_strhex(id);
    identity_text = hex != nullptr ? hex : "";
    zstr_free(&hex);
  }
  CtlWorkerEntry(CtlWorkerEntry&& other) noexcept
      : identity(std::exchange(other.identity, nullptr)),
        identity_text(std::move(other.identity_text)),
        worker(std::move(other.worker)),
        pid(other.pid),
        expiry(other.expiry) {}
  CtlWorkerEntry& operator=(CtlWorkerEntry&&) = delete;
  ~CtlWorkerEntry() { zframe_destroy(&identity); }
  // Hands the identity frame over to a message; the entry is then empty.
  zframe_t* release() { return std::exchange(identity, nullptr); }
};

// What tells a client's retry of a scan request from any other request: the whole request record
// (its job id included), the length of the data and its first and last bytes. A client sends a
// retry as an exact copy of its request; job ids of one configuration repeat only after 32767 other
// requests. Requests without a job id (0) or without data, the engine start among them, have no
// key: they are never taken for one another.
std::string s_request_key(zmsg_t* request) {
  constexpr size_t kEdge = 4096;
  if (zmsg_size(request) < 4) {
    return "";
  }
  zmsg_first(request);  // client identity
  zmsg_next(request);   // delimiter
  zframe_t* record = zmsg_next(request);
  zframe_t* data = zmsg_next(request);
  if (record == nullptr || data == nullptr || zframe_size(record) < sizeof(SeaRequest)) {
    return "";
  }
  SeaRequest head;
  std::memcpy(&head, zframe_data(record), sizeof head);
  if (head.JobID == 0 || head.action == static_cast<int32_t>(SeaAction::INIT)) {
    return "";
  }
  const size_t size = zframe_size(data);
  const auto* bytes = reinterpret_cast<const char*>(zframe_data(data));
  std::string key(reinterpret_cast<const char*>(zframe_data(record)), zframe_size(record));
  key.append(reinterpret_cast<const char*>(&size), sizeof size);
  key.append(bytes, std::min(size, kEdge));
  if (size > kEdge) {
    key.append(bytes + size - std::min(size - kEdge, kEdge), std::min(size - kEdge, kEdge));
  }
  return key;
}

// The job id of a request key, for the trace.
uint32_t s_key_job(const std::string& key) {
  SeaRequest head{};
  std::memcpy(&head, key.data(), std::min(key.size(), sizeof head));
  return head.JobID;
}

// A request handed to a worker and not answered yet: who asked for it, so that the broker can tell
// the client at once when the worker ends or comes back ready without answering, and what it asked
// (see s_request_key).
struct CtlInFlight {
  int pid = 0;
  std::string worker;          // see s_identity_worker
  zmsg_t* envelope = nullptr;  // the client's identity and the empty delimiter
  std::string key;

  CtlInFlight(int worker_pid, std::string worker_name, zmsg_t* client, std::string request_key)
      : pid(worker_pid), worker(std::move(worker_name)), envelope(client), key(std::move(request_key)) {}
  CtlInFlight(CtlInFlight&& other) noexcept
      : pid(other.pid),
        worker(std::move(other.worker)),
        envelope(std::exchange(other.envelope, nullptr)),
        key(std::move(other.key)) {}
  CtlInFlight& operator=(CtlInFlight&&) = delete;
  ~CtlInFlight() { zmsg_destroy(&envelope); }
};

// A worker's reply whose client had gone (given up) when it came: kept a while for that client's
// retry, which then gets it at once instead of having the object scanned again.
struct CtlKeptReply {
  std::string key;
  zmsg_t* reply = nullptr;  // the frames after the envelope
  int64_t expiry = 0;

  CtlKeptReply(std::string k, zmsg_t* r, int64_t e) : key(std::move(k)), reply(r), expiry(e) {}
  CtlKeptReply(CtlKeptReply&& other) noexcept
      : key(std::move(other.key)), reply(std::exchange(other.reply, nullptr)), expiry(other.expiry) {}
  CtlKeptReply& operator=(CtlKeptReply&&) = delete;
  ~CtlKeptReply() { zmsg_destroy(&reply); }
};
constexpr size_t kKeptRepliesMax = 16;
constexpr int64_t kKeptReplyMs = 120000;

struct CtlBroker {
  zsock_t* frontend = nullptr;
  zsock_t* backend = nullptr;
  zloop_t* loop = nullptr;
  std::list<CtlWorkerEntry> ready;  // oldest first; appended with expiry now + expiry_ms
  std::map<std::string, CtlInFlight> in_flight;  // by worker identity (hex)
  std::list<CtlKeptReply> kept;                   // oldest first
  bool reading_frontend = false;
  int expiry_ms = 3000;
  std::function<int64_t()> clock;
  std::function<bool(int pid)> accepts_worker;
  std::set<int> own_workers;  // processes accepts_worker answered true for, until they end

  int64_t now() const { return clock(); }
};

int s_handle_frontend(zloop_t* loop, zsock_t* reader, void* arg);

// The broker reads the frontend exactly while a worker is ready; requests that arrive meanwhile
// wait inside the frontend socket.
void s_read_frontend(CtlBroker* self, bool on) {
  if (on == self->reading_frontend) {
    return;
  }
  if (on) {
    zloop_reader(self->loop, self->frontend, s_handle_frontend, self);
  } else {
    zloop_reader_end(self->loop, self->frontend);
  }
  self->reading_frontend = on;
}

// Removes every entry with the same identity as `entry`, then appends it at the tail.
void s_worker_requeue(CtlBroker* self, CtlWorkerEntry&& entry) {
  self->ready.remove_if([&](const CtlWorkerEntry& e) { return e.identity_text == entry.identity_text; });
  self->ready.push_back(std::move(entry));
}

// Whether the worker of that identity is on the ready list.
bool s_worker_listed(CtlBroker* self, const std::string& identity_text) {
  for (const CtlWorkerEntry& e : self->ready) {
    if (e.identity_text == identity_text) {
      return true;
    }
  }
  return false;
}

// Removes the expired entries. The list is ordered by expiry, so the scan stops at the first live
// one.
void s_workers_purge(CtlBroker* self) {
  int64_t now = self->now();
  while (!self->ready.empty() && now >= self->ready.front().expiry) {
    QFTrcLog(7, "%s(): Removing worker %s", "s_workers_purge", self->ready.front().identity_text.c_str());
    self->ready.pop_front();
  }
}

// Remembers which client waits for the request handed to `worker`: only its envelope (identity
// and delimiter), never the data. Workers that do not name their process are not tracked.
void s_note_in_flight(CtlBroker* self, const CtlWorkerEntry& worker, zmsg_t* request, std::string key) {
  if (worker.pid <= 0 || zmsg_size(request) < 2) {
    return;
  }
  zframe_t* client = zmsg_first(request);
  zframe_t* delimiter = zmsg_next(request);
  if (zframe_size(delimiter) != 0) {
    return;
  }
  zmsg_t* envelope = zmsg_new();
  if (envelope == nullptr) {
    return;
  }
  zframe_t* id = zframe_dup(client);
  zframe_t* empty = zframe_new(nullptr, 0);
  if (id == nullptr || empty == nullptr || zmsg_append(envelope, &id) != 0 || zmsg_append(envelope, &empty) != 0) {
    zframe_destroy(&id);
    zframe_destroy(&empty);
    zmsg_destroy(&envelope);
    return;
  }
  self->in_flight.erase(worker.identity_text);
  self->in_flight.emplace(worker.identity_text, CtlInFlight(worker.pid, worker.worker, envelope, std::move(key)));
}

// A new envelope (client identity and delimiter) for a request read from the frontend.
zmsg_t* s_envelope_of(zmsg_t* request) {
  zframe_t* client = zmsg_first(request);
  zframe_t* delimiter = zmsg_next(request);
  if (client == nullptr || delimiter == nullptr || zframe_size(delimiter) != 0) {
    return nullptr;
  }
  zmsg_t* envelope = zmsg_new();
  zframe_t* id = zframe_dup(client);
  zframe_t* empty = zframe_new(nullptr, 0);
  if (envelope == nullptr || id == nullptr || empty == nullptr || zmsg_append(envelope, &id) != 0 ||
      zmsg_append(envelope, &empty) != 0) {
    zframe_destroy(&id);
    zframe_destroy(&empty);
    zmsg_destroy(&envelope);
  }
  return envelope;
}

// A request that repeats one still in work (its client gave up waiting and sent it again) is not
// handed to a second worker: the reply of the first goes to the newest asker instead. In work means
// held by a worker that has neither answered, nor ended, nor announced itself ready since. One whose
// reply came after its client had gone gets that reply now. Returns whether the request was taken
// care of so; the caller then only destroys it.
bool s_answer_retry(CtlBroker* self, zmsg_t* request, const std::string& key) {
  if (key.empty()) {
    return false;
  }
  const int64_t now = self->now();
  self->kept.remove_if([&](const CtlKeptReply& k) { return now >= k.expiry; });
  for (auto it = self->kept.begin(); it != self->kept.end(); ++it) {
    if (it->key != key) {
      continue;
    }
    zmsg_t* envelope = s_envelope_of(request);
    if (envelope == nullptr) {
      return false;
    }
    for (zframe_t* f = zmsg_first(it->reply); f != nullptr; f = zmsg_next(it->reply)) {
      zframe_t* copy = zframe_dup(f);
      zmsg_append(envelope, &copy);
    }
    QFTrcLog(6, "%s(): Job %u was sent again after its client had given up; answering it with the reply kept",
             "s_handle_frontend", s_key_job(key));
    // The reply stays kept until it expires. Retries that waited here while no worker was ready
    // are read in no particular order, and all but the last come from clients that have gone:
    // each is answered from here, none is handed to a worker again.
    if (zmsg_send(&envelope, self->frontend) != 0) {
      zmsg_destroy(&envelope);
    }
    return true;
  }
  for (auto& [worker, flight] : self->in_flight) {
    if (flight.key != key) {
      continue;
    }
    zmsg_t* envelope = s_envelope_of(request);
    if (envelope == nullptr) {
      return false;
    }
    QFTrcLog(6, "%s(): Job %u was sent again while worker %s still scans it; its reply goes to the new request",
             "s_handle_frontend", s_key_job(key), worker.c_str());
    zmsg_destroy(&flight.envelope);
    flight.envelope = envelope;
    return true;
  }
  return false;
}

// Keeps the reply (the frames after the envelope) of a request whose client had gone; takes the
// message over.
void s_keep_reply(CtlBroker* self, const std::string& key, zmsg_t** reply) {
  zmsg_t* body = std::exchange(*reply, nullptr);
  zframe_t* id = zmsg_pop(body);
  zframe_t* delimiter = zmsg_pop(body);
  zframe_destroy(&id);
  zframe_destroy(&delimiter);
  if (self->kept.size() >= kKeptRepliesMax) {
    self->kept.pop_front();
  }
  self->kept.emplace_back(key, body, self->now() + kKeptReplyMs);
}

// Answers the client of a request that its worker no longer holds with an empty reply, which the
// client takes as "given up" and sends again to a live worker, instead of waiting out its whole
// time-out.
void s_give_up(CtlBroker* self, CtlInFlight* flight, const char* function) {
  zmsg_t* reply = std::exchange(flight->envelope, nullptr);
  if (reply == nullptr) {
    return;
  }
  if (zmsg_addmem(reply, nullptr, 0) != 0 || zmsg_send(&reply, self->frontend) != 0) {
    // A client that has gone already needs no answer.
    if (zmq_errno() != EHOSTUNREACH) {
      QFTrcLog(3, "%s(): Failed to send reply to client: %s", function, zmq_strerror(zmq_errno()));
    }
    zmsg_destroy(&reply);
  }
}

// A worker announces itself ready only when it holds no request: after its reply, after its
// connection broke (what was on its way to it went with the connection), and when it comes back on
// a new socket. A request handed to this socket, or to an earlier socket of the same worker, is
// lost, and its client hears so at once. The earlier sockets leave the ready list: nothing sent to
// them would arrive.
void s_worker_ready_again(CtlBroker* self, const CtlWorkerEntry& worker) {
  for (auto it = self->in_flight.begin(); it != self->in_flight.end();) {
    if (it->first != worker.identity_text && (worker.worker.empty() || it->second.worker != worker.worker)) {
      ++it;
      continue;
    }
    QFTrcLog(4, "%s(): Worker %s is ready again without having answered job %u, telling its client",
             "s_handle_workerq", worker.identity_text.c_str(), s_key_job(it->second.key));
    s_give_up(self, &it->second, "s_handle_workerq");
    it = self->in_flight.erase(it);
  }
  if (worker.worker.empty()) {
    return;
  }
  self->ready.remove_if([&](const CtlWorkerEntry& e) {
    if (e.worker != worker.worker || e.identity_text == worker.identity_text) {
      return false;
    }
    QFTrcLog(7, "%s(): Removing worker %s, which came back as %s", "s_handle_workerq", e.identity_text.c_str(),
             worker.identity_text.c_str());
    return true;
  });
}

// Whether the worker may be handed requests (see CtlBrokerArgs::accepts_worker).
bool s_worker_accepted(CtlBroker* self, const CtlWorkerEntry& worker) {
  if (!self->accepts_worker) {
    return true;
  }
  const int pid = worker.pid;
  if (pid > 0 && self->own_workers.count(pid) != 0) {
    return true;
  }
  if (pid <= 0 || !self->accepts_worker(pid)) {
    return false;
  }
  self->own_workers.insert(pid);
  return true;
}

// A worker sends heartbeats only while it waits for a request. One that the broker forgot (its
// heartbeats came late, on a busy machine) and that holds no request is idle: it is listed again,
// instead of staying unused until its own patience with the silent broker runs out. Only a worker
// whose identity names one of this service's processes is known well enough to be sure it holds
// nothing; others come back with READY alone.
bool s_worker_waits(CtlBroker* self, const CtlWorkerEntry& worker) {
  return !worker.worker.empty() && worker.pid > 0 && self->in_flight.count(worker.identity_text) == 0 &&
         s_worker_accepted(self, worker);
}

// The pool saw the worker with process `pid` end: its unanswered request is given up at once. The
// worker leaves the ready list too.
void s_worker_ended(CtlBroker* self, int pid) {
  self->own_workers.erase(pid);
  for (auto it = self->in_flight.begin(); it != self->in_flight.end();) {
    if (it->second.pid != pid) {
      ++it;
      continue;
    }
    QFTrcLog(4, "%s(): Worker with PID %d ended during a request, telling its client", "s_worker_ended", pid);
    s_give_up(self, &it->second, "s_worker_ended");
    it = self->in_flight.erase(it);
  }
  self->ready.remove_if([&](const CtlWorkerEntry& e) { return e.pid == pid; });
  if (self->ready.empty()) {
    s_read_frontend(self, false);
  }
}

// A request from a client: hand it to the worker at the head of the ready list.
int s_handle_frontend(zloop_t*, zsock_t*, void* arg) {
  auto* self = static_cast<CtlBroker*>(arg);
  // Purge before taking the request off the socket: when every ready worker has expired, the
  // request stays queued for the next worker that reports ready, instead of being dropped and
  // leaving its client to wait out a whole time-out.
  s_workers_purge(self);
  if (self->ready.empty()) {
    QFTrcLog(3, "%s(): No worker available!", "s_handle_frontend");
    s_read_frontend(self, false);
    return 0;
  }
  zmsg_t* msg = zmsg_recv(self->frontend);
  if (msg == nullptr) {
    return 0;
  }
  std::string key = s_request_key(msg);
  if (s_answer_retry(self, msg, key)) {
    zmsg_destroy(&msg);
    return 0;
  }
  CtlWorkerEntry worker = std::move(self->ready.front());
  self->ready.pop_front();
  if (self->ready.empty()) {
    s_read_frontend(self, false);
  }
  s_note_in_flight(self, worker, msg, std::move(key));
  zmsg_pushmem(msg, nullptr, 0);
  zmsg_prepend(msg, &worker.identity);  // the message takes the frame over
  if (zmsg_send(&msg, self->backend) != 0) {
    QFTrcLog(3, "%s(): Failed to send request to worker %s: %s", "s_handle_frontend", worker.identity_text.c_str(),
             zmq_strerror(zmq_errno()));
    zmsg_destroy(&msg);
  }
  return 0;
}

// Anything from a worker: a signal, or a reply to pass back to its client.
int s_handle_workerq(zloop_t*, zsock_t*, void* arg) {
  auto* self = static_cast<CtlBroker*>(arg);
  zmsg_t* msg = zmsg_recv(self->backend);
  if (msg == nullptr) {
    return 0;
  }
  zframe_t* identity = zmsg_pop(msg);
  zframe_t* first = zmsg_first(msg);
  if (identity == nullptr || first == nullptr) {
    zframe_destroy(&identity);
    zmsg_destroy(&msg);
    return 0;
  }
  // A client identity generated by the frontend begins with a zero byte, so a reply is never
  // taken for a signal; an empty first frame is not a signal either.
  int signal = zframe_size(first) > 0 ? zframe_data(first)[0] : -1;
  if (signal == PPP_READY || signal == PPP_HEARTBEAT) {
    CtlWorkerEntry entry(identity, self->now() + self->expiry_ms);
    identity = nullptr;
    if (signal == PPP_READY && !s_worker_accepted(self, entry)) {
      QFTrcLog(4, "%s(): Ignoring READY of %s: no worker of this service", "s_handle_workerq",
               entry.identity_text.c_str());
    } else if (signal == PPP_READY) {
      s_worker_ready_again(self, entry);
      s_worker_requeue(self, std::move(entry));
    } else if (s_worker_listed(self, entry.identity_text)) {
      s_worker_requeue(self, std::move(entry));
    } else if (s_worker_waits(self, entry)) {
      QFTrcLog(7, "%s(): Worker %s waits for a request; listing it again", "s_handle_workerq",
               entry.identity_text.c_str());
      s_worker_requeue(self, std::move(entry));
    }
  } else {
    char* hex = zframe_strhex(identity);
    std::string key;
    if (hex != nullptr) {
      auto it = self->in_flight.find(hex);
      if (it != self->in_flight.end()) {
        key = std::move(it->second.key);
        // The reply goes to whoever asked last: a retry may have taken the request over.
        zframe_t* client = zmsg_first(it->second.envelope);
        zframe_t* asked = zmsg_first(msg);
        if (client != nullptr && asked != nullptr && !zframe_eq(client, asked)) {
          zframe_t* old_client = zmsg_pop(msg);
          zframe_destroy(&old_client);
          zframe_t* new_client = zframe_dup(client);
          zmsg_prepend(msg, &new_client);
        }
        self->in_flight.erase(it);
      }
    }
    zstr_free(&hex);
    zmsg_t* kept = key.empty() ? nullptr : zmsg_dup(msg);
    if (zmsg_send(&msg, self->frontend) != 0) {
      if (zmq_errno() == EHOSTUNREACH && kept != nullptr) {
        QFTrcLog(6, "%s(): The client of job %u has gone; keeping the reply for its retry", "s_handle_workerq",
                 s_key_job(key));
        s_keep_reply(self, key, &kept);
      } else if (zmq_errno() == EHOSTUNREACH) {
        QFTrcLog(6, "%s(): The client of the reply has gone", "s_handle_workerq");
      } else {
        QFTrcLog(3, "%s(): Failed to send reply to client: %s", "s_handle_workerq", zmq_strerror(zmq_errno()));
      }
    }
    zmsg_destroy(&kept);
  }
  zframe_destroy(&identity);
  zmsg_destroy(&msg);
  if (!self->ready.empty()) {
    s_read_frontend(self, true);
  }
  return 0;
}

// Every heartbeat period: a heartbeat to each ready worker, then forget the silent ones.
int s_send_heartbeats(zloop_t*, int, void* arg) {
  auto* self = static_cast<CtlBroker*>(arg);
  if (self->ready.empty()) {
    return 0;
  }
  for (CtlWorkerEntry& e : self->ready) {
    zframe_send(&e.identity, self->backend, ZFRAME_MORE | ZFRAME_REUSE);
    zframe_t* beat = zframe_new(&PPP_HEARTBEAT, 1);
    zframe_send(&beat, self->backend, 0);
  }
  s_workers_purge(self);
  if (self->ready.empty()) {
    s_read_frontend(self, false);
  }
  return 0;
}

// The owner asks the thread to stop with "$TERM" on the actor pipe, and tells it of an ended worker
// with "ENDED" and the worker's process id.
int s_handle_pipe(zloop_t*, zsock_t* pipe, void* arg) {
  zmsg_t* msg = zmsg_recv(pipe);
  char* command = msg != nullptr ? zmsg_popstr(msg) : nullptr;
  bool term = command == nullptr || streq(command, "$TERM");
  if (!term && streq(command, "ENDED")) {
    char* pid = zmsg_popstr(msg);
    if (pid != nullptr) {
      s_worker_ended(static_cast<CtlBroker*>(arg), static_cast<int>(std::strtol(pid, nullptr, 10)));
    }
    zstr_free(&pid);
  }
  zstr_free(&command);
  zmsg_destroy(&msg);
  return term ? -1 : 0;
}

std::string s_last_endpoint(zsock_t* sock) {
  char* text = zsock_last_endpoint(sock);
  std::string out = text != nullptr ? text : "";
  zstr_free(&text);
  return out;
}

// Binds one ROUTER socket; on failure tells the owner why.
zsock_t* s_bind(const char* role, const std::string& endpoint, const std::string& keys_dir, std::string* error) {
  QFTrcLog(7, "Ctl_pp_message_broker(): %s endpoint: %s", role, endpoint.c_str());
  if (!keys_dir.empty()) {
    zsock_t* sock = qf::curve::NewServer(ZMQ_ROUTER, endpoint, keys_dir, error);
    if (sock == nullptr) {
      // The same words as a plain socket's failure: operators and clients look for them.
      const std::string bind = "cannot bind ";
      *error = error->compare(0, bind.size(), bind) == 0
                   ? bind + role + " endpoint " + error->substr(bind.size())
                   : std::string(role) + ": " + *error;
    }
    return sock;
  }
  zsock_t* sock = zsock_new_router(endpoint.c_str());
  if (sock == nullptr) {
    *error = std::string("cannot bind ") + role + " endpoint " + endpoint + ": " + zmq_strerror(zmq_errno());
    return nullptr;
  }
  QFTrcLog(7, "Ctl_pp_message_broker(): %s socket: %p", role, static_cast<void*>(sock));
  return sock;
}

}  // namespace

// The thread routine. Reports "OK <frontend> <backend>" or "FAILED <reason>" on the pipe once the
// sockets are bound, then runs the reactor until the owner stops it.
static void Ctl_pp_message_broker(zsock_t* pipe, void* arg) {
  // The owner's record lives only until zactor_new has returned, which the signal allows.
  const CtlBrokerArgs args = *static_cast<const CtlBrokerArgs*>(arg);
  zsock_signal(pipe, 0);
  CtlBroker self;
  self.expiry_ms = args.expiry_ms;
  self.clock = args.clock ? args.clock : [] { return qf::platform::monotonic_ms(); };
  self.accepts_worker = args.accepts_worker;

  std::string error;
  self.frontend = s_bind("Frontend", args.frontend, args.keys_dir, &error);
  if (self.frontend != nullptr) {
    // A reply for a client that has gone fails instead of vanishing, so it can be kept for the
    // client's retry.
    zsock_set_router_mandatory(self.frontend, 1);
    self.backend = s_bind("Backend", args.backend, args.keys_dir, &error);
  }
  if (self.backend != nullptr) {
    // A worker's socket that ZeroMQ connects again after a break keeps its identity: the new
    // connection takes it over even while the end of the broken one is still on its way here.
    // Without this the new connection would be ignored, or known under the first bytes it sends.
    zsock_set_router_handover(self.backend, 1);
  }
  if (self.backend == nullptr) {
    zstr_sendx(pipe, "FAILED", error.c_str(), nullptr);
    zsock_destroy(&self.frontend);
    return;
  }
  zstr_sendx(pipe, "OK", s_last_endpoint(self.frontend).c_str(), s_last_endpoint(self.backend).c_str(), nullptr);
  QFTrcLog(7, "Ctl_pp_message_broker(): Workers list: %p", static_cast<void*>(&self.ready));

  self.loop = zloop_new();
  zloop_reader(self.loop, pipe, s_handle_pipe, &self);
  zloop_reader(self.loop, self.backend, s_handle_workerq, &self);
  zloop_timer(self.loop, static_cast<size_t>(args.heartbeat_ms), 0, s_send_heartbeats, &self);
  // The reactor also returns when a signal interrupts its poll; only the owner's stop request or
  // a poll that fails for good ends the thread.
  while (zloop_start(self.loop) == 0 && zmq_errno() == EINTR) {
    QFTrcLog(7, "Ctl_pp_message_broker(): poll interrupted, going on");
  }

  zloop_destroy(&self.loop);
  self.ready.clear();
  self.in_flight.clear();
  self.kept.clear();
  zsock_destroy(&self.frontend);
  zsock_destroy(&self.backend);
}

std::unique_ptr<CtlBrokerThread> CtlBrokerThread::Start(const CtlBrokerArgs& args, std::string* error) {
  std::unique_ptr<CtlBrokerThread> broker(new CtlBrokerThread());
  broker->actor_ = zactor_new(Ctl_pp_message_broker, const_cast<CtlBrokerArgs*>(&args));
  if (broker->actor_ == nullptr) {
    *error = "cannot start the broker thread";
    return nullptr;
  }
  char* status = nullptr;
  char* first = nullptr;
  char* second = nullptr;
  zstr_recvx(broker->actor_, &status, &first, &second, nullptr);
  bool ok = status != nullptr && streq(status, "OK");
  if (ok) {
    broker->frontend_ = first != nullptr ? first : "";
    broker->backend_ = second != nullptr ? second : "";
  } else {
    *error = first != nullptr ? first : "broker thread ended";
  }
  zstr_free(&status);
  zstr_free(&first);
  zstr_free(&second);
  if (!ok) {
    return nullptr;
  }
  return broker;
}

CtlBrokerThread::~CtlBrokerThread() { zactor_destroy(&actor_); }

void CtlBrokerThread::WorkerEnded(int pid) {
  if (actor_ != nullptr && pid > 0) {
    zstr_sendx(actor_, "ENDED", std::to_string(pid).c_str(), nullptr);
  }
}

void* CtlBrokerThread::pollable() const { return zsock_resolve(actor_); }
