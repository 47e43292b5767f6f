// Key files and CURVE sockets. One authentication handler per process answers the ZAP requests of
// every CURVE server socket in it: a client key present in the trusted store is let in, any other
// is refused with a trace line naming the peer's address.
#include "runtime/curve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/log.h"

namespace qf::curve {
namespace {

// A certificate or socket owned for the length of a call: a string that cannot be allocated on
// the way (bad_alloc, caught at the host's boundary) must not leave the key or socket behind.
struct CertFree {
  void operator()(zcert_t* cert) const { zcert_destroy(&cert); }
};
using Cert = std::unique_ptr<zcert_t, CertFree>;
struct SockFree {
  void operator()(zsock_t* sock) const { zsock_destroy(&sock); }
};
using Sock = std::unique_ptr<zsock_t, SockFree>;

constexpr char kZapEndpoint[] = "inproc://zeromq.zap.01";
constexpr char kZapDomain[] = "qf";

std::string join(const std::string& dir, const char* name) { return dir + "/" + name; }

bool readable_file(const std::string& path, std::string* error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || access(path.c_str(), R_OK) != 0) {
    *error = "cannot read key file " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "cannot read key file " + path + ": not a regular file";
    return false;
  }
  return true;
}

bool set_mode(const std::string& path, mode_t mode, std::string* error) {
  if (chmod(path.c_str(), mode) == 0) return true;
  *error = "cannot set the mode of " + path + ": " + std::strerror(errno);
  return false;
}

// Writes a new certificate <dir>/<name> with its secret <dir>/<name>_secret.
bool make_cert(const std::string& dir, const char* name, std::string* error) {
  std::string path = join(dir, name);
  zcert_t* cert = zcert_new();
  if (cert == nullptr) {
    *error = "cannot create a certificate for " + path;
    return false;
  }
  int rc = zcert_save(cert, path.c_str());
  zcert_destroy(&cert);
  if (rc != 0) {
    *error = "cannot write key file " + path + ": " + std::strerror(errno);
    return false;
  }
  return set_mode(path + "_secret", 0640, error) && set_mode(path, 0644, error);
}

// The certificate at <dir>/<name> with its secret key; nullptr and a reason naming the file when
// the secret file is missing or unreadable (a public-only certificate cannot authenticate).
Cert load_secret(const std::string& dir, const char* name, std::string* error) {
  std::string secret = join(dir, name) + "_secret";
  if (!readable_file(secret, error)) return nullptr;
  Cert cert(zcert_load(secret.c_str()));
  if (cert == nullptr) *error = "cannot load key file " + secret;
  return cert;
}

Cert load_public(const std::string& dir, const char* name, std::string* error) {
  std::string path = join(dir, name);
  if (!readable_file(path, error)) return nullptr;
  Cert cert(zcert_load(path.c_str()));
  if (cert == nullptr) *error = "cannot load key file " + path;
  return cert;
}

// Trusted stores by ZAP domain: every keys directory served in the process gets a domain of its
// own, so a server accepts only the client key of its own installation.
struct AuthState {
  std::mutex mutex;
  zactor_t* actor = nullptr;
  std::map<std::string, zcertstore_t*> stores;   // domain -> store
  std::map<std::string, std::string> domains;    // trusted directory -> domain
};
AuthState gAuth;

bool s_trusted(const char* domain, const zframe_t* key) {
  if (domain == nullptr || key == nullptr || zframe_size(const_cast<zframe_t*>(key)) != 32) return false;
  char text[41];
  zmq_z85_encode(text, zframe_data(const_cast<zframe_t*>(key)), 32);
  std::lock_guard<std::mutex> lock(gAuth.mutex);
  auto it = gAuth.stores.find(domain);
  return it != gAuth.stores.end() && zcertstore_lookup(it->second, text) != nullptr;
}

// The ZAP handler: a REP socket on the process-wide ZAP endpoint, checking each CURVE client key
// against the trusted store of the server socket's domain.
void s_zap_actor(zsock_t* pipe, void*) {
  zsock_t* handler = zsock_new_rep(kZapEndpoint);
  zsock_signal(pipe, handler != nullptr ? 0 : 1);
  if (handler == nullptr) return;
  zpoller_t* poller = zpoller_new(pipe, handler, nullptr);
  while (poller != nullptr) {
    void* which = zpoller_wait(poller, -1);
    if (which == pipe || which == nullptr) break;  // "$TERM" or interrupted
    zmsg_t* request = zmsg_recv(handler);
    if (request == nullptr) break;
    char* version = zmsg_popstr(request);
    zframe_t* sequence = zmsg_pop(request);
    char* domain = zmsg_popstr(request);
    char* address = zmsg_popstr(request);
    char* identity = zmsg_popstr(request);
    char* mechanism = zmsg_popstr(request);
    zframe_t* key = zmsg_pop(request);
    bool curve = mechanism != nullptr && streq(mechanism, "CURVE");
    bool allowed = curve && s_trusted(domain, key);
    if (!allowed) {
      QFTrcLog(QF_TRC_ERROR, "Refused connection from %s: %s", address != nullptr ? address : "(unknown)",
               curve ? "client key not trusted" : "no client key");
    }
    zmsg_t* reply = zmsg_new();
    zmsg_addstr(reply, "1.0");
    if (sequence != nullptr) {
      zmsg_append(reply, &sequence);
    } else {
      zmsg_addstr(reply, "");
    }
    zmsg_addstr(reply, allowed ? "200" : "400");
    zmsg_addstr(reply, allowed ? "OK" : "No access");
    zmsg_addstr(reply, "");
    zmsg_addmem(reply, "", 0);
    zmsg_send(&reply, handler);
    zstr_free(&version);
    zstr_free(&domain);
    zstr_free(&address);
    zstr_free(&identity);
    zstr_free(&mechanism);
    zframe_destroy(&key);
    zmsg_destroy(&request);
  }
  zpoller_destroy(&poller);
  zsock_destroy(&handler);
}

void stop_auth() {
  zactor_t* actor = nullptr;
  {
    std::lock_guard<std::mutex> lock(gAuth.mutex);
    actor = gAuth.actor;
    gAuth.actor = nullptr;
  }
  zactor_destroy(&actor);
  std::lock_guard<std::mutex> lock(gAuth.mutex);
  for (auto& [domain, store] : gAuth.stores) zcertstore_destroy(&store);
  gAuth.stores.clear();
  gAuth.domains.clear();
}

// Starts the handler once per process and registers the keys directory's trusted store; its
// ZAP domain in `domain`.
bool ensure_auth(const std::string& keys_dir, std::string* domain, std::string* error) {
  std::lock_guard<std::mutex> lock(gAuth.mutex);
  std::string trusted = join(keys_dir, kTrustedDir);
  auto known = gAuth.domains.find(trusted);
  if (known == gAuth.domains.end()) {
    if (access(trusted.c_str(), R_OK | X_OK) != 0) {
      *error = "cannot read trusted key directory " + trusted + ": " + std::strerror(errno);
      return false;
    }
    zcertstore_t* store = zcertstore_new(trusted.c_str());
    if (store == nullptr) {
      *error = "cannot load trusted key directory " + trusted;
      return false;
    }
    std::string name = std::string(kZapDomain) + std::to_string(gAuth.domains.size());
    gAuth.stores[name] = store;
    known = gAuth.domains.emplace(trusted, name).first;
  }
  *domain = known->second;
  if (gAuth.actor == nullptr) {
    zsys_init();
    gAuth.actor = zactor_new(s_zap_actor, nullptr);
    if (gAuth.actor == nullptr) {
      *error = std::string("cannot start the authentication handler on ") + kZapEndpoint;
      return false;
    }
    static std::once_flag once;
    // Registered after CZMQ's own exit handler, so it runs first and the actor ends cleanly.
    std::call_once(once, [] { std::atexit(stop_auth); });
  }
  return true;
}

// Every file of a key set, relative to the keys directory.
std::vector<std::string> key_files() {
  return {std::string(kServerCert) + "_secret", kServerCert, std::string(kClientCert) + "_secret", kClientCert,
          join(kTrustedDir, kClientCert)};
}

// A whole new key set at `keys_dir`, which does not exist: built in a directory of its own beside
// it and renamed into place, so no process ever sees half a set. When another process put its set
// there first, that one stays.
bool make_key_set(const std::string& keys_dir, std::string* error) {
  std::string staging = keys_dir + ".new-XXXXXX";
  if (mkdtemp(staging.data()) == nullptr) {
    *error = "cannot create key directory " + keys_dir + ": " + std::strerror(errno);
    return false;
  }
  const std::string trusted = join(staging, kTrustedDir);
  bool made = set_mode(staging, 0750, error);
  if (made && mkdir(trusted.c_str(), 0750) != 0) {
    *error = "cannot create key directory " + join(keys_dir, kTrustedDir) + ": " + std::strerror(errno);
    made = false;
  }
  made = made && set_mode(trusted, 0750, error) && make_cert(staging, kServerCert, error) &&
         make_cert(staging, kClientCert, error);
  // The store holds the client's public key only.
  if (made) {
    const Cert client = load_public(staging, kClientCert, error);
    made = client != nullptr;
    if (made && zcert_save_public(client.get(), join(trusted, kClientCert).c_str()) != 0) {
      *error = "cannot write key file " + join(trusted, kClientCert) + ": " + std::strerror(errno);
      made = false;
    }
  }
  if (made && rename(staging.c_str(), keys_dir.c_str()) != 0) {
    if (errno != EEXIST && errno != ENOTEMPTY) {
      *error = "cannot create key directory " + keys_dir + ": " + std::strerror(errno);
      made = false;
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(staging, ignored);  // gone already when the rename took it
  return made;
}

}  // namespace

std::string KeysDir(const std::string& base) { return join(base, kKeysDirName); }

bool EnsureKeys(const std::string& keys_dir, std::string* error) {
  struct stat st {};
  if (lstat(keys_dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      *error = "cannot read key directory " + keys_dir + ": " + std::strerror(errno);
      return false;
    }
    if (!make_key_set(keys_dir, error)) return false;
  } else if (!S_ISDIR(st.st_mode)) {
    *error = "cannot read key directory " + keys_dir + ": not a directory";
    return false;
  }
  // An existing directory is used as it stands: a key made again in place of a lost one would
  // lock out every host and worker still holding the old set, without a word.
  for (const std::string& name : key_files()) {
    const std::string path = join(keys_dir, name.c_str());
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
      *error = "missing key file " + path + " (to make a new key set, delete " + keys_dir + ")";
      return false;
    }
    if (!readable_file(path, error)) return false;
  }
  return true;
}

zsock_t* NewServer(int type, const std::string& endpoint, const std::string& keys_dir, std::string* error) {
  const Cert cert = load_secret(keys_dir, kServerCert, error);
  if (cert == nullptr) return nullptr;
  std::string domain;
  if (!ensure_auth(keys_dir, &domain, error)) return nullptr;
  Sock sock(zsock_new(type));
  if (sock == nullptr) {
    *error = "cannot create a socket for " + endpoint;
    return nullptr;
  }
  zsock_set_zap_domain(sock.get(), domain.c_str());
  zcert_apply(cert.get(), sock.get());
  zsock_set_curve_server(sock.get(), 1);
  if (zsock_bind(sock.get(), "%s", endpoint.c_str()) == -1) {
    *error = "cannot bind " + endpoint + ": " + zmq_strerror(zmq_errno());
    return nullptr;
  }
  return sock.release();
}

zsock_t* NewClient(int type, const std::string& endpoint, const std::string& keys_dir, std::string* error,
                   const std::string& identity) {
  const Cert server = load_public(keys_dir, kServerCert, error);
  if (server == nullptr) return nullptr;
  const Cert cert = load_secret(keys_dir, kClientCert, error);
  if (cert == nullptr) return nullptr;
  Sock sock(zsock_new(type));
  if (sock == nullptr) {
    *error = "cannot create a socket for " + endpoint;
    return nullptr;
  }
  zcert_apply(cert.get(), sock.get());
  zsock_set_curve_serverkey(sock.get(), zcert_public_txt(server.get()));
  if (!identity.empty()) zsock_set_identity(sock.get(), identity.c_str());
  if (zsock_connect(sock.get(), "%s", endpoint.c_str()) != 0) {
    *error = "cannot connect to " + endpoint + ": " + zmq_strerror(zmq_errno());
    return nullptr;
  }
  return sock.release();
}

}  // namespace qf::curve
