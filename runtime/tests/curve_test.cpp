// Queue keys and CURVE sockets: only a client holding the installation's client key gets a frame
// through; files and modes of the key directory; clear errors for missing key files.
#include "runtime/curve.h"

#include <czmq.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

class CurveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zsys_handler_set(nullptr);
    char dir[] = "/tmp/qf_curveXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    keys_ = qf::curve::KeysDir(root_);
    std::string error;
    ASSERT_TRUE(qf::curve::EnsureKeys(keys_, &error)) << error;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static mode_t mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // A frame received on `server` within `ms`, "" when none came.
  static std::string receive(zsock_t* server, int ms) {
    zpoller_t* poller = zpoller_new(server, nullptr);
    std::string out;
    if (zpoller_wait(poller, ms) == server) {
      zmsg_t* msg = zmsg_recv(server);
      zframe_t* last = zmsg_last(msg);
      if (last) out.assign(reinterpret_cast<const char*>(zframe_data(last)), zframe_size(last));
      zmsg_destroy(&msg);
    }
    zpoller_destroy(&poller);
    return out;
  }
  static std::string endpoint_of(zsock_t* sock) {
    char* text = zsock_last_endpoint(sock);
    std::string out = text ? text : "";
    zstr_free(&text);
    return out;
  }

  std::string root_, keys_;
};

TEST_F(CurveTest, KeyDirectoryHoldsSecretsPrivateAndKeepsThemOnLaterStarts) {
  EXPECT_EQ(mode(keys_), 0750u);
  for (const char* name : {qf::curve::kServerCert, qf::curve::kClientCert}) {
    EXPECT_EQ(mode(keys_ + "/" + name + "_secret"), 0640u) << name;
    EXPECT_EQ(read(keys_ + "/" + name + "_secret").find("secret-key") != std::string::npos, true) << name;
    EXPECT_EQ(read(keys_ + "/" + name).find("secret-key"), std::string::npos) << name;
  }
  // The trusted store holds the client's public key and no secret.
  const std::string listed = keys_ + "/" + qf::curve::kTrustedDir + "/" + qf::curve::kClientCert;
  EXPECT_EQ(read(listed).find("secret-key"), std::string::npos);
  EXPECT_EQ(std::filesystem::exists(listed + "_secret"), false);

  const std::string before = read(keys_ + "/" + qf::curve::kServerCert + "_secret");
  std::string error;
  ASSERT_TRUE(qf::curve::EnsureKeys(keys_, &error)) << error;
  EXPECT_EQ(read(keys_ + "/" + qf::curve::kServerCert + "_secret"), before);
}

TEST_F(CurveTest, OnlyTheInstallationsClientKeyReachesTheServer) {
  std::string error;
  zsock_t* server = qf::curve::NewServer(ZMQ_ROUTER, "tcp://127.0.0.1:*", keys_, &error);
  ASSERT_NE(server, nullptr) << error;
  const std::string endpoint = endpoint_of(server);

  // Another installation: its own client key, and it even knows this service's public key.
  const std::string other = qf::curve::KeysDir(root_ + "/other");
  std::filesystem::create_directories(root_ + "/other");
  ASSERT_TRUE(qf::curve::EnsureKeys(other, &error)) << error;
  zcert_t* server_cert = zcert_load((keys_ + "/" + qf::curve::kServerCert).c_str());
  ASSERT_NE(server_cert, nullptr);

  struct Rogue {
    const char* what;
    std::function<zsock_t*()> make;
  };
  const std::vector<Rogue> rogues = {
      {"no keys", [&] { return zsock_new_dealer(endpoint.c_str()); }},
      {"a made-up key",
       [&] {
         zsock_t* s = zsock_new(ZMQ_DEALER);
         zcert_t* mine = zcert_new();
         zcert_apply(mine, s);
         zcert_destroy(&mine);
         zsock_set_curve_serverkey(s, zcert_public_txt(server_cert));
         zsock_connect(s, "%s", endpoint.c_str());
         return s;
       }},
      {"another installation's client key",
       [&] {
         zsock_t* s = zsock_new(ZMQ_DEALER);
         zcert_t* mine = zcert_load((other + "/" + qf::curve::kClientCert).c_str());
         zcert_apply(mine, s);
         zcert_destroy(&mine);
         zsock_set_curve_serverkey(s, zcert_public_txt(server_cert));
         zsock_connect(s, "%s", endpoint.c_str());
         return s;
       }},
      {"another installation's keys throughout",
       [&] { return qf::curve::NewClient(ZMQ_DEALER, endpoint, other, &error); }},
  };
  for (const Rogue& r : rogues) {
    SCOPED_TRACE(r.what);
    zsock_t* rogue = r.make();
    ASSERT_NE(rogue, nullptr);
    zsock_set_sndtimeo(rogue, 200);
    zstr_send(rogue, "READY");
    EXPECT_EQ(receive(server, 700), "");
    zsock_set_linger(rogue, 0);
    zsock_destroy(&rogue);
  }

  // The installation's own client gets through on the same server (so the silence above is the
  // refusal, not a dead server).
  zsock_t* client = qf::curve::NewClient(ZMQ_DEALER, endpoint, keys_, &error);
  ASSERT_NE(client, nullptr) << error;
  zstr_send(client, "READY");
  EXPECT_EQ(receive(server, 5000), "READY");
  zsock_destroy(&client);
  zcert_destroy(&server_cert);
  zsock_destroy(&server);
}

