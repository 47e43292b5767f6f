// The engine callback on its own: each event drives the reply record the way the engine's
// reports demand, texts never overrun their fields, and nesting reports of any depth stay inside
// the scan state's twenty levels.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "binding_fixture.h"
#include "mcafee/binding.h"

namespace {

using mcafee_testing::Request;

// Drives SeaCallback directly with no engine loaded. SeaBeginScan wires engine_'s scan state to
// request_ and reply_. Each Send then hands the callback the same scan_info pointer the engine
// would receive.
class Callback : public ::testing::Test {
 protected:
  // Every test starts inside an active scan. Looping tests call Begin again, so one case's reply
  // values cannot carry into the next.
  void SetUp() override { Begin("dir/invoice.pdf"); }
  // request_ is a member because SeaBeginScan stores its address in the engine. A local request
  // would dangle once Begin returned.
  void Begin(const std::string& object) {
    request_ = Request(SeaAction::SCAN_BUFFER, object, 4);
    SeaBeginScan(&engine_, request_, reinterpret_cast<const uint8_t*>("data"), 4, reply_.get());
  }
  // The context is the scan_info pointer. EventsOutsideTheScanChangeNothing shows that any other
  // pointer makes the callback ignore the event.
  int32_t Send(uint16_t event, uint64_t value = 0) {
    return SeaCallback(AvValue(engine_.scan_info.get()), event, 0, value);
  }
  // Builds the detection record on the stack and passes its address. name points into the caller's
  // string, which outlives the Send call.
  void Detect(uint16_t type, const std::string& name, uint32_t cleanable) {
    AV_DETECTION d{};
    d.size = sizeof d;
    d.type = type;
    d.name = AvValue(name.c_str());
    d.cleanable = cleanable;
    Send(AV_EV_DETECTED, AvValue(&d));
  }
  // Default-constructed with no library loaded, so only the callback's handling of the scan state
  // is exercised.
  SeaMcAfeeEngine engine_;
  SeaRequest request_{};
  // A heap block of exactly the reply's size, so the address sanitizer catches a write past any of
  // its fields.
  std::unique_ptr<SeaReply> reply_ = std::make_unique<SeaReply>();
};

// Each type must yield the category and wording of its row in the texts table. Unlisted types 2
// and 77 fall back to category 1 and the unknown-infection text.
TEST_F(Callback, DetectionTypesGiveCategoryAndText) {
  struct Case {
    uint16_t type;
    uint32_t category;
    const char* text;
  };
  const Case cases[] = {
      {0, 1, "dir/invoice.pdf is infected with W32/Test"},
      {1, 2, "dir/invoice.pdf is infected with W32/Test"},
      {4, 7, "dir/invoice.pdf is packaged with W32/Test"},
      {5, 3, "dir/invoice.pdf is a joke program W32/Test"},
      {6, 11, "dir/invoice.pdf is infected with W32/Test"},
      {8, 4, "dir/invoice.pdf is infected with W32/Test"},
      {9, 10, "dir/invoice.pdf has been irretrievably modified by a virus W32/Test"},
      {10, 8, "dir/invoice.pdf is an application that can be used maliciously or pose a security threat"},
      {12, 16, "dir/invoice.pdf is a potentially unwanted object"},
      {13, 16, "dir/invoice.pdf is a potentially unwanted package"},
      {2, 1, "dir/invoice.pdf has an unknown type of infection W32/Test"},
      {77, 1, "dir/invoice.pdf has an unknown type of infection W32/Test"},
  };
  for (const Case& c : cases) {
    Begin("dir/invoice.pdf");
    Detect(c.type, "W32/Test", 1);
    // A finding turns detection from the start value 7 into 1.
    EXPECT_EQ(reply_->rc, SEA_RC_INFECTED) << c.type;
    EXPECT_EQ(reply_->infections, 1u) << c.type;
    EXPECT_EQ(reply_->detection, 1u) << c.type;
    EXPECT_EQ(reply_->category, c.category) << c.type;
    EXPECT_STREQ(reply_->text, c.text) << c.type;
    EXPECT_STREQ(reply_->virusname, "W32/Test") << c.type;
    EXPECT_EQ(reply_->cleanable, 1) << c.type;
  }
}

// Three findings in a row. The counter sums them, the last name and text win, and cleanable only
// ever moves from 1 to 0.
TEST_F(Callback, LaterDetectionsCountAndOverwriteButNeverMakeCleanable) {
  Detect(0, "First", 1);
  Detect(5, "Second", 0);
  Detect(0, "Third", 1);
  EXPECT_EQ(reply_->infections, 3u);
  EXPECT_STREQ(reply_->virusname, "Third");
  EXPECT_STREQ(reply_->text, "dir/invoice.pdf is infected with Third");
  EXPECT_EQ(reply_->cleanable, 0) << "one detection that cannot be cleaned makes the object not cleanable";
  // A member that is OK afterwards does not undo the finding.
  Send(AV_EV_DONE, AV_DONE_OK);
  // A later OK done state leaves both the infected result and the threat name in place.
  EXPECT_EQ(reply_->rc, SEA_RC_INFECTED);
  EXPECT_STREQ(reply_->virusname, "Third");
}

// Each case runs its events on a fresh reply. A done-OK report, or a not-scanned or not-cleaned
// report, rewrites detection and cleanable. No events, an infected done state alone, or an unknown
// event all keep the start values 7 and 1 with an empty text.
TEST_F(Callback, FinalStatesAndEngineErrors) {
  struct Step {
    uint16_t event;
    uint64_t value;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int32_t rc;
    uint32_t detection;
    uint8_t cleanable;
    const char* text;
  };
  // Error 13 (zero-length object) ends as OK. Errors 3, 27 and 99 become not-scanned texts. A
  // not-scanned result is not undone by a following OK done state.
  const Case cases[] = {
      {"OK", {{AV_EV_DONE, AV_DONE_OK}}, SEA_RC_OK, 0, 0, "Scan result: OK"},
      {"empty object", {{AV_EV_NOT_SCANNED, 13}, {AV_EV_DONE, AV_DONE_OK}}, SEA_RC_OK, 0, 0, "Scan result: OK"},
      {"encrypted",
       {{AV_EV_NOT_SCANNED, 3}, {AV_EV_DONE, AV_DONE_NOT_SCANNED}},
       SEA_RC_NOT_SCANNED,
       7,
       1,
       "dir/invoice.pdf could not be scanned: File is encrypted and scanner is unable to decrypt"},
      {"error above the table",
       {{AV_EV_NOT_SCANNED, 99}},
       SEA_RC_NOT_SCANNED,
       7,
       1,
       "dir/invoice.pdf could not be scanned: Unknown engine error 99"},
      {"last error of the table",
       {{AV_EV_NOT_SCANNED, 27}},
       SEA_RC_NOT_SCANNED,
       7,
       1,
       "dir/invoice.pdf could not be scanned: The object is offline."},
      {"not cleaned",
       {{AV_EV_NOT_CLEANED, 2}},
       SEA_RC_CLEAN_FAILED,
       7,
       1,
       "dir/invoice.pdf could not be cleaned: Data could not be read from/written to the object"},
      {"not scanned, then OK state", {{AV_EV_NOT_SCANNED, 3}, {AV_EV_DONE, AV_DONE_OK}}, SEA_RC_NOT_SCANNED, 7, 1,
       "dir/invoice.pdf could not be scanned: File is encrypted and scanner is unable to decrypt"},
      {"no final state", {}, SEA_RC_OK, 7, 1, ""},
      {"infected state alone", {{AV_EV_DONE, AV_DONE_INFECTED}}, SEA_RC_OK, 7, 1, ""},
      {"unknown event", {{4321, 5}}, SEA_RC_OK, 7, 1, ""},
  };
  for (const Case& c : cases) {
    Begin("dir/invoice.pdf");
    // The callback must return 0 to the engine for every event, known or not.
    for (const Step& s : c.steps) EXPECT_EQ(Send(s.event, s.value), 0) << c.name;
    EXPECT_EQ(reply_->rc, c.rc) << c.name;
    EXPECT_EQ(reply_->detection, c.detection) << c.name;
    EXPECT_EQ(reply_->cleanable, c.cleanable) << c.name;
    EXPECT_STREQ(reply_->text, c.text) << c.name;
    EXPECT_STREQ(reply_->virusname, "") << c.name;
  }
}

// For each question event the answer is 1 exactly when clean_failed is set, and 0 otherwise.
TEST_F(Callback, QuestionsAreAnsweredFromTheCleanFailedFlag) {
  for (uint16_t event : {AV_EV_ASK_REPAIR, AV_EV_ASK_DELETE, AV_EV_ASK_RENAME, AV_EV_ASK_CONTINUE}) {
    engine_.scan_info->clean_failed = 0;
    EXPECT_EQ(Send(event), 0) << event;
    engine_.scan_info->clean_failed = 1;
    EXPECT_EQ(Send(event), 1) << event;
  }
}

TEST_F(Callback, LongNamesAreCutToTheirFields) {
  // An object name that fills the request field without a terminator, and a threat name longer
  // than the reply's field.
  std::memset(request_.Object, 'o', sizeof request_.Object);
  // The object name is taken with strnlen, so it gets the full field length even though the field
  // has no terminator.
  SeaBeginScan(&engine_, request_, reinterpret_cast<const uint8_t*>("data"), 4, reply_.get());
  EXPECT_EQ(engine_.object_name.size(), sizeof request_.Object);
  const std::string threat(2000, 't');
  Detect(0, threat, 0);
  // Texts and names longer than their field are cut to its size minus one, which leaves room for
  // the terminator.
  EXPECT_EQ(std::strlen(reply_->text), sizeof reply_->text - 1);
  EXPECT_EQ(std::strlen(reply_->virusname), sizeof reply_->virusname - 1);
  EXPECT_EQ(std::string(reply_->virusname), threat.substr(0, sizeof reply_->virusname - 1));
  Send(AV_EV_NOT_SCANNED, 3);
  EXPECT_EQ(std::strlen(reply_->text), sizeof reply_->text - 1);
  Send(AV_EV_NOT_CLEANED, 3);
  EXPECT_EQ(std::strlen(reply_->text), sizeof reply_->text - 1);
  // A detection without a name reports an empty one.
  AV_DETECTION unnamed{};
  unnamed.size = sizeof unnamed;
  Send(AV_EV_DETECTED, AvValue(&unnamed));
  EXPECT_STREQ(reply_->virusname, "");
  // Three hundred nested member names must not grow the prefix past 258 characters. Three hundred
  // infected done states must shrink it to empty without underflowing.
  for (int i = 0; i < 300; ++i) Send(AV_EV_OBJECT_NAME, AvValue("member"));
  EXPECT_LE(engine_.prefix.size(), 258u);
  for (int i = 0; i < 300; ++i) Send(AV_EV_DONE, AV_DONE_INFECTED);
  EXPECT_EQ(engine_.prefix.size(), 0u);
}

// The scan state lives in a block of exactly its size: with the address sanitizer, any write
// past its twenty levels fails the test.
TEST_F(Callback, NestingOfAnyDepthStaysInsideTheScanState) {
  // Thirty levels are entered although the state holds only AV_MAX_LEVELS entries. The count still
  // reaches 30, while every level past the last writes into the last entry.
  AV_SCANINFO* info = engine_.scan_info.get();
  for (uint64_t level = 1; level <= 30; ++level) Send(AV_EV_ENTER, level);
  EXPECT_EQ(Val(info->level), 30u);
  info->levels[AV_MAX_LEVELS - 1].flags1 = 5;
  // Reset and repair at depth 30 must act on the last entry, the one that the deeper levels share.
  Send(AV_EV_LEVEL_RESET);
  EXPECT_EQ(Val(info->levels[AV_MAX_LEVELS - 1].flags1), 0u) << "levels past the last share its entry";
  Send(AV_EV_REPAIRED);
  EXPECT_EQ(Val(info->levels[AV_MAX_LEVELS - 1].flags2), 1u);
  AV_REPAIR repair{};
  repair.size = sizeof repair;
  repair.scope = AV_REPAIR_SCOPE_LEVELS;
  // Level 500 lies far beyond the table, so the callback has to bound it instead of indexing
  // there.
  repair.level = 500;
  Send(AV_EV_REPAIRED, AvValue(&repair));
  for (uint64_t level = 30; level >= 1; --level) Send(AV_EV_LEAVE, level);
  EXPECT_EQ(Val(info->level), 0u);
  // Leaving more than was entered does not wrap around.
  Send(AV_EV_LEAVE, 0);
  Send(AV_EV_LEAVE, 0);
  EXPECT_EQ(Val(info->level), 0u);
  // A level the engine reports differently from the count is logged, never fatal.
  Send(AV_EV_ENTER, 7);
  EXPECT_EQ(Val(info->level), 1u);
}

// A repair that names level 2 at depth 5 clears entries 2 to 5: name becomes 0 and flags2 becomes
// 1. All other entries keep the marker name 1.
TEST_F(Callback, RepairClearsTheLevelsItNames) {
  AV_SCANINFO* info = engine_.scan_info.get();
  for (uint64_t level = 1; level <= 5; ++level) Send(AV_EV_ENTER, level);
  for (auto& l : info->levels) l.name = 1;
  AV_REPAIR repair{};
  repair.size = sizeof repair;
  repair.scope = AV_REPAIR_SCOPE_LEVELS;
  repair.level = 2;
  Send(AV_EV_REPAIRED, AvValue(&repair));
  for (uint32_t level = 0; level < AV_MAX_LEVELS; ++level) {
    bool cleared = level >= 2 && level <= 5;
    EXPECT_EQ(Val(info->levels[level].name), cleared ? 0u : 1u) << level;
    EXPECT_EQ(Val(info->levels[level].flags2), cleared ? 1u : 0u) << level;
  }
  // Without the scope only the current level is cleared.
  Send(AV_EV_LEAVE, 5);
  info->levels[4] = {1, 0, 0};
  info->levels[3] = {1, 0, 0};
  // With scope 0 only the current level is cleared, which is index 4 after leaving level 5. Index
  // 3 keeps its name.
  repair.scope = 0;
  Send(AV_EV_REPAIRED, AvValue(&repair));
  EXPECT_EQ(Val(info->levels[4].name), 0u);
  EXPECT_EQ(Val(info->levels[4].flags2), 1u);
  EXPECT_EQ(Val(info->levels[3].name), 1u);
}

TEST_F(Callback, EventsOutsideTheScanChangeNothing) {
  // A context that is not the scan state handed to the engine.
  AV_SCANINFO other{};
  // An event from a foreign context returns 0 and leaves the reply untouched.
  EXPECT_EQ(SeaCallback(AvValue(&other), AV_EV_NOT_SCANNED, 0, 3), 0);
  EXPECT_EQ(reply_->rc, SEA_RC_OK);
  // After the scan has ended (SeaScanObject releases the scan when AVScanObject returns).
  SeaMcAfeeEngine idle;
  SeaRequest request = Request(SeaAction::SCAN_BUFFER, "x", 1);
  auto reply = std::make_unique<SeaReply>();
  // With no library loaded, AVScanObject is null, so the status is AV_STATUS_BAD_HANDLE and the
  // scan fails. SeaScanObject still clears request and result, so the late event below has no
  // reply to write into.
  SeaScanObject(&idle, request, reinterpret_cast<const uint8_t*>("x"), 1, reply.get());
  EXPECT_EQ(SeaCallback(AvValue(idle.scan_info.get()), AV_EV_NOT_SCANNED, 0, 3), 0);
  EXPECT_EQ(reply->rc, SEA_RC_SCAN_FAILED) << "no engine loaded";
}

}  // namespace
