// The ICAP client library against a real c-icap with its virus_scan service in front of a
// private clamd (plain and TLS), and against a scripted peer for the replies c-icap never sends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "checkpost/url.h"
#include "icap_fixtures.h"
#include "platform/system.h"

namespace {

using icaptest::ClientLibrary;
using icaptest::IcapServerRig;
using icaptest::PeerReply;
using icaptest::ScriptedIcapPeer;

std::string Headers(const IcapCtx& ctx) { return std::string(ctx.headers, strnlen(ctx.headers, sizeof ctx.headers)); }

class AgainstCIcap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = new IcapServerRig;
    ASSERT_TRUE(rig_->Start(true)) << rig_->error();
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  static IcapServerRig* rig_;
};
IcapServerRig* AgainstCIcap::rig_ = nullptr;

TEST_F(AgainstCIcap, DetectsEicarAndTheSampleThenPassesCleanObjects) {
  ClientLibrary& lib = ClientLibrary::Shared();
  IcapServer server;
  ASSERT_EQ(lib.parseURL(rig_->Url().c_str(), &server), 0);
  char* reply = nullptr;
  uint32_t status = 0;
  ASSERT_EQ(lib.options(&server, 2000, 5000, &reply, &status, nullptr), 0);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(status, 200u);
  EXPECT_NE(std::string(reply).find("Service: C-ICAP"), std::string::npos) << reply;
  EXPECT_NE(std::string(reply).find("ISTag: "), std::string::npos) << reply;
  std::free(reply);

  // Detections first: a clean answer only means something from a server that detects.
  const std::string eicar = icaptest::Eicar();
  auto ctx = lib.Context({rig_->Url()}, eicar, "eicar.com");
  ASSERT_EQ(lib.respmod(ctx.get(), nullptr), 0);
  EXPECT_EQ(ctx->icapRC, 200u);
  EXPECT_EQ(ctx->backendUsed, 1u);
  EXPECT_NE(Headers(*ctx).find("Threat=QF-Test-EICAR"), std::string::npos) << Headers(*ctx);
  EXPECT_NE(Headers(*ctx).find("res-body"), std::string::npos);
  EXPECT_EQ(ctx->httpRC, 403u);
  lib.closeCtx(ctx.get());

  const std::string sample = icaptest::ReadAll(icaptest::kClamSample);
  ASSERT_FALSE(sample.empty());
  ctx = lib.Context({rig_->Url()}, sample, "clam.exe");
  ASSERT_EQ(lib.respmod(ctx.get(), nullptr), 0);
  EXPECT_NE(Headers(*ctx).find(icaptest::kSampleSignature), std::string::npos) << Headers(*ctx);
  lib.closeCtx(ctx.get());

  // EICAR behind a preview and at the end of a large object.
  std::string big(1 << 20, 'a');
  big.replace(big.size() - eicar.size(), eicar.size(), eicar);
  ctx = lib.Context({rig_->Url()}, big, "big.bin", 1024);
  ASSERT_EQ(lib.respmod(ctx.get(), nullptr), 0);
  EXPECT_NE(Headers(*ctx).find("Threat=QF-Test-EICAR"), std::string::npos) << Headers(*ctx);
  lib.closeCtx(ctx.get());

  for (const std::string& clean : {std::string("Quarterly report\n"), std::string(4096, 'x'), std::string(1 << 20, 'y'),
                                   std::string()}) {
    for (uint16_t preview : {uint16_t{0}, uint16_t{1024}, uint16_t{0xFFFF}}) {
      ctx = lib.Context({rig_->Url()}, clean, "report.txt", preview);
      EXPECT_EQ(lib.respmod(ctx.get(), nullptr), 0) << clean.size();
      EXPECT_EQ(ctx->icapRC, 204u) << clean.size() << " preview " << preview;
      lib.closeCtx(ctx.get());
    }
  }
}

