// The agent runtime as its users meet it: what a sent bag looks like in the journal, who owns
// what, which calls the fault switch makes fail, and property collections on the agent's thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "journal_reader.h"
#include "ma/ma_client.h"

namespace {

using ma_testing::Json;
using ma_testing::ReadJournal;

class AgentRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array and not a
    // pointer to a string literal.
    char dir[] = "/tmp/qf_maXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    journal_ = dir_ + "/agent-events.jsonl";
    // Every test gets its own journal inside a fresh directory. The fault and interval variables
    // are cleared so that no setting from the shell or an earlier test carries over.
    setenv("QF_MA_JOURNAL", journal_.c_str(), 1);
    unsetenv("QF_MA_FAULTS");
    unsetenv("QF_MA_PROPERTY_INTERVAL");
  }
  void TearDown() override {
    // FaultSwitchFailsTheChosenCalls leaves QF_MA_FAULTS set when it ends. QF_MA_JOURNAL is not
    // cleared here because the next SetUp overwrites it.
    unsetenv("QF_MA_FAULTS");
    std::filesystem::remove_all(dir_);
  }

  // EXPECT is used rather than ASSERT because gtest's ASSERT macros only work in functions
  // returning void. If a call fails, the test goes on with whatever client came back.
  ma_client_t* StartedClient() {
    ma_client_t* client = nullptr;
    EXPECT_EQ(ma_client_create("S_TEST", &client), MA_OK);
    EXPECT_EQ(ma_client_start(client), MA_OK);
    return client;
  }
  static ma_variant_t* Text(const char* text) {
    ma_variant_t* v = nullptr;
    EXPECT_EQ(ma_variant_create_from_string(text, MA_ZERO_TERMINATED, &v), MA_OK);
    return v;
  }
  // An explicit length lets a test pass a wide array that has no terminator, as the odd code-unit
  // array below does.
  static ma_variant_t* Wide(const wchar_t* text, size_t length = MA_ZERO_TERMINATED) {
    ma_variant_t* v = nullptr;
    EXPECT_EQ(ma_variant_create_from_wstring(text, length, &v), MA_OK);
    return v;
  }

  std::string dir_, journal_;
};

