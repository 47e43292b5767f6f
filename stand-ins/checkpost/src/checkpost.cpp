// libcheckpost.so: the ICAP client library icap-worker loads from <base>/lib. The protocol itself
// (request framing, preview and 100 Continue, chunked bodies, TLS with certificate and host-name
// checks) is c-icap's client library; this file adds what the worker's calls need around it:
// ICAP URLs, time-outs in milliseconds through our own waits, fail-over to the second back-end of
// a request, bounded header texts and reply bodies, the mapping of outcomes to the worker's
// status codes, and the reply body kept with the context until the worker asks for it.
extern "C" {
#include <c_icap/c-icap.h>
#include <c_icap/debug.h>
#include <c_icap/header.h>
#include <c_icap/net_io.h>
#include <c_icap/net_io_ssl.h>
#include <c_icap/request.h>
#include <c_icap/simple_api.h>
}

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "checkpost/url.h"
#include "icap/abi.h"
#include "runtime/config.h"
#include "runtime/strings.h"

#define QF_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

QfIcapLogFn g_log = nullptr;

void Log(int level, const std::string& text) {
  if (g_log != nullptr) g_log(level, "%s", text.c_str());
}

// c-icap's own diagnostics go to our trace, never to standard output.
void LibraryLog(void*, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::string text = std::string("libcheckpost: c-icap: ") + line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  Log(7, text);
}

