// Inside the agent runtime: the objects behind the opaque handles, the journal that stands in for
// delivery to the management server, and the fault switch that makes chosen calls fail.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ma/ma_client.h"

namespace qf::ma_runtime {

struct Field {
  std::string name;
  std::optional<std::string> value;  // nullopt: "no value"
};

// JSON text of a UTF-8 string, quoted; bytes that are not UTF-8 become U+FFFD.
std::string JsonString(std::string_view text);
// UTF-8 of a wide text (UTF-32 code points); surrogates and values past U+10FFFF become U+FFFD.
std::string Utf8FromWide(const wchar_t* text, size_t length);
// "name":value pairs of `fields` as a JSON object; a later field of the same name replaces an
// earlier one in place, so names stay unique and keep the order of their first appearance.
std::string JsonObject(const std::vector<Field>& fields);
// The current time as "YYYY-MM-DDThh:mm:ssZ".
std::string UtcNow();

// Appends one line (a line feed is added) to the journal in one write, creating the file with
// mode 0660. False with errno set when it cannot.
bool JournalAppend(const std::string& path, const std::string& line);

// Where a client writes its journal: QF_MA_JOURNAL, else <dir>/../mcafee/agent-events.jsonl
// beside the directory this library was loaded from (<base>/lib/ma_client.so writes
// <base>/mcafee/agent-events.jsonl).
std::string DefaultJournalPath();

// Fault switch, only in the tests' own builds of the runtime (QF_STANDIN_TEST_SWITCHES); the
// library that is installed has none, so no environment can make its calls fail. QF_MA_FAULTS
// holds entries "function=code", "function=code@n" (only the n-th call fails) or
// "function=code@n+" (the n-th call and every later one), separated by commas or white space; a
// value that begins with "@" names a file that holds the entries. Read when a client is created.
// Returns the code the named call must fail with, or 0. Counts the call.
#ifdef QF_STANDIN_TEST_SWITCHES
int InjectedFault(const char* function);
void LoadFaults();
#else
inline int InjectedFault(const char*) { return 0; }
inline void LoadFaults() {}
#endif

}  // namespace qf::ma_runtime

struct ma_variant_s {
  std::string text;
};

struct ma_event_s {
  std::atomic<int> references{1};
  uint32_t id = 0;
  int severity = 0;
  std::vector<qf::ma_runtime::Field> fields;
};

struct ma_event_bag_s {
  ma_client_t* client = nullptr;
  std::string product;
  std::optional<std::string> version, family;
  std::vector<qf::ma_runtime::Field> common;
  std::vector<ma_event_t*> events;
};

struct ma_property_bag_s {
  struct Property {
    std::string section, name;
    std::optional<std::string> value;
  };
  std::vector<Property> properties;
};

// The client and the agent's own thread, which runs property collections: once when a provider
// registers, whenever the trigger file <journal dir>/agent-collect-properties appears (it is
// removed), every QF_MA_PROPERTY_INTERVAL seconds when that is set, and on request.
struct ma_client_s {
  std::string product;
  std::string journal;
  std::string trigger;
  int64_t interval_ms = 0;
  std::atomic<bool> started{false};

  std::mutex mutex;  // guards what follows
  std::condition_variable wake, done;
  ma_property_provider_cb callback = nullptr;
  void* user_data = nullptr;
  std::string callback_product;
  bool stopping = false;
  uint64_t requested = 0, completed = 0;
  int last_result = 0;
  std::thread agent_thread;
};
