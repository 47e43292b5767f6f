// The management agent as epo-notifier reaches it: the runtime's calls resolved by name from the
// runtime library (a call the runtime lacks answers 705, as the agent's own loader does), every
// result other than 0 raised as an exception carrying the code, and owners for its handles so
// that a raised error never leaks a bag, an event or a variant.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "ma/ma_client.h"

namespace mcafee::ma::utils {

// An agent call that did not return 0; code() is what it returned.
class exception : public std::runtime_error {
 public:
  explicit exception(int code);
  int code() const noexcept { return code_; }

 private:
  int code_;
};

}  // namespace mcafee::ma::utils

namespace qf::epo {

// The result of a call the runtime does not provide.
inline constexpr int kMissingFunction = 705;

// The runtime's calls. Every member is callable: a function the library lacks is replaced by one
// that returns kMissingFunction.
struct AgentApi {
  decltype(&ma_client_create) client_create;
  decltype(&ma_client_start) client_start;
  decltype(&ma_client_stop) client_stop;
  decltype(&ma_client_release) client_release;
  decltype(&ma_event_bag_create) event_bag_create;
  decltype(&ma_event_bag_set_product_version) event_bag_set_product_version;
  decltype(&ma_event_bag_set_product_family) event_bag_set_product_family;
  decltype(&ma_event_bag_add_common_field) event_bag_add_common_field;
  decltype(&ma_event_bag_add_event) event_bag_add_event;
  decltype(&ma_event_bag_send) event_bag_send;
  decltype(&ma_event_bag_release) event_bag_release;
  decltype(&ma_event_create) event_create;
  decltype(&ma_event_add_common_field) event_add_common_field;
  decltype(&ma_event_release) event_release;
  decltype(&ma_variant_create_from_string) variant_create_from_string;
  decltype(&ma_variant_create_from_wstring) variant_create_from_wstring;
  decltype(&ma_variant_release) variant_release;
  decltype(&ma_property_register_provider_callback) property_register_provider_callback;
  decltype(&ma_property_bag_add_property) property_bag_add_property;
};

// Loads the runtime library at `path` and resolves its calls. When the library cannot be loaded
// every call is missing and `error` says why; the library stays loaded for the process's life.
AgentApi LoadAgentRuntime(const std::string& path, std::string* error);

// Raises mcafee::ma::utils::exception for a result other than MA_OK.
void Check(int rc);

// Owner of one agent handle. The destructor releases quietly (it runs while an error travels);
// Release() releases and raises a failing result.
template <typename T, int (*AgentApi::*ReleaseFn)(T*)>
class AgentHandle {
 public:
  AgentHandle(const AgentApi& api, T* handle) : api_(&api), handle_(handle) {}
  AgentHandle(AgentHandle&& other) noexcept : api_(other.api_), handle_(other.handle_) { other.handle_ = nullptr; }
  AgentHandle& operator=(AgentHandle&& other) noexcept {
    if (this != &other) {
      Drop();
      api_ = other.api_;
      handle_ = other.handle_;
      other.handle_ = nullptr;
    }
    return *this;
  }
  AgentHandle(const AgentHandle&) = delete;
  AgentHandle& operator=(const AgentHandle&) = delete;
  ~AgentHandle() { Drop(); }

  T* get() const { return handle_; }
  void Release() {
    T* handle = handle_;
    handle_ = nullptr;
    if (handle != nullptr) Check((api_->*ReleaseFn)(handle));
  }

 private:
  void Drop() {
    if (handle_ != nullptr) (void)(api_->*ReleaseFn)(handle_);
    handle_ = nullptr;
  }
  const AgentApi* api_;
  T* handle_;
};

using Variant = AgentHandle<ma_variant_t, &AgentApi::variant_release>;
using Event = AgentHandle<ma_event_t, &AgentApi::event_release>;
using EventBag = AgentHandle<ma_event_bag_t, &AgentApi::event_bag_release>;

// String variants; each raises when the runtime refuses.
Variant MakeVariant(const AgentApi& api, const std::string& text);
Variant MakeVariant(const AgentApi& api, const std::wstring& text);

// The client of one product: created and started by Start, stopped by Stop (once, at the end),
// released by the destructor.
class AgentClient {
 public:
  explicit AgentClient(const AgentApi& api) : api_(api) {}
  AgentClient(const AgentClient&) = delete;
  AgentClient& operator=(const AgentClient&) = delete;
  ~AgentClient();

  void Start(const char* product_id);
  // Stops a started client; after it the agent calls no provider any more.
  void Stop();
  ma_client_t* get() const { return client_; }
  const AgentApi& api() const { return api_; }

 private:
  const AgentApi& api_;
  ma_client_t* client_ = nullptr;
  bool started_ = false;
};

}  // namespace qf::epo
