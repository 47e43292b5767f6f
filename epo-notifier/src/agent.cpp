// Loading the agent runtime and the owners of its handles.
#include "agent.h"

#include <cstring>

#include "platform/loader.h"

namespace mcafee::ma::utils {

exception::exception(int code) : std::runtime_error("agent error " + std::to_string(code)), code_(code) {}

}  // namespace mcafee::ma::utils

namespace qf::epo {
namespace {

// Stands in for a call the runtime does not provide.
template <typename F>
struct Missing;
template <typename... A>
struct Missing<int (*)(A...)> {
  static int Call(A...) { return kMissingFunction; }
};

// A null library, as after a failed open, makes every slot missing; the lookup's error text is
// dropped, since a missing call reports itself through its result.
template <typename F>
void Resolve(void* library, const char* name, F* slot) {
  std::string ignored;
  void* symbol = library != nullptr ? qf::platform::library_symbol(library, name, &ignored) : nullptr;
  if (symbol == nullptr) {
    *slot = &Missing<F>::Call;
    return;
  }
  // The symbol is an object pointer, so its bits are copied into the function-pointer slot; the
  // assertion makes sure the two have the same size.
  static_assert(sizeof(F) == sizeof(void*));
  std::memcpy(slot, &symbol, sizeof symbol);
}

}  // namespace

AgentApi LoadAgentRuntime(const std::string& path, std::string* error) {
  void* library = qf::platform::library_open(path.c_str(), error);
  AgentApi api{};
// The member name is pasted after "ma_": QF_EPO_RESOLVE(client_start) looks up "ma_client_start"
// and stores it in api.client_start.
#define QF_EPO_RESOLVE(member) Resolve(library, "ma_" #member, &api.member)
  QF_EPO_RESOLVE(client_create);
  QF_EPO_RESOLVE(client_start);
  QF_EPO_RESOLVE(client_stop);
  QF_EPO_RESOLVE(client_release);
  QF_EPO_RESOLVE(event_bag_create);
  QF_EPO_RESOLVE(event_bag_set_product_version);
  QF_EPO_RESOLVE(event_bag_set_product_family);
  QF_EPO_RESOLVE(event_bag_add_common_field);
  QF_EPO_RESOLVE(event_bag_add_event);
  QF_EPO_RESOLVE(event_bag_send);
  QF_EPO_RESOLVE(event_bag_release);
  QF_EPO_RESOLVE(event_create);
  QF_EPO_RESOLVE(event_add_common_field);
  QF_EPO_RESOLVE(event_release);
  QF_EPO_RESOLVE(variant_create_from_string);
  QF_EPO_RESOLVE(variant_create_from_wstring);
  QF_EPO_RESOLVE(variant_release);
  QF_EPO_RESOLVE(property_register_provider_callback);
  QF_EPO_RESOLVE(property_bag_add_property);
#undef QF_EPO_RESOLVE
  return api;
}

void Check(int rc) {
  if (rc != MA_OK) throw mcafee::ma::utils::exception(rc);
}

Variant MakeVariant(const AgentApi& api, const std::string& text) {
  ma_variant_t* v = nullptr;
  Check(api.variant_create_from_string(text.c_str(), text.size(), &v));
  return Variant(api, v);
}

Variant MakeVariant(const AgentApi& api, const std::wstring& text) {
  ma_variant_t* v = nullptr;
  Check(api.variant_create_from_wstring(text.c_str(), text.size(), &v));
  return Variant(api, v);
}

AgentClient::~AgentClient() {
  if (client_ == nullptr) return;
  if (started_) (void)api_.client_stop(client_);
  (void)api_.client_release(client_);
}

// If create succeeds and start throws, client_ is kept with started_ false, so the destructor
// releases it without stopping it.
void AgentClient::Start(const char* product_id) {
  Check(api_.client_create(product_id, &client_));
  Check(api_.client_start(client_));
  started_ = true;
}

void AgentClient::Stop() {
  // started_ is cleared before the call, so a stop that throws is not tried again by the
  // destructor.
  if (client_ == nullptr || !started_) return;
  started_ = false;
  Check(api_.client_stop(client_));
}

}  // namespace qf::epo
