// The queue keys as an operator meets them through vsa-scan: the first start makes the key set;
// a set that has lost a file ends the control service's start, and VsaInit fails naming the file,
// with nothing made again in its place; deleting the keys directory renews the whole set.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "chain_test.h"

namespace {

namespace fs = std::filesystem;
using chain::Joined;
using chain::ScanRun;

// Every file below the keys directory with its bytes.
std::map<std::string, std::string> KeyFiles(const std::string& keys) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(keys)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), keys).string()] = chain::ReadFile(e.path().string());
  }
  return out;
}

class QueueKeysChain : public chain::SampleChainTest {
 protected:
  // vsa-scan finds EICAR and passes the clean text; the service it started ends after it.
  void ScanSamples() {
    ExpectVerdicts(Scan(base_.sid(), {clean_, eicar_}));
    EXPECT_TRUE(base_.EnsureGone(15000));
  }
};

TEST_F(QueueKeysChain, OnlyAMissingKeyDirectoryMakesANewSet) {
  const std::string keys = base_.base() + "/keys";
  base_.WriteConfig(1);
  ASSERT_FALSE(fs::exists(keys));
  ScanSamples();
  const std::map<std::string, std::string> set = KeyFiles(keys);
  ASSERT_EQ(set.size(), 5u);

  for (const auto& [name, content] : set) {
    SCOPED_TRACE(name);
    const std::string path = keys + "/" + name;
    ASSERT_TRUE(fs::remove(path));
    const int64_t start = qf::platform::monotonic_ms();
    const ScanRun run = Scan(base_.sid(), {clean_});
    EXPECT_TRUE(run.Has("VsaInit failed: 9 VSA_E_DRIVER_FAILED: Failed to start Control Process: Queue keys "
                        "unusable: missing key file " + path + " (to make a new key set, delete " + keys + ")"))
        << Joined(run);
    // The cause is known at once: the refusal costs the service's start-up, not a time-out.
    EXPECT_LT(qf::platform::monotonic_ms() - start, 30000);
    EXPECT_FALSE(fs::exists(path)) << "nothing is made in place of the lost file";
    EXPECT_NE(base_.Trace("_CTL").find("Queue keys unusable: missing key file " + path), std::string::npos);
    EXPECT_TRUE(base_.EnsureGone(15000));
    chain::WriteFile(path, content);
    fs::permissions(path, name.find("_secret") != std::string::npos ? fs::perms(0640) : fs::perms(0644));
  }
  // The restored set serves again, unchanged.
  ScanSamples();
  EXPECT_EQ(KeyFiles(keys), set);

  // Renewal: without the directory the next start makes a whole new set.
  fs::remove_all(keys);
  ScanSamples();
  const std::map<std::string, std::string> renewed = KeyFiles(keys);
  ASSERT_EQ(renewed.size(), 5u);
  EXPECT_NE(renewed.at("client.cert_secret"), set.at("client.cert_secret"));
  EXPECT_NE(renewed.at("server.cert_secret"), set.at("server.cert_secret"));
}

}  // namespace