TEST_F(CurveTest, MissingKeyFilesAreNamedAndNoSocketIsMade) {
  struct Case {
    const char* removed;
    bool server;
  };
  for (const Case& c : {Case{"client.cert_secret", false}, Case{"server.cert", false},
                        Case{"server.cert_secret", true}}) {
    SCOPED_TRACE(c.removed);
    SetUp();  // a fresh installation per case
    ASSERT_EQ(unlink((keys_ + "/" + c.removed).c_str()), 0);
    std::string error;
    zsock_t* sock = c.server ? qf::curve::NewServer(ZMQ_ROUTER, "tcp://127.0.0.1:*", keys_, &error)
                             : qf::curve::NewClient(ZMQ_REQ, "tcp://127.0.0.1:9", keys_, &error);
    EXPECT_EQ(sock, nullptr);
    EXPECT_NE(error.find(keys_ + "/" + c.removed), std::string::npos) << error;
    zsock_destroy(&sock);
    TearDown();
  }
}

TEST_F(CurveTest, AKeyDirectoryThatCannotBeCreatedIsReported) {
  std::string error;
  EXPECT_FALSE(qf::curve::EnsureKeys(root_ + "/missing/parent/keys", &error));
  EXPECT_NE(error.find(root_ + "/missing/parent/keys"), std::string::npos) << error;
}

}  // namespace

namespace {

// A key set is made only where there is no keys directory: a directory that lost one file is
// refused with that file named and left as it was, since a key made again in its place would lock
// out every host still holding the old set. Deleting the directory renews the whole set.
TEST_F(CurveTest, OnlyAMissingKeyDirectoryMakesANewKeySet) {
  const std::string trusted = std::string(qf::curve::kTrustedDir) + "/" + qf::curve::kClientCert;
  for (const std::string& removed : {std::string("server.cert_secret"), std::string("server.cert"),
                                     std::string("client.cert_secret"), std::string("client.cert"), trusted}) {
    SCOPED_TRACE(removed);
    const std::string path = keys_ + "/" + removed;
    ASSERT_EQ(unlink(path.c_str()), 0);
    std::string error;
    EXPECT_FALSE(qf::curve::EnsureKeys(keys_, &error));
    EXPECT_NE(error.find("missing key file " + path), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(path)) << "nothing is made in its place";
    TearDown();
    SetUp();
  }

  // Renewal: a new client key that the store trusts, and a new service key.
  const std::string cert = keys_ + "/" + qf::curve::kClientCert;
  zcert_t* before = zcert_load(cert.c_str());
  zcert_t* server_before = zcert_load((keys_ + "/" + qf::curve::kServerCert).c_str());
  ASSERT_NE(before, nullptr);
  ASSERT_NE(server_before, nullptr);
  std::filesystem::remove_all(keys_);
  std::string error;
  ASSERT_TRUE(qf::curve::EnsureKeys(keys_, &error)) << error;
  zcert_t* renewed = zcert_load(cert.c_str());
  zcert_t* listed = zcert_load((keys_ + "/" + trusted).c_str());
  zcert_t* server_renewed = zcert_load((keys_ + "/" + qf::curve::kServerCert).c_str());
  ASSERT_NE(renewed, nullptr);
  ASSERT_NE(listed, nullptr);
  ASSERT_NE(server_renewed, nullptr);
  EXPECT_STRNE(zcert_public_txt(renewed), zcert_public_txt(before));
  EXPECT_STREQ(zcert_public_txt(listed), zcert_public_txt(renewed));
  EXPECT_STRNE(zcert_public_txt(server_renewed), zcert_public_txt(server_before));
  EXPECT_EQ(mode(keys_), 0750u);
  // Only the keys directory is left beside the base's other files: no staging directory.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(root_)) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "keys");
  }
  EXPECT_EQ(entries, 1u);
  for (zcert_t* c : {before, server_before, renewed, listed, server_renewed}) zcert_destroy(&c);
}

// Several services starting at once on a new base: one key set wins, every one of them uses it.
TEST_F(CurveTest, ServicesStartingTogetherShareOneNewKeySet) {
  std::filesystem::remove_all(keys_);
  std::vector<std::thread> threads;
  std::vector<std::string> errors(8);
  std::vector<int> ok(8, 0);
  for (size_t i = 0; i < errors.size(); ++i) {
    threads.emplace_back([&, i] { ok[i] = qf::curve::EnsureKeys(keys_, &errors[i]) ? 1 : 0; });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(ok[i], 1) << errors[i];
  zcert_t* client = zcert_load((keys_ + "/" + qf::curve::kClientCert).c_str());
  zcert_t* listed =
      zcert_load((keys_ + "/" + qf::curve::kTrustedDir + "/" + qf::curve::kClientCert).c_str());
  ASSERT_NE(client, nullptr);
  ASSERT_NE(listed, nullptr);
  EXPECT_STREQ(zcert_public_txt(listed), zcert_public_txt(client));
  zcert_destroy(&client);
  zcert_destroy(&listed);
}

}  // namespace
