// The lazy-pirate request client: each attempt sends a copy of the request on the current socket
// and waits a bounded time for the reply; a failed attempt throws the socket away and creates a
// new one, so the next attempt starts clean.
#include "runtime/zmqclient.h"

#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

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

int remaining_ms(int64_t deadline) {
  const int64_t left = deadline - zclock_mono();
  return static_cast<int>(left < 0 ? 0 : left);
}

// Waits for the socket until the attempt's deadline, asking the client's watcher between slices.
// true when the socket is readable; *give_up is set when the watcher ends the whole request.
bool wait_reply(qfzmq_client* client, zpoller_t* poller, int64_t deadline, bool* give_up) {
  if (!client->keep_waiting) return zpoller_wait(poller, remaining_ms(deadline)) == client->socket;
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

// Frames up to this size are copied into the message: cheaper than keeping account of a loan.
constexpr size_t kLendFrom = 4096;

// The references ZeroMQ holds on the caller's memory: one per frame handed to a socket, given back
// by ZeroMQ's free function (on its I/O thread) once the frame is sent or thrown away. Each loan
// keeps the book alive, so the last one given back never touches a book its owner has left.
struct LoanBook {
  std::mutex lock;
  std::condition_variable returned;
  int open = 0;
};

void give_back(void*, void* hint) {
  auto* ref = static_cast<std::shared_ptr<LoanBook>*>(hint);
  const std::shared_ptr<LoanBook> book = std::move(*ref);
  delete ref;
  {
    std::lock_guard lock(book->lock);
    --book->open;
  }
  book->returned.notify_all();
}

// A message over one part: copied when small, else lent. 0, or -1 with errno set.
int make_frame(zmq_msg_t* msg, const qfzmq_part& part, const std::shared_ptr<LoanBook>& book) {
  if (part.size < kLendFrom) {
    if (zmq_msg_init_size(msg, part.size) != 0) return -1;
    if (part.size > 0) std::memcpy(zmq_msg_data(msg), part.data, part.size);
    return 0;
  }
  auto* ref = new std::shared_ptr<LoanBook>(book);
  {
    std::lock_guard lock(book->lock);
    ++book->open;
  }
  if (zmq_msg_init_data(msg, const_cast<void*>(part.data), part.size, give_back, ref) != 0) {
    const int err = errno;
    {
      std::lock_guard lock(book->lock);
      --book->open;
    }
    delete ref;
    errno = err;
    return -1;
  }
  return 0;
}

// Waits until ZeroMQ has given back every loan of the request.
void wait_for_loans(LoanBook* book) {
  std::unique_lock lock(book->lock);
  bool traced = false;
  while (book->open > 0) {
    if (!book->returned.wait_for(lock, std::chrono::seconds(1), [book] { return book->open == 0; }) && !traced) {
      QFTrcLog(QF_TRC_WARNING, "%s(): Waiting for the socket to release %d request frames", kSend, book->open);
      traced = true;
    }
  }
}

// Sends the parts as one message. false with errno set when a frame could not be made or sent.
bool send_parts(zsock_t* socket, const qfzmq_part* parts, size_t count, const std::shared_ptr<LoanBook>& book) {
  void* raw = zsock_resolve(socket);
  for (size_t i = 0; i < count; ++i) {
    zmq_msg_t msg;
    if (make_frame(&msg, parts[i], book) != 0) return false;
    if (zmq_msg_send(&msg, raw, i + 1 < count ? ZMQ_SNDMORE : 0) == -1) {
      const int err = errno;
      zmq_msg_close(&msg);  // a message that was not sent is still ours
      errno = err;
      return false;
    }
  }
  return true;
}

// A peer gives a request up only when the worker that held it has ended (or ends rather than serve
// it on virus data it knows to be outdated), or came back on a new connection without it; each
// such reply stands for one worker gone or one request lost on its way.
// The request is then sent again within the time the given-up attempt had left, without using up
// one of the caller's attempts, up to more than a full worker pool's worth of times.
constexpr int kMaxGivenUpResends = 32;

// One attempt: send the request's frames, wait for the reply until `deadline`. The reply's first
// frame, or NULL; *given_up is set when the peer answered that it gave the request up.
zframe_t* attempt(qfzmq_client* client, const qfzmq_part* parts, size_t count, const std::shared_ptr<LoanBook>& book,
                  int64_t deadline, bool* give_up, bool* given_up) {
  if (!client->socket) {
    QFTrcLog(QF_TRC_ERROR, "%s(): No socket to send on", kSend);
    return nullptr;
  }
  // A send must not outlast the attempt either (a socket with no peer to queue for blocks).
  zsock_set_sndtimeo(client->socket, std::max(remaining_ms(deadline), 1));
  zpoller_t* poller = zpoller_new(client->socket, nullptr);
  if (!poller) return nullptr;
  zframe_t* result = nullptr;
  if (!send_parts(client->socket, parts, count, book)) {
    QFTrcLog(QF_TRC_ERROR, "%s(): Failed to send request: %s", kSend, std::strerror(errno));
  } else {
    QFTrcLog(QF_TRC_DEBUG, "%s(): Request Sent", kSend);
    if (wait_reply(client, poller, deadline, give_up)) {
      zmsg_t* reply = zmsg_recv(client->socket);
      if (!reply) {
        QFTrcLog(QF_TRC_ERROR, "%s(): Failed to read reply from socket", kSend);
      } else {
        QFTrcLog(QF_TRC_DEBUG, "%s(): Got a message with %d frames", kSend, static_cast<int>(zmsg_size(reply)));
        zframe_t* first = zmsg_first(reply);
        if (first && zframe_size(first) == 0) {
          QFTrcLog(QF_TRC_WARNING, "%s(): The request was given up by its peer", kSend);
          *given_up = true;
        } else if (first) {
          result = zframe_dup(first);
        }
        zmsg_destroy(&reply);
      }
    }
  }
  zpoller_destroy(&poller);
  return result;
}

// The attempts of one request.
zframe_t* send_with_retries(qfzmq_client* client, const qfzmq_part* parts, size_t count) {
  remember_type(client);
  const auto book = std::make_shared<LoanBook>();
  const int attempts = static_cast<int>((client->retries > 1 ? client->retries : 1) + 1);
  zframe_t* reply = nullptr;
  bool give_up = false;
  int resends = 0;
  bool resend = false;
  int64_t deadline = 0;
  for (int i = 1; i <= attempts && !give_up; ++i) {
    QFTrcLog(QF_TRC_DEBUG, "%s(): Attempt %d of %d ", kSend, i, attempts);
    if (!resend) deadline = zclock_mono() + client->timeout_ms;
    bool given_up = false;
    reply = attempt(client, parts, count, book, deadline, &give_up, &given_up);
    if (reply) {
      QFTrcLog(QF_TRC_WARNING, "%s(): Operation was successful", kSend);
      break;
    }
    resend = given_up && resends < kMaxGivenUpResends && remaining_ms(deadline) > 0;
    if (resend) {
      ++resends;
      --i;  // the same attempt again, on a fresh socket, within the time it has left
    }
    QFTrcLog(QF_TRC_WARNING, "%s(): Retrying...", kSend);
    qfzmq_reconnect(client);
  }
  wait_for_loans(book.get());
  return reply;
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
  // Every attempt sends the request's own frames; the message outlives all of them.
  std::vector<qfzmq_part> parts;
  parts.reserve(zmsg_size(request));
  for (zframe_t* frame = zmsg_first(request); frame; frame = zmsg_next(request)) {
    parts.push_back({zframe_data(frame), zframe_size(frame)});
  }
  zframe_t* reply = send_with_retries(client, parts.data(), parts.size());
  zmsg_destroy(&request);
  return reply;
}

zframe_t* qfzmq_send_parts_get_rep(qfzmq_client* client, const qfzmq_part* parts, size_t count) {
  qfzmq_init();
  if (!client || (!parts && count > 0)) return nullptr;
  return send_with_retries(client, parts, count);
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
  if (client->endpoint) {
    client->socket = client->new_socket ? client->new_socket(client->endpoint)
                                        : create_socket(client->socket_type, client->endpoint, client->keys_dir);
  }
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