TEST_F(AgainstCIcap, UnknownServiceIsAServerSideError) {
  ClientLibrary& lib = ClientLibrary::Shared();
  const std::string url = "icap://127.0.0.1:" + std::to_string(rig_->port()) + "/no_such_service";
  auto ctx = lib.Context({url}, "text");
  EXPECT_EQ(lib.respmod(ctx.get(), nullptr), ICAP_STATUS_SERVER);
  EXPECT_EQ(ctx->icapRC, 404u);
  lib.closeCtx(ctx.get());
  IcapServer server;
  ASSERT_EQ(lib.parseURL(url.c_str(), &server), 0);
  char* reply = nullptr;
  uint32_t status = 0;
  EXPECT_NE(lib.options(&server, 2000, 5000, &reply, &status, nullptr), 0);
  EXPECT_EQ(reply, nullptr);
}

TEST_F(AgainstCIcap, TlsVerifiesTheChainAndTheHostName) {
  ClientLibrary& lib = ClientLibrary::Shared();
  void* tls = lib.Tls(rig_->certs().ca);
  ASSERT_NE(tls, nullptr);
  const std::string eicar = icaptest::Eicar();
  auto ctx = lib.Context({rig_->TlsUrl("localhost")}, eicar, "eicar.com");
  ASSERT_EQ(lib.respmod(ctx.get(), tls), 0);
  EXPECT_NE(Headers(*ctx).find("Threat=QF-Test-EICAR"), std::string::npos) << Headers(*ctx);
  lib.closeCtx(ctx.get());
  ctx = lib.Context({rig_->TlsUrl("localhost")}, "clean text", "a.txt");
  ASSERT_EQ(lib.respmod(ctx.get(), tls), 0);
  EXPECT_EQ(ctx->icapRC, 204u);
  lib.closeCtx(ctx.get());
  IcapServer server;
  ASSERT_EQ(lib.parseURL(rig_->TlsUrl("localhost").c_str(), &server), 0);
  char* reply = nullptr;
  uint32_t status = 0;
  ASSERT_EQ(lib.options(&server, 2000, 5000, &reply, &status, tls), 0);
  std::free(reply);

  // The certificate names "localhost", not the address.
  ctx = lib.Context({rig_->TlsUrl("127.0.0.1")}, eicar, "eicar.com");
  EXPECT_EQ(lib.respmod(ctx.get(), tls), ICAP_STATUS_CONNECT);
  lib.closeCtx(ctx.get());

  // A listener whose certificate comes from a CA we do not trust.
  icaptest::TempDir other;
  icaptest::TestCertificates foreign;
  ASSERT_TRUE(foreign.Make(other.path()));
  const int port = qf::testing::free_port();
  icaptest::GroupProcess listener;
  ASSERT_TRUE(listener.Start({"/usr/bin/openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                              "-cert", foreign.cert, "-key", foreign.key},
                             other.path() + "/s_server.log"));
  const int64_t until = qf::platform::monotonic_ms() + 10000;
  for (;;) {
    const int fd = icaptest::ConnectLoopback(port, 200);
    if (fd >= 0) {
      close(fd);
      break;
    }
    ASSERT_LT(qf::platform::monotonic_ms(), until) << "openssl s_server did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string url = "icaps://localhost:" + std::to_string(port) + "/avscan";
  ctx = lib.Context({url}, eicar, "eicar.com");
  EXPECT_EQ(lib.respmod(ctx.get(), tls), ICAP_STATUS_CONNECT);
  lib.closeCtx(ctx.get());
  ASSERT_EQ(lib.parseURL(url.c_str(), &server), 0);
  EXPECT_EQ(lib.options(&server, 2000, 5000, &reply, &status, tls), ICAP_STATUS_CONNECT);
  // Without a TLS context an icaps:// server is not reached at all.
  ctx = lib.Context({rig_->TlsUrl("localhost")}, eicar, "eicar.com");
  EXPECT_EQ(lib.respmod(ctx.get(), nullptr), ICAP_STATUS_CONNECT);
  lib.closeCtx(ctx.get());
}

TEST(IcapUrl, Parses) {
  struct Case {
    const char* url;
    bool ok;
    uint32_t tls;
    int port;
    const char* host;
    const char* path;
  };
  const std::string long_host(256, 'h');
  const std::string long_path = "icap://h/" + std::string(64, 'p');
  const Case cases[] = {
      {"icap://127.0.0.1:1344/avscan", true, 0, 1344, "127.0.0.1", "avscan"},
      {"icap://scanner/avscan?allow204=on", true, 0, 1344, "scanner", "avscan?allow204=on"},
      {"icaps://scanner.example/av", true, 1, 11344, "scanner.example", "av"},
      {"icap://[::1]:1345/x", true, 0, 1345, "::1", "x"},
      {"icap://host", true, 0, 1344, "host", ""},
      {"(null)", false, 0, 0, "", ""},
      {"", false, 0, 0, "", ""},
      {"http://host/x", false, 0, 0, "", ""},
      {"icap:///x", false, 0, 0, "", ""},
      {"icap://host:/x", false, 0, 0, "", ""},
      {"icap://host:0/x", false, 0, 0, "", ""},
      {"icap://host:65536/x", false, 0, 0, "", ""},
      {"icap://host:12a/x", false, 0, 0, "", ""},
      {"icap://ho st/x", false, 0, 0, "", ""},
      {"icap://host/x\r\nX-Evil: 1", false, 0, 0, "", ""},
      {long_path.c_str(), false, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    IcapServer s;
    std::memset(&s, 'Z', sizeof s);
    EXPECT_EQ(qf::icap::ParseIcapUrl(c.url, &s), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(s.host[0], '\0') << c.url;
      continue;
    }
    EXPECT_EQ(s.tls, c.tls) << c.url;
    EXPECT_EQ(s.port, c.port) << c.url;
    EXPECT_STREQ(s.host, c.host) << c.url;
    EXPECT_STREQ(s.path, c.path) << c.url;
  }
  IcapServer s;
  EXPECT_FALSE(qf::icap::ParseIcapUrl(("icap://" + long_host + "/x").c_str(), &s));
  EXPECT_FALSE(qf::icap::ParseIcapUrl(nullptr, &s));
}

class AgainstScriptedPeer : public ::testing::Test {
 protected:
  ClientLibrary& lib_ = ClientLibrary::Shared();
};

TEST_F(AgainstScriptedPeer, RequestCarriesAllow204AndAnEncodedName) {
  PeerReply r;
  r.respmod = icaptest::Reply204();
  ScriptedIcapPeer peer(r);
  auto ctx = lib_.Context({peer.Url()}, "payload", "dir\\na me\r\nX-Evil: 1.txt");
  ASSERT_EQ(lib_.respmod(ctx.get(), nullptr), 0);
  EXPECT_EQ(ctx->icapRC, 204u);
  lib_.closeCtx(ctx.get());
  ASSERT_EQ(peer.Requests().size(), 1u);
  const std::string req = peer.Requests()[0];
  EXPECT_NE(req.find("\r\nAllow: 204\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("filename*=UTF-8''dir%5Cna%20me%0D%0AX-Evil%3A%201.txt\r\n"), std::string::npos) << req;
  EXPECT_EQ(req.find("\r\nX-Evil"), std::string::npos);
  EXPECT_NE(req.find("Content-Length: 7\r\n"), std::string::npos);
  EXPECT_EQ(req.find("Preview:"), std::string::npos);
  EXPECT_NE(req.find("payload"), std::string::npos);
}

TEST_F(AgainstScriptedPeer, PreviewEndsWithIeofWhenTheObjectFitsAndContinuesOtherwise) {
  PeerReply r;
  r.respmod = icaptest::Reply204();
  ScriptedIcapPeer peer(r);
  for (size_t size : {size_t{100}, size_t{1024}, size_t{5000}}) {
    const std::string data(size, 'q');
    auto ctx = lib_.Context({peer.Url()}, data, "p.bin", 1024);
    ASSERT_EQ(lib_.respmod(ctx.get(), nullptr), 0) << size;
    lib_.closeCtx(ctx.get());
    const std::string req = peer.Requests().back();
    EXPECT_NE(req.find("Preview: "), std::string::npos) << size;
    EXPECT_EQ(req.find("; ieof") != std::string::npos, size <= 1024) << size << req.substr(0, 400);
    EXPECT_EQ(std::count(req.begin(), req.end(), 'q'), static_cast<long>(size));
  }
  // A null body for an empty object.
  auto ctx = lib_.Context({peer.Url()}, "", "empty", 1024);
  ASSERT_EQ(lib_.respmod(ctx.get(), nullptr), 0);
  lib_.closeCtx(ctx.get());
  EXPECT_NE(peer.Requests().back().find("null-body="), std::string::npos);
}

TEST_F(AgainstScriptedPeer, ReplyShapes) {
  struct Case {
    const char* what;
    std::string reply;
    int status;
    uint32_t icap;
    uint32_t http;
    const char* header_part;
  };
  const std::string istag(10000, 'T');
  const Case cases[] = {
      {"204", icaptest::Reply204(), 0, 204, 0, "ISTag: \"QF-1\""},
      {"block page", icaptest::ReplyWithPage("X-Virus-Name: EICAR\r\n", 403, "<QF_VIRUSINFO>EICAR</QF_VIRUSINFO>"), 0,
       200, 403, "Content-Length: 34"},
      {"null body", icaptest::ReplyNullBody("X-Infection-Found: Type=0; Resolution=2; Threat=T;\r\n"), 0, 200, 403,
       "null-body"},
      {"10,000-byte ISTag", "ICAP/1.0 204 No Content\r\nISTag: \"" + istag + "\"\r\n\r\n", 0, 204, 0, "TTTTTTTT"},
      {"404 without Encapsulated", "ICAP/1.0 404 Service not found\r\nISTag: \"x\"\r\n\r\n", ICAP_STATUS_SERVER, 404, 0,
       ""},
      {"500", "ICAP/1.0 500 Server error\r\nConnection: close\r\n\r\n", ICAP_STATUS_SERVER, 500, 0, ""},
      {"headers over the context", "ICAP/1.0 204 No Content\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n",
       ICAP_STATUS_RECEIVE, 204, 0, ""},
      {"bare line feeds", "ICAP/1.0 204 No Content\nISTag: x\n\n", ICAP_STATUS_RECEIVE, 0, 0, ""},
      {"not ICAP", "HTTP/1.1 200 OK\r\n\r\n", ICAP_STATUS_RECEIVE, 0, 0, ""},
  };
  for (const Case& c : cases) {
    PeerReply r;
    r.respmod = c.reply;
    ScriptedIcapPeer peer(r);
    auto ctx = lib_.Context({peer.Url()}, "object bytes", "o.txt", 0, 2000);
    const int64_t start = qf::platform::monotonic_ms();
    EXPECT_EQ(lib_.respmod(ctx.get(), nullptr), c.status) << c.what;
    EXPECT_LT(qf::platform::monotonic_ms() - start, 3000) << c.what;
    if (c.status != ICAP_STATUS_RECEIVE) {
      EXPECT_EQ(ctx->icapRC, c.icap) << c.what;
    }
    EXPECT_EQ(ctx->httpRC, c.http) << c.what;
    EXPECT_NE(Headers(*ctx).find(c.header_part), std::string::npos) << c.what << ": " << Headers(*ctx);
    EXPECT_LT(strnlen(ctx->headers, sizeof ctx->headers), sizeof ctx->headers);
    lib_.closeCtx(ctx.get());
  }
}

TEST_F(AgainstScriptedPeer, BlockPageIsReadThroughACopyOfTheContext) {
  for (size_t size : {size_t{40}, size_t{4096}, size_t{6000}}) {
    std::string page = "<html>" + std::string(size - 40, 'p') + "<QF_VIRUSINFO>X</QF_VIRUSINFO>";
    page.resize(size, 'e');
    PeerReply r;
    r.respmod = icaptest::ReplyWithPage("", 403, page);
    ScriptedIcapPeer peer(r);
    auto ctx = lib_.Context({peer.Url()}, "bytes");
    ASSERT_EQ(lib_.respmod(ctx.get(), nullptr), 0);
    auto copy = std::make_unique<IcapCtx>();
    std::memcpy(copy.get(), ctx.get(), kIcapCtxCopySize);
    std::string buffer(4097, '\0');
    copy->data = reinterpret_cast<uint8_t*>(buffer.data());
    copy->length = 4096;
    EXPECT_EQ(lib_.getDataChunks(copy.get()), 0);
    EXPECT_EQ(buffer[4096], '\0');
    EXPECT_EQ(std::string(buffer.c_str()), page.substr(0, 4096)) << size;
    EXPECT_EQ(lib_.closeCtx(ctx.get()), 0);
  }
}

TEST_F(AgainstScriptedPeer, TimeOutsAndEarlyCloseAreReceiveFailures) {
  struct Case {
    const char* what;
    PeerReply reply;
  };
  PeerReply silent;
  silent.never_answer = true;
  PeerReply slow;
  slow.delay_ms = 5000;
  slow.respmod = icaptest::Reply204();
  PeerReply closing;
  closing.close_early = true;
  for (const Case& c : {Case{"never answers", silent}, Case{"too slow", slow}, Case{"closes early", closing}}) {
    ScriptedIcapPeer peer(c.reply);
    auto ctx = lib_.Context({peer.Url()}, "bytes", "o", 0, 1000);
    const int64_t start = qf::platform::monotonic_ms();
    const int status = lib_.respmod(ctx.get(), nullptr);
    EXPECT_TRUE(status == ICAP_STATUS_RECEIVE || status == ICAP_STATUS_SEND) << c.what << " " << status;
    EXPECT_LT(qf::platform::monotonic_ms() - start, 3000) << c.what << ": the 1 s time-out ends the wait";
    lib_.closeCtx(ctx.get());
  }
}

TEST_F(AgainstScriptedPeer, AnUnreachableFirstBackEndHandsTheRequestToTheSecond) {
  PeerReply r;
  r.respmod = icaptest::Reply204();
  ScriptedIcapPeer peer(r);
  const std::string closed = "icap://127.0.0.1:" + std::to_string(qf::testing::free_port()) + "/scan";
  auto ctx = lib_.Context({closed, peer.Url()}, "bytes");
  ASSERT_EQ(lib_.respmod(ctx.get(), nullptr), 0);
  EXPECT_EQ(ctx->backendUsed, 2u);
  EXPECT_EQ(ctx->icapRC, 204u);
  lib_.closeCtx(ctx.get());
  ctx = lib_.Context({closed}, "bytes");
  EXPECT_EQ(lib_.respmod(ctx.get(), nullptr), ICAP_STATUS_CONNECT);
  EXPECT_EQ(ctx->backendUsed, 0u);
  lib_.closeCtx(ctx.get());
}

TEST_F(AgainstScriptedPeer, OptionsValuesAreCutToTheirFields) {
  PeerReply r;
  r.options = icaptest::OptionsReply("S", "\"" + std::string(10000, 'i') + "\"", "Preview: 1024\r\n");
  ScriptedIcapPeer peer(r);
  IcapServer server;
  ASSERT_EQ(lib_.parseURL(peer.Url().c_str(), &server), 0);
  char* reply = nullptr;
  uint32_t status = 0;
  ASSERT_EQ(lib_.options(&server, 2000, 2000, &reply, &status, nullptr), 0);
  char value[1024];
  EXPECT_EQ(lib_.getHeader(reply, "ISTag", value, sizeof value), 1023);
  EXPECT_EQ(lib_.getHeader(reply, "Preview", value, sizeof value), 4);
  EXPECT_STREQ(value, "1024");
  EXPECT_EQ(lib_.getHeader(reply, "Missing", value, sizeof value), -1);
  std::free(reply);
}

}  // namespace