// c-icap writes to its sockets with write(): a peer that closed would raise SIGPIPE in the calling
// process. While a call of ours runs, SIGPIPE is blocked in this thread and one it raised is
// taken back, so the process's own signal handling is never touched.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~SigpipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      timespec zero{0, 0};
      sigtimedwait(&pipe, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Longest reply header block kept while reading (c-icap would grow its buffers without end).
constexpr int kMaxReplyHeaderBytes = 64 * 1024;
// Reply bodies are kept up to the object's own size (cleaned data), at least a block page's.
constexpr size_t kMinBodyKeep = 8192;
constexpr size_t kMaxBodyKeep = 256u * 1024 * 1024;

// Waits until the connection can do `what` (ci_wait_for_read/write); the ready set, 0 on
// time-out, -1 on error. TLS connections may hold decrypted bytes already, or need the other
// direction to make progress.
int WaitIo(ci_connection_t* conn, int what, int ms) {
  if ((what & ci_wait_for_read) && conn->bio != nullptr && ci_connection_read_pending_tls(conn) > 0) {
    return ci_wait_for_read;
  }
  short events = 0;
  if (conn->bio != nullptr) {
    if (ci_connection_should_read_tls(conn) > 0) events |= POLLIN;
    if (ci_connection_should_write_tls(conn) > 0) events |= POLLOUT;
  }
  if (events == 0) {
    if (what & ci_wait_for_read) events |= POLLIN;
    if (what & ci_wait_for_write) events |= POLLOUT;
  }
  pollfd p{conn->fd, events, 0};
  const int64_t until = NowMs() + ms;
  for (;;) {
    int left = static_cast<int>(std::max<int64_t>(0, until - NowMs()));
    int n = poll(&p, 1, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    int ready = 0;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) ready |= ci_wait_for_read;
    if (p.revents & (POLLOUT | POLLERR)) ready |= ci_wait_for_write;
    // A TLS connection may be ready in the other direction than asked (handshake, renegotiation):
    // the library then retries what it wanted.
    int asked = ready & what;
    return asked != 0 ? asked : what;
  }
}

// Opens a connection (and for TLS completes the handshake, which checks the certificate chain
// and the host name) within `ms`. nullptr on failure, with the reason logged.
ci_connection_t* Connect(const char* host, int port, bool tls, SSL_CTX* ssl, int ms) {
  if (host[0] == '\0') {
    Log(3, "libcheckpost: no server host");
    return nullptr;
  }
  if (tls && ssl == nullptr) {
    Log(3, std::string("libcheckpost: no TLS context for icaps://") + host);
    return nullptr;
  }
  ci_connection_t* conn = ci_connection_create();
  if (conn == nullptr) return nullptr;
  const int proto = std::strchr(host, ':') != nullptr ? AF_INET6 : AF_INET;
  const int64_t until = NowMs() + ms;
  for (;;) {
    int ret = tls ? ci_tls_connect_nonblock(conn, host, port, proto, ssl) : ci_connect_to_nonblock(conn, host, port, proto);
    if (ret > 0) {
      // The request goes out in several small writes (headers, encapsulated headers, chunks);
      // without this each would wait for the server's delayed acknowledgement.
      int one = 1;
      setsockopt(conn->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return conn;
    }
    int left = static_cast<int>(until - NowMs());
    if (ret < 0 || left <= 0 || conn->fd < 0 || WaitIo(conn, ci_wait_for_write, left) <= 0) {
      Log(3, std::string("libcheckpost: cannot connect to ") + host + ":" + std::to_string(port) +
                 (ret < 0 ? (tls ? " (connection or TLS handshake failed)" : " (refused or unreachable)")
                          : " (time-out)"));
      ci_connection_hard_close(conn);
      ci_connection_destroy(conn);
      return nullptr;
    }
  }
}

// The ICAP status of a status line "ICAP/1.0 204 ...", 0 when it is not one.
int StatusOf(const char* line) {
  int major = 0, minor = 0, status = 0;
  if (line == nullptr || std::sscanf(line, "ICAP/%d.%d %3d", &major, &minor, &status) != 3) return 0;
  return status;
}

int HttpStatusOf(const char* line) {
  int major = 0, minor = 0, status = 0;
  if (line == nullptr || std::sscanf(line, "HTTP/%d.%d %3d", &major, &minor, &status) != 3) return 0;
  return status;
}

// Appends header lines with CR LF to `out`; false when the text would exceed `limit`.
bool AppendHeaders(const ci_headers_list_t* h, std::string* out, size_t limit) {
  if (h == nullptr) return true;
  for (int i = 0; i < h->used; ++i) {
    const char* line = h->headers[i];
    if (line == nullptr) continue;
    out->append(line);
    out->append("\r\n");
    if (out->size() > limit) return false;
  }
  return true;
}

// Reads what the server sent up to the end of its header block (at most kMaxReplyHeaderBytes),
// waiting at most `ms` in all.
std::string ReadEarlyReply(ci_connection_t* conn, int ms) {
  std::string text;
  const int64_t until = NowMs() + ms;
  char buf[4096];
  while (text.find("\r\n\r\n") == std::string::npos && text.size() < static_cast<size_t>(kMaxReplyHeaderBytes)) {
    int n = ci_connection_read_nonblock(conn, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      continue;
    }
    const int left = static_cast<int>(until - NowMs());
    if (n < 0 || left <= 0 || WaitIo(conn, ci_wait_for_read, left) <= 0) break;
  }
  const size_t end = text.find("\r\n\r\n");
  if (end != std::string::npos) text.resize(end + 2);
  return text;
}

// The state of one RESPMOD, kept with the context (its first bytes) until closeCtx.
struct Session {
  ci_connection_t* conn = nullptr;
  ci_request_t* req = nullptr;
  std::vector<char> body;
  size_t body_keep = 0;
  uint64_t body_total = 0;
  bool replied = false;

  ~Session() {
    if (conn != nullptr) ci_connection_hard_close(conn);
    if (req != nullptr) {
      ci_request_destroy(req);  // frees the connection record too
    } else if (conn != nullptr) {
      ci_connection_destroy(conn);
    }
  }
};

struct Source {
  const uint8_t* data;
  uint64_t left;
};

int ReadSource(void* d, char* buf, int len) {
  Source* s = static_cast<Source*>(d);
  if (s->left == 0) return CI_EOF;
  size_t n = std::min<uint64_t>(s->left, static_cast<uint64_t>(len));
  std::memcpy(buf, s->data, n);
  s->data += n;
  s->left -= n;
  return static_cast<int>(n);
}

int WriteBody(void* d, char* buf, int len) {
  Session* s = static_cast<Session*>(d);
  size_t room = s->body_keep - s->body.size();
  size_t take = std::min<size_t>(room, static_cast<size_t>(len));
  s->body.insert(s->body.end(), buf, buf + take);
  s->body_total += static_cast<uint64_t>(len);
  return len;  // the rest of an over-long body is read and dropped
}

std::string PercentEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Runs one RESPMOD against one back-end. The worker's status code; icapRC, httpRC and the headers
// of ctx filled when a reply came.
int RespmodOnce(IcapCtx* ctx, const IcapBlock& block, SSL_CTX* ssl, Session* s) {
  const int operMs = block.operTimeout > 0 ? static_cast<int>(block.operTimeout) : 20000;
  s->conn = Connect(block.host, block.port, block.tls != 0, ssl, block.connTimeout > 0 ? block.connTimeout : 5000);
  if (s->conn == nullptr) return ICAP_STATUS_CONNECT;
  s->req = ci_client_request(s->conn, block.host, block.path);
  if (s->req == nullptr) return ICAP_STATUS_SEND;
  s->req->type = ICAP_RESPMOD;
  s->req->allow204 = 1;  // without it a clean object comes back whole as a 200
  const uint64_t length = ctx->length;
  const bool preview = block.preview != 0 && block.preview != 0xFFFF && length > 0;
  // One byte more than the object asks the library to find the object's end inside the
  // preview, so that it is sent as "0; ieof".
  s->req->preview = !preview ? -1 : (length <= block.preview ? static_cast<int>(length) + 1 : block.preview);
  s->body_keep = std::min(kMaxBodyKeep, std::max<size_t>(kMinBodyKeep, static_cast<size_t>(length)));

  ci_headers_list_t* http = ci_headers_create();
  ci_headers_add(http, "HTTP/1.1 200 OK");
  std::string line = "Content-Length: " + std::to_string(length);
  ci_headers_add(http, line.c_str());
  std::string name(ctx->object, strnlen(ctx->object, sizeof ctx->object));
  if (!name.empty()) {
    line = "Content-Disposition: attachment; filename*=UTF-8''" + PercentEncode(name);
    ci_headers_add(http, line.c_str());
  }
  Source source{ctx->data, length};

  int io = 0, last_wait = 0, ret = 0;
  for (;;) {
    ret = ci_client_icapfilter_nonblocking(s->req, io, nullptr, http, length > 0 ? &source : nullptr, ReadSource, s,
                                           WriteBody);
    if (s->req->response_header->bufused > kMaxReplyHeaderBytes) {
      Log(3, "libcheckpost: reply headers too long");
      ret = CI_ERROR;
    }
    if (ret <= 0) break;
    int wait = 0;
    if (ret & NEEDS_TO_READ_FROM_ICAP) wait |= ci_wait_for_read;
    if (ret & NEEDS_TO_WRITE_TO_ICAP) wait |= ci_wait_for_write;
    io = 0;
    if (wait != 0) {
      last_wait = wait;
      io = WaitIo(s->conn, wait, operMs);
      if (io <= 0) {
        Log(3, std::string("libcheckpost: ") + (io == 0 ? "time-out" : "error") + " waiting for " + block.host);
        ret = CI_ERROR;
        break;
      }
    }
  }
  ci_headers_destroy(http);

  int status = s->req->return_code;
  if (ret < 0 && status <= 0 && (last_wait & ci_wait_for_write)) {
    // The server may have answered (an error, as a rule) and closed before taking the whole
    // object: its answer counts, not our failed send.
    std::string early = ReadEarlyReply(s->conn, std::min(operMs, 1000));
    const int early_status = StatusOf(early.c_str());
    if (early_status > 0 && early_status != 100 && early_status != 200 && early_status != 204) {
      ctx->icapRC = static_cast<uint32_t>(early_status);
      early.resize(std::min(early.size(), kIcapHeadersMax));
      std::memcpy(ctx->headers, early.data(), early.size());
      ctx->headers[early.size()] = '\0';
      s->replied = true;
      Log(4, std::string("libcheckpost: server ") + block.host + " answered ICAP " + std::to_string(early_status) +
                 " before taking the object");
      return ICAP_STATUS_SERVER;
    }
  }
  ctx->icapRC = status > 0 ? static_cast<uint32_t>(status) : 0;
  if (ret < 0 && (status <= 0 || status == 200 || status == 204 || status == 100)) {
    return (last_wait & ci_wait_for_write) ? ICAP_STATUS_SEND : ICAP_STATUS_RECEIVE;
  }
  // The reply as text: ICAP status line and headers, then the encapsulated HTTP headers.
  std::string text;
  ci_headers_list_t* reply_http = status == 200 ? ci_http_response_headers(s->req) : nullptr;
  bool fits = AppendHeaders(s->req->response_header, &text, kIcapHeadersMax) &&
              AppendHeaders(reply_http, &text, kIcapHeadersMax);
  if (!fits) {
    Log(3, "libcheckpost: reply headers do not fit the context");
    ctx->headers[0] = '\0';
    return ICAP_STATUS_RECEIVE;
  }
  std::memcpy(ctx->headers, text.data(), text.size());
  ctx->headers[text.size()] = '\0';
  ctx->httpRC = reply_http != nullptr && reply_http->used > 0 ? static_cast<uint32_t>(HttpStatusOf(reply_http->headers[0])) : 0;
  s->replied = true;
  if (status == 200 && !s->req->eof_sent && s->req->preview >= 0 && text.empty()) {
    // A final answer before the end of a preview that did not hold the whole object: the library
    // drops its headers, so there is nothing to read a verdict from.
    Log(3, "libcheckpost: final reply before the end of the object; no verdict");
    return ICAP_STATUS_RECEIVE;
  }
  if (status != 200 && status != 204) {
    Log(4, std::string("libcheckpost: server ") + block.host + " answered ICAP " + std::to_string(status));
    return ICAP_STATUS_SERVER;
  }
  return ICAP_STATUS_OK;
}

// CA file of our setting: ICAP_CAFILE in [INIT] of the qfvsa31.cfg next to the lib folder this
// library was loaded from.
std::string ConfiguredCaFile() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ConfiguredCaFile), &info) == 0 || info.dli_fname == nullptr) return {};
  std::string path = info.dli_fname;
  for (int up = 0; up < 2; ++up) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    path.resize(slash);
  }
  struct Found {
    std::string value;
  } found;
  IniParse((path + "/qfvsa31.cfg").c_str(),
           [](void* user, const char* section, const char* name, const char* value) -> int {
             if (strcasecmp(section, "INIT") == 0 && strcasecmp(name, "ICAP_CAFILE") == 0) {
               static_cast<Found*>(user)->value = value;
             }
             return 1;
           },
           &found);
  return found.value;
}

}  // namespace

