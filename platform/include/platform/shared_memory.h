// Named shared memory with the lifetime the system relies on: a mapping exists while a handle to
// it is open anywhere on the machine and vanishes with the last one (or with the death of its last
// holder), as a paging-file mapping does. Every open handle holds a shared OFD lock on byte 0 of the
// object, so "no live handle" is an exclusive lock that can be taken.
#pragma once

#include <cstddef>

namespace qf::platform {

struct NamedMapping;

// Opens the mapping of that name; with `create` makes one of `size` bytes (zero-filled) when no
// live handle exists, else joins the existing one whatever its size. nullptr with errno set:
// ENOENT (none and no create), EINVAL (size 0 on create), ENAMETOOLONG, or a system error.
NamedMapping* named_mapping_open(const char* name, bool create, size_t size);
// Size of the mapping in bytes.
size_t named_mapping_size(const NamedMapping* mapping);
// A read-write view of the whole mapping; nullptr with errno on failure.
void* named_mapping_map(NamedMapping* mapping);
// Unmaps a view made by named_mapping_map. false with errno on failure.
bool named_mapping_unmap(NamedMapping* mapping, void* view);
// Closes the handle; the last handle of a name removes the object. Accepts nullptr.
void named_mapping_close(NamedMapping* mapping);
// Whether a live handle to a mapping of that name exists.
bool named_mapping_exists(const char* name);

}  // namespace qf::platform
