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

// Why `dir` cannot be a directory under which a program creates its files, or "" when it can: it
// must name an existing directory other than the root, and be absolute when `absolute` is asked
// for. An empty or relative name would put the files beside the program's working directory,
// which for a system service is the root. The reason reads after the name ("does not exist").
std::string unusable_directory(std::string_view dir, bool absolute);

// Whether name can be an engine's version folder: "default" or the ten digits of a timestamp. The
// name is read from latest_timestamp, so nothing else may become part of a path to an engine.
bool is_version_folder_name(std::string_view name);

// Directory of the running executable ("" when unknown).
std::string executable_dir();

}  // namespace qf::platform
