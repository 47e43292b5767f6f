// Turning a taken-over ePO log (epolog_OLD) into ePO events: the pass's records are filtered and
// aggregated (EventPass) and sent in event bags through the agent, each bag carrying the
// product's common fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent.h"
#include "event_filter.h"
#include "event_record.h"
#include "properties.h"

namespace qf::epo {

inline constexpr char kProductId[] = "S_QFRSAP3000";
inline constexpr char kProductFamily[] = "Quillfern";
inline constexpr char kAnalyzerName[] = "quillfern Scan Guard for SAP";

// Events in one bag. A pass with more sends several bags, so that a large log never has to be
// held in memory as one bag.
inline constexpr size_t kMaxEventsPerBag = 5000;

// The longest line taken as a record. The writers never write more than 1023 bytes; a longer line
// is skipped whole (its excess is never held in memory).
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// Calls `line` with each line of the file open on `fd` (its bytes without the line feed; a last
// line without one too). A line longer than kMaxLineBytes is reported with `overlong` set and
// only its first kMaxLineBytes bytes. False when reading failed.
bool ForEachLine(int fd, const std::function<void(std::string_view line, bool overlong)>& line);

class EventSender {
 public:
  // The filter is the program's, read at its start; it must outlive the sender.
  EventSender(const AgentApi& api, ma_client_t* client, qf_ma_property_provider& provider, std::string old_log_path,
              const EventFilter* filter)
      : api_(api), client_(client), provider_(provider), old_log_path_(std::move(old_log_path)), filter_(filter) {}

  // Processes epolog_OLD: 0 when at least one line parsed, -2 when none did (or the file does not
  // exist). A bag is sent in both cases (empty when nothing was forwarded). Agent errors raise
  // mcafee::ma::utils::exception, a read error std::runtime_error.
  int ProcessEventLog();

  // Bags sent so far (for the messages of the program and for tests).
  size_t bags_sent() const { return bags_sent_; }

 private:
  EventBag NewBag();
  void SendBag(EventBag* bag);
  // Builds one event from the record and adds it to the bag; a full bag is sent first.
  void SendEvent(const EventRecord& record, EventBag* bag);
  const std::string& HostName();

  const AgentApi& api_;
  ma_client_t* client_;
  qf_ma_property_provider& provider_;
  std::string old_log_path_;
  const EventFilter* filter_;
  std::string host_name_;
  bool host_name_known_ = false;
  size_t events_in_bag_ = 0;
  size_t bags_sent_ = 0;
};

}  // namespace qf::epo
