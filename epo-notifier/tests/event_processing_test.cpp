// From ePO log lines to ePO events: line parsing, UTF-8 decoding, the filter file, aggregation,
// and the bags the sender hands to the agent runtime (read back from the runtime's journal).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "agent.h"
#include "event_pass.h"
#include "event_sender.h"
#include "journal_reader.h"
#include "platform/system.h"

namespace {

using namespace qf::epo;
using ma_testing::Json;

constexpr int64_t kNow = 1700000000;

std::optional<EventRecord> Parse(const std::string& line) {
  EventRecord r;
  if (!ParseEventLine(DecodeUtf8Line(line), &r, kNow)) return std::nullopt;
  return r;
}

TEST(ParseEventLine, FieldsOfAWriterLine) {
  auto r = Parse("SEA;1704445387;202954;/sap/obj 1.txt;host/SID: EICAR test file;av.detect;virus;blocked;5.8;1001.0\r");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, kSourceSea);
  EXPECT_EQ(r->time, 1704445387);
  EXPECT_EQ(r->id, 202954u);
  EXPECT_EQ(r->TargetFileName, L"/sap/obj 1.txt");
  EXPECT_EQ(r->ThreatName, L"host/SID: EICAR test file");
  // The line puts the category before the type.
  EXPECT_EQ(r->ThreatCategory, L"av.detect");
  EXPECT_EQ(r->ThreatType, L"virus");
  EXPECT_EQ(r->ThreatActionTaken, L"blocked");
  EXPECT_EQ(r->AnalyzerEngineVersion, L"5.8");
  EXPECT_EQ(r->AnalyzerDATVersion, L"1001.0") << "cut at the carriage return";
}

TEST(ParseEventLine, AcceptsRefusesAndDefaults) {
  const std::string tail = ";t;n;c;y;a;e;d";
  struct Row {
    std::string line;
    bool parses;
    int64_t time = 0;
    uint32_t id = 0;
  };
  const std::vector<Row> rows = {
      {"VSA;5;202953" + tail, true, 5, 202953},
      {" CTL ;5;202950" + tail, true, 5, 202950},        // the tag is trimmed
      {"XYZ;5;202950" + tail, false},                     // unknown tag
      {"vsa;5;202950" + tail, false},                     // tags are upper case
      {"EPO;5;202950" + tail, true, 5, 202950},           // accepted, though no writer uses it
      {"VSA;abc;202953" + tail, true, kNow, 202953},      // letters: the current time
      {"VSA;0x10;202953" + tail, true, 16, 202953},       // base from the prefix
      {"VSA;-5;202953" + tail, true, -5, 202953},
      {"VSA;99999999999999999999;202953" + tail, true, kNow, 202953},  // out of range
      {"VSA;5;abc" + tail, false},
      {"VSA;5;4294967295" + tail, true, 5, 4294967295u},
      {"VSA;5;4294967296" + tail, false},                 // past 32 bits, not wrapped to 0
      {"VSA;5;-1" + tail, false},                         // not wrapped to the largest id
      {"VSA;5;202954xyz" + tail, true, 5, 202954},        // digits first, the rest ignored
      {"VSA;5;202953;t;n;c;y;a;e", true, 5, 202953},      // no DAT version
      {"VSA;5;202953;t;n;c;y;a", false},                  // eight fields
      {"VSA;;;5;;202953;;t;n;c;;y;a;e;d;extra;more", true, 5, 202953},  // runs of ";" are one
      {";;VSA;5;202953" + tail, true, 5, 202953},
      {"", false},
      {";;;;", false},
      {"\r", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    auto r = Parse(row.line);
    ASSERT_EQ(r.has_value(), row.parses);
    // The undecoded head, which drops ignored records, agrees with the full parse.
    uint32_t head_id = 0;
    ASSERT_EQ(ParseEventHead(row.line, &head_id), row.parses);
    if (r) {
      EXPECT_EQ(head_id, r->id);
    }
    if (!r) continue;
    EXPECT_EQ(r->time, row.time);
    EXPECT_EQ(r->id, row.id);
  }
}

// A carriage return inside a field stays in that text; only the DAT version is cut at one. A ";"
// inside a field shifts the fields after it, and the extra field is ignored.
TEST(ParseEventLine, CarriageReturnsAndSeparatorsInsideFields) {
  auto r = Parse("SEA;1;202954;obj\rname;threat;cat;type;act;eng;dat\rtail\r");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->TargetFileName, L"obj\rname");
  EXPECT_EQ(r->AnalyzerDATVersion, L"dat");
  r = Parse("SEA;1;202954;a;b;name;with;semicolons;cat;type;act;eng;dat\r");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->TargetFileName, L"a");
  EXPECT_EQ(r->ThreatActionTaken, L"semicolons");
  EXPECT_EQ(r->AnalyzerEngineVersion, L"cat");
  EXPECT_EQ(r->AnalyzerDATVersion, L"type");
}

