// The reply parser as icap-worker loads it: a shared library opened on its own (RTLD_LOCAL), fed
// the header texts and block pages ICAP servers send, including the real shape of c-icap's reply
// and the malformed ones a server could send.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "icap/abi.h"

namespace {

// Every line the library logs through Collect, stored as "<level> <text>". It lives for the whole
// run and is shared by all tests, so a test that inspects it clears it first.
std::vector<std::string> g_logged;

// Formats one log call into a fixed 8000-byte line, where vsnprintf cuts anything longer, and
// records it with its level. Being the only callback handed to initialize, it is where every
// message of the library ends up.
void Collect(int level, const char* format, ...) {
  char line[8000];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  g_logged.push_back(std::to_string(level) + " " + line);
}

class Parser : public ::testing::Test {
 protected:
  // Opens the library once for the whole suite. RTLD_LOCAL keeps its symbols out of the global
  // namespace, the same way the worker loads it. The three entry points are resolved by their
  // exported names, and initialize receives Collect before any test calls header or html.
  static void SetUpTestSuite() {
    handle_ = dlopen(QF_PARSER_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    init_ = reinterpret_cast<QfParserInitializeFn>(dlsym(handle_, "initialize"));
    header_ = reinterpret_cast<QfParserHeaderFn>(dlsym(handle_, "header"));
    html_ = reinterpret_cast<QfParserHtmlFn>(dlsym(handle_, "html"));
    ASSERT_TRUE(init_ && header_ && html_);
    init_(Collect);
  }

  struct HeaderResult {
    int rc;
    int32_t infected;
    int32_t cleaned;
    std::string name;
  };

  // Runs header() on a zeroed context whose headers field gets `text`. snprintf cuts the text to
  // 16384 characters and terminates it. The name buffer is 8 bytes longer than the library's limit
  // and filled with 'Z', so any write at index 1024 changes the checked byte. The flags start at
  // the caller's values, which shows which flags a path leaves alone.
  HeaderResult Header(const std::string& text, int32_t infected = 0, int32_t cleaned = 0) {
    auto ctx = std::make_unique<IcapCtx>();
    std::memset(ctx.get(), 0, sizeof *ctx);
    std::snprintf(ctx->headers, sizeof ctx->headers, "%s", text.c_str());
    char name[kQfThreatNameSize + 8];
    std::memset(name, 'Z', sizeof name);
    HeaderResult r;
    r.infected = infected;
    r.cleaned = cleaned;
    r.rc = header_(ctx.get(), &r.infected, &r.cleaned, name);
    EXPECT_EQ(name[kQfThreatNameSize], 'Z') << "wrote past the name buffer";
    r.name = std::string(name, strnlen(name, kQfThreatNameSize));
    return r;
  }

  // Does for html() what Header does for header(): a 'Z'-filled name buffer with a check byte at
  // index 1024, and the name read back only up to its terminator or 1024 bytes.
  std::pair<int, std::string> Html(const std::string& body) {
    char name[kQfThreatNameSize + 8];
    std::memset(name, 'Z', sizeof name);
    int rc = html_(body.c_str(), name);
    EXPECT_EQ(name[kQfThreatNameSize], 'Z') << "wrote past the name buffer";
    return {rc, std::string(name, strnlen(name, kQfThreatNameSize))};
  }

  static void* handle_;
  static QfParserInitializeFn init_;
  static QfParserHeaderFn header_;
  static QfParserHtmlFn html_;
};

void* Parser::handle_ = nullptr;
QfParserInitializeFn Parser::init_ = nullptr;
QfParserHeaderFn Parser::header_ = nullptr;
QfParserHtmlFn Parser::html_ = nullptr;

// A status line and two ordinary headers, so the header under test never starts the text.
const char kStatus[] = "ICAP/1.0 200 OK\r\nServer: test\r\nISTag: \"x\"\r\n";

// An internal parsing function must not be reachable under its mangled name. The entry point must
// resolve inside libqfparser.so itself, not in some other loaded object.
TEST_F(Parser, OnlyInitializeHeaderAndHtmlLeaveTheLibrary) {
  EXPECT_EQ(dlsym(handle_, "_ZN12_GLOBAL__N_19ParseXtagESt17basic_string_viewIcSt11char_traitsIcEEPiS4_Pc"), nullptr);
  Dl_info info;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(init_), &info), 0);
  EXPECT_NE(std::string(info.dli_fname).find("libqfparser.so"), std::string::npos);
}

