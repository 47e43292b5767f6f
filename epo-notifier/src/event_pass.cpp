// Filtering and aggregation of one pass.
#include "event_pass.h"

#include <limits>
#include <utility>

namespace qf::epo {

EventPass::EventPass(const EventFilter& filter, Sink sink, int64_t now)
    : filter_(filter), sink_(std::move(sink)), now_(now) {}

bool EventPass::Line(std::string_view bytes) {
  EventRecord record;
  if (!ParseEventLine(DecodeUtf8Line(bytes), &record, now_)) return false;
  ++parsed_;
  const int action = FilterActionFor(filter_, record.id);
  if (action == kIgnore) return true;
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
