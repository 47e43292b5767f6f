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

}  // namespace qf::platform
