// Run-time binding of libmagic and the per-slot handles.
#include "magic_lib.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/loader.h"
#include "platform/names.h"
#include "platform/paths.h"
#include "runtime/environment.h"
#include "runtime/log.h"

// Default construction leaves every member null; VsaMagicDetails and VsaCloseSlotMagic test the
// member they need before calling through it.
VsaMagicApi gMagic;

namespace {

// Non-null only after all six symbols resolved, because a failed resolve closes the library and
// clears this again; VsaMagicLoaded reports exactly this.
void* gLibrary = nullptr;

template <typename Fn>
bool resolve(Fn* fn, const char* symbol, const char* label, std::string* error) {
  void* address = qf::platform::library_symbol(gLibrary, symbol, error);
  if (!address) {
    QFTrcLog(QF_TRC_DEBUG, "VsaLoadLib_libmagic(): - Cannot load symbol %s(): %s", label, error->c_str());
    return false;
  }
  static_assert(sizeof(Fn) == sizeof(void*));
  // The address is copied bytewise because a direct cast from void* to a function pointer is not
  // portable C++; the static_assert makes sure both are the same size.
  std::memcpy(fn, &address, sizeof address);
  return true;
}

// Widens a handle for the %lx traces.
unsigned long addr(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

// Opens one handle and loads the database; false with the reason.
bool open_one(magic_handle* handle, int flags, const char* database, std::string* reason) {
  *handle = gMagic.open(flags);
  if (!*handle) {
    *reason = "magic_open failed";
    return false;
  }
  // On a failed load the opened handle is left in *handle, so VsaCloseSlotMagic still closes it
  // later.
  if (gMagic.load(*handle, database) != 0) {
    const char* why = gMagic.error(*handle);
    *reason = why ? why : "magic_load failed";
    return false;
  }
  return true;
}

}  // namespace

int VsaLoadLib_libmagic(std::string* error) {
  std::string text;
  // A null `error` is pointed at a local string, so resolve and the traces can always write and
  // read through it.
  if (!error) error = &text;
  const std::string path =
      qf::platform::path_join(qf::platform::path_join(gBaseDir, qf::names::kLibDir), qf::names::kMagicLib);
  QFTrcLog(QF_TRC_DEBUG, "VsaLoadLib_libmagic(): Opening libmagic.dll from %s", path.c_str());
  gLibrary = qf::platform::library_open(path.c_str(), error);
  if (!gLibrary) {
    QFTrcLog(QF_TRC_DEBUG, "VsaLoadLib_libmagic(): Failed to open libmagic: %s", error->c_str());
    return -1;
  }
  // Symbols go into a local table, and the && chain stops at the first missing one; gMagic is
  // assigned only when all six resolved, so a partial failure never leaves it half filled.
  VsaMagicApi api;
  const bool ok = resolve(&api.buffer, "magic_buffer", "buffer", error) &&
                  resolve(&api.file, "magic_file", "file", error) && resolve(&api.open, "magic_open", "open", error) &&
                  resolve(&api.close, "magic_close", "close", error) &&
                  resolve(&api.load, "magic_load", "load", error) && resolve(&api.error, "magic_error", "error", error);
  if (!ok) {
    qf::platform::library_close(gLibrary);
    gLibrary = nullptr;
    return -1;
  }
  gMagic = api;
  return 0;
}

bool VsaMagicLoaded() { return gLibrary != nullptr; }

void VsaUnloadLib_libmagic() {
  qf::platform::library_close(gLibrary);
  gLibrary = nullptr;
  // Clearing the table makes VsaCloseSlotMagic and VsaMagicDetails skip their libmagic calls from
  // now on.
  gMagic = VsaMagicApi{};
}

int VsaOpenSlotMagic(VsaSlot* slot, int slotIndex, const char* database, std::string* reason) {
  QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Opening magic database for MIME-Type detection (%d)", slotIndex);
  QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Opening magic database for File-Type detection (%d)", slotIndex);
  QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Opening magic database for MIME Encoding detection (%d)", slotIndex);
  if (!open_one(&slot->magicMime, VSA_MAGIC_MIME, database, reason)) return 1;
  QFTrcLog(QF_TRC_DEBUG, "VsaInit(): gqfmagic_mime[%d]=0x%lx", slotIndex, addr(slot->magicMime));
  QFTrcLog(QF_TRC_DEBUG, "VsaInit(): MIME-type detection loaded from %s", database);
  if (!open_one(&slot->magicText, VSA_MAGIC_NONE, database, reason)) return 2;
  QFTrcLog(QF_TRC_DEBUG, "VsaInit(): gqfmagic_text[%d]=0x%lx", slotIndex, addr(slot->magicText));
  QFTrcLog(QF_TRC_DEBUG, "VsaInit(): Filetype detection loaded from %s", database);
  if (!open_one(&slot->magicEncoding, VSA_MAGIC_MIME_ENCODING, database, reason)) return 3;
  QFTrcLog(QF_TRC_DEBUG, "VsaInit(): gqfmagic_mime_encoding[%d]=0x%lx", slotIndex, addr(slot->magicEncoding));
  QFTrcLog(QF_TRC_DEBUG, "VsaInit(): MIME Encoding detection loaded from %s", database);
  return 0;
}

void VsaCloseSlotMagic(VsaSlot* slot) {
  // Without a loaded close function the handles are not closed, but they are still cleared below.
  if (gMagic.close) {
    if (slot->magicMime) gMagic.close(slot->magicMime);
    if (slot->magicText) gMagic.close(slot->magicText);
    if (slot->magicEncoding) gMagic.close(slot->magicEncoding);
  }
  slot->magicMime = slot->magicText = slot->magicEncoding = nullptr;
}

bool VsaSplitMagicMime(const char* answer, char* type, char* encoding, size_t size) {
  static constexpr char kCharset[] = "; charset=";
  // For "text/plain; charset=us-ascii" the match sits at offset 10, so the type is "text/plain"
  // and the encoding starts 10 characters later, giving "us-ascii".
  const char* split = std::strstr(answer, kCharset);
  const size_t typeLength = split ? static_cast<size_t>(split - answer) : std::strlen(answer);
  // `size` must be at least 1, because size - 1 is the precision cap; snprintf would cut at the
  // same point anyway.
  std::snprintf(type, size, "%.*s", static_cast<int>(std::min(typeLength, size - 1)), answer);
  if (!split) {
    encoding[0] = '\0';
    return false;
  }
  std::snprintf(encoding, size, "%s", split + sizeof kCharset - 1);
  return true;
}

int VsaMagicDetails(const VsaSlot* slot, const void* data, size_t length, char* type, char* encoding,
                    char* description, size_t size) {
  // All three are emptied first, so every early return leaves empty strings rather than old text.
  type[0] = encoding[0] = description[0] = '\0';
  if (!slot || !gMagic.buffer) return 0;
  // A null handle, for example one that failed to open, is treated as no answer instead of being
  // passed to libmagic.
  auto ask = [&](magic_handle handle) { return handle ? gMagic.buffer(handle, data, length) : nullptr; };
  const char* answer = ask(slot->magicMime);
  if (!answer) return 0;
  int got = VSA_MAGIC_GOT_TYPE;
  if (VsaSplitMagicMime(answer, type, encoding, size)) {
    got |= VSA_MAGIC_GOT_ENCODING;
  } else if (const char* enc = ask(slot->magicEncoding)) {
    std::snprintf(encoding, size, "%s", enc);
    got |= VSA_MAGIC_GOT_ENCODING;
  }
  // The description is asked for even when no encoding was found. For "application/pdf" with
  // answers from both the encoding and the description handles, the result is 1|2|4 = 7.
  if (const char* text = ask(slot->magicText)) {
    std::snprintf(description, size, "%s", text);
    got |= VSA_MAGIC_GOT_DESCRIPTION;
  }
  return got;
}
