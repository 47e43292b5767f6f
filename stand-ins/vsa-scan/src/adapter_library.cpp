// Loading the adapter library and resolving the NW-VSI functions by name.
#include "adapter_library.h"

#include <cstring>
#include <filesystem>

#include "platform/loader.h"
#include "platform/names.h"
#include "platform/paths.h"

namespace qf::vsascan {

namespace {

// The address is copied bytewise into the function-pointer slot because ISO C++ has no direct
// conversion from void* to a function pointer. The static_assert refuses a platform where the two
// sizes differ.
template <typename Fn>
bool Resolve(void* library, const char* name, Fn* slot, std::string* error) {
  std::string text;
  void* symbol = qf::platform::library_symbol(library, name, &text);
  if (!symbol) {
    *error = text.empty() ? std::string("missing ") + name : text;
    return false;
  }
  static_assert(sizeof(Fn) == sizeof(symbol));
  memcpy(slot, &symbol, sizeof(symbol));
  return true;
}

}  // namespace

// This runs even when Open failed or was never called, with handle_ still null.
AdapterLibrary::~AdapterLibrary() {
  qf::platform::library_close(handle_);
}

bool AdapterLibrary::Open(const std::string& path, std::string* error) {
  handle_ = qf::platform::library_open(path.c_str(), error);
  if (!handle_) {
    return false;
  }
  // Resolution stops at the first missing function. Slots resolved before it stay set, and error
  // names only that function.
  return Resolve(handle_, "VsaStartup", &startup, error) && Resolve(handle_, "VsaGetConfig", &getConfig, error) &&
         Resolve(handle_, "VsaInit", &init, error) && Resolve(handle_, "VsaScan", &scan, error) &&
         Resolve(handle_, "VsaReleaseScan", &releaseScan, error) && Resolve(handle_, "VsaEnd", &end, error) &&
         Resolve(handle_, "VsaCleanup", &cleanup, error);
}

// If absolute() fails it yields an empty path, and the relative or given path is returned as it
// stands.
std::string AdapterPath(const std::string& given) {
  std::string path = given.empty() ? qf::platform::path_join(qf::platform::executable_dir(), qf::names::kAdapterLib)
                                   : given;
  std::error_code ignored;
  std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
  return absolute.empty() ? path : absolute.lexically_normal().string();
}

}  // namespace qf::vsascan
