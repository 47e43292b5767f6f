// libmagic, loaded at run time from <base>/lib, and the three handles of each engine slot (MIME
// type, file description, MIME encoding) loaded with <base>/magic.mgc. Every call into libmagic,
// including opening and closing handles, happens under gMagicCS.
#pragma once

#include <cstddef>
#include <string>

#include "core_state.h"

using magic_handle = void*;

struct VsaMagicApi {
  const char* (*buffer)(magic_handle, const void*, size_t) = nullptr;
  const char* (*file)(magic_handle, const char*) = nullptr;
  magic_handle (*open)(int) = nullptr;
  void (*close)(magic_handle) = nullptr;
  int (*load)(magic_handle, const char*) = nullptr;
  const char* (*error)(magic_handle) = nullptr;
};

// The resolved functions (all NULL while libmagic is not loaded).
extern VsaMagicApi gMagic;

// Loads "<base>/lib/libmagic.so" and resolves its six functions. 0, or -1 (traced) with the
// library unloaded again; `error` receives the loader's text.
int VsaLoadLib_libmagic(std::string* error);
bool VsaMagicLoaded();
// Unloads the library and clears the functions. The caller holds gMagicCS.
void VsaUnloadLib_libmagic();

// Flags of the three handles.
inline constexpr int VSA_MAGIC_MIME_TYPE = 0x10;
inline constexpr int VSA_MAGIC_NONE = 0;
inline constexpr int VSA_MAGIC_MIME_ENCODING = 0x400;

// Opens the slot's three handles and loads the database into each, in the order MIME type, file
// type, encoding. The caller holds gMagicCS. 0; or 1, 2, 3 for the handle that failed (MIME type,
// file type, encoding) with libmagic's reason in `reason`. Handles opened so far stay in the slot.
int VsaOpenSlotMagic(VsaSlot* slot, int slotIndex, const char* database, std::string* reason);
// Closes the slot's handles. The caller holds gMagicCS.
void VsaCloseSlotMagic(VsaSlot* slot);