// A bag as the journal shows it: product, version, family, common fields and events in the order
// given. Variants are copied when added and released by their owner right after; an event is
// released after it was added; one variant serves several bags.
TEST_F(AgentRuntimeTest, SentBagIsOneJsonLineWithEverythingInOrder) {
  ma_client_t* client = StartedClient();
  // One variant goes into the common fields of both bags and is released only after both rounds.
  ma_variant_t* shared_version = Text("3.1.13");
  // Two rounds give two bags. The journal is expected to hold exactly two lines, so start and stop
  // write none here.
  for (int round = 0; round < 2; ++round) {
    ma_event_bag_t* bag = nullptr;
    ASSERT_EQ(ma_event_bag_create(client, "S_TEST", &bag), MA_OK);
    ASSERT_EQ(ma_event_bag_set_product_version(bag, "3.1.13"), MA_OK);
    ASSERT_EQ(ma_event_bag_set_product_family(bag, "Family"), MA_OK);
    ASSERT_EQ(ma_event_bag_add_common_field(bag, "Analyzer", shared_version), MA_OK);
    // A null value is accepted and shows up as a JSON null under its name.
    ASSERT_EQ(ma_event_bag_add_common_field(bag, "Nothing", nullptr), MA_OK);
    for (int i = 0; i < 2; ++i) {
      ma_event_t* event = nullptr;
      // Ids 202954 and 202955 get severities 4 and 3, which the runtime accepts; MisuseIsRefused
      // shows 5 and -1 are refused.
      ASSERT_EQ(ma_event_create(client, 202954 + i, 4 - i, &event), MA_OK);
      // A backslash, quotes, a tab and a control character must survive JSON escaping and parsing
      // byte for byte.
      ma_variant_t* name = Wide(L"C:\\dir\\\"quoted\"\tfile\x1F.txt");
      // U+1F600, a lone surrogate and a value past U+10FFFF.
      const wchar_t odd[] = {L'a', static_cast<wchar_t>(0x1F600), static_cast<wchar_t>(0xD800),
                             static_cast<wchar_t>(0x110000), L'z'};
      ma_variant_t* threat = Wide(odd, 5);
      // Valid and invalid UTF-8 byte sequences are mixed so the journal's handling of bad bytes
      // can be checked against a fixed expectation.
      ma_variant_t* bytes = Text("ok\xC3\xA9 bad\xFF\xC3 end");
      ASSERT_EQ(ma_event_add_common_field(event, "TargetFileName", name), MA_OK);
      ASSERT_EQ(ma_event_add_common_field(event, "ThreatName", threat), MA_OK);
      ASSERT_EQ(ma_event_add_common_field(event, "Bytes", bytes), MA_OK);
      ma_variant_release(name);
      ma_variant_release(threat);
      ma_variant_release(bytes);
      ASSERT_EQ(ma_event_bag_add_event(bag, event), MA_OK);
      ASSERT_EQ(ma_event_release(event), MA_OK);
    }
    ASSERT_EQ(ma_event_bag_send(bag), MA_OK);
    ASSERT_EQ(ma_event_bag_release(bag), MA_OK);
  }
  ma_variant_release(shared_version);
  ASSERT_EQ(ma_client_stop(client), MA_OK);
  ASSERT_EQ(ma_client_release(client), MA_OK);

  // ReadJournal parses every line of the file into one Json value.
  std::vector<Json> journal = ReadJournal(journal_);
  ASSERT_EQ(journal.size(), 2u);
  // Both bags are built the same way, so checking the second one also shows the shared variant is
  // still usable after the first bag was released.
  const Json& bag = journal[1];
  EXPECT_EQ(bag["kind"].text, "events");
  EXPECT_EQ(bag["product"].text, "S_TEST");
  EXPECT_EQ(bag["productVersion"].text, "3.1.13");
  EXPECT_EQ(bag["productFamily"].text, "Family");
  // The null field counts, so there are two common fields and not one.
  ASSERT_EQ(bag["common"].size(), 2u);
  EXPECT_EQ(bag["common"].members[0].first, "Analyzer");
  EXPECT_EQ(bag["common"]["Analyzer"].text, "3.1.13");
  EXPECT_TRUE(bag["common"].has("Nothing") && bag["common"]["Nothing"].is_null());
  ASSERT_EQ(bag["events"].size(), 2u);
  const Json& first = bag["events"][0];
  EXPECT_EQ(first["id"].integer(), 202954);
  EXPECT_EQ(first["severity"].integer(), 4);
  EXPECT_EQ(bag["events"][1]["severity"].integer(), 3);
  ASSERT_EQ(first["fields"].size(), 3u);
  EXPECT_EQ(first["fields"].members[0].first, "TargetFileName");
  EXPECT_EQ(first["fields"]["TargetFileName"].text, "C:\\dir\\\"quoted\"\tfile\x1F.txt");
  EXPECT_EQ(first["fields"]["ThreatName"].text, "a\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBDz");
  EXPECT_EQ(first["fields"]["Bytes"].text, "ok\xC3\xA9 bad\xEF\xBF\xBD\xEF\xBF\xBD end");
  // The journal must grant nothing to others.
  EXPECT_EQ(std::filesystem::status(journal_).permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);
}

TEST_F(AgentRuntimeTest, MisuseIsRefused) {
  ma_client_t* client = nullptr;
  ASSERT_EQ(ma_client_create("S_TEST", &client), MA_OK);
  ma_event_t* event = nullptr;
  // Severity 5 and -1 are outside the accepted range. The client does not need to be started for
  // this check.
  EXPECT_EQ(ma_event_create(client, 1, 5, &event), MA_ERROR_INVALIDARG);
  EXPECT_EQ(ma_event_create(client, 1, -1, &event), MA_ERROR_INVALIDARG);
  ma_event_bag_t* bag = nullptr;
  ASSERT_EQ(ma_event_bag_create(client, "S_TEST", &bag), MA_OK);
  // A bag can be made on a client that was never started, but sending it fails; releasing it still
  // succeeds.
  EXPECT_EQ(ma_event_bag_send(bag), MA_ERROR_NOT_STARTED) << "the client was never started";
  EXPECT_EQ(ma_event_bag_release(bag), MA_OK);
  EXPECT_EQ(ma_client_create(nullptr, &client), MA_ERROR_INVALIDARG);
  // With no provider registered there is nothing to ask, so the call is refused.
  EXPECT_EQ(ma_stub_collect_properties(client), MA_ERROR_INVALIDARG) << "no provider registered";
  // None of the calls above writes the journal, not even the refused send.
  EXPECT_FALSE(std::filesystem::exists(journal_));
  ma_client_release(client);
}

