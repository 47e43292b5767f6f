// The event filter (<basedir>/epo-events-filter.cfg): which event ids are dropped, forwarded one
// by one, or forwarded as one event per distinct record with a repetition count. An id the file
// does not list is dropped, so without the file nothing is forwarded.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace qf::epo {

enum FilterAction { kIgnore = 0, kForward = 1, kForwardAggregated = 2 };

using EventFilter = std::map<uint32_t, int>;

// Lines "<id>=<action>": the id is read from the leading digits of the text before the first "="
// (an id without digits or past 32 bits skips the line); the action word is the rest of the line
// without its trailing carriage return and blanks, compared exactly: "IGNORE" drops,
// "FORWARD_AGGREGATED" aggregates, any other word forwards. Empty lines and lines that begin with
// "#" or a blank are skipped; a later line for an id replaces an earlier one.
void ParseEventFilter(std::string_view text, EventFilter* filter);

// Reads the filter file into `filter`. False when it cannot be opened (the map stays as it was).
bool ReadEventFilter(const std::string& path, EventFilter* filter);

// The action for an event id: kIgnore for an id the filter does not list.
int FilterActionFor(const EventFilter& filter, uint32_t id);

}  // namespace qf::epo
