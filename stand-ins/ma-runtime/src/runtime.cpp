// The agent runtime's calls: clients, event bags, events, variants and property collections. A
// sent bag and a property collection each become one JSON line in the client's journal; the
// property provider is called on the agent's own thread, as the agent does it.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "internal.h"

using qf::ma_runtime::Field;
using qf::ma_runtime::InjectedFault;
using qf::ma_runtime::JsonObject;
using qf::ma_runtime::JsonString;

namespace {

// Every call first asks the fault switch.
#define MA_FAULT_POINT(name)                  \
  do {                                        \
    if (int fault_ = InjectedFault(name)) {   \
      return fault_;                          \
    }                                         \
  } while (0)

// The text is copied into the field, so the caller may release its variant right after adding it;
// nullopt is written as JSON null.
std::optional<std::string> ValueOf(const ma_variant_t* variant) {
  if (variant == nullptr) return std::nullopt;
  return variant->text;
}

// fetch_sub returns the count before the decrement, so only the holder of the last reference
// deletes; an event added to one bag is freed after both the caller's release and the bag's
// release.
void ReleaseEvent(ma_event_t* event) {
  if (event->references.fetch_sub(1) == 1) delete event;
}

// One collection: the provider fills a fresh bag; the bag and the provider's answer are recorded.
int Collect(ma_client_t* client, ma_property_provider_cb callback, void* user_data, const std::string& product) {
  // The bag lives on this stack frame only for this collection, so properties added by one
  // collection never carry over to the next.
  ma_property_bag_t bag;
  // Called with the client mutex not held (AgentThread unlocks first), so the provider may use the
  // runtime's calls without deadlocking.
  const int result = callback(client, product.c_str(), &bag, user_data);
  std::string line = "{\"kind\":\"properties\",\"time\":" + JsonString(qf::ma_runtime::UtcNow()) +
                     ",\"product\":" + JsonString(product) + ",\"result\":" + std::to_string(result) +
                     ",\"properties\":[";
  bool first = true;
  for (const auto& p : bag.properties) {
    if (!first) line += ',';
    first = false;
    line += "{\"section\":" + JsonString(p.section) + ",\"name\":" + JsonString(p.name) +
            ",\"value\":" + (p.value ? JsonString(*p.value) : "null") + "}";
  }
  line += "]}";
  // A journal write that fails is not reported; the value returned is always the provider's own
  // result.
  qf::ma_runtime::JournalAppend(client->journal, line);
  return result;
}

// The file is removed once it is seen, so each time it is created yields one collection.
bool TakeTrigger(const std::string& trigger) {
  struct stat st;
  if (::stat(trigger.c_str(), &st) != 0) return false;
  ::unlink(trigger.c_str());
  return true;
}

// The agent's thread: waits for a reason to collect, collects, and tells waiters.
void AgentThread(ma_client_t* client) {
  using clock = std::chrono::steady_clock;
  bool pending = true;  // a newly registered provider is asked at once
  // Computed even when no interval is set; it is only consulted when interval_ms is positive.
  auto next_periodic = clock::now() + std::chrono::milliseconds(client->interval_ms);
  std::unique_lock<std::mutex> lock(client->mutex);
  while (!client->stopping) {
    // Snapshot taken before collecting: a request that arrives during the collection has a higher
    // ticket than `wanted`, so it triggers another round rather than being marked complete.
    const uint64_t wanted = client->requested;
    if (TakeTrigger(client->trigger)) pending = true;
    if (client->interval_ms > 0 && clock::now() >= next_periodic) {
      pending = true;
      next_periodic = clock::now() + std::chrono::milliseconds(client->interval_ms);
    }
    // Before the client is started, pending stays set and requests stay open, so the first
    // collection runs on the first pass after start.
    if ((pending || wanted > client->completed) && client->callback != nullptr && client->started) {
      ma_property_provider_cb callback = client->callback;
      void* user_data = client->user_data;
      std::string product = client->callback_product;
      // Unlocking lets ma_stub_collect_properties callers take new tickets and lets a new
      // registration replace the provider while this one runs; the copies above keep this round
      // consistent.
      lock.unlock();
      const int result = Collect(client, callback, user_data, product);
      lock.lock();
      pending = false;
      client->last_result = result;
      client->completed = wanted;
      client->done.notify_all();
      continue;
    }
    // The 100 ms timeout is what polls the trigger file and the periodic deadline; notify on wake
    // only cuts the wait short.
    client->wake.wait_for(lock, std::chrono::milliseconds(100));
  }
  // Waiters in ma_stub_collect_properties wake here and see stopping instead of waiting for a
  // collection that will not come.
  client->done.notify_all();
}

void StopAgentThread(ma_client_t* client) {
  {
    std::lock_guard<std::mutex> lock(client->mutex);
    client->stopping = true;
    client->wake.notify_all();
  }
  // Joined outside the lock because the thread must take the mutex to notice stopping; a second
  // call finds nothing joinable and returns.
  if (client->agent_thread.joinable()) client->agent_thread.join();
}

}  // namespace

