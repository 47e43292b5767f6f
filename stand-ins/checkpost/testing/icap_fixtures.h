// Test fixtures for everything that speaks ICAP:
// - IcapServerRig: a private clamd (signature directory with the EICAR test signature and one for
//   a clamav-testfiles sample, both generated now) behind a private c-icap with its virus_scan
//   service, on free loopback ports (plain, and TLS with a certificate made now), each with its own
//   configuration, socket and logs in a temporary directory, stopped by process group. Start()
//   succeeds only after the server has been seen to detect EICAR: a c-icap whose engine failed
//   answers 204 to everything.
// - ScriptedIcapPeer: a loopback ICAP server that answers OPTIONS and RESPMOD with canned bytes,
//   can wait, close early or never answer, and records what it received.
// - Raw ICAP exchanges over a plain socket, for probes and as a baseline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <deque>
#include <memory>
#include <stdexcept>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "free_ports.h"
#include "icap/abi.h"
#include "platform/process.h"
#include "platform/system.h"
#include "shm_leftovers.h"

namespace icaptest {

// The EICAR test string, put together from pieces so that no file holds it whole.
inline std::string Eicar() {
  static const char* const kPieces[] = {"X5O!P%@AP[4\\PZX54(P^)7CC)7}$", "EICAR-STANDARD-", "ANTIVIRUS-",
                                        "TEST-FILE!$H+H*"};
  std::string text;
  for (const char* p : kPieces) text += p;
  return text;
}

inline constexpr char kEicarSignature[] = "QF-Test-EICAR";
inline constexpr char kSampleSignature[] = "QF-Test-ClamSample";
inline constexpr char kClamSample[] = "/usr/share/clamav-testfiles/clam.exe";

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/qf_icapXXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    qf::testing::RemoveShmLeftoversOf(path_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline int ConnectLoopback(int port, int timeout_ms = 2000) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// A RESPMOD of `body` (whole, chunked, Allow: 204) as raw bytes.
inline std::string RawRespmod(const std::string& service, const std::string& body) {
  std::string http = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  std::string out = "RESPMOD icap://127.0.0.1/" + service + " ICAP/1.0\r\nHost: 127.0.0.1\r\nAllow: 204\r\n" +
                    "Encapsulated: res-hdr=0, res-body=" + std::to_string(http.size()) + "\r\n\r\n" + http;
  if (!body.empty()) out += std::string(size) + body + "\r\n";
  out += "0\r\n\r\n";
  return out;
}

// Sends one raw request and reads until the server closes or the reply is complete (204, or a
// chunked body's end). The bytes read.
inline std::string RawExchange(int port, const std::string& request, int timeout_ms = 10000) {
  int fd = ConnectLoopback(port, timeout_ms);
  if (fd < 0) return {};
  std::string reply;
  if (SendAll(fd, request)) {
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
      size_t head = reply.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      if (reply.compare(0, 12, "ICAP/1.0 204") == 0 || reply.find("null-body") < head) break;
      if (reply.rfind("\r\n0\r\n\r\n") != std::string::npos && reply.size() > head + 4) break;
      if (request.compare(0, 7, "OPTIONS") == 0) break;
    }
  }
  close(fd);
  return reply;
}

inline std::string Md5Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return hex;
}

inline bool RunQuiet(const std::vector<std::string>& argv) {
  qf::platform::SpawnOptions options;
  options.null_stdio = true;
  qf::platform::Process p = qf::platform::spawn(argv, options);
  return p.valid() && p.wait(60000) == qf::platform::WaitResult::kExited && p.exit_code() == 0;
}

// A CA and a server certificate for the name "localhost" (not for any address) signed by it,
// made with the openssl tool.
struct TestCertificates {
  std::string ca, cert, key;
  bool Make(const std::string& dir) {
    ca = dir + "/ca.pem";
    cert = dir + "/server.pem";
    key = dir + "/server.key";
    const std::string ca_key = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/san.ext";
    WriteAll(ext, "subjectAltName=DNS:localhost\n");
    return RunQuiet({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
                     "-days", "2", "-subj", "/CN=QF ICAP Test CA"}) &&
           RunQuiet({"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
                     "/CN=localhost"}) &&
           RunQuiet({"/usr/bin/openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out",
                     cert, "-days", "2", "-extfile", ext});
  }
};

