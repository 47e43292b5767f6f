// icap-worker's binding in this process, with the client library and the parser plug-in loaded
// from a private base directory as the worker loads them: the server list, verification and
// failsafe mode, the choice of back-end, and the turning of every reply shape into a reply record
// (scripted peers), then a real c-icap.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "icap_fixtures.h"
#include "icap_worker/binding.h"

namespace {

using icaptest::PeerReply;
using icaptest::ScriptedIcapPeer;

// Each test gets a fresh temporary directory in dir_ and a worker record in w_. TearDown unloads
// whatever libraries Start loaded; tests that call Start more than once unload in between
// themselves.
class Binding : public ::testing::Test {
 protected:
  // A worker of slot `number` with the server list `servers`, brought up as the program does.
  void Start(const std::string& servers, int number = 1, bool with_parser = true) {
    std::filesystem::create_directories(dir_.path() + "/lib");
    std::error_code ec;
    // copy_file with an error_code reports a failure instead of throwing. So an existing file,
    // left when Start runs again in the same dir_ (the loop in ReplyShapesBecomeVerdicts), does
    // not stop the test.
    std::filesystem::copy_file(QF_CHECKPOST_LIB, dir_.path() + "/lib/libcheckpost.so", ec);
    if (with_parser) std::filesystem::copy_file(QF_PARSER_LIB_PATH, dir_.path() + "/lib/libqfparser.so", ec);
    w_.basedir = dir_.path();
    // Slot numbers are 1-based and alternation is 0-based. Slot 1 gives 0 and slot 2 gives 1;
    // BackEndChoice shows slot 1 sending its first scan to back-end 2 and slot 2 to back-end 1.
    w_.alternation = static_cast<uint32_t>(number - 1);
    // The server list is parsed before any library is loaded, so the back-end records already hold
    // URLs and timeouts when they are set up below.
    SeaParseParameter(&w_, servers.c_str());
    ASSERT_EQ(SeaLoadlib_libcheckpost(&w_), 0) << w_.load_error;
    w_.initialize(SeaLogCallback, nullptr, nullptr, nullptr);
    if (with_parser) {
      ASSERT_EQ(SeaLoadlib_libqfparser(&w_), 0) << w_.load_error;
      w_.parser_initialize(SeaLogCallback);
    } else {
      // With with_parser false, the plug-in file was never copied, so loading it must fail with -1
      // while the client library still works.
      EXPECT_EQ(SeaLoadlib_libqfparser(&w_), -1);
    }
    w_.tls = w_.InitSSLengine();
    // Back-ends are set up last, after the TLS engine exists. The tests read w_.verified right
    // after Start as the number of servers that answered.
    SeaInitializeBackends(&w_);
  }
  void TearDown() override { SeaUnloadLibraries(&w_); }

  // A parameter of 1 is the default; NonExtractionIsRefusedWithoutContactingTheServer shows that 0
  // is refused before any request is sent.
  SeaReply Scan(const std::string& data, SeaAction action = SeaAction::SCAN_BUFFER, uint32_t parameter = 1) {
    SeaRequest request{};
    request.action = static_cast<int32_t>(action);
    request.Parameter = parameter;
    std::snprintf(request.Object, sizeof request.Object, "%s", "object.txt");
    // SeaIcapScan takes a non-const byte pointer, so it works on a copy rather than on the
    // caller's string.
    std::string copy = data;
    SeaReply reply{};
    SeaIcapScan(&w_, action, request, reinterpret_cast<uint8_t*>(copy.data()), copy.size(), &reply);
    return reply;
  }

  SeaInitReply Init() {
    SeaInitReply reply{};
    SeaIcapFillInitReply(w_, &reply);
    return reply;
  }