TEST_F(Parser, ReadsTheThreatFromEachSupportedHeader) {
  struct Case {
    const char* what;
    std::string headers;
    int rc;
    int32_t infected;
    int32_t cleaned;
    const char* name;
  };
  // The flags start at 0, so -1 appears only where header() found no header it reads. For example,
  // X-Violations-Found is skipped when the text contains SAVDI/ICAP.
  const Case cases[] = {
      // c-icap's virus_scan answer, as captured from the server.
      {"c-icap", std::string(kStatus) + "X-Infection-Found: Type=0; Resolution=2; Threat=QF-Test-EICAR.UNOFFICIAL;\r\n"
                                        "X-Violations-Found: 1\r\n\t-\r\n\tQF-Test-EICAR.UNOFFICIAL\r\n\t0\r\n\t0\r\n"
                                        "Encapsulated: res-hdr=0, res-body=161\r\n",
       0, 1, 0, "QF-Test-EICAR.UNOFFICIAL"},
      {"resolution 1 cleans", std::string(kStatus) + "X-Infection-Found: Type=0; Resolution=1; Threat=EICAR-Test;\r\n", 0,
       1, 1, "EICAR-Test"},
      {"threat without ';' ends with its line",
       std::string(kStatus) + "X-Infection-Found: Type=0; Resolution=2; Threat=Line-End\r\nX-Other: a;b\r\n", 0, 1, 0,
       "Line-End"},
      {"Threat on a later line is not this header's",
       std::string(kStatus) + "X-Infection-Found: Type=0; Resolution=1\r\nX-Note: Threat=Elsewhere;\r\n", 1, 0, 0, ""},
      {"X-Infection-Found beats X-Virus-Name",
       std::string(kStatus) + "X-Virus-Name: Other\r\nX-Infection-Found: Type=0; Threat=First;\r\n", 0, 1, 0, "First"},
      {"X-Virus-Name keeps its blank", std::string(kStatus) + "X-Virus-Name: EICAR\r\n", 0, 1, 0, " EICAR"},
      {"X-Virus-ID", std::string(kStatus) + "X-Virus-ID: W32/Test\r\n", 0, 1, 0, " W32/Test"},
      {"X-Virus-Name without colon", std::string(kStatus) + "X-Virus-Name EICAR\r\n", 1, 0, 0, ""},
      {"X-Virus-Name without CR LF", std::string(kStatus) + "X-Virus-Name: EICAR", 1, 0, 0, ""},
      {"X-Virus-Name with bare LF lines", "ICAP/1.0 200 OK\nX-Virus-Name: EICAR\n", 1, 0, 0, ""},
      {"violations resolution 0", std::string(kStatus) + "X-Violations-Found: 1\r\n\tdoc.pdf\r\n\tTroj/Test-A\r\n\t111\r\n\t0", 0, 1, 0, "Troj/Test-A"},
      {"violations resolution 1",
       std::string(kStatus) + "X-Violations-Found: 1\r\n\tf\r\n\tTroj/B\r\n\t7\r\n\t1\r\n", 0, 1, 1, "Troj/B"},
      {"violations resolution 3 is invalid",
       std::string(kStatus) + "X-Violations-Found: 1\r\n\tf\r\n\tTroj/B\r\n\t7\r\n\t3\r\n", 2, 0, 0, ""},
      {"violations with three lines", std::string(kStatus) + "X-Violations-Found: 1\r\n\tf\r\n\tTroj/B\r\n\t7", 1, 0, 0,
       ""},
      {"violations ending right after a CR LF", std::string(kStatus) + "X-Violations-Found: 1\r\n\tf\r\n", 1, 0, 0, ""},
      {"violations ending in a lone CR", std::string(kStatus) + "X-Violations-Found: 1\r", 1, 0, 0, ""},
      {"violations from SAVDI are not read",
       std::string("ICAP/1.0 200 OK\r\nServer: SAVDI/ICAP\r\n") + "X-Violations-Found: 1\r\n\tf\r\n\tT\r\n\t7\r\n\t0\r\n",
       1, -1, 0, ""},
      {"no supported header", std::string(kStatus) + "Encapsulated: res-hdr=0, null-body=20\r\n", 1, -1, 0, ""},
  };
  // The name is compared only on success. Failing paths may leave the buffer untouched, and then
  // it reads back as 1024 'Z's.
  for (const Case& c : cases) {
    HeaderResult r = Header(c.headers);
    EXPECT_EQ(r.rc, c.rc) << c.what;
    EXPECT_EQ(r.infected, c.infected) << c.what;
    EXPECT_EQ(r.cleaned, c.cleaned) << c.what;
    if (c.rc == 0) {
      EXPECT_EQ(r.name, c.name) << c.what;
    }
  }
}