// A process started in a session of its own, stopped with its whole group.
class GroupProcess {
 public:
  bool Start(const std::vector<std::string>& argv, const std::string& log) {
    qf::platform::SpawnOptions options;
    options.new_session = true;
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    options.stdout_fd = fd;
    options.stderr_fd = fd;
    process_ = qf::platform::spawn(argv, options);
    if (fd >= 0) ::close(fd);
    return process_.valid();
  }
  bool Running() { return process_.valid() && process_.running(); }
  void Stop() {
    if (!process_.valid() || !process_.running()) return;
    const pid_t group = process_.pid();
    kill(-group, SIGTERM);
    if (process_.wait(5000) != qf::platform::WaitResult::kExited) {
      kill(-group, SIGKILL);
      process_.wait(5000);
    }
    kill(-group, SIGKILL);  // children that outlived their parent
  }
  ~GroupProcess() { Stop(); }
  pid_t pid() const { return process_.pid(); }

 private:
  qf::platform::Process process_;
};

class IcapServerRig {
 public:
  static constexpr char kService[] = "avscan";

  ~IcapServerRig() { Stop(); }

  // Starts clamd and c-icap (with a TLS port when `tls`); true once EICAR has been detected
  // through the plain port. `error` says what failed.
  bool Start(bool tls = false) {
    const std::string d = dir_.path();
    std::filesystem::create_directories(d + "/db");
    std::filesystem::create_directories(d + "/tmp");
    std::string hex;
    for (unsigned char c : Eicar()) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", c);
      hex += two;
    }
    WriteAll(d + "/db/qftest.ndb", std::string(kEicarSignature) + ":0:*:" + hex + "\n");
    const std::string sample = ReadAll(kClamSample);
    if (!sample.empty()) {
      WriteAll(d + "/db/qftest.hdb",
               Md5Hex(sample) + ":" + std::to_string(sample.size()) + ":" + kSampleSignature + "\n");
    }
    WriteAll(d + "/clamd.conf", "LocalSocket " + d + "/clamd.sock\nDatabaseDirectory " + d + "/db\n" +
                                    "TemporaryDirectory " + d + "/tmp\nForeground yes\nBytecode no\n" +
                                    "LogFile " + d + "/clamd.log\nLogTime no\n");
    if (!clamd_.Start({"/usr/sbin/clamd", "--config-file=" + d + "/clamd.conf"}, d + "/clamd.out")) return Fail("clamd");
    if (!WaitFor([&] { return std::filesystem::exists(d + "/clamd.sock"); }, 60000)) return Fail("clamd socket");

