// The NW-VSI record builders and free functions. Every text in a record is a C-heap copy owned by
// the record, so the host can hold a record after the scan that built it has ended, and a record
// whose builder failed half-way still frees cleanly.
#include "records.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "runtime/log.h"

namespace {

// Templates that VsaCopyInit copies into the host's records. They own their texts, which must come
// from the C heap because VsaClearInitTemplates frees them; they are filled through
// VsaInitTemplate and VsaDriverTemplate.
VSA_INIT gInitTemplate{};
VSA_DRIVERINFO gDriverTemplate{};

// A pointer as unsigned long, for the "%lx" traces.
unsigned long addr(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

// The pointers are set to NULL after freeing, so running this on the same entry again frees
// nothing twice.
void free_content_texts(VSA_CONTENTINFO& entry) {
  std::free(entry.pszObjectName);
  std::free(entry.pszExtension);
  std::free(entry.pszMimeType);
  std::free(entry.pszEncoding);
  entry.pszObjectName = entry.pszExtension = entry.pszMimeType = entry.pszEncoding = nullptr;
}

void free_virus_texts(VSA_VIRUSINFO& entry) {
  std::free(entry.pszVirusName);
  std::free(entry.pszObjectName);
  std::free(entry.pszFreeTextInfo);
  entry.pszVirusName = entry.pszObjectName = entry.pszFreeTextInfo = nullptr;
}

void free_error_texts(VSA_SCANERROR& entry) {
  std::free(entry.pszObjectName);
  std::free(entry.pszErrorText);
  entry.pszObjectName = entry.pszErrorText = nullptr;
}

// A copy of `text`, or of `fallback` when text is NULL. False when the copy failed.
bool copy_or_default(char** field, const char* text, const char* fallback) {
  *field = VsaStrdup(text ? text : fallback);
  return *field != nullptr;
}

}  // namespace

// Reallocates the array to exactly index + 1 entries and fills entry `index`. It never changes
// uiScanned, so counting the entry is the caller's step. For example, index 2 gives a three-entry
// array.
int addContentInfo(uint32_t callerTag, const char* objectName, uint64_t objectSize, int32_t contentCode,
                   const char* extension, const char* mimeType, const char* encoding, uint32_t index,
                   VSA_CONTENTINFO** contentInfo) {
  // Returns 2 for a NULL out pointer, 1 when an allocation fails and 0 on success.
  if (!contentInfo) return 2;
  const size_t count = static_cast<size_t>(index) + 1;
  auto* grown = static_cast<VSA_CONTENTINFO*>(VsaRealloc(*contentInfo, count * sizeof(VSA_CONTENTINFO)));
  // On a failed realloc, *contentInfo still holds the old array untouched.
  if (!grown) return 1;
  *contentInfo = grown;
  VSA_CONTENTINFO& entry = grown[index];
  // Zeroed first so every text not yet copied is NULL, which lets free_content_texts run after a
  // failure at any step.
  std::memset(&entry, 0, sizeof entry);
  entry.StructSize = VSA_CONTENTINFO_SIZE;
  entry.uiCallerTag = callerTag;
  entry.ObjectSize = objectSize;
  entry.iContentCode = contentCode;
  QFTrcLog(QF_TRC_DEBUG, "addContentInfo(): Allocated ContentInfo structure (# %d) for %s at 0x%lx", index,
           objectName ? objectName : "", addr(&entry));
  // A NULL object name stays NULL, while the other three texts get defaults ".*",
  // "unknown/unknown" and "". Copying stops at the first copy that fails.
  const bool ok = (!objectName || (entry.pszObjectName = VsaStrdup(objectName)) != nullptr) &&
                  copy_or_default(&entry.pszExtension, extension, ".*") &&
                  copy_or_default(&entry.pszMimeType, mimeType, "unknown/unknown") &&
                  copy_or_default(&entry.pszEncoding, encoding, "");
  if (ok) return 0;
  // The caller does not count an entry it could not add; nothing may stay behind in it.
  free_content_texts(entry);
  return 1;
}

// Takes back the last counted entry: the count goes down by one, and the entry's texts are freed
// and the entry zeroed. The array keeps its size, and nothing happens when there are no entries or
// no array.
void VsaDropLastContentInfo(VSA_SCANINFO* scanInfo) {
  if (!scanInfo || scanInfo->uiScanned == 0 || !scanInfo->p_contentinfo) return;
  --scanInfo->uiScanned;
  VSA_CONTENTINFO& entry = scanInfo->p_contentinfo[scanInfo->uiScanned];
  free_content_texts(entry);
  std::memset(&entry, 0, sizeof entry);
}

int SetVirusInfo(VSA_SCANINFO* scanInfo, const char* objectName, uint64_t objectSize, const char* virusName,
                 int32_t /*reserved*/, const char* freeText, int32_t action, int32_t detection, int32_t contentCode,
                 int32_t category) {
  QFTrcLog(QF_TRC_DEBUG, "**** DEBUG: SetVirusInfo pszVirusName: %s", virusName ? virusName : "(null)");
  QFTrcLog(QF_TRC_DEBUG, "**** DEBUG: SetVirusInfo p_scinfo: %p", static_cast<void*>(scanInfo));
  QFTrcLog(QF_TRC_DEBUG, "**** DEBUG: SetVirusInfo pszObjectName: %s", objectName ? objectName : "(null)");
  QFTrcLog(QF_TRC_DEBUG, "**** DEBUG: SetVirusInfo ObjectSize: %llu", static_cast<unsigned long long>(objectSize));
  QFTrcLog(QF_TRC_DEBUG, "**** DEBUG: SetVirusInfo pszFreeTextInfo: %s", freeText ? freeText : "(null)");
  if (!scanInfo) return 2;
  // New entries go at uiInfections, and the count rises only after every copy succeeded. A failed
  // call leaves the count and the earlier entries as they were, though the array may be one slot
  // larger.
  const size_t index = scanInfo->uiInfections;
  auto* grown = static_cast<VSA_VIRUSINFO*>(VsaRealloc(scanInfo->p_virusinfo, (index + 1) * sizeof(VSA_VIRUSINFO)));
  if (!grown) return 1;
  scanInfo->p_virusinfo = grown;
  VSA_VIRUSINFO& entry = grown[index];
  std::memset(&entry, 0, sizeof entry);
  entry.StructSize = VSA_VIRUSINFO_SIZE;
  entry.iDetection = detection;
  entry.iCategory = category;
  entry.iContentCode = contentCode;
  entry.iAction = action;
  // The caller tag comes from the scan info, not from a parameter.
  entry.uiCallerTag = scanInfo->uiCallerTag;
  entry.ObjectSize = objectSize;
  const bool ok = (!virusName || (entry.pszVirusName = VsaStrdup(virusName)) != nullptr) &&
                  (!objectName || (entry.pszObjectName = VsaStrdup(objectName)) != nullptr) &&
                  (!freeText || (entry.pszFreeTextInfo = VsaStrdup(freeText)) != nullptr);
  if (!ok) {
    free_virus_texts(entry);
    return 1;
  }
  ++scanInfo->uiInfections;
  return 0;
}

int VsaSetScanError(uint32_t callerTag, const char* objectName, void* /*reserved*/, uint64_t errorCode,
                    const char* errorText, VSA_SCANERROR** out) {
  QFTrcLog(QF_TRC_DEBUG, "VsaSetScanError(): Entering");
  int rc = 0;
  if (!out) {
    rc = 2;
  } else {
    // *out gets a new record whatever it held before. calloc leaves both texts NULL, so a record
    // whose text copy failed (rc 1) still frees through VsaFreeScanError.
    auto* record = static_cast<VSA_SCANERROR*>(VsaCalloc(1, sizeof(VSA_SCANERROR)));
    *out = record;
    if (!record) {
      rc = 1;
    } else {
      record->StructSize = VSA_SCANERROR_SIZE;
      record->uiCallerTag = callerTag;
      record->p_reserved = nullptr;
      record->iErrorCode = errorCode;
      if ((objectName && !(record->pszObjectName = VsaStrdup(objectName))) ||
          (errorText && !(record->pszErrorText = VsaStrdup(errorText)))) {
        rc = 1;
      }
    }
  }
  QFTrcLog(QF_TRC_DEBUG, "VsaSetScanError(): Leaving with rc=%d", rc);
  return rc;
}

// Frees the texts, then the record, and sets the pointer to NULL, so a second call does nothing.
void VsaFreeScanError(VSA_SCANERROR** record) {
  if (!record || !*record) return;
  free_error_texts(**record);
  std::free(*record);
  *record = nullptr;
}

int VsaRegisterCallback(VSA_CALLBACK* callback, VsaScanOptions* options) {
  // Zeroed first, so no return path leaves an earlier callback in the options. A NULL callback
  // registers nothing and returns 0.
  if (options) std::memset(options, 0, sizeof *options);
  if (!callback) return 0;
  if (callback->StructSize != VSA_CALLBACK_SIZE) {
    QFTrcLog(QF_TRC_DEBUG, "VsaRegisterCallback(): Invalid structure size %d instead of %d",
             static_cast<int>(callback->StructSize), static_cast<int>(VSA_CALLBACK_SIZE));
    return 3;
  }
  // A callback is registered only with both a function and a nonzero mask, and only the all-bits
  // mask is accepted (otherwise 10). Any other case clears the function and mask in the host's
  // structure and returns 0.
  if (callback->p_function && callback->uiMessageMask) {
    if (callback->uiMessageMask != 0xFFFFFFFFu) {
      QFTrcLog(QF_TRC_DEBUG, "VsaRegisterCallback(): Message not supported");
      return 10;
    }
    if (options) {
      options->callback = callback->p_function;
      options->callbackUserData = callback->p_userdata;
    }
    return 0;
  }
  callback->p_function = nullptr;
  callback->uiMessageMask = 0;
  return 0;
}

int VsaCopyInit(VSA_INIT* init, uint64_t slot, VSA_DRIVERINFO* driver) {
  if (!init || !driver) return 2;
  *init = gInitTemplate;
  *driver = gDriverTemplate;
  // After the copy, the text pointers still point at the templates' strings. They are set to NULL
  // and then replaced by the record's own duplicates, so a duplicate that fails leaves NULL rather
  // than a template string the host would later free.
  init->EngineSlot = slot;
  // The init record points at the caller's driver record, not at a heap copy.
  init->p_driverinfo = driver;
  init->pszEngineName = nullptr;
  init->pszErrorText = nullptr;
  driver->pszDriverText = nullptr;
  if (gInitTemplate.pszEngineName && !(init->pszEngineName = VsaStrdup(gInitTemplate.pszEngineName))) return 1;
  if (gInitTemplate.pszErrorText && !(init->pszErrorText = VsaStrdup(gInitTemplate.pszErrorText))) return 1;
  if (gDriverTemplate.pszDriverText && !(driver->pszDriverText = VsaStrdup(gDriverTemplate.pszDriverText))) {
    return 1;
  }
  return 0;
}

void VsaFreeVSA_INIT(VSA_INIT** init) {
  if (!init || !*init) return;
  QFTrcLog(QF_TRC_DEBUG, "VsaFreeVSA_INIT(): Freeing VSA_INIT");
  VSA_INIT* record = *init;
  if (record->p_driverinfo) {
    // Frees usDriverCount driver texts, then the driver array and the record itself. All of these
    // must come from the C heap.
    for (uint16_t i = 0; i < record->usDriverCount; ++i) std::free(record->p_driverinfo[i].pszDriverText);
    std::free(record->p_driverinfo);
  }
  std::free(record->pszEngineName);
  std::free(record->pszErrorText);
  std::free(record);
  *init = nullptr;
}

void VsaFreeScanInfo(VSA_SCANINFO** scanInfo) {
  if (!scanInfo || !*scanInfo) return;
  VSA_SCANINFO* info = *scanInfo;
  QFTrcLog(QF_TRC_DEBUG, "VsaFreeScanInfo(): Freeing VSA_SCANINFO at %p", static_cast<void*>(info));
  if (info->p_contentinfo) {
    // Only counted entries (uiScanned, uiInfections, uiScanErrors) have their texts freed; slots
    // past a count are not looked at.
    for (uint32_t i = 0; i < info->uiScanned; ++i) free_content_texts(info->p_contentinfo[i]);
  }
  if (info->p_virusinfo) {
    for (uint32_t i = 0; i < info->uiInfections; ++i) free_virus_texts(info->p_virusinfo[i]);
  }
  if (info->p_scanerror) {
    for (uint32_t i = 0; i < info->uiScanErrors; ++i) free_error_texts(info->p_scanerror[i]);
  }
  std::free(info->p_contentinfo);
  std::free(info->p_virusinfo);
  std::free(info->p_scanerror);
  std::free(info);
  *scanInfo = nullptr;
}

void VsaFreeVSA_CONFIG(VSA_CONFIG** config) {
  if (!config || !*config) return;
  VSA_CONFIG* record = *config;
  // Serves both parameter lists. Only values typed VSA_TYPE_STRING own their pszValue.
  auto free_list = [](auto* list) {
    if (!list) return;
    if (list->p_params) {
      for (uint16_t i = 0; i < list->usParams; ++i) {
        if (list->p_params[i].iValueType == VSA_TYPE_STRING) std::free(list->p_params[i].pszValue);
      }
      std::free(list->p_params);
    }
    std::free(list);
  };
  if (record->p_initparams) {
    QFTrcLog(QF_TRC_DEBUG, "VsaFreeVSA_CONFIG(): Freeing %d Init Parameters", record->p_initparams->usParams);
    QFTrcLog(QF_TRC_DEBUG, "VsaFreeVSA_CONFIG(): Freeing Init Parameters struct ");
  }
  free_list(record->p_initparams);
  free_list(record->p_optparams);
  if (record->p_adapterinfo) {
    std::free(record->p_adapterinfo->pszVendorText);
    std::free(record->p_adapterinfo->pszAdapterText);
    std::free(record->p_adapterinfo);
  }
  QFTrcLog(QF_TRC_DEBUG, "VsaFreeVSA_CONFIG(): Freeing VSA_CONFIG");
  std::free(record);
  *config = nullptr;
}

// Return the templates themselves for filling in, not copies.
VSA_INIT* VsaInitTemplate() { return &gInitTemplate; }
VSA_DRIVERINFO* VsaDriverTemplate() { return &gDriverTemplate; }

// Frees the templates' texts and resets both, so a VsaCopyInit after this copies empty records.
void VsaClearInitTemplates() {
  std::free(gInitTemplate.pszEngineName);
  std::free(gInitTemplate.pszErrorText);
  std::free(gDriverTemplate.pszDriverText);
  gInitTemplate = VSA_INIT{};
  gDriverTemplate = VSA_DRIVERINFO{};
}
