// CURVE encryption and authentication for the installation's queues. The service's certificate
// and one client certificate live under <base>/keys; every queue server accepts only the client
// key found in <base>/keys/trusted. Only paths travel between processes, never a secret.
#pragma once

#include <czmq.h>

#include <string>

namespace qf::curve {

constexpr char kKeysDirName[] = "keys";
constexpr char kServerCert[] = "server.cert";   // + "server.cert_secret"
constexpr char kClientCert[] = "client.cert";   // + "client.cert_secret"
constexpr char kTrustedDir[] = "trusted";       // public client certificates the servers accept
constexpr char kKeysEnv[] = "QF_KEYS_DIR";      // hands the keys directory to the workers

// <base>/keys
std::string KeysDir(const std::string& base);

// A missing keys directory gets a whole new key set (directory 0750, secret files 0640). An
// existing one is used as it stands: false, with a reason naming the file, when any file of the
// set is missing or unreadable (nothing is made again in its place), or when the set cannot be
// created.
bool EnsureKeys(const std::string& keys_dir, std::string* error);

// A CURVE server socket of `type` bound to `endpoint`. Starts the process's authentication handler
// on first use; a peer whose key is not trusted is refused before any frame arrives. nullptr with
// a reason naming the file or the endpoint on failure.
zsock_t* NewServer(int type, const std::string& endpoint, const std::string& keys_dir, std::string* error);

// A CURVE client socket of `type` connected to `endpoint`, with the installation's client
// certificate and the service's public key; `identity`, when given, is set before it connects.
zsock_t* NewClient(int type, const std::string& endpoint, const std::string& keys_dir, std::string* error,
                   const std::string& identity = {});

}  // namespace qf::curve
