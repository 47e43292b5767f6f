// Filtering and aggregation of one pass.
#include "event_pass.h"

#include <limits>
#include <utility>

namespace qf::epo {

EventPass::EventPass(const EventFilter& filter, Sink sink, int64_t now)
    : filter_(filter), sink_(std::move(sink)), now_(now) {}

bool EventPass::Line(std::string_view bytes) {
  uint32_t id = 0;
  if (!ParseEventHead(bytes, &id)) return false;
  const int action = FilterActionFor(filter_, id);
  ++parsed_;
  // Dropped records (clean scans, as a rule the most) are never decoded.
  if (action == kIgnore) return true;
  EventRecord record;
  if (!ParseEventLine(DecodeUtf8Line(bytes), &record, now_)) return true;  // cannot differ from the head
  if (action != kForwardAggregated) {
    sink_(record);
    return true;
  }
  CutProcessText(&record);
  std::wstring key = AggregationKey(record);
  auto it = aggregates_.find(key);
  if (it != aggregates_.end()) {
    if (it->second.count < std::numeric_limits<int>::max()) ++it->second.count;
    return true;
  }
  if (aggregates_.size() >= kMaxAggregates) Finish();
  aggregates_.emplace(std::move(key), Aggregate{std::move(record), 1});
  return true;
}

void EventPass::Finish() {
  for (auto& [key, aggregate] : aggregates_) {
    aggregate.first.ThreatName = AggregatedThreatName(aggregate.first.ThreatName, aggregate.count);
    sink_(aggregate.first);
  }
  aggregates_.clear();
}

}  // namespace qf::epo