TEST(DecodeUtf8Line, ReplacesEachBadByteAndGoesOn) {
  EXPECT_EQ(DecodeUtf8Line("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"), L"caf\u00E9 \u20AC \U0001F600");
  // A Latin-1 byte, a lone continuation byte, a truncated sequence, an overlong form and an encoded
  // surrogate: each bad byte becomes U+FFFD, the text after it is kept.
  EXPECT_EQ(DecodeUtf8Line("M\xFCller\x80;\xE2\x82;\xC0\xAF;\xED\xA0\x80;end"),
            L"M\uFFFDller\uFFFD;\uFFFD\uFFFD;\uFFFD\uFFFD;\uFFFD\uFFFD\uFFFD;end");
  auto r = Parse("SEA;1;202954;M\xFCller.doc;x;c;t;a;e;d");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->TargetFileName, L"M\uFFFDller.doc");
}

TEST(EventFilterFile, LinesAndActions) {
  EventFilter filter;
  ParseEventFilter(
      "# clean scans are not wanted\r\n"
      "202953=IGNORE\r\n"
      "202954=FORWARD\r\n"
      "202950=FORWARD_AGGREGATED  \r\n"
      "202951 = IGNORE\r\n"        // the action word begins with a blank: no keyword, forwards
      " 202952=IGNORE\r\n"         // begins with a blank: skipped
      "202956=\r\n"                // nothing after "=": skipped
      "202957\r\n"                 // no "=": skipped
      "abc=IGNORE\r\n"             // no id
      "4294967296=IGNORE\r\n"      // past 32 bits
      "202958=ignore\r\n"          // case counts: forwards
      "202959xyz=FORWARD_AGGREGATED\r\n"
      "202954=IGNORE\n",           // a later line replaces an earlier one
      &filter);
  const EventFilter expected = {{202950, kForwardAggregated}, {202951, kForward}, {202953, kIgnore},
                                {202954, kIgnore},            {202958, kForward}, {202959, kForwardAggregated}};
  EXPECT_EQ(filter, expected);
  EXPECT_EQ(FilterActionFor(filter, 202955), kIgnore) << "an id the file does not list is dropped";
}

TEST(EventFilterFile, ReadOnlyFileIsRead) {
  char dir[] = "/tmp/qf_epofXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/epo-events-filter.cfg";
  std::ofstream(path) << "202954=FORWARD\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_read);
  EventFilter filter;
  EXPECT_TRUE(ReadEventFilter(path, &filter));
  EXPECT_EQ(filter.size(), 1u);
  EXPECT_FALSE(ReadEventFilter(std::string(dir) + "/missing", &filter));
  std::filesystem::remove_all(dir);
}

TEST(EventFields, DetectedUtcAndSeverity) {
  EXPECT_EQ(DetectedUtc(0, kNow), "1970-01-01T00:00:00.000");
  EXPECT_EQ(DetectedUtc(1704445387, kNow), "2024-01-05T09:03:07.000");
  EXPECT_EQ(DetectedUtc(-1, kNow), "1969-12-31T23:59:59.000");
  EXPECT_EQ(DetectedUtc(-46168601842, kNow), "506-12-23T04:22:38.000") << "the year is not padded";
  EXPECT_EQ(DetectedUtc(INT64_MAX, 0), "1970-01-01T00:00:00.000") << "past the calendar: the fallback";
  const std::map<uint32_t, int> severities = {{202950, 0}, {202951, 4}, {202952, 1}, {202953, 0},
                                              {202954, 0}, {202955, 0}, {202956, 2}, {202957, 0},
                                              {202958, 3}, {202959, 0}, {202960, 3}, {1, 0}};
  for (const auto& [id, severity] : severities) EXPECT_EQ(EventSeverity(id), severity) << id;
}

// What a pass hands on, in order: forwarded records at once, aggregates at the end in key order.
std::vector<EventRecord> RunPass(const EventFilter& filter, const std::vector<std::string>& lines) {
  std::vector<EventRecord> out;
  EventPass pass(filter, [&](const EventRecord& r) { out.push_back(r); }, kNow);
  for (const std::string& l : lines) pass.Line(l);
  pass.Finish();
  return out;
}

