// What one pass over a taken-over ePO log decides, apart from the agent: each line is parsed and
// looked up in the filter, then dropped, handed on at once, or counted with the equal records
// before it; the counted ones are handed on at the end, in key order, with their repetition
// count in ThreatName. The event sender turns what is handed on into ePO events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "event_filter.h"
#include "event_record.h"

namespace qf::epo {

// Distinct records counted at once. A log with more distinct aggregated records hands on what it
// has counted and starts counting afresh, so that one pass over a large log has bounded memory
// (equal records on both sides of the cut then become two events).
inline constexpr size_t kMaxAggregates = 10000;

class EventPass {
 public:
  using Sink = std::function<void(const EventRecord&)>;

  // `now` is the time given to records whose time field is no number.
  EventPass(const EventFilter& filter, Sink sink, int64_t now);

  // One line of the log (its bytes without the line feed). True when it parsed.
  bool Line(std::string_view bytes);
  // Hands on the counted records (FlushAggregatedEvents). The pass can go on afterwards.
  void Finish();
  size_t parsed() const { return parsed_; }

 private:
  struct Aggregate {
    EventRecord first;
    int count = 0;
  };

  const EventFilter& filter_;
  Sink sink_;
  int64_t now_;
  size_t parsed_ = 0;
  std::map<std::wstring, Aggregate> aggregates_;
};

}  // namespace qf::epo
