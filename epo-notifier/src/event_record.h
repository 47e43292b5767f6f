// One record of the ePO log as epo-notifier reads it: the line decoded from UTF-8 into wide text,
// split into its fields, and what an ePO event makes of it (severity, detection time, the key
// under which equal records are counted together).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qf::epo {

// Source tags of the log: 1 VSA, 2 CTL, 3 SEA, 4 UPD, 5 EPO (accepted, written by no one).
enum EpoSource { kSourceVsa = 1, kSourceCtl, kSourceSea, kSourceUpd, kSourceEpo };

struct EventRecord {
  int source = 0;
  int64_t time = 0;  // seconds since 1970
  uint32_t id = 0;
  std::wstring TargetFileName;
  std::wstring ThreatName;
  std::wstring ThreatType;
  std::wstring ThreatCategory;
  std::wstring ThreatActionTaken;
  std::wstring AnalyzerEngineVersion;
  std::wstring AnalyzerDATVersion;
};

// Wide text of one line of UTF-8. Each byte that does not begin a well-formed sequence becomes
// U+FFFD and decoding goes on: a record written with an object name in a legacy code page keeps
// its fields, and the records after it are not touched.
std::wstring DecodeUtf8Line(std::string_view bytes);

// Parses one line (without its line feed; a carriage return before it is the line end too) into
// `record`. Fields are split at ";" with runs of separators counting as one. The line is refused
// when its source tag is unknown, its event id is no unsigned 32-bit decimal number, or a field up
// to the engine version is missing; a time that is no number in range becomes `now`. Extra fields
// are ignored.
bool ParseEventLine(std::wstring_view line, EventRecord* record, int64_t now);

// Whether ParseEventLine would accept the line, judged on its bytes without decoding it, and the
// event id when it would. Exact because ";", blanks and digits are the same bytes in UTF-8 and in
// the decoded text; it lets a pass drop ignored records without building them.
bool ParseEventHead(std::string_view bytes, uint32_t* id);

// Severity of an ePO event by its id: 202958 and 202960 give 3, 202951 gives 4, 202952 gives 1,
// 202956 gives 2, every other id 0.
int EventSeverity(uint32_t id);

// The record's time as "YYYY-MM-DDThh:mm:ss.000" in UTC; a time the calendar cannot express
// gives the text of `fallback`.
std::string DetectedUtc(int64_t time, int64_t fallback);

// Aggregation key: the event id in decimal followed by the seven texts in record order, with no
// separators (so "ab"+"c" and "a"+"bc" count as equal).
std::wstring AggregationKey(const EventRecord& record);

// For the start, error and end records (202950-202952): ThreatName cut before the first
// " in Process ", so that records of different processes count as one.
void CutProcessText(EventRecord* record);

// ThreatName of an aggregate of `count` records: "<name> (<count> times)", or "<count> times"
// when the name is empty; unchanged for a count of 1.
std::wstring AggregatedThreatName(const std::wstring& name, int count);

}  // namespace qf::epo
