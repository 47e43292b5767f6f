// Run-time loading of libraries by file name and of their functions by name.
#pragma once

#include <string>

namespace qf::platform {

// dlopen with RTLD_NOW | RTLD_LOCAL. nullptr on failure, with the loader's text in `error`.
void* library_open(const char* path, std::string* error);
// nullptr when the symbol is missing, with the loader's text in `error`.
void* library_symbol(void* library, const char* name, std::string* error);
// Accepts nullptr.
void library_close(void* library);
// Keeps the already loaded library that holds `address` in the process for good (RTLD_NODELETE),
// whatever is unloaded later. For libraries that allocate process-wide state once and never free
// it: unloaded and loaded again with their user, they would leave that state behind each time.
// False when no loaded library holds the address.
bool library_pin_containing(const void* address, std::string* error);

}  // namespace qf::platform