QF_EXPORT int initialize(QfIcapLogFn log, void*, void*, void*) {
  g_log = log;
  CI_DEBUG_STDOUT = 0;
  CI_DEBUG_LEVEL = 1;
  __log_error = LibraryLog;
  static const bool library_ready = (ci_client_library_init(), true);
  (void)library_ready;
  return 0;
}

QF_EXPORT int parseURL(const char* url, IcapServer* out) {
  return qf::icap::ParseIcapUrl(url, out) ? 0 : -1;
}

QF_EXPORT int getHeader(const char* headers, const char* name, char* out, int size) {
  if (headers == nullptr || name == nullptr || out == nullptr || size <= 0) return -1;
  out[0] = '\0';
  const char* end = HlpGetHeaderValue(headers, name, out, static_cast<size_t>(size));
  return end == out ? -1 : static_cast<int>(std::strlen(out));
}

QF_EXPORT int options(const IcapServer* server, int connTimeout, int operTimeout, char** reply, uint32_t* status,
                      void* tls) {
  if (reply != nullptr) *reply = nullptr;
  if (status != nullptr) *status = 0;
  if (server == nullptr) return ICAP_STATUS_CONNECT;
  SigpipeGuard quiet;
  ci_connection_t* conn = Connect(server->host, server->port, server->tls != 0, static_cast<SSL_CTX*>(tls),
                                  connTimeout > 0 ? connTimeout : 5000);
  if (conn == nullptr) return ICAP_STATUS_CONNECT;
  Session s;
  s.conn = conn;
  s.req = ci_client_request(conn, server->host, server->path);
  if (s.req == nullptr) return ICAP_STATUS_SEND;
  const int operMs = operTimeout > 0 ? operTimeout : 20000;
  int last_wait = 0;
  for (;;) {
    int ret = ci_client_get_server_options_nonblocking(s.req);
    if (s.req->response_header->bufused > kMaxReplyHeaderBytes) ret = CI_ERROR;
    if (ret == 0) break;
    if (ret < 0) return (last_wait & ci_wait_for_write) ? ICAP_STATUS_SEND : ICAP_STATUS_RECEIVE;
    int wait = 0;
    if (ret & NEEDS_TO_READ_FROM_ICAP) wait |= ci_wait_for_read;
    if (ret & NEEDS_TO_WRITE_TO_ICAP) wait |= ci_wait_for_write;
    last_wait = wait;
    if (WaitIo(conn, wait, operMs) <= 0) {
      Log(3, std::string("libcheckpost: OPTIONS to ") + server->host + " timed out");
      return (wait & ci_wait_for_write) ? ICAP_STATUS_SEND : ICAP_STATUS_RECEIVE;
    }
  }
  const ci_headers_list_t* h = s.req->response_header;
  int code = h->used > 0 ? StatusOf(h->headers[0]) : 0;
  if (status != nullptr) *status = static_cast<uint32_t>(code);
  if (code != 200) {
    Log(4, std::string("libcheckpost: OPTIONS to ") + server->host + " answered " + std::to_string(code));
    return ICAP_STATUS_SERVER;
  }
  std::string text;
  AppendHeaders(h, &text, static_cast<size_t>(kMaxReplyHeaderBytes));
  if (reply != nullptr) {
    *reply = static_cast<char*>(std::malloc(text.size() + 1));
    if (*reply == nullptr) return ICAP_STATUS_RECEIVE;
    std::memcpy(*reply, text.c_str(), text.size() + 1);
  }
  return ICAP_STATUS_OK;
}

