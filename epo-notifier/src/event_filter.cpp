// Reading the event filter file.
#include "event_filter.h"

#include <fstream>
#include <limits>
#include <sstream>

namespace qf::epo {
namespace {

void FilterLine(std::string_view line, EventFilter* filter) {
  // Windows editors end lines with CR LF; without this "IGNORE\r" would count as "forward".
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.empty() || line[0] == '#' || line[0] == ' ' || line[0] == '\t') return;
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq + 1 >= line.size()) return;
  uint64_t id = 0;
  size_t digits = 0;
  for (; digits < eq && line[digits] >= '0' && line[digits] <= '9'; ++digits) {
    id = id * 10 + static_cast<uint64_t>(line[digits] - '0');
    if (id > std::numeric_limits<uint32_t>::max()) return;
  }
  if (digits == 0) return;
  const std::string_view word = line.substr(eq + 1);
  int action = kForward;
  if (word == "IGNORE") {
    action = kIgnore;
  } else if (word == "FORWARD_AGGREGATED") {
    action = kForwardAggregated;
  }
  (*filter)[static_cast<uint32_t>(id)] = action;
}

}  // namespace

void ParseEventFilter(std::string_view text, EventFilter* filter) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    FilterLine(text.substr(start, end - start), filter);
    start = end + 1;
  }
}

bool ReadEventFilter(const std::string& path, EventFilter* filter) {
  // Read-only: a filter file the notifier may not write is still the operator's filter.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  ParseEventFilter(text.str(), filter);
  return true;
}

int FilterActionFor(const EventFilter& filter, uint32_t id) {
  const auto it = filter.find(id);
  return it == filter.end() ? kIgnore : it->second;
}

}  // namespace qf::epo
