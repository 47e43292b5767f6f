// Reading epolog_OLD and sending its events.
#include "event_sender.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "event_pass.h"
#include "platform/system.h"

namespace qf::epo {
namespace {

// Host names are cut as the 200-byte buffer of the original reader cut them.
constexpr size_t kHostNameMax = 199;

// Closes the descriptor when the scope ends, including when an exception leaves it; a negative
// descriptor from a failed open is left alone, so open's result can be wrapped unchecked.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// The two overloads send wide record texts and narrow texts through the matching MakeVariant.
void AddField(const AgentApi& api, ma_event_t* event, const char* name, const std::wstring& text) {
  Variant v = MakeVariant(api, text);
  Check(api.event_add_common_field(event, name, v.get()));
  v.Release();
}

void AddField(const AgentApi& api, ma_event_t* event, const char* name, const std::string& text) {
  Variant v = MakeVariant(api, text);
  Check(api.event_add_common_field(event, name, v.get()));
  v.Release();
}

}  // namespace

bool ForEachLine(int fd, const std::function<void(std::string_view, bool)>& line) {
  std::vector<char> chunk(64 * 1024);
  std::string pending;
  bool overlong = false;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    // A read interrupted by a signal is repeated; only any other error reports failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      const std::string_view piece = data.substr(0, nl);
      if (!overlong) {
        // Appends are capped by `room`, so `pending` never grows past kMaxLineBytes and this
        // subtraction cannot wrap.
        const size_t room = kMaxLineBytes - pending.size();
        pending.append(piece.substr(0, room));
        // Once a line is overlong, the rest of it, across later chunks too, is dropped until its
        // line feed. Example: a 70000-byte line keeps 65536 bytes and is reported overlong; a line
        // of exactly 65536 bytes is not.
        overlong = piece.size() > room;
      }
      // No line feed left in this chunk: the line goes on in the next read, so `pending` is kept.
      if (nl == std::string_view::npos) break;
      line(pending, overlong);
      pending.clear();
      overlong = false;
      data.remove_prefix(nl + 1);
    }
  }
  // A last line without a line feed is reported too; after a final line feed nothing is pending,
  // so no empty line is reported.
  if (!pending.empty() || overlong) line(pending, overlong);
  return true;
}

const std::string& EventSender::HostName() {
  if (!host_name_known_) {
    // The host name is looked up once per sender and kept for every later bag.
    host_name_ = qf::platform::host_name().substr(0, kHostNameMax);
    host_name_known_ = true;
  }
  return host_name_;
}

EventBag EventSender::NewBag() {
  ma_event_bag_t* handle = nullptr;
  Check(api_.event_bag_create(client_, kProductId, &handle));
  EventBag bag(api_, handle);
  Check(api_.event_bag_set_product_version(handle, provider_.ProductVersionText().c_str()));
  Check(api_.event_bag_set_product_family(handle, kProductFamily));
  auto add = [&](const char* name, const std::optional<std::string>& text) {
    if (!text) {
      // A field without a value is added with a null variant.
      Check(api_.event_bag_add_common_field(handle, name, nullptr));
      return;
    }
    Variant v = MakeVariant(api_, *text);
    Check(api_.event_bag_add_common_field(handle, name, v.get()));
    v.Release();
  };
  add("Analyzer", std::string(kProductId));
  add("AnalyzerName", std::string(kAnalyzerName));
  add("AnalyzerVersion", provider_.ProductVersionValue());
  add("AnalyzerHostName", HostName());
  // Each new bag starts counting from zero toward kMaxEventsPerBag.
  events_in_bag_ = 0;
  return bag;
}

void EventSender::SendBag(EventBag* bag) {
  Check(api_.event_bag_send(bag->get()));
  ++bags_sent_;
  bag->Release();
}

void EventSender::SendEvent(const EventRecord& r, EventBag* bag) {
  // The full bag is sent and replaced before the event is added, so a bag holds at most
  // kMaxEventsPerBag events and is never sent empty from here.
  if (events_in_bag_ >= kMaxEventsPerBag) {
    SendBag(bag);
    *bag = NewBag();
  }
  ma_event_t* handle = nullptr;
  Check(api_.event_create(client_, r.id, EventSeverity(r.id), &handle));
  Event event(api_, handle);
  // A time the calendar cannot express falls back to the time of sending.
  AddField(api_, handle, "DetectedUTC", DetectedUtc(r.time, static_cast<int64_t>(std::time(nullptr))));
  AddField(api_, handle, "AnalyzerDATVersion", r.AnalyzerDATVersion);
  AddField(api_, handle, "AnalyzerEngineVersion", r.AnalyzerEngineVersion);
  AddField(api_, handle, "ThreatCategory", r.ThreatCategory);
  AddField(api_, handle, "ThreatName", r.ThreatName);
  AddField(api_, handle, "ThreatType", r.ThreatType);
  AddField(api_, handle, "ThreatActionTaken", r.ThreatActionTaken);
  AddField(api_, handle, "ThreatHandled", std::string("1"));
  AddField(api_, handle, "TargetFileName", r.TargetFileName);
  Check(api_.event_bag_add_event(bag->get(), handle));
  ++events_in_bag_;
  event.Release();
}

int EventSender::ProcessEventLog() {
  // A missing file leaves `fd` at -1: no lines are read, but a bag is still made and sent, and the
  // result is -2.
  const int fd = ::open(old_log_path_.c_str(), O_RDONLY | O_CLOEXEC);
  FdCloser closer(fd);
  EventBag bag = NewBag();
  EventPass pass(*filter_, [&](const EventRecord& record) { SendEvent(record, &bag); },
                 static_cast<int64_t>(std::time(nullptr)));
  // A read error must not pass for the end of the file: the caller would delete what was not
  // read. The file stays for the next run.
  if (fd >= 0 && !ForEachLine(fd, [&](std::string_view line, bool overlong) {
        // Overlong lines are skipped whole; whether a line parsed shows only in pass.parsed().
        if (!overlong) pass.Line(line);
      })) {
    // ForEachLine returns false right after the failing read, so errno still holds that read's
    // error.
    throw std::runtime_error("cannot read " + old_log_path_ + ": " + qf::platform::error_text(errno));
  }
  // The counted records are handed on before the last bag is sent, so they land in it or in the
  // bags that follow.
  pass.Finish();
  SendBag(&bag);
  return pass.parsed() > 0 ? 0 : -2;
}

}  // namespace qf::epo
