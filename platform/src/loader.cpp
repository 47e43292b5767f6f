// Run-time loader: dlopen/dlsym with the loader's error text.
#include "platform/loader.h"

#include <dlfcn.h>

namespace qf::platform {

void* library_open(const char* path, std::string* error) {
  // Clears any earlier loader error, so the text read after a failed dlopen belongs to this call.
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
  // Success is judged by dlerror's text, since dlsym can return null for a symbol that exists; a
  // null result without text still counts as failure and names the symbol.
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

// dladdr maps the address to the file of the library holding it; a second dlopen of that name with
// RTLD_NODELETE marks the loaded copy to stay.
bool library_pin_containing(const void* address, std::string* error) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || !info.dli_fname) {
    if (error) *error = "no loaded library holds the address";
    return false;
  }
  dlerror();
  // RTLD_NOLOAD: only the copy already in the process; the extra reference is never dropped.
  if (!dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) {
    const char* text = dlerror();
    if (error) *error = text ? text : "unknown loader error";
    return false;
  }
  return true;
}

}  // namespace qf::platform
