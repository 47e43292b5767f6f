// Path helpers. Paths on disk use "/"; object names that come from SAP clients may still use
// "\\", so the base-name helpers split on both.
#pragma once

#include <string>
#include <string_view>

namespace qf::platform {

// a + "/" + b, without doubling a separator.
std::string path_join(std::string_view a, std::string_view b);
// The part after the last "/" or "\\".
std::string_view base_name(std::string_view path);
// The part before the last "/" or "\\" ("" when there is none).
std::string_view dir_name(std::string_view path);
// The base name without its last extension ("trace_LIB" for "/x/trace_LIB.log").
std::string base_name_without_extension(std::string_view path);

bool is_directory(const char* path);
bool is_regular_file(const char* path);
bool path_exists(const char* path);

// Directory of the running executable ("" when unknown).
std::string executable_dir();

}  // namespace qf::platform