std::string Line(const std::string& source, uint32_t id, const std::string& target, const std::string& threat,
                 int64_t time = 1) {
  return source + ";" + std::to_string(time) + ";" + std::to_string(id) + ";" + target + ";" + threat +
         ";cat;type;act;eng;dat\r";
}

TEST(EventPass, FilterDecidesPerId) {
  const EventFilter filter = {{202953, kIgnore}, {202954, kForward}, {202950, kForwardAggregated}};
  const std::vector<std::string> lines = {
      Line("VSA", 202953, "clean.txt", "h/S: File clean"), Line("SEA", 202954, "a", "h/S: EICAR"),
      Line("VSA", 202950, " ", "h/S: VSA started in Process 12"), Line("SEA", 202954, "a", "h/S: EICAR"),
      Line("VSA", 202955, "b", "unlisted"), Line("VSA", 202950, " ", "h/S: VSA started in Process 13")};
  std::vector<EventRecord> sent = RunPass(filter, lines);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].id, 202954u);
  EXPECT_EQ(sent[1].id, 202954u) << "forwarded one by one";
  EXPECT_EQ(sent[2].ThreatName, L"h/S: VSA started (2 times)") << "cut before \" in Process \"";
}

TEST(EventPass, AggregationCountsAndKeys) {
  const EventFilter filter = {{202954, kForwardAggregated}, {202951, kForwardAggregated}};
  std::vector<std::string> lines;
  for (int i = 0; i < 5; ++i) lines.push_back(Line("SEA", 202954, "obj", "h/S: EICAR", 100 + i));
  // The cut leaves nothing: three records become "3 times".
  for (int i = 0; i < 3; ++i) lines.push_back(Line("VSA", 202951, "x", " in Process " + std::to_string(i)));
  // Different texts with one concatenation count as one.
  lines.push_back(Line("SEA", 202954, "ab", "c"));
  lines.push_back(Line("SEA", 202954, "a", "bc"));
  std::vector<EventRecord> sent = RunPass(filter, lines);
  ASSERT_EQ(sent.size(), 3u);
  // Key order: "202951..." before "202954a..." before "202954o...".
  EXPECT_EQ(sent[0].id, 202951u);
  EXPECT_EQ(sent[0].ThreatName, L"3 times");
  EXPECT_EQ(sent[1].TargetFileName, L"ab");
  EXPECT_EQ(sent[1].ThreatName, L"c (2 times)");
  EXPECT_EQ(sent[2].ThreatName, L"h/S: EICAR (5 times)");
  EXPECT_EQ(sent[2].time, 100) << "an aggregate carries its first record's time";
}

// Past kMaxAggregates distinct records the pass hands on what it counted and counts afresh: no
// record is lost and the counts add up.
TEST(EventPass, ManyDistinctAggregatesKeepEveryRecord) {
  const EventFilter filter = {{202954, kForwardAggregated}};
  std::vector<std::string> lines;
  const size_t distinct = kMaxAggregates + 10;
  for (size_t i = 0; i < distinct; ++i) lines.push_back(Line("SEA", 202954, "o" + std::to_string(i), "t"));
  for (int i = 0; i < 3; ++i) lines.push_back(Line("SEA", 202954, "o0", "t"));
  std::vector<EventRecord> sent = RunPass(filter, lines);
  size_t total = 0;
  for (const EventRecord& r : sent) {
    const std::wstring& name = r.ThreatName;
    const size_t open = name.find(L" (");
    total += open == std::wstring::npos ? 1 : std::stoul(name.substr(open + 2));
  }
  EXPECT_EQ(total, distinct + 3);
}

