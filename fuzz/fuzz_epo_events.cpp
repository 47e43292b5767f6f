// Fuzzes epo-notifier's reading of outside bytes: a filter file and a taken-over ePO log (split at
// the first NUL byte; without one the input is the log and every action is in the filter), read
// line by line from a file, parsed, filtered and aggregated; and the same bytes as an engine
// details file. Checks what the events built from the records may hold.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "event_pass.h"
#include "event_sender.h"
#include "properties.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  qf::epo::EventFilter filter;
  std::string_view log = input;
  const size_t nul = input.find('\0');
  if (nul != std::string_view::npos) {
    qf::epo::ParseEventFilter(input.substr(0, nul), &filter);
    log = input.substr(nul + 1);
  } else {
    filter = {{202950, qf::epo::kForwardAggregated}, {202951, qf::epo::kForwardAggregated},
              {202953, qf::epo::kIgnore},           {202954, qf::epo::kForward},
              {202956, qf::epo::kForwardAggregated}};
  }
  for (const auto& [id, action] : filter) Check(action >= 0 && action <= 2);

  size_t sent = 0;
  qf::epo::EventPass pass(
      filter,
      [&](const qf::epo::EventRecord& r) {
        ++sent;
        Check(r.source >= 1 && r.source <= 5);
        Check(qf::epo::FilterActionFor(filter, r.id) != qf::epo::kIgnore);
        Check(r.AnalyzerDATVersion.find_first_of(L"\r\n") == std::wstring::npos);
        Check(!r.TargetFileName.empty() && !r.ThreatCategory.empty() && !r.AnalyzerEngineVersion.empty());
        const std::string when = qf::epo::DetectedUtc(r.time, 0);
        // The year is written without padding (year 507 is "507-..."); the rest is fixed width.
        Check(when.size() >= 20 && when.compare(when.size() - 4, 4, ".000") == 0 && when[when.size() - 19] == '-');
        const int severity = qf::epo::EventSeverity(r.id);
        Check(severity >= 0 && severity <= 4);
        Check(!qf::epo::AggregationKey(r).empty());
      },
      1700000000);

  // Through a file, as the notifier reads it.
  const int fd = memfd_create("epolog_OLD", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t lines = 0;
  if (static_cast<size_t>(write(fd, log.data(), log.size())) == log.size() && lseek(fd, 0, SEEK_SET) == 0) {
    Check(qf::epo::ForEachLine(fd, [&](std::string_view line, bool overlong) {
      ++lines;
      Check(line.size() <= qf::epo::kMaxLineBytes);
      Check(line.find('\n') == std::string_view::npos);
      if (overlong) return;
      // The byte-level head decides for dropped records: it must agree with the full parse.
      uint32_t head_id = 0;
      qf::epo::EventRecord record;
      const bool head = qf::epo::ParseEventHead(line, &head_id);
      const bool full = qf::epo::ParseEventLine(qf::epo::DecodeUtf8Line(line), &record, 0);
      Check(head == full && (!full || head_id == record.id));
      pass.Line(line);
    }));
  }
  close(fd);
  pass.Finish();
  Check(pass.parsed() <= lines);
  Check(sent <= pass.parsed());

  const qf::epo::EngineDetailsValues details = qf::epo::ParseEngineDetails(input, true);
  for (const auto& value : details.values) {
    if (value) Check(value->find('\n') == std::string::npos && value->size() <= size);
  }
  return 0;
}
