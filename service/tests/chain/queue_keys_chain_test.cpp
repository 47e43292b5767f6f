// The queue keys as an operator meets them through vsa-scan: the first start makes the key set;
// a set that has lost a file ends the control service's start, and VsaInit fails naming the file,
// with nothing made again in its place; deleting the keys directory renews the whole set.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "chain_test.h"
#include "mscan64a/eicar.h"

namespace {

namespace fs = std::filesystem;
using chain::WriteFile;

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

bool Has(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Every file below the keys directory with its bytes.
std::map<std::string, std::string> KeyFiles(const std::string& keys) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(keys)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), keys).string()] = chain::ReadFile(e.path().string());
  }
  return out;
}

class QueueKeysChain : public chain::ChainTest {
 public:
  // vsa-scan on the chain, its standard output and error in `lines`.
  int Scan(const std::vector<std::string>& args, std::vector<std::string>* lines) const {
    std::vector<std::string> argv = {QF_CHAIN_VSA_SCAN, "--adapter", base_.AdapterPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    qf::testing::ChildProcess child(argv, base_.Environment(), {}, true);
    EXPECT_TRUE(child.started());
    for (std::string line = child.read_line(60000); !line.empty(); line = child.read_line(60000)) {
      lines->push_back(line);
    }
    return child.wait_exit(60000);
  }

 protected:
  void SetUp() override {
    clean_ = base_.temp() + "/report.txt";
    eicar_ = base_.temp() + "/eicar.txt";
    WriteFile(clean_, "Quarterly report\nNothing to see here.\n");
    WriteFile(eicar_, mscan::EicarTestString());
    keys_ = base_.base() + "/keys";
  }

  // vsa-scan finds EICAR and passes the clean text.
  void ExpectVerdicts() {
    std::vector<std::string> lines;
    EXPECT_EQ(Scan({clean_, eicar_}, &lines), 1) << Joined(lines);
    EXPECT_TRUE(Has(lines, eicar_ + ": -2 VSA_E_VIRUS_FOUND virus=EICAR test file")) << Joined(lines);
    EXPECT_TRUE(Has(lines, clean_ + ": 0 VSA_OK")) << Joined(lines);
    EXPECT_TRUE(base_.EnsureGone(15000));
  }

  std::string clean_, eicar_, keys_;
};

TEST_F(QueueKeysChain, OnlyAMissingKeyDirectoryMakesANewSet) {
  base_.WriteConfig(1);
  ASSERT_FALSE(fs::exists(keys_));
  ExpectVerdicts();
  const std::map<std::string, std::string> set = KeyFiles(keys_);
  ASSERT_EQ(set.size(), 5u);

  for (const auto& [name, content] : set) {
    SCOPED_TRACE(name);
    const std::string path = keys_ + "/" + name;
    ASSERT_TRUE(fs::remove(path));
    std::vector<std::string> lines;
    const int64_t start = qf::platform::monotonic_ms();
    Scan({clean_}, &lines);
    EXPECT_TRUE(Has(lines, "VsaInit failed: 9 VSA_E_DRIVER_FAILED: Failed to start Control Process: Queue keys "
                           "unusable: missing key file " + path + " (to make a new key set, delete " + keys_ + ")"))
        << Joined(lines);
    // The cause is known at once: the refusal costs the service's start-up, not a time-out.
    EXPECT_LT(qf::platform::monotonic_ms() - start, 30000);
    EXPECT_FALSE(fs::exists(path)) << "nothing is made in place of the lost file";
    EXPECT_NE(base_.Trace("_CTL").find("Queue keys unusable: missing key file " + path), std::string::npos);
    EXPECT_TRUE(base_.EnsureGone(15000));
    WriteFile(path, content);
    fs::permissions(path, name.find("_secret") != std::string::npos ? fs::perms(0640) : fs::perms(0644));
  }
  // The restored set serves again, unchanged.
  ExpectVerdicts();
  EXPECT_EQ(KeyFiles(keys_), set);

  // Renewal: without the directory the next start makes a whole new set.
  fs::remove_all(keys_);
  ExpectVerdicts();
  const std::map<std::string, std::string> renewed = KeyFiles(keys_);
  ASSERT_EQ(renewed.size(), 5u);
  EXPECT_NE(renewed.at("client.cert_secret"), set.at("client.cert_secret"));
  EXPECT_NE(renewed.at("server.cert_secret"), set.at("server.cert_secret"));
}

}  // namespace
