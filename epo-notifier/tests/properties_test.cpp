// Product properties: the engine details file read by its labels, in the layouts the worker
// writes, and the provider answering the agent's collections on the agent's thread while the
// file is read again.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "agent.h"
#include "event_sender.h"
#include "journal_reader.h"
#include "properties.h"

namespace {

using namespace qf::epo;
using ma_testing::Json;

// The worker's bytes: written through a text stream, so each CR LF is stored as CR CR LF.
std::string WorkerBytes(const std::string& text) {
  // Each "\n" gets a "\r" inserted before it, so the "\r\n" in "Build: 873\r\n" is stored as
  // "\r\r\n", which is the layout the parser must accept.
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Builds a whole details file from product, engine and virus-definition sections followed by the
// given DAT blocks; with last_update false the closing "Last successful update" line is left off,
// so no last-update value can be read.
std::string Details(const std::string& dat_blocks, bool last_update = true) {
  std::string text =
      "Product Version: 3.1.13\r\nBuild: 873\r\n\r\n"
      "Engine Details:\r\nVersion: 5.8\r\n\r\n"
      "Virus Definitions Details:\r\n" +
      dat_blocks;
  if (last_update) text += "Last successful update installed on:Tue Nov 14 22:13:20 2023\n\r\n";
  return WorkerBytes(text);
}

// One DAT block, ended by a blank line; DatFile(2) gives the path ending "file2.dat" and the date
// "2.6.2025", so each expected value shows which block it came from.
std::string DatFile(int n) {
  return "File: /opt/q/mcafee/1700000000/dat/file" + std::to_string(n) + ".dat\r\nDate: " + std::to_string(n) +
         ".6.2025\r\n\r\n";
}

// The runtime's own request for a collection now, from the library the test loaded.
int CollectNow(ma_client_t* client) {
  // RTLD_NOLOAD only finds the runtime the fixture already loaded, so the stub acts on that
  // runtime's state rather than a second copy; -1 means the library or its symbol was not found.
  void* library = dlopen(QF_MA_SWITCHABLE_RUNTIME_SO, RTLD_NOW | RTLD_NOLOAD);
  void* symbol = library != nullptr ? dlsym(library, "ma_stub_collect_properties") : nullptr;
  if (symbol == nullptr) return -1;
  decltype(&ma_stub_collect_properties) collect;
  // A data pointer from dlsym is copied bytewise into the function pointer type, since the two
  // cannot be converted directly.
  std::memcpy(&collect, &symbol, sizeof symbol);
  return collect(client);
}

using Values = std::array<std::optional<std::string>, kPropertyCount>;

// Indexes not listed stay std::nullopt, which is how a row says the parser must leave that
// property without a value.
Values Expect(std::initializer_list<std::pair<int, std::string>> set) {
  Values v;
  for (const auto& [i, text] : set) v[static_cast<size_t>(i)] = text;
  return v;
}

TEST(ParseEngineDetails, LayoutsTheWorkerWrites) {
  const std::string version = "Version: 1001.0\r\n\r\n";
  struct Row {
    const char* name;
    std::string text;
    Values expected;
  };
  const std::string file = "/opt/q/mcafee/1700000000/dat/file";
  const std::string last = "Tue Nov 14 22:13:20 2023";
  // The extra.dat row expects only the first Version and files 1 to 3, so file 4 finds no slot.
  // The cut-off row expects the path of its only block with no date.
  const std::vector<Row> rows = {
      {"three DAT files", Details(version + DatFile(1) + DatFile(2) + DatFile(3)),
       Expect({{kProductVersion, "3.1.13"}, {kHotfix, "873"}, {kEngineVer, "5.8"}, {kDatVer, "1001.0"},
               {kDatFile1, file + "1.dat"}, {kDatFile1Date, "1.6.2025"}, {kDatFile2, file + "2.dat"},
               {kDatFile2Date, "2.6.2025"}, {kDatFile3, file + "3.dat"}, {kDatFile3Date, "3.6.2025"},
               {kLastUpdate, last}})},
      {"one DAT file", Details(version + DatFile(1)),
       Expect({{kProductVersion, "3.1.13"}, {kHotfix, "873"}, {kEngineVer, "5.8"}, {kDatVer, "1001.0"},
               {kDatFile1, file + "1.dat"}, {kDatFile1Date, "1.6.2025"}, {kLastUpdate, last}})},
      {"an extra.dat line first, then two sets", Details(version + "Extra.dat file loaded!\r\n\r\n" + DatFile(1) +
                                                         version + DatFile(2) + DatFile(3) + DatFile(4)),
       Expect({{kProductVersion, "3.1.13"}, {kHotfix, "873"}, {kEngineVer, "5.8"}, {kDatVer, "1001.0"},
               {kDatFile1, file + "1.dat"}, {kDatFile1Date, "1.6.2025"}, {kDatFile2, file + "2.dat"},
               {kDatFile2Date, "2.6.2025"}, {kDatFile3, file + "3.dat"}, {kDatFile3Date, "3.6.2025"},
               {kLastUpdate, last}})},
      {"no virus-data set", Details("", false),
       Expect({{kProductVersion, "3.1.13"}, {kHotfix, "873"}, {kEngineVer, "5.8"}})},
      {"cut off inside a block", Details(version + "File: /x/a.dat\r\n", false).substr(0, 142),
       Expect({{kProductVersion, "3.1.13"}, {kHotfix, "873"}, {kEngineVer, "5.8"}, {kDatVer, "1001.0"},
               {kDatFile1, "/x/a.dat"}})},
      {"a file of another kind", "Engine Details:\r\nVersion: 2.1\r\nMain Virus Definitions:\r\nDate: 1/2/2024\r\n",
       Expect({{kEngineVer, "2.1"}})},
      {"empty", "", Values{}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The second argument turns on DAT file details; the call at the end passes false to check
    // that the file entries are then left empty while DatVer is still read.
    EngineDetailsValues v = ParseEngineDetails(row.text, true);
    for (size_t i = 0; i < kPropertyCount; ++i) EXPECT_EQ(v.values[i], row.expected[i]) << "value " << i;
    // The version text mirrors the parsed product version, and is empty when the file gave none.
    EXPECT_EQ(v.product_version_text, row.expected[kProductVersion].value_or(""));
  }
  EngineDetailsValues without = ParseEngineDetails(Details(version + DatFile(1)), false);
  EXPECT_FALSE(without.values[kDatFile1]) << "details off";
  EXPECT_EQ(without.values[kDatVer], "1001.0");
}

class ProviderTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory and journal, and QF_MA_FAULTS is cleared so no
  // fault injection is carried over. The client must be started before the provider is built from
  // its handle.
  void SetUp() override {
    char dir[] = "/tmp/qf_epopXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    journal_ = dir_ + "/agent-events.jsonl";
    setenv("QF_MA_JOURNAL", journal_.c_str(), 1);
    unsetenv("QF_MA_FAULTS");
    std::string error;
    api_ = LoadAgentRuntime(QF_MA_SWITCHABLE_RUNTIME_SO, &error);
    ASSERT_EQ(error, "");
    client_ = std::make_unique<AgentClient>(api_);
    client_->Start(kProductId);
    provider_ = std::make_unique<qf_ma_property_provider>(api_, client_->get());
  }
  // The client is stopped before either object is released, and removing the directory also
  // deletes the journal.
  void TearDown() override {
    if (client_) client_->Stop();
    client_.reset();
    provider_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Only journal entries of kind "properties" are kept, one for each collection the runtime ran.
  std::vector<Json> Collections() { return ma_testing::JournalOf(ma_testing::ReadJournal(journal_), "properties"); }

  std::string dir_, journal_;
  AgentApi api_{};
  std::unique_ptr<AgentClient> client_;
  std::unique_ptr<qf_ma_property_provider> provider_;
};

// The twelve properties in order; values never read are "no value"; a missing file later keeps
// the values.
TEST_F(ProviderTest, CollectionCarriesTheTable) {
  const std::string path = dir_ + "/EngineDetails";
  // Before the file exists the read fails.
  EXPECT_FALSE(ReadEngineDetails(*provider_, path, true));
  std::ofstream(path, std::ios::binary) << Details("Version: 1001.0\r\n\r\n" + DatFile(1));
  ASSERT_TRUE(ReadEngineDetails(*provider_, path, true));
  provider_->Register(kProductId);
  provider_->Register(kProductId);  // once only
  ASSERT_EQ(CollectNow(client_->get()), 0);
  // Once the file is removed the read fails, yet the values read earlier stay in place, as the
  // product version text shows.
  std::filesystem::remove(path);
  EXPECT_FALSE(ReadEngineDetails(*provider_, path, true));
  EXPECT_EQ(provider_->ProductVersionText(), "3.1.13");

  std::vector<Json> lines = Collections();
  ASSERT_FALSE(lines.empty());
  const Json& last = lines.back();
  EXPECT_EQ(last["product"].text, "S_QFRSAP3000");
  EXPECT_EQ(last["result"].integer(), 0);
  // Language is not read from the file. The DAT File 2 and 3 rows expect no value because the file
  // held only one block.
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> expected = {
      {"General", "Language", "0409"},
      {"General", "ProductVersion", "3.1.13"},
      {"General", "Hotfix", "873"},
      {"General", "EngineVer", "5.8"},
      {"General", "DatVer", "1001.0"},
      {"Details", "DAT File 1", "/opt/q/mcafee/1700000000/dat/file1.dat"},
      {"Details", "DAT File 1 Date", "1.6.2025"},
      {"Details", "DAT File 2", std::nullopt},
      {"Details", "DAT File 2 Date", std::nullopt},
      {"Details", "DAT File 3", std::nullopt},
      {"Details", "DAT File 3 Date", std::nullopt},
      {"Details", "Last update", "Tue Nov 14 22:13:20 2023"}};
  ASSERT_EQ(last["properties"].size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const Json& p = last["properties"][i];
    EXPECT_EQ(p["section"].text, std::get<0>(expected[i]));
    EXPECT_EQ(p["name"].text, std::get<1>(expected[i]));
    // A row without a value must appear in the journal as JSON null, not as an empty string.
    if (std::get<2>(expected[i])) {
      EXPECT_EQ(p["value"].text, *std::get<2>(expected[i])) << std::get<1>(expected[i]);
    } else {
      EXPECT_TRUE(p["value"].is_null()) << std::get<1>(expected[i]);
    }
  }
}

// Collections on the agent's thread while the main thread reads new details again and again: each
// collection sees one file's values, never a mix of two.
TEST_F(ProviderTest, CollectionsDuringRereadsSeeOneFileEach) {
  // Even i gives 1111 and odd i gives 2222, written into the engine version, DAT version, file and
  // date alike. A collection that mixed two reads would therefore show differing values.
  auto details = [](int i) {
    const std::string v = std::to_string(i % 2 == 0 ? 1111 : 2222);
    return ParseEngineDetails("Engine Details:\nVersion: " + v + "\nVirus Definitions Details:\nVersion: " + v +
                                  "\nFile: " + v + "\nDate: " + v + "\n",
                              true);
  };
  provider_->Set(details(0));
  provider_->Register(kProductId);
  std::atomic<bool> reading{true};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    for (int i = 1; reading; ++i) {
      provider_->Set(details(i));
      ++reads;
    }
  });
  // The hundred requests run while the reader thread keeps replacing the values.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(CollectNow(client_->get()), 0);
  reading = false;
  reader.join();
  const std::vector<Json> lines = Collections();
  // At least 100 lines are expected: the requests, plus the collection that registration may
  // start.
  ASSERT_GE(lines.size(), 100u);
  for (const Json& line : lines) {
    // Indexes 3 to 6 are EngineVer, DatVer, DAT File 1 and its date, in the table order checked by
    // the previous test.
    const std::string engine = line["properties"][3]["value"].text;
    EXPECT_TRUE(engine == "1111" || engine == "2222") << engine;
    EXPECT_EQ(line["properties"][4]["value"].text, engine);
    EXPECT_EQ(line["properties"][5]["value"].text, engine);
    EXPECT_EQ(line["properties"][6]["value"].text, engine);
  }
  // At least one replacement must have happened, or the test would not have raced anything.
  EXPECT_GT(reads.load(), 0);
}

// An agent call failing inside the collection makes the provider answer 3.
TEST_F(ProviderTest, FailedAddAnswersThree) {
  // The fault setting takes effect only for a client started while it is set, so the first client
  // is stopped and the variable is cleared again once the new one has started.
  client_->Stop();
  setenv("QF_MA_FAULTS", "ma_property_bag_add_property=9@4", 1);
  client_ = std::make_unique<AgentClient>(api_);
  client_->Start(kProductId);
  unsetenv("QF_MA_FAULTS");
  qf_ma_property_provider provider(api_, client_->get());
  provider.Register(kProductId);
  // The collection at registration runs on the agent's thread: wait for its line (the limit only
  // keeps a broken build from hanging).
  std::vector<Json> lines;
  // The journal is polled every 20 ms until the first line appears.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while ((lines = Collections()).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(lines.size(), 1u) << "the collection at registration";
  EXPECT_EQ(lines[0]["result"].integer(), kPropertyAddFailed);
  // The failed collection still records three properties in its line.
  EXPECT_EQ(lines[0]["properties"].size(), 3u);
  client_->Stop();
  client_.reset();
}

}  // namespace