QF_EXPORT int respmod(IcapCtx* ctx, void* tls) {
  if (ctx == nullptr) return -1;
  SigpipeGuard quiet;
  delete static_cast<Session*>(ctx->library);
  ctx->library = nullptr;
  ctx->backendUsed = 0;
  ctx->icapRC = 0;
  ctx->httpRC = 0;
  ctx->headers[0] = '\0';
  const uint32_t count = ctx->count == 2 ? 2 : 1;
  int rc = ICAP_STATUS_CONNECT;
  for (uint32_t i = 0; i < count; ++i) {
    auto* s = new Session;
    rc = RespmodOnce(ctx, ctx->block[i], static_cast<SSL_CTX*>(tls), s);
    // Only a back-end that could not be reached hands the request on; one that took the object
    // and then failed gives its own answer.
    if (rc == ICAP_STATUS_CONNECT) {
      delete s;
      continue;
    }
    ctx->library = s;
    ctx->backendUsed = i + 1;
    break;
  }
  return rc;
}

// One TLS context per process, made at the first call and kept for the process's life.
QF_EXPORT void* InitSSLengine(void) {
  static SSL_CTX* context = nullptr;
  if (context != nullptr) return context;
  ci_tls_init();
  std::string cafile = ConfiguredCaFile();
  ci_tls_client_options_t opts{};
  opts.verify = 1;
  if (!cafile.empty()) {
    if (access(cafile.c_str(), R_OK) != 0) {
      Log(3, "libcheckpost: ICAP_CAFILE " + cafile + " cannot be read; only the system's CAs are trusted");
    } else {
      opts.cafile = cafile.c_str();
      Log(6, "libcheckpost: trusting the CAs of " + cafile);
    }
  }
  context = ci_tls_create_context(&opts);
  return context;
}

QF_EXPORT int getDataChunks(IcapCtx* ctx) {
  if (ctx == nullptr || ctx->data == nullptr) return -1;
  const Session* s = static_cast<const Session*>(ctx->library);
  if (s == nullptr || !s->replied) return -1;
  size_t n = std::min<uint64_t>(s->body.size(), ctx->length);
  if (n > 0) std::memcpy(ctx->data, s->body.data(), n);
  if (n < ctx->length) ctx->data[n] = 0;
  return 0;
}

QF_EXPORT int closeCtx(IcapCtx* ctx) {
  if (ctx == nullptr) return -1;
  SigpipeGuard quiet;
  delete static_cast<Session*>(ctx->library);
  ctx->library = nullptr;
  return 0;
}