// The fault switch: which call of a function fails, and with which code.
TEST_F(AgentRuntimeTest, FaultSwitchFailsTheChosenCalls) {
  // The spec file read by the "@path" row fails the second call just as the matching inline spec
  // does.
  std::ofstream(dir_ + "/faults") << "ma_event_create=42@2\n";
  struct Row {
    std::string spec;
    std::vector<int> results;  // of five ma_event_create calls
  };
  // Each row reads: NAME=CODE fails every call; @N fails only the Nth; @N+ fails from the Nth on;
  // commas separate entries; a leading @ reads the spec from a file; an entry for another function
  // leaves ma_event_create alone.
  const std::vector<Row> rows = {
      {"ma_event_create=42", {42, 42, 42, 42, 42}},
      {"ma_event_create=42@2", {0, 42, 0, 0, 0}},
      {"ma_event_create=7@3+, ma_client_stop=9", {0, 0, 7, 7, 7}},
      {"@" + dir_ + "/faults", {0, 42, 0, 0, 0}},
      {"ma_event_bag_send=42", {0, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spec);
    setenv("QF_MA_FAULTS", row.spec.c_str(), 1);
    ma_client_t* client = nullptr;
    ASSERT_EQ(ma_client_create("S_TEST", &client), MA_OK);
    std::vector<int> results;
    for (int i = 0; i < 5; ++i) {
      ma_event_t* event = nullptr;
      // Severity 0 is valid, so any nonzero result comes from the fault switch.
      const int rc = ma_event_create(client, 202950, 0, &event);
      results.push_back(rc);
      if (rc == MA_OK) ma_event_release(event);
    }
    EXPECT_EQ(results, row.results);
    ma_client_release(client);
  }
  // The switch reaches ma_client_create itself. Its code 705 is returned as is, and no client is
  // left to release.
  setenv("QF_MA_FAULTS", "ma_client_create=705", 1);
  ma_client_t* client = nullptr;
  EXPECT_EQ(ma_client_create("S_TEST", &client), 705);
}

// The provider runs on the agent's thread, so the fields it writes are atomic. caller holds the id
// of the thread that builds this state, which is the test thread.
struct ProviderState {
  std::atomic<int> calls{0};
  std::atomic<bool> on_other_thread{false};
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> result{0};
};

// Provide records whether it ran off the caller's thread. It adds one string property and one null
// one, counts the call and answers with the stored result.
ma_error_t Provide(ma_client_t*, const char* product, ma_property_bag_t* bag, void* user_data) {
  auto* state = static_cast<ProviderState*>(user_data);
  state->on_other_thread = std::this_thread::get_id() != state->caller;
  ma_variant_t* v = nullptr;
  ma_variant_create_from_string(product, MA_ZERO_TERMINATED, &v);
  ma_property_bag_add_property(bag, "General", "Product", v);
  ma_variant_release(v);
  ma_property_bag_add_property(bag, "Details", "Never read", nullptr);
  ++state->calls;
  return state->result;
}

// The provider is asked on the agent's own thread: at registration, on request, when the trigger
// file appears; never after stop. The journal records each answer.
TEST_F(AgentRuntimeTest, PropertiesAreCollectedOnTheAgentsThread) {
  ma_client_t* client = StartedClient();
  ProviderState state;
  ASSERT_EQ(ma_property_register_provider_callback(client, "S_TEST", &Provide, &state), MA_OK);
  // The result is set only after registration, so any collection at registration answers 0 and the
  // request below answers 3.
  state.result = 3;
  // The request waits for the provider and returns its answer.
  EXPECT_EQ(ma_stub_collect_properties(client), 3);
  EXPECT_TRUE(state.on_other_thread);
  const int after_request = state.calls;
  // At least one call, since registration may have collected as well.
  EXPECT_GE(after_request, 1);

  const std::string trigger = dir_ + "/agent-collect-properties";
  std::ofstream(trigger).close();
  // Poll for up to 1500 x 20 ms = 30 s for the agent to remove the trigger.
  for (int i = 0; i < 1500 && std::filesystem::exists(trigger); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(std::filesystem::exists(trigger)) << "the agent takes the trigger away";
  for (int i = 0; i < 1500 && state.calls == after_request; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(state.calls, after_request);

  ASSERT_EQ(ma_client_stop(client), MA_OK);
  const int at_stop = state.calls;
  std::ofstream(trigger).close();
  // After stop, a new trigger file must stay unanswered for 300 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(state.calls, at_stop) << "no collection after stop";
  ma_client_release(client);

  std::vector<Json> lines = ma_testing::JournalOf(ReadJournal(journal_), "properties");
  // One journal line is expected for each provider call made before stop.
  ASSERT_EQ(static_cast<int>(lines.size()), at_stop);
  bool saw_failure = false;
  for (const Json& line : lines) {
    ASSERT_EQ(line["properties"].size(), 2u);
    EXPECT_EQ(line["properties"][0]["section"].text, "General");
    EXPECT_EQ(line["properties"][0]["value"].text, "S_TEST");
    EXPECT_TRUE(line["properties"][1]["value"].is_null());
    // Registration answers 0, so a result of 3 can only come from the request.
    saw_failure = saw_failure || line["result"].integer() == 3;
  }
  EXPECT_TRUE(saw_failure) << "the provider's answer is recorded";
}

}  // namespace
