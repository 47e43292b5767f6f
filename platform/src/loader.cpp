// Run-time loader: dlopen/dlsym with the loader's error text.
#include "platform/loader.h"

#include <dlfcn.h>

namespace qf::platform {

void* library_open(const char* path, std::string* error) {
  dlerror();
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!library && error) {
    const char* text = dlerror();
    *error = text ? text : "unknown loader error";
  }
  return library;
}

void* library_symbol(void* library, const char* name, std::string* error) {
  if (!library) {
    if (error) *error = "library not loaded";
    return nullptr;
  }
  dlerror();
  void* symbol = dlsym(library, name);
  const char* text = dlerror();
  if (text || !symbol) {
    if (error) *error = text ? text : std::string(name) + ": symbol is null";
    return nullptr;
  }
  return symbol;
}

void library_close(void* library) {
  if (library) dlclose(library);
}

}  // namespace qf::platform
