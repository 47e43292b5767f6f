// libmagic, loaded at run time from <base>/lib, and the three handles of each engine slot (MIME
// type with its charset, file description, MIME encoding) loaded with <base>/magic.mgc. Every call
// into libmagic, including opening and closing handles, happens under gMagicCS.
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

// Flags of the three handles. The MIME handle is opened for the type together with its charset
// (MIME_TYPE | MIME_ENCODING), so that one pass of libmagic's rules answers both; the encoding
// handle answers only where that answer carries no charset.
inline constexpr int VSA_MAGIC_MIME_TYPE = 0x10;
inline constexpr int VSA_MAGIC_NONE = 0;
inline constexpr int VSA_MAGIC_MIME_ENCODING = 0x400;
inline constexpr int VSA_MAGIC_MIME = VSA_MAGIC_MIME_TYPE | VSA_MAGIC_MIME_ENCODING;

// What VsaMagicDetails could fill.
inline constexpr int VSA_MAGIC_GOT_TYPE = 1;
inline constexpr int VSA_MAGIC_GOT_ENCODING = 2;
inline constexpr int VSA_MAGIC_GOT_DESCRIPTION = 4;

// Splits an answer of the MIME handle ("type; charset=encoding") into its two parts, each cut to
// `size` - 1 characters. false (encoding left empty) when the answer names no charset.
bool VsaSplitMagicMime(const char* answer, char* type, char* encoding, size_t size);

// libmagic's MIME type, MIME encoding and description of one object through the slot's handles,
// each cut to `size` - 1 characters: type and encoding from one call of the MIME handle (the
// encoding handle is asked only when that answer names no charset), the description from the
// description handle. Returns the VSA_MAGIC_GOT_* bits of what libmagic answered; without a type
// nothing else is asked. The caller holds gMagicCS.
int VsaMagicDetails(const VsaSlot* slot, const void* data, size_t length, char* type, char* encoding,
                    char* description, size_t size);

// Opens the slot's three handles and loads the database into each, in the order MIME type, file
// type, encoding. The caller holds gMagicCS. 0; or 1, 2, 3 for the handle that failed (MIME type,
// file type, encoding) with libmagic's reason in `reason`. Handles opened so far stay in the slot.
int VsaOpenSlotMagic(VsaSlot* slot, int slotIndex, const char* database, std::string* reason);
// Closes the slot's handles. The caller holds gMagicCS.
void VsaCloseSlotMagic(VsaSlot* slot);