  icaptest::TempDir dir_;
  SeaIcapWorker w_;
};

// The worker records here are parsed only and never started. As asserted, the first URL token
// carries its connect timeout after ";;", an operation timeout of 0 yields 20000, and a lower-case
// ha-only sets ha_only.
TEST_F(Binding, ServerListTokensAndDefaults) {
  SeaIcapWorker w;
  SeaParseParameter(&w, "icap://a/x;;250 0 icap://b/y 7 8 ha-only");
  EXPECT_STREQ(w.backend[0].url, "icap://a/x");
  EXPECT_EQ(w.backend[0].connTimeout, 250u);
  EXPECT_EQ(w.backend[0].operTimeout, 20000u);
  EXPECT_STREQ(w.backend[1].url, "icap://b/y");
  EXPECT_EQ(w.backend[1].connTimeout, 7u);
  EXPECT_EQ(w.backend[1].operTimeout, 8u);
  EXPECT_TRUE(w.ha_only);
  SeaIcapWorker one;
  SeaParseParameter(&one, "icap://a/x");
  // A bare URL gets 5000 ms to connect and 20000 ms per operation, and the second back-end stays
  // empty.
  EXPECT_EQ(one.backend[0].connTimeout, 5000u);
  EXPECT_EQ(one.backend[0].operTimeout, 20000u);
  EXPECT_STREQ(one.backend[1].url, "");
  EXPECT_FALSE(one.ha_only);
  SeaIcapWorker long_url;
  SeaParseParameter(&long_url, std::string(3000, 'u').c_str());
  // A 3000-character URL is kept to its first 2047 characters.
  EXPECT_EQ(strlen(long_url.backend[0].url), 2047u);
}

TEST_F(Binding, ClientLibraryMissingOrIncomplete) {
  SeaIcapWorker w;
  w.basedir = dir_.path();
  EXPECT_EQ(SeaLoadlib_libcheckpost(&w), -1);
  EXPECT_NE(w.load_error.find("libcheckpost.so"), std::string::npos) << w.load_error;
  // A library that lacks the calls (the parser plug-in has an initialize, but no options).
  std::filesystem::create_directories(dir_.path() + "/lib");
  // The parser plug-in has an initialize but no options. Loading it as the client library must
  // fail on the missing options and leave the function pointers null rather than half set.
  std::filesystem::copy_file(QF_PARSER_LIB_PATH, dir_.path() + "/lib/libcheckpost.so");
  EXPECT_EQ(SeaLoadlib_libcheckpost(&w), -1);
  EXPECT_NE(w.load_error.find("options"), std::string::npos) << w.load_error;
  EXPECT_EQ(w.checkpost, nullptr);
  EXPECT_EQ(w.initialize, nullptr);
}

TEST_F(Binding, NullServerListRunsInFailsafeMode) {
  // The literal "(null)" leaves no server verified. The worker still starts, and every scan fails
  // instead of passing as clean.
  Start("(null)");
  EXPECT_EQ(w_.verified, 0);
  SeaInitReply init = Init();
  EXPECT_STREQ(init.EngineName, "No engine available - Failsafe mode");
  EXPECT_STREQ(init.EngineVersion, "1.0");
  SeaReply reply = Scan("data");
  EXPECT_EQ(reply.rc, SEA_RC_SCAN_FAILED);
  EXPECT_STREQ(reply.text, "No scan engine available. ICAP re-initialization failed");
}

TEST_F(Binding, NonExtractionIsRefusedWithoutContactingTheServer) {
  PeerReply r;
  r.options = icaptest::OptionsReply();
  r.respmod = icaptest::Reply204();
  ScriptedIcapPeer peer(r);
  Start(peer.Url());
  // Counted after Start, because start-up already sends requests to the peer; only requests caused
  // by the scan would change the count.
  const size_t before = peer.Requests().size();
  SeaReply reply = Scan("data", SeaAction::SCAN_BUFFER, 0);
  EXPECT_EQ(reply.rc, SEA_RC_SCAN_FAILED);
  EXPECT_STREQ(reply.text, "Non-extraction of archives cannot be enforced via ICAP.");
  EXPECT_EQ(peer.Requests().size(), before);
}

TEST_F(Binding, ReplyShapesBecomeVerdicts) {
  struct Case {
    const char* what;
    std::string reply;
    int rc;
    const char* text;
    const char* virus;
    PeerReply extra{};
  };
  const std::string tagged = "<html><QF_VIRUSINFO>Troj/Page-A</QF_VIRUSINFO></html>";
  // Each row gives a RESPMOD reply, the expected rc and text, and the virus name. A null virus
  // name selects the length check below instead of a string compare.
  Case cases[] = {
      {"204", icaptest::Reply204(), SEA_RC_OK, "File is clean", ""},
      {"X-Infection-Found", icaptest::ReplyNullBody("X-Infection-Found: Type=0; Resolution=2; Threat=W32/Test;\r\n"),
       SEA_RC_INFECTED, "Object is infected", "W32/Test"},
      {"null body without X-header", icaptest::ReplyNullBody(""), SEA_RC_INFECTED, "Object is infected",
       "Malware (could not retrieve name)"},
      {"page with tags", icaptest::ReplyWithPage("", 403, tagged), SEA_RC_INFECTED, "Object is infected", "Troj/Page-A"},
      {"page of 4096 bytes with the tags at its end",
       icaptest::ReplyWithPage("", 403, std::string(4096 - 44, ' ') + "<QF_VIRUSINFO>Edge</QF_VIRUSINFO>"),
       SEA_RC_INFECTED, "Object is infected", "Edge"},
      {"403 page without tags", icaptest::ReplyWithPage("", 403, "<html>blocked</html>"), SEA_RC_INFECTED,
       "Object is infected", "Failed to extract malware name."},
      {"200 page without tags", icaptest::ReplyWithPage("", 200, "<html>echo</html>"), SEA_RC_SCAN_FAILED,
       "Parsing of server response failed.", ""},
      {"tags in the wrong order", icaptest::ReplyWithPage("", 200, "</QF_VIRUSINFO>x<QF_VIRUSINFO>y"),
       SEA_RC_SCAN_FAILED, "Parsing of server response failed.", ""},
      {"page without Content-Length", icaptest::ReplyWithPage("", 403, tagged, false), SEA_RC_INFECTED,
       "Object is infected", "Troj/Page-A"},
      {"404", "ICAP/1.0 404 Service not found\r\n\r\n", SEA_RC_SCAN_FAILED, "Server-side error", ""},
      {"500", "ICAP/1.0 500 Server error\r\n\r\n", SEA_RC_SCAN_FAILED, "Server-side error", ""},
      {"long virus name", icaptest::ReplyNullBody("X-Virus-Name: " + std::string(900, 'v') + "\r\n"), SEA_RC_INFECTED,
       "Object is infected", nullptr},
  };
  for (Case& c : cases) {
    // extra lets a row change other parts of the peer's script; options and respmod are always
    // overwritten here.
    PeerReply r = c.extra;
    r.options = icaptest::OptionsReply();
    r.respmod = c.reply;
    ScriptedIcapPeer peer(r);
    SeaIcapWorker fresh;
    // Assigning a default-built record clears the state the previous row's Start left, such as
    // verified and back-end order.
    w_ = fresh;
    // The short timeouts keep a case that goes wrong from waiting the default 20000 ms.
    Start(peer.Url() + " 1000 2000");
    ASSERT_EQ(w_.verified, 1) << c.what;
    SeaReply reply = Scan("object bytes");
    EXPECT_EQ(reply.rc, c.rc) << c.what;
    EXPECT_STREQ(reply.text, c.text) << c.what;
    if (c.virus != nullptr) {
      EXPECT_STREQ(reply.virusname, c.virus) << c.what;
    } else {
      // For the 900-character name, the stored name is a leading space plus 509 of the v
      // characters, 510 characters in all.
      EXPECT_EQ(std::string(reply.virusname), " " + std::string(509, 'v')) << c.what;
    }
    // Exactly one infection is counted for an infected verdict and none for any other.
    EXPECT_EQ(reply.infections, c.rc == SEA_RC_INFECTED ? 1u : 0u) << c.what;
    // Unloaded here because the next row loads the libraries again through Start.
    SeaUnloadLibraries(&w_);
  }
}

TEST_F(Binding, FailuresOfTheExchange) {
  PeerReply silent;
  silent.options = icaptest::OptionsReply();
  silent.never_answer = true;
  ScriptedIcapPeer peer(silent);
  PeerReply options_only;
  options_only.options = icaptest::OptionsReply();
  // The peer answers OPTIONS but never RESPMOD. The 1000 ms operation timeout bounds how long the
  // scan waits.
  Start(peer.Url() + " 1000 1000");
  ASSERT_EQ(w_.verified, 1);
  // The engine name and quoted version come from the OPTIONS exchange at start-up, so they are set
  // even though scans get no answer.
  EXPECT_STREQ(Init().EngineName, "Scripted ICAP Peer @ 127.0.0.1");
  EXPECT_STREQ(Init().EngineVersion, "\"QF-1\"");
  SeaReply reply = Scan("bytes");
  EXPECT_EQ(reply.rc, SEA_RC_SCAN_FAILED);
  EXPECT_STREQ(reply.text, "Failed to receive response from virus scanner(s)");
}

TEST_F(Binding, CleaningAnInfectedObjectFails) {
  PeerReply r;
  r.options = icaptest::OptionsReply();
  r.respmod = icaptest::ReplyNullBody("X-Infection-Found: Type=0; Resolution=2; Threat=W32/Test;\r\n");
  ScriptedIcapPeer peer(r);
  Start(peer.Url());
  SeaReply reply = Scan("bytes", SeaAction::CLEAN_BUFFER);
  EXPECT_EQ(reply.rc, SEA_RC_CLEAN_FAILED);
  // A named infection still cannot be cleaned through ICAP; the reply marks it not cleanable.
  EXPECT_EQ(reply.cleanable, 0);
}

TEST_F(Binding, WithoutThePluginNamesAreNotRead) {
  PeerReply r;
  r.options = icaptest::OptionsReply();
  r.respmod = icaptest::ReplyNullBody("X-Infection-Found: Type=0; Resolution=2; Threat=W32/Test;\r\n");
  ScriptedIcapPeer peer(r);
  Start(peer.Url(), 1, false);
  SeaReply reply = Scan("bytes");
  EXPECT_EQ(reply.rc, SEA_RC_INFECTED);
  // Without the plug-in, the X-Infection-Found header is not read. The verdict stays infected,
  // with the generic name.
  EXPECT_STREQ(reply.virusname, "Malware (could not retrieve name)");
}

TEST_F(Binding, WebwasherCleanNeedsIcapAndHttp200) {
  PeerReply r;
  r.options = icaptest::OptionsReply("Webwasher ICAP");
  // With a Webwasher service name, an HTTP 200 page means clean. The same shape from the generic
  // peer in ReplyShapesBecomeVerdicts is a parsing failure.
  r.respmod = icaptest::ReplyWithPage("", 200, "<html>fine</html>");
  ScriptedIcapPeer peer(r);
  Start(peer.Url());
  EXPECT_EQ(Scan("bytes").rc, SEA_RC_OK);
  r.respmod = icaptest::ReplyWithPage("", 403, "<html>blocked</html>");
  // SetReply changes the script under the running worker, so the second scan reuses the same
  // start-up.
  peer.SetReply(r);
  SeaReply reply = Scan("bytes");
  EXPECT_EQ(reply.rc, SEA_RC_INFECTED);
  EXPECT_STREQ(reply.virusname, "Failed to extract malware name.");
}

TEST_F(Binding, BackEndChoice) {
  PeerReply r;
  r.options = icaptest::OptionsReply();
  r.respmod = icaptest::Reply204();
  ScriptedIcapPeer one(r), two(r);
  // Pairs of request counts (first, second) are compared before and after each scan to see which
  // peer served it.
  auto counts = [&] { return std::make_pair(one.Requests().size(), two.Requests().size()); };
  {
    // Load sharing: slot 1 starts with back-end 2, then alternates.
    Start(one.Url() + " 1000 2000 " + two.Url() + " 1000 2000");
    ASSERT_EQ(w_.verified, 2);
    EXPECT_STREQ(Init().EngineName, "Scripted ICAP Peer @ 127.0.0.1 and Scripted ICAP Peer @ 127.0.0.1");
    auto before = counts();
    Scan("a");
    // Slot 1's first scan goes to the second back-end and its next to the first.
    EXPECT_EQ(counts(), std::make_pair(before.first, before.second + 1));
    Scan("b");
    EXPECT_EQ(counts(), std::make_pair(before.first + 1, before.second + 1));
    SeaUnloadLibraries(&w_);
  }
  {
    SeaIcapWorker fresh;
    w_ = fresh;
    Start(one.Url() + " 1000 2000 " + two.Url() + " 1000 2000", 2);
    auto before = counts();
    Scan("a");
    EXPECT_EQ(counts(), std::make_pair(before.first + 1, before.second));
    SeaUnloadLibraries(&w_);
  }
  {
    SeaIcapWorker fresh;
    w_ = fresh;
    // HA-ONLY sends every scan to the first back-end, so three scans add three to the first peer
    // and none to the second.
    Start(one.Url() + " 1000 2000 " + two.Url() + " 1000 2000 HA-ONLY");
    auto before = counts();
    for (int i = 0; i < 3; ++i) Scan("a");
    EXPECT_EQ(counts(), std::make_pair(before.first + 3, before.second));
    SeaUnloadLibraries(&w_);
  }
  {
    // Back-end 1 down at start: the records are swapped, the one that answers comes first.
    SeaIcapWorker fresh;
    w_ = fresh;
    // A free port with no listener, so the first back-end cannot be reached at start-up.
    const std::string down = "icap://127.0.0.1:" + std::to_string(qf::testing::free_port()) + "/scan";
    Start(down + " 500 1000 " + two.Url() + " 1000 2000");
    // Only the answering server is verified, and it is moved to backend[0].
    EXPECT_EQ(w_.verified, 1);
    EXPECT_EQ(std::string(w_.backend[0].url), two.Url());
    EXPECT_EQ(std::string(w_.backend[1].url), down);
    // Every scan still gets an answer, whichever back-end comes first.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Scan("a").rc, SEA_RC_OK) << i;
  }
}

TEST_F(Binding, RealServer) {
  icaptest::IcapServerRig rig;
  ASSERT_TRUE(rig.Start()) << rig.error();
  Start(rig.Url());
  ASSERT_EQ(w_.verified, 1);
  // The real server's engine name starts with its product tag and also carries the service name
  // and host.
  EXPECT_EQ(std::string(Init().EngineName).find("C-ICAP/"), 0u) << Init().EngineName;
  EXPECT_NE(std::string(Init().EngineName).find("Antivirus service @ 127.0.0.1"), std::string::npos);
  // The version is the server's ISTag, which arrives in quotes.
  EXPECT_EQ(Init().EngineVersion[0], '"');
  SeaReply infected = Scan(icaptest::Eicar());
  EXPECT_EQ(infected.rc, SEA_RC_INFECTED);
  EXPECT_STREQ(infected.virusname, "QF-Test-EICAR.UNOFFICIAL");
  EXPECT_EQ(Scan("Quarterly report\n").rc, SEA_RC_OK);
  // The engine behind the server fails: the server answers 500, never "malware".
  rig.StopEngine();
  SeaReply failed = Scan("Quarterly report\n");
  EXPECT_EQ(failed.rc, SEA_RC_SCAN_FAILED);
  EXPECT_STREQ(failed.text, "Server-side error");
  // With the server itself gone, the failure moves from the ICAP status to the connection, and so
  // does the text.
  rig.StopServer();
  failed = Scan("Quarterly report\n");
  EXPECT_EQ(failed.rc, SEA_RC_SCAN_FAILED);
  EXPECT_STREQ(failed.text, "Failed to connect to virus scanner(s)");
}

}  // namespace