// The sender against the agent runtime: bags as the runtime's journal records them.
class EventSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qf_eposXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    journal_ = dir_ + "/agent-events.jsonl";
    old_log_ = dir_ + "/epolog_OLD";
    setenv("QF_MA_JOURNAL", journal_.c_str(), 1);
    unsetenv("QF_MA_FAULTS");
    std::string error;
    api_ = LoadAgentRuntime(QF_MA_SWITCHABLE_RUNTIME_SO, &error);
    ASSERT_EQ(error, "");
    client_ = std::make_unique<AgentClient>(api_);
    client_->Start(kProductId);
    provider_ = std::make_unique<qf_ma_property_provider>(api_, client_->get());
    EngineDetailsValues v;
    v.product_version_text = "3.1.13";
    v.values[kProductVersion] = "3.1.13";
    provider_->Set(v);
  }
  void TearDown() override {
    client_->Stop();
    client_.reset();
    std::filesystem::remove_all(dir_);
  }
  int Process(const std::string& content, const EventFilter& filter) {
    std::ofstream(old_log_, std::ios::binary) << content;
    EventSender sender(api_, client_->get(), *provider_, old_log_, &filter);
    return sender.ProcessEventLog();
  }
  std::vector<Json> Bags() { return ma_testing::JournalOf(ma_testing::ReadJournal(journal_), "events"); }

  std::string dir_, journal_, old_log_;
  AgentApi api_{};
  std::unique_ptr<AgentClient> client_;
  std::unique_ptr<qf_ma_property_provider> provider_;
};

TEST_F(EventSenderTest, BagAndEventFields) {
  const EventFilter filter = {{202954, kForward}, {202958, kForward}};
  ASSERT_EQ(Process("SEA;1704445387;202954;/sap/doc.pdf;h/S: EICAR test file;av.detect;virus;blocked;5.8;1001.0\r\n"
                    "UPD;0;202958; ;h/S: Manual engine update failed;ops.update.error;none;none; ;.\r\n",
                    filter),
            0);
  std::vector<Json> bags = Bags();
  ASSERT_EQ(bags.size(), 1u);
  const Json& bag = bags[0];
  EXPECT_EQ(bag["product"].text, "S_QFRSAP3000");
  EXPECT_EQ(bag["productVersion"].text, "3.1.13");
  EXPECT_EQ(bag["productFamily"].text, "Quillfern");
  const std::vector<std::string> common = {"Analyzer", "AnalyzerName", "AnalyzerVersion", "AnalyzerHostName"};
  ASSERT_EQ(bag["common"].size(), common.size());
  for (size_t i = 0; i < common.size(); ++i) EXPECT_EQ(bag["common"].members[i].first, common[i]);
  EXPECT_EQ(bag["common"]["Analyzer"].text, "S_QFRSAP3000");
  EXPECT_EQ(bag["common"]["AnalyzerName"].text, "quillfern Scan Guard for SAP");
  EXPECT_EQ(bag["common"]["AnalyzerVersion"].text, "3.1.13");
  EXPECT_EQ(bag["common"]["AnalyzerHostName"].text, qf::platform::host_name());

  ASSERT_EQ(bag["events"].size(), 2u);
  const Json& detection = bag["events"][0];
  EXPECT_EQ(detection["id"].integer(), 202954);
  EXPECT_EQ(detection["severity"].integer(), 0);
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"DetectedUTC", "2024-01-05T09:03:07.000"}, {"AnalyzerDATVersion", "1001.0"},
      {"AnalyzerEngineVersion", "5.8"},          {"ThreatCategory", "av.detect"},
      {"ThreatName", "h/S: EICAR test file"},    {"ThreatType", "virus"},
      {"ThreatActionTaken", "blocked"},          {"ThreatHandled", "1"},
      {"TargetFileName", "/sap/doc.pdf"}};
  ASSERT_EQ(detection["fields"].size(), fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(detection["fields"].members[i].first, fields[i].first);
    EXPECT_EQ(detection["fields"].members[i].second.text, fields[i].second) << fields[i].first;
  }
  EXPECT_EQ(bag["events"][1]["severity"].integer(), 3);
  EXPECT_EQ(bag["events"][1]["fields"]["DetectedUTC"].text, "1970-01-01T00:00:00.000");
}

// Without a filter nothing is forwarded, yet the file counts as processed when a line parsed; a
// file of which no line parses is not. Either way one (empty) bag goes out.
TEST_F(EventSenderTest, ProcessedFileAndEmptyBags) {
  EXPECT_EQ(Process("SEA;1;202954;a;b;c;d;e;f;g\r\n", {}), 0);
  EXPECT_EQ(Process("garbage\r\n\xFF\xFE\r\nXYZ;1;2;3;4;5;6;7;8;9\r\n", {{202954, kForward}}), -2);
  std::filesystem::remove(old_log_);
  const EventFilter none;
  EventSender sender(api_, client_->get(), *provider_, old_log_, &none);
  EXPECT_EQ(sender.ProcessEventLog(), -2) << "no file";
  std::vector<Json> bags = Bags();
  ASSERT_EQ(bags.size(), 3u);
  for (const Json& bag : bags) EXPECT_EQ(bag["events"].size(), 0u);
}

