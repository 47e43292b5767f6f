// The update check in this process: request URLs, stamps cut from the final URL, the age of a
// stamp, traced URLs without credentials, HTTPS against a certificate made for this test (trusted
// only through the CA file setting), and a server that never answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/system.h"
#include "runtime/environment.h"
#include "update_fixture.h"
#include "updater.h"

namespace updtest {
namespace {

TEST(UpdateCheckTexts, UrlsCarryComponentStampAndSslSwitch) {
  gUpd = UpdState();
  gUpd.program = &kUpdMcAfee;
  gUpd.settings.server = "127.0.0.1:8080";
  EXPECT_EQ(UpdBuildUrl(UPD_PATTERN, ""),
            "http://127.0.0.1:8080/v1/update?component=qf-sgq-mcafee-pattern&version=latest&ssl=0");
  EXPECT_EQ(UpdBuildUrl(UPD_ENGINE, "20240101001"),
            "http://127.0.0.1:8080/v1/update?component=qf-sgq-mcafee-engine-win64&version=latest&have=20240101001"
            "&ssl=0");
  gUpd.settings.server.clear();
  gUpd.program = &kUpdSophos;
  EXPECT_EQ(UpdBuildUrl(UPD_PATTERN, ""),
            std::string("https://") + kUpdDefaultHost + "/v1/update?component=qf-sgq-sophos-pattern&version=latest");
}

TEST(UpdateCheckTexts, StampsAreCutFromTheFinalUrlAndChecked) {
  const std::string c = "qf-sgq-mcafee-pattern";
  struct Case {
    std::string url, stamp;
  } cases[] = {
      {"http://h/pkg/qf-sgq-mcafee-pattern/20261213001.zip", "20261213001"},
      {"http://h/pkg/qf-sgq-mcafee-pattern/2026", "2026"},
      // Without a redirect the request URL is final: what follows is no stamp.
      {"http://h/v1/update?component=qf-sgq-mcafee-pattern&version=latest", ""},
      {"http://h/pkg/qf-sgq-mcafee-pattern/2026&x=1#abc", ""},
      {"http://h/pkg/other/20261213001.zip", ""},
      {"http://h/pkg/qf-sgq-mcafee-pattern", ""},
  };
  for (const Case& k : cases) EXPECT_EQ(UpdStampFromUrl(k.url, c), k.stamp) << k.url;
}

TEST(UpdateCheckTexts, AgeInWholeDaysFromTheEndOfTheStampsDay) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct tm t {};
  t.tm_year = 124;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 12;
  EXPECT_EQ(UpdStampAgeDays("20240101001", timegm(&t)), 3);
  t.tm_mday = 6;
  t.tm_hour = 0;
  EXPECT_EQ(UpdStampAgeDays("20240101001", timegm(&t)), 4);
  EXPECT_EQ(UpdStampAgeDays("version=lat", timegm(&t)), -1);
  EXPECT_EQ(UpdStampAgeDays("2024", timegm(&t)), -1);
}

TEST(UpdateCheckTexts, CredentialsNeverReachATrace) {
  EXPECT_EQ(UpdRedactUrl("http://user:secret@proxy:3128"), "http://***@proxy:3128");
  EXPECT_EQ(UpdRedactUrl("user:secret@proxy:3128"), "***@proxy:3128");
  EXPECT_EQ(UpdRedactUrl("http://proxy:3128/a@b"), "http://proxy:3128/a@b");
  EXPECT_EQ(UpdRedactUrl("127.0.0.1:80"), "127.0.0.1:80");
}

class InProcessCheck : public UpdaterFixture {
 protected:
  void SetUp() override {
    UpdaterFixture::SetUp();
    InstallMcAfeeDefault();
    WriteFile(base_ + "/mcafee/latest_timestamp", "default");
    newDat_ = serverDir_ + "/dat";
    MakeDatSet(newDat_, "1002.0", "2026-12-13");
    for (const std::string& e : NoProxyEnvironment()) {
      std::string name = e.substr(0, e.find('='));
      if (e.back() == '=') {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), e.substr(e.find('=') + 1).c_str(), 1);
      }
    }
    gUpd = UpdState();
    gUpd.program = &kUpdMcAfee;
    gUpd.basedir = base_;
    snprintf(gBaseDir, sizeof gBaseDir, "%s", base_.c_str());
  }
  std::string Scenario(const std::string& mode) const {
    return "{\"mode\": \"" + mode + "\", \"components\": {\"qf-sgq-mcafee-pattern\": {\"stamp\": \"20261213001\", "
           "\"source\": \"" + newDat_ + "\"}}}";
  }
  std::string newDat_;
};

TEST_F(InProcessCheck, HttpsIsVerifiedAgainstTheConfiguredCa) {
  UpdateServer server(serverDir_, true);
  ASSERT_GT(server.port(), 0);
  server.Scenario(Scenario("normal"));
  gUpd.default_host = server.address();
  // Without the CA the self-made certificate is not trusted: no transfer, nothing installed.
  EXPECT_EQ(UpdCheckForUpdate(UPD_PATTERN), -1);
  EXPECT_EQ(Latest("mcafee"), "default");
  gUpd.settings.ca_file = server.CaFile();
  EXPECT_EQ(UpdCheckForUpdate(UPD_PATTERN), 1);
  EXPECT_EQ(Latest("mcafee").size(), 10u);
  EXPECT_NE(server.Requests().find("/v1/update?component=qf-sgq-mcafee-pattern&version=latest\n"), std::string::npos)
      << server.Requests();
}

TEST_F(InProcessCheck, AServerThatNeverAnswersEndsInTheTimeOut) {
  UpdateServer server(serverDir_);
  ASSERT_GT(server.port(), 0);
  server.Scenario(Scenario("hang"));
  gUpd.settings.server = server.address();
  gUpd.transfer_timeout_s = 2;
  const int64_t start = qf::platform::monotonic_ms();
  EXPECT_EQ(UpdCheckForUpdate(UPD_PATTERN), -1);
  const int64_t took = qf::platform::monotonic_ms() - start;
  EXPECT_GE(took, 1500);
  EXPECT_LT(took, 10000);
  EXPECT_EQ(Latest("mcafee"), "default");
}

TEST_F(InProcessCheck, OversizedDownloadsAreCut) {
  UpdateServer server(serverDir_);
  ASSERT_GT(server.port(), 0);
  server.Scenario(Scenario("normal"));
  gUpd.settings.server = server.address();
  gUpd.max_download_bytes = 100;
  EXPECT_EQ(UpdCheckForUpdate(UPD_PATTERN), -1);
  EXPECT_EQ(Latest("mcafee"), "default");
  gUpd.max_download_bytes = int64_t{1} << 20;
  EXPECT_EQ(UpdCheckForUpdate(UPD_PATTERN), 1);
}

}  // namespace
}  // namespace updtest