extern "C" {

ma_error_t ma_client_create(const char* product_id, ma_client_t** client) {
  // Runs before the fault point, so each new client re-reads the switch and restarts every call
  // count.
  qf::ma_runtime::LoadFaults();
  MA_FAULT_POINT("ma_client_create");
  if (product_id == nullptr || *product_id == '\0' || client == nullptr) return MA_ERROR_INVALIDARG;
  auto* c = new (std::nothrow) ma_client_t;
  if (c == nullptr) return MA_ERROR_OUTOFMEMORY;
  c->product = product_id;
  c->journal = qf::ma_runtime::DefaultJournalPath();
  // The trigger sits beside the journal: /x/mcafee/agent-events.jsonl gives
  // /x/mcafee/agent-collect-properties, and a path without a slash gives
  // ./agent-collect-properties.
  const size_t slash = c->journal.rfind('/');
  c->trigger = (slash == std::string::npos ? std::string(".") : c->journal.substr(0, slash)) +
               "/agent-collect-properties";
  if (const char* interval = std::getenv("QF_MA_PROPERTY_INTERVAL")) {
    // Seconds become milliseconds, so "5" gives 5000; text that is not a number gives 0, which
    // turns periodic collection off.
    c->interval_ms = std::atoll(interval) * 1000;
  }
  *client = c;
  return MA_OK;
}

ma_error_t ma_client_start(ma_client_t* client) {
  MA_FAULT_POINT("ma_client_start");
  if (client == nullptr) return MA_ERROR_INVALIDARG;
  // Only sets the flag: the agent thread is started by the first provider registration and
  // collects only while this flag is true.
  client->started = true;
  return MA_OK;
}

ma_error_t ma_client_stop(ma_client_t* client) {
  MA_FAULT_POINT("ma_client_stop");
  if (client == nullptr) return MA_ERROR_INVALIDARG;
  // After stop the provider is never called again: its owner may go away.
  StopAgentThread(client);
  // Cleared only after the thread has been joined, so no collection is running once stop returns.
  client->started = false;
  return MA_OK;
}

ma_error_t ma_client_release(ma_client_t* client) {
  MA_FAULT_POINT("ma_client_release");
  if (client == nullptr) return MA_ERROR_INVALIDARG;
  // Stopping first matters: deleting a client whose std::thread is still joinable would call
  // std::terminate.
  StopAgentThread(client);
  delete client;
  return MA_OK;
}

ma_error_t ma_event_bag_create(ma_client_t* client, const char* product_id, ma_event_bag_t** bag) {
  MA_FAULT_POINT("ma_event_bag_create");
  // The client need not be started here; that is checked only when the bag is sent.
  if (client == nullptr || product_id == nullptr || bag == nullptr) return MA_ERROR_INVALIDARG;
  auto* b = new (std::nothrow) ma_event_bag_t;
  if (b == nullptr) return MA_ERROR_OUTOFMEMORY;
  b->client = client;
  b->product = product_id;
  *bag = b;
  return MA_OK;
}

ma_error_t ma_event_bag_set_product_version(ma_event_bag_t* bag, const char* version) {
  MA_FAULT_POINT("ma_event_bag_set_product_version");
  if (bag == nullptr || version == nullptr) return MA_ERROR_INVALIDARG;
  // The text is copied, and a later call replaces the earlier value.
  bag->version = version;
  return MA_OK;
}

ma_error_t ma_event_bag_set_product_family(ma_event_bag_t* bag, const char* family) {
  MA_FAULT_POINT("ma_event_bag_set_product_family");
  if (bag == nullptr || family == nullptr) return MA_ERROR_INVALIDARG;
  bag->family = family;
  return MA_OK;
}

ma_error_t ma_event_bag_add_common_field(ma_event_bag_t* bag, const char* name, const ma_variant_t* value) {
  MA_FAULT_POINT("ma_event_bag_add_common_field");
  if (bag == nullptr || name == nullptr) return MA_ERROR_INVALIDARG;
  // Duplicate names are kept here; JsonObject collapses them to the last value when the bag is
  // sent.
  bag->common.push_back(Field{name, ValueOf(value)});
  return MA_OK;
}

ma_error_t ma_event_bag_add_event(ma_event_bag_t* bag, ma_event_t* event) {
  MA_FAULT_POINT("ma_event_bag_add_event");
  if (bag == nullptr || event == nullptr) return MA_ERROR_INVALIDARG;
  // The bag's own reference, dropped in ma_event_bag_release; adding the same event twice takes
  // two references and lists it twice.
  event->references.fetch_add(1);
  bag->events.push_back(event);
  return MA_OK;
}

#ifndef QF_MA_WITHOUT_BAG_SEND
// Builds without this function (QF_MA_WITHOUT_BAG_SEND) export no such symbol. The bag is only
// read here, so sending it twice writes two journal lines with the same events.
ma_error_t ma_event_bag_send(ma_event_bag_t* bag) {
  MA_FAULT_POINT("ma_event_bag_send");
  if (bag == nullptr) return MA_ERROR_INVALIDARG;
  // Checked before any JSON is built; a client that was stopped counts as not started.
  if (!bag->client->started) return MA_ERROR_NOT_STARTED;
  std::string line = "{\"kind\":\"events\",\"time\":" + JsonString(qf::ma_runtime::UtcNow()) +
                     ",\"product\":" + JsonString(bag->product) +
                     ",\"productVersion\":" + (bag->version ? JsonString(*bag->version) : "null") +
                     ",\"productFamily\":" + (bag->family ? JsonString(*bag->family) : "null") +
                     ",\"common\":" + JsonObject(bag->common) + ",\"events\":[";
  bool first = true;
  for (const ma_event_t* e : bag->events) {
    if (!first) line += ',';
    first = false;
    line += "{\"id\":" + std::to_string(e->id) + ",\"severity\":" + std::to_string(e->severity) +
            ",\"fields\":" + JsonObject(e->fields) + "}";
  }
  line += "]}";
  return qf::ma_runtime::JournalAppend(bag->client->journal, line) ? MA_OK : MA_ERROR_IO;
}
#endif

ma_error_t ma_event_bag_release(ma_event_bag_t* bag) {
  MA_FAULT_POINT("ma_event_bag_release");
  if (bag == nullptr) return MA_ERROR_INVALIDARG;
  // Drops only the bag's references; events whose callers have not yet released them stay alive.
  for (ma_event_t* e : bag->events) ReleaseEvent(e);
  delete bag;
  return MA_OK;
}

ma_error_t ma_event_create(ma_client_t* client, uint32_t event_id, int severity, ma_event_t** event) {
  MA_FAULT_POINT("ma_event_create");
  // Severity must be 0..4; the event id may be any 32-bit value.
  if (client == nullptr || event == nullptr || severity < 0 || severity > 4) return MA_ERROR_INVALIDARG;
  auto* e = new (std::nothrow) ma_event_t;
  if (e == nullptr) return MA_ERROR_OUTOFMEMORY;
  e->id = event_id;
  e->severity = severity;
  *event = e;
  return MA_OK;
}

ma_error_t ma_event_add_common_field(ma_event_t* event, const char* name, const ma_variant_t* value) {
  MA_FAULT_POINT("ma_event_add_common_field");
  if (event == nullptr || name == nullptr) return MA_ERROR_INVALIDARG;
  event->fields.push_back(Field{name, ValueOf(value)});
  return MA_OK;
}

ma_error_t ma_event_release(ma_event_t* event) {
  MA_FAULT_POINT("ma_event_release");
  if (event == nullptr) return MA_ERROR_INVALIDARG;
  ReleaseEvent(event);
  return MA_OK;
}

ma_error_t ma_variant_create_from_string(const char* text, size_t length, ma_variant_t** variant) {
  MA_FAULT_POINT("ma_variant_create_from_string");
  if (text == nullptr || variant == nullptr) return MA_ERROR_INVALIDARG;
  auto* v = new (std::nothrow) ma_variant_t;
  if (v == nullptr) return MA_ERROR_OUTOFMEMORY;
  v->text.assign(text, length == MA_ZERO_TERMINATED ? std::strlen(text) : length);
  *variant = v;
  return MA_OK;
}

ma_error_t ma_variant_create_from_wstring(const wchar_t* text, size_t length, ma_variant_t** variant) {
  MA_FAULT_POINT("ma_variant_create_from_wstring");
  if (text == nullptr || variant == nullptr) return MA_ERROR_INVALIDARG;
  auto* v = new (std::nothrow) ma_variant_t;
  if (v == nullptr) return MA_ERROR_OUTOFMEMORY;
  // Conversion happens once, here, so the variant holds UTF-8 like any narrow one.
  v->text = qf::ma_runtime::Utf8FromWide(text, length == MA_ZERO_TERMINATED ? std::wcslen(text) : length);
  *variant = v;
  return MA_OK;
}

ma_error_t ma_variant_release(ma_variant_t* variant) {
  MA_FAULT_POINT("ma_variant_release");
  if (variant == nullptr) return MA_ERROR_INVALIDARG;
  delete variant;
  return MA_OK;
}

ma_error_t ma_property_register_provider_callback(ma_client_t* client, const char* product_id,
                                                  ma_property_provider_cb callback, void* user_data) {
  MA_FAULT_POINT("ma_property_register_provider_callback");
  if (client == nullptr || product_id == nullptr || callback == nullptr) return MA_ERROR_INVALIDARG;
  std::lock_guard<std::mutex> lock(client->mutex);
  // Once stopping is set, no provider can be registered again and the thread is never restarted.
  if (client->stopping) return MA_ERROR_NOT_STARTED;
  // A single provider is kept per client, so a registration under any product id replaces the
  // previous one from the next collection on.
  client->callback = callback;
  client->user_data = user_data;
  client->callback_product = product_id;
  // Only the first registration starts the thread, whose initial pending flag asks that provider
  // at once; a later registration does not trigger an immediate collection.
  if (!client->agent_thread.joinable()) client->agent_thread = std::thread(AgentThread, client);
  return MA_OK;
}

ma_error_t ma_property_bag_add_property(ma_property_bag_t* bag, const char* section, const char* name,
                                        const ma_variant_t* value) {
  MA_FAULT_POINT("ma_property_bag_add_property");
  if (bag == nullptr || section == nullptr || name == nullptr) return MA_ERROR_INVALIDARG;
  // Properties are appended in order and duplicates are all written, since the journal stores them
  // as an array.
  bag->properties.push_back({section, name, ValueOf(value)});
  return MA_OK;
}

// No fault point here: the result is either the provider's answer or one of the two argument or
// state errors below.
ma_error_t ma_stub_collect_properties(ma_client_t* client) {
  if (client == nullptr) return MA_ERROR_INVALIDARG;
  std::unique_lock<std::mutex> lock(client->mutex);
  if (client->callback == nullptr || client->stopping) return MA_ERROR_INVALIDARG;
  if (!client->started) return MA_ERROR_NOT_STARTED;
  // Tickets count up from 1: the first request makes requested 1, the agent thread sees wanted 1 >
  // completed 0, collects, and sets completed to 1, which releases this wait.
  const uint64_t ticket = ++client->requested;
  client->wake.notify_all();
  client->done.wait(lock, [&] { return client->completed >= ticket || client->stopping; });
  return client->completed >= ticket ? client->last_result : MA_ERROR_NOT_STARTED;
}

const char* ma_stub_journal_path(const ma_client_t* client) {
  // The pointer refers to the client's own string and becomes invalid when the client is released.
  return client != nullptr ? client->journal.c_str() : nullptr;
}

}  // extern "C"