// Bytes that are not UTF-8 on the first line and on a middle line cost nothing: every record is
// forwarded, with U+FFFD in place of each bad byte.
TEST_F(EventSenderTest, InvalidUtf8LosesNoRecord) {
  const EventFilter filter = {{202954, kForward}};
  std::string content;
  content += "SEA;1;202954;\xE4rger.doc;h/S: X;c;t;a;e;d\r\n";
  for (int i = 0; i < 5; ++i) content += "SEA;1;202954;ok" + std::to_string(i) + ";h/S: X;c;t;a;e;d\r\n";
  content += "SEA;1;202954;mid\xC3(.doc;h/S: \xFF;c;t;a;e;d\r\n";
  for (int i = 5; i < 10; ++i) content += "SEA;1;202954;ok" + std::to_string(i) + ";h/S: X;c;t;a;e;d\r\n";
  ASSERT_EQ(Process(content, filter), 0);
  std::vector<Json> events = ma_testing::SentEvents(ma_testing::ReadJournal(journal_));
  ASSERT_EQ(events.size(), 12u);
  EXPECT_EQ(events[0]["fields"]["TargetFileName"].text, "\xEF\xBF\xBDrger.doc");
  EXPECT_EQ(events[6]["fields"]["TargetFileName"].text, "mid\xEF\xBF\xBD(.doc");
  EXPECT_EQ(events[6]["fields"]["ThreatName"].text, "h/S: \xEF\xBF\xBD");
  EXPECT_EQ(events[11]["fields"]["TargetFileName"].text, "ok9");
}

// A pass with more events than one bag carries sends several bags; every event is in one of
// them, and a line too long to be a record is skipped without costing the lines around it.
TEST_F(EventSenderTest, LargePassIsSplitIntoBags) {
  const EventFilter filter = {{202954, kForward}};
  std::string content;
  const size_t count = kMaxEventsPerBag * 2 + 7;
  for (size_t i = 0; i < count; ++i) {
    content += "SEA;1;202954;o" + std::to_string(i) + ";t;c;y;a;e;d\r\n";
    if (i == 100) content += "SEA;1;202954;" + std::string(kMaxLineBytes + 10, 'x') + ";t;c;y;a;e;d\r\n";
  }
  ASSERT_EQ(Process(content, filter), 0);
  std::vector<Json> bags = Bags();
  ASSERT_EQ(bags.size(), 3u);
  std::vector<Json> events = ma_testing::SentEvents(ma_testing::ReadJournal(journal_));
  ASSERT_EQ(events.size(), count);
  for (size_t i = 0; i < count; i += 997) EXPECT_EQ(events[i]["fields"]["TargetFileName"].text, "o" + std::to_string(i));
  for (const Json& bag : bags) EXPECT_EQ(bag["common"]["AnalyzerName"].text, kAnalyzerName);
}

// An agent call that fails raises its code; the caller keeps the file. A bag that could not be
// sent is released, not leaked (the sanitizer build would report it).
TEST_F(EventSenderTest, AgentErrorsRaiseTheirCode) {
  for (const char* fault : {"ma_event_bag_send=42", "ma_event_add_common_field=43@5", "ma_event_create=44"}) {
    SCOPED_TRACE(fault);
    setenv("QF_MA_FAULTS", fault, 1);
    AgentClient client(api_);
    client.Start(kProductId);
    std::ofstream(old_log_, std::ios::binary) << "SEA;1;202954;a;b;c;d;e;f;g\r\n";
    const EventFilter filter = {{202954, kForward}};
    EventSender sender(api_, client.get(), *provider_, old_log_, &filter);
    try {
      sender.ProcessEventLog();
      ADD_FAILURE() << "no exception";
    } catch (const mcafee::ma::utils::exception& e) {
      EXPECT_EQ(e.code(), std::atoi(std::strchr(fault, '=') + 1));
    }
  }
  unsetenv("QF_MA_FAULTS");
}

TEST_F(EventSenderTest, MissingProductVersionIsNoValue) {
  provider_->Set(EngineDetailsValues{});
  ASSERT_EQ(Process("SEA;1;202954;a;b;c;d;e;f;g\r\n", {}), 0);
  std::vector<Json> bags = Bags();
  ASSERT_EQ(bags.size(), 1u);
  EXPECT_TRUE(bags[0]["common"]["AnalyzerVersion"].is_null());
  EXPECT_EQ(bags[0]["productVersion"].text, "");
}

}  // namespace