    const int base = qf::testing::free_port_block(2);
    port_ = base;
    tls_port_ = tls ? base + 1 : 0;
    std::string conf =
        "PidFile " + d + "/c-icap.pid\nCommandsSocket " + d + "/c-icap.ctl\nTimeout 60\nMaxKeepAliveRequests 100\n" +
        "KeepAliveTimeout 60\nStartServers 1\nMaxServers 1\nMinSpareThreads 4\nMaxSpareThreads 16\n" +
        "ThreadsPerChild 16\nMaxRequestsPerChild 0\nPort 127.0.0.1:" + std::to_string(port_) + "\n";
    if (tls) {
      if (!certs_.Make(d)) return Fail("certificates");
      conf += "TlsPort 127.0.0.1:" + std::to_string(tls_port_) + " cert=" + certs_.cert + " key=" + certs_.key + "\n";
    }
    conf += "TmpDir " + d + "/tmp\nServerLog " + d + "/server.log\nAccessLog " + d + "/access.log\n" +
            "DebugLevel 1\nModulesDir /usr/lib/x86_64-linux-gnu/c_icap\nServicesDir /usr/lib/x86_64-linux-gnu/c_icap\n" +
            "Module common clamd_mod.so\nclamd_mod.ClamdSocket " + d + "/clamd.sock\n" +
            "Service antivirus_module virus_scan.so\n" +
            "ServiceAlias " + kService + " virus_scan?allow204=on&sizelimit=off&mode=simple\n" +
            "virus_scan.DefaultEngine clamd\nvirus_scan.MaxObjectSize 200M\n" +
            "virus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE GIF JPEG MSOFFICE\n";
    WriteAll(d + "/c-icap.conf", conf);
    if (!cicap_.Start({"/usr/bin/c-icap", "-N", "-f", d + "/c-icap.conf"}, d + "/c-icap.out")) return Fail("c-icap");
    if (!WaitFor([&] { return Options().find("ICAP/1.0 200") == 0; }, 30000)) return Fail("c-icap OPTIONS");
    // The engine must be working: EICAR is found.
    std::string reply = RawExchange(port_, RawRespmod(kService, Eicar()));
    if (reply.find(kEicarSignature) == std::string::npos) return Fail("EICAR not detected: " + reply.substr(0, 300));
    return true;
  }

  void StopServer() { cicap_.Stop(); }
  void StopEngine() { clamd_.Stop(); }
  void Stop() {
    cicap_.Stop();
    clamd_.Stop();
  }

  std::string Options() const {
    return RawExchange(port_, std::string("OPTIONS icap://127.0.0.1/") + kService +
                                  " ICAP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 2000);
  }

  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  std::string Url(const std::string& host = "127.0.0.1") const {
    return "icap://" + host + ":" + std::to_string(port_) + "/" + kService;
  }
  std::string TlsUrl(const std::string& host) const {
    return "icaps://" + host + ":" + std::to_string(tls_port_) + "/" + kService;
  }
  const TestCertificates& certs() const { return certs_; }
  const std::string& error() const { return error_; }
  std::string dir() const { return dir_.path(); }
  pid_t server_pid() const { return cicap_.pid(); }

 private:
  template <typename F>
  static bool WaitFor(F done, int ms) {
    const int64_t until = qf::platform::monotonic_ms() + ms;
    while (!done()) {
      if (qf::platform::monotonic_ms() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  bool Fail(const std::string& what) {
    error_ = what + " (logs in " + dir_.path() + ": " + ReadAll(dir_.path() + "/c-icap.out").substr(0, 400) +
             ReadAll(dir_.path() + "/clamd.out").substr(0, 400) + ")";
    return false;
  }

  TempDir dir_;
  GroupProcess clamd_;
  GroupProcess cicap_;
  TestCertificates certs_;
  int port_ = 0;
  int tls_port_ = 0;
  std::string error_;
};

// One canned answer of the scripted peer.
struct PeerReply {
  std::string options;         // reply to OPTIONS
  std::string respmod;         // reply to RESPMOD (after the whole request was read)
  // What a RESPMOD meets (OPTIONS are always answered at once):
  int delay_ms = 0;            // wait before answering
  bool close_early = false;    // close after reading the request headers, without a reply
  bool never_answer = false;   // read everything, then keep the connection silent
  bool continue_preview = true;  // answer a preview with 100 Continue
};

class ScriptedIcapPeer {
 public:
  explicit ScriptedIcapPeer(PeerReply reply) : reply_(std::move(reply)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listen_, 16);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedIcapPeer() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    thread_.join();
  }
  ScriptedIcapPeer(const ScriptedIcapPeer&) = delete;
  ScriptedIcapPeer& operator=(const ScriptedIcapPeer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& service = "scan") const {
    return "icap://127.0.0.1:" + std::to_string(port_) + "/" + service;
  }
  // Every request received so far (headers and body as sent).
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  void SetReply(PeerReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = std::move(reply);
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Handle(fd);
      close(fd);
    }
  }

  // Reads until `marker` is in `data` (true), or the peer closes / 5 s pass (false).
  bool ReadUntil(int fd, std::string* data, const std::string& marker, size_t from) {
    while (data->find(marker, from) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (stop_ || poll(&p, 1, 5000) <= 0) return false;
      char buf[65536];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data->append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  void Handle(int fd) {
    std::string data;
    for (;;) {  // one connection may carry several requests
      if (!ReadUntil(fd, &data, "\r\n\r\n", 0)) return;
      size_t head_end = data.find("\r\n\r\n") + 4;
      std::string head = data.substr(0, head_end);
      PeerReply reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        reply = reply_;
      }
      const bool options = head.compare(0, 7, "OPTIONS") == 0;
      if (reply.close_early && !options) {
        Record(data);
        return;
      }
      std::string answer;
      if (options) {
        answer = reply.options;
        data.erase(0, head_end);
        Record(head);
      } else {
        bool body = head.find("null-body") == std::string::npos;
        if (body) {
          // The encapsulated HTTP header, then chunks up to the last one.
          if (!ReadUntil(fd, &data, "\r\n0", head_end) || !ReadUntil(fd, &data, "\r\n\r\n", data.find("\r\n0", head_end) + 3)) {
            Record(data);
            return;
          }
          size_t last = data.find("\r\n0", head_end);
          bool ieof = data.compare(last + 3, 6, "; ieof") == 0;
          if (head.find("\r\nPreview:") != std::string::npos && !ieof) {
            if (!reply.continue_preview) {
              // Answer right after the preview.
            } else {
              SendAll(fd, "ICAP/1.0 100 Continue\r\n\r\n");
              size_t from = data.find("\r\n\r\n", last + 3) + 4;
              if (!ReadUntil(fd, &data, "0\r\n\r\n", from)) {
                Record(data);
                return;
              }
            }
          }
        } else if (!ReadUntil(fd, &data, "\r\n\r\n", head_end)) {
          Record(data);
          return;
        }
        Record(data);
        data.clear();
        answer = reply.respmod;
      }
      if (reply.never_answer && !options) {
        pollfd p{fd, POLLIN, 0};
        while (!stop_ && poll(&p, 1, 100) == 0) {
        }
        return;
      }
      if (reply.delay_ms > 0 && !options) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
      if (!SendAll(fd, answer)) return;
      if (answer.find("Connection: close") != std::string::npos) return;
    }
  }

  void Record(const std::string& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }

  PeerReply reply_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Canned replies.
inline std::string OptionsReply(const std::string& service = "Scripted ICAP Peer", const std::string& istag = "\"QF-1\"",
                                const std::string& extra = "") {
  return "ICAP/1.0 200 OK\r\nMethods: RESPMOD\r\nService: " + service + "\r\nISTag: " + istag + "\r\n" + extra +
         "Allow: 204\r\nEncapsulated: null-body=0\r\n\r\n";
}

inline std::string Reply204() { return "ICAP/1.0 204 No Content\r\nISTag: \"QF-1\"\r\nEncapsulated: null-body=0\r\n\r\n"; }

// ICAP 200 with an encapsulated HTTP response of `status` carrying `page` (chunked).
inline std::string ReplyWithPage(const std::string& icap_headers, int status, const std::string& page,
                                 bool content_length = true) {
  std::string http = "HTTP/1.1 " + std::to_string(status) + " Blocked\r\nContent-Type: text/html\r\n";
  if (content_length) http += "Content-Length: " + std::to_string(page.size()) + "\r\n";
  http += "\r\n";
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", page.size());
  std::string out = "ICAP/1.0 200 OK\r\nISTag: \"QF-1\"\r\n" + icap_headers +
                    "Encapsulated: res-hdr=0, res-body=" + std::to_string(http.size()) + "\r\n\r\n" + http;
  if (!page.empty()) out += std::string(size) + page + "\r\n";
  return out + "0\r\n\r\n";
}

// ICAP 200 with an HTTP header and no body.
inline std::string ReplyNullBody(const std::string& icap_headers, int status = 403) {
  std::string http = "HTTP/1.1 " + std::to_string(status) + " Forbidden\r\n\r\n";
  return "ICAP/1.0 200 OK\r\nISTag: \"QF-1\"\r\n" + icap_headers + "Encapsulated: res-hdr=0, null-body=" +
         std::to_string(http.size()) + "\r\n\r\n" + http;
}

}  // namespace icaptest

namespace icaptest {

// The client library loaded as icap-worker loads it, from the lib folder of a private base
// directory. One copy per process, as in a worker (c-icap's library sets itself up once per
// copy). Its TLS context is made at the first Tls() call, trusting the CA file named then.
class ClientLibrary {
 public:
  static ClientLibrary& Shared() {
    static ClientLibrary* library = new ClientLibrary;
    return *library;
  }

  // The library's TLS context; the first call decides which CA file it trusts besides the
  // system's (written into qfvsa31.cfg as ICAP_CAFILE).
  void* Tls(const std::string& cafile = "") {
    if (tls_ == nullptr) {
      if (!cafile.empty()) WriteAll(dir_.path() + "/qfvsa31.cfg", "[INIT]\nICAP_CAFILE = " + cafile + "\n");
      tls_ = InitSSLengine();
    }
    return tls_;
  }

  ClientLibrary() {
    std::filesystem::create_directories(dir_.path() + "/lib");
    const std::string copy = dir_.path() + "/lib/libcheckpost.so";
    std::filesystem::copy_file(QF_CHECKPOST_LIB, copy);
    handle_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    Bind("initialize", &initialize);
    Bind("options", &options);
    Bind("getHeader", &getHeader);
    Bind("parseURL", &parseURL);
    Bind("respmod", &respmod);
    Bind("InitSSLengine", &InitSSLengine);
    Bind("getDataChunks", &getDataChunks);
    Bind("closeCtx", &closeCtx);
    initialize(&ClientLibrary::Log, nullptr, nullptr, nullptr);
  }
  ClientLibrary(const ClientLibrary&) = delete;
  ClientLibrary& operator=(const ClientLibrary&) = delete;

  // A context for a copy of `data` (kept as long as this library object) to the back-ends of `urls`.
  std::unique_ptr<IcapCtx> Context(const std::vector<std::string>& urls, const std::string& data,
                                   const std::string& name = "object.bin", uint16_t preview = 0,
                                   uint32_t oper_ms = 5000) {
    auto ctx = std::make_unique<IcapCtx>();
    std::memset(ctx.get(), 0, sizeof *ctx);
    ctx->one = 1;
    ctx->one8408 = 1;
    ctx->count = static_cast<uint32_t>(urls.size());
    for (size_t i = 0; i < urls.size() && i < 2; ++i) {
      IcapServer s;
      if (parseURL(urls[i].c_str(), &s) != 0) throw std::runtime_error("bad URL " + urls[i]);
      IcapBlock& b = ctx->block[i];
      b.tls = s.tls;
      b.port = s.port;
      b.preview = preview;
      std::memcpy(b.host, s.host, sizeof b.host);
      std::memcpy(b.path, s.path, sizeof b.path);
      b.connTimeout = 2000;
      b.operTimeout = oper_ms;
    }
    std::snprintf(ctx->object, sizeof ctx->object, "%s", name.c_str());
    objects_.push_back(data);
    ctx->data = reinterpret_cast<uint8_t*>(objects_.back().data());
    ctx->length = objects_.back().size();
    return ctx;
  }

  static std::vector<std::string>& Logged() {
    static std::vector<std::string> lines;
    return lines;
  }

  IcapInitializeFn initialize = nullptr;
  IcapOptionsFn options = nullptr;
  IcapGetHeaderFn getHeader = nullptr;
  IcapParseUrlFn parseURL = nullptr;
  IcapRespmodFn respmod = nullptr;
  IcapInitSslFn InitSSLengine = nullptr;
  IcapGetDataChunksFn getDataChunks = nullptr;
  IcapCloseCtxFn closeCtx = nullptr;

 private:
  template <typename Fn>
  void Bind(const char* name, Fn* slot) {
    void* symbol = dlsym(handle_, name);
    if (symbol == nullptr) throw std::runtime_error(std::string("missing ") + name);
    std::memcpy(slot, &symbol, sizeof symbol);
  }
  static void Log(int, const char* format, ...) {
    char line[8000];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    Logged().push_back(line);
  }

  TempDir dir_;
  void* handle_ = nullptr;
  void* tls_ = nullptr;
  std::deque<std::string> objects_;
};

}  // namespace icaptest