// Resolution=2 still sets infected. Only a value of exactly 1 writes cleaned, so the preset 5
// survives.
TEST_F(Parser, ResolutionOtherThanOneLeavesTheCallersCleanedFlag) {
  HeaderResult r = Header(std::string(kStatus) + "X-Infection-Found: Type=0; Resolution=2; Threat=EICAR-Test;\r\n",
                          0, 5);
  EXPECT_EQ(r.cleaned, 5);
  EXPECT_EQ(r.infected, 1);
}

// A 2000-character name is cut to 1023 by the X-Infection-Found, X-Virus-Name and html paths. The
// violations path first cuts the name into its 208-byte field, leaving 207 characters, hence the
// range 207 to 1023. The 5000-character first field and the 100-digit third field are cut to 1999
// and 23 characters without touching the name.
TEST_F(Parser, LongNamesAreCutToTheBuffer) {
  const std::string longName(2000, 'N');
  for (const std::string& headers :
       {std::string(kStatus) + "X-Infection-Found: Type=0; Threat=" + longName + ";\r\n",
        std::string(kStatus) + "X-Virus-Name: " + longName + "\r\n",
        std::string(kStatus) + "X-Violations-Found: 1\r\n\t" + std::string(5000, 'F') + "\r\n\t" + longName +
            "\r\n\t" + std::string(100, '9') + "\r\n\t0\r\n"}) {
    HeaderResult r = Header(headers);
    EXPECT_EQ(r.rc, 0);
    EXPECT_LE(r.name.size(), 1023u);
    EXPECT_GE(r.name.size(), 207u);
  }
  auto [rc, name] = Html("<html><QF_VIRUSINFO>" + longName + "</QF_VIRUSINFO></html>");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(name, longName.substr(0, 1023));
}

// html() takes the first opening tag and looks for the closing tag only after it. In
// "</QF_VIRUSINFO>x<QF_VIRUSINFO>Name" no closing tag follows the opening one, so the call returns
// 1 with the fixed message.
TEST_F(Parser, BlockPages) {
  struct Case {
    std::string body;
    int rc;
    const char* name;
  };
  const Case cases[] = {
      {"<html><body>Blocked: <QF_VIRUSINFO>Test</QF_VIRUSINFO></body></html>", 0, "Test"},
      {"<QF_VIRUSINFO></QF_VIRUSINFO>", 0, ""},
      {"<html>no tags</html>", 1, "No <QF_VIRUSINFO> Tags found in HTML reply"},
      {"<QF_VIRUSINFO>open only", 1, "No <QF_VIRUSINFO> Tags found in HTML reply"},
      // A closing tag before the opening one does not count.
      {"</QF_VIRUSINFO>x<QF_VIRUSINFO>Name", 1, "No <QF_VIRUSINFO> Tags found in HTML reply"},
      {"</QF_VIRUSINFO>x<QF_VIRUSINFO>Name</QF_VIRUSINFO>", 0, "Name"},
      {"", 1, "No <QF_VIRUSINFO> Tags found in HTML reply"},
  };
  for (const Case& c : cases) {
    auto [rc, name] = Html(c.body);
    EXPECT_EQ(rc, c.rc) << c.body;
    EXPECT_EQ(name, c.name) << c.body;
  }
}

// A threat name holding conversion specifiers must show up in the log verbatim, at level 7. That
// happens only if the library passes the name as an argument to "%s" rather than as the format
// itself.
TEST_F(Parser, LogsThroughTheCallbackOnly) {
  g_logged.clear();
  Header(std::string(kStatus) + "X-Infection-Found: Type=0; Threat=%s%n;\r\n");
  ASSERT_FALSE(g_logged.empty());
  EXPECT_NE(std::find(g_logged.begin(), g_logged.end(), "7 libqfparser:get_x_inf_threat(): Virusname: %s%n"),
            g_logged.end());
}

}  // namespace
