// Building and freeing the VSA_CONFIG record. Every allocation is zero-filled and every list
// entry is written at the list's current count before the count grows, so a record abandoned
// half-way through is always one that FreeConfigRecord can release.
#include "config_record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adapter_state.h"
#include "runtime/log.h"

namespace qf::adapter {

namespace {

constexpr int32_t kAdapterType = 5;
constexpr uint16_t kVsiVersion = 1;
constexpr char kVendorText[] = "quillfern Software GmbH";
constexpr char kAdapterTextFormat[] = "Scan Guard for SAP, wrapper v.%d.%d.%d";

constexpr uint32_t kActions = VSA_ACTION_CHECKMIME | VSA_ACTION_SCAN | VSA_ACTION_CLEAN | VSA_ACTION_BLOCKACTIVE;
constexpr uint32_t kLegacyActions = VSA_ACTION_SCAN | VSA_ACTION_CLEAN;

constexpr int kInitParams = 5;
constexpr int kOptionParams = 10;
constexpr int kLegacyOptionParams = 5;
constexpr uint64_t kLegacyTimeout = 90000;

struct OptionDefault {
  int32_t code;
  int32_t type;
  uint64_t length;
  uint64_t value;
};

// The options the adapter announces; legacy mode announces the first five only.
constexpr OptionDefault kOptions[kOptionParams] = {
    {VS_OP_SCANBESTEFFORT, VSA_TYPE_BOOL, 0, 1},
    {VS_OP_SCANALLFILES, VSA_TYPE_BOOL, 0, 1},
    {VS_OP_SCANEXTRACT, VSA_TYPE_BOOL, 0, 1},
    {VS_OP_SCANEXTRACT_DEPTH, VSA_TYPE_INT, 4, 20},
    {VS_OP_SCANLOGPATH, VSA_TYPE_STRING, 0, 0},
    {VS_OP_BLOCKMIMETYPES, VSA_TYPE_STRING, 0, 0},
    {VS_OP_SCANMIMETYPES, VSA_TYPE_STRING, 0, 0},
    {VS_OP_BLOCKEXTENSIONS, VSA_TYPE_STRING, 0, 0},
    {VS_OP_SCANEXTENSIONS, VSA_TYPE_STRING, 0, 0},
    {VS_OP_SCANALLEMBEDDED, VSA_TYPE_BOOL, 4, 1},
};

// The copy's terminating NUL comes from the zero-filled allocation of length + 1 bytes; only the
// characters themselves are copied. The result is nullptr when the allocation fails.
char* CopyText(const char* text, ConfigAllocator allocate) {
  size_t length = strlen(text);
  char* copy = static_cast<char*>(allocate(length + 1, 1));
  if (copy) {
    memcpy(copy, text, length);
  }
  return copy;
}

template <typename List>
void Append(List* list, int32_t code, int32_t type, uint64_t length, uint64_t value) {
  // Append writes at index usParams and only then counts the entry. The caller must keep usParams
  // below the capacity given to NewList, because Append does not check it: the init list gets
  // exactly five entries in both modes (legacy five, otherwise 1 + 3 + 1).
  VSA_PARAM& entry = list->p_params[list->usParams];
  entry.StructSize = VSA_PARAM_SIZE;
  entry.iParamCode = code;
  entry.iValueType = type;
  entry.uiLength = length;
  entry.uiValue = value;
  ++list->usParams;
}

// A string entry: a copy of `text` and its length, or length 0 and no value when there is none.
template <typename List>
bool AppendString(List* list, int32_t code, const char* text, ConfigAllocator allocate) {
  if (!text || *text == '\0') {
    Append(list, code, VSA_TYPE_STRING, 0, 0);
    return true;
  }
  char* copy = CopyText(text, allocate);
  if (!copy) {
    return false;
  }
  // The length is that of the copied text without its NUL, so "/tmp" gives uiLength 4.
  Append(list, code, VSA_TYPE_STRING, strlen(copy), 0);
  list->p_params[list->usParams - 1].pszValue = copy;
  return true;
}

template <typename List>
List* NewList(int capacity, ConfigAllocator allocate) {
  List* list = static_cast<List*>(allocate(1, sizeof(List)));
  if (!list) {
    return nullptr;
  }
  // The parameter array is zero-filled, so a string entry without text keeps a null pszValue,
  // which FreeList then passes to free.
  list->p_params = static_cast<VSA_PARAM*>(allocate(capacity, sizeof(VSA_PARAM)));
  if (!list->p_params) {
    // The list goes back with free, as FreeList does, so the allocator must hand out memory that
    // free accepts. The caller attaches the list to the record only after both allocations
    // succeed.
    free(list);
    return nullptr;
  }
  return list;
}

bool BuildAdapterInfo(VSA_CONFIG* config, ConfigAllocator allocate) {
  auto* info = static_cast<VSA_ADAPTERINFO*>(allocate(1, sizeof(VSA_ADAPTERINFO)));
  if (!info) {
    return false;
  }
  // The info block is attached before its strings are copied, so FreeConfigRecord still releases
  // it when a copy fails; its text pointers are zero at that point.
  config->p_adapterinfo = info;
  info->StructSize = VSA_ADAPTERINFO_SIZE;
  info->iAdapterType = kAdapterType;
  info->iAdapterFlags = 0;
  info->usVsiVersion = kVsiVersion;
  info->usMajorVersion = static_cast<uint16_t>(kVersion[0]);
  info->usMinorVersion = static_cast<uint16_t>(kVersion[1]);
  char text[128];
  // snprintf cuts a longer text to 127 characters, so the fixed buffer cannot overflow.
  snprintf(text, sizeof(text), kAdapterTextFormat, kVersion[0], kVersion[1], kVersion[2]);
  info->pszVendorText = CopyText(kVendorText, allocate);
  if (!info->pszVendorText) {
    return false;
  }
  info->pszAdapterText = CopyText(text, allocate);
  return info->pszAdapterText != nullptr;
}

bool BuildInitParams(VSA_CONFIG* config, const ConfigRecordSource& source, ConfigAllocator allocate) {
  auto* list = NewList<VSA_INITPARAMS>(kInitParams, allocate);
  if (!list) {
    return false;
  }
  config->p_initparams = list;
  // INITTIMEOUT goes out in seconds, unchanged, in an 8-byte entry: the default 150 is announced
  // as 150.
  const auto timeout = static_cast<uint64_t>(source.timeoutSeconds);
  if (source.legacyMode) {
    // The second entry announces the driver directory, which legacy hosts name by code 2.
    Append(list, VS_IP_INITDRIVERS, VSA_TYPE_STRING, 0, 0);
    Append(list, VS_IP_INITDRIVERDIRECTORY, VSA_TYPE_STRING, 0, 0);
    Append(list, VS_IP_INITTIMEOUT, VSA_TYPE_LONG, 4, kLegacyTimeout);
    Append(list, VS_IP_INITTEMP_PATH, VSA_TYPE_STRING, 0, 0);
    Append(list, VS_IP_INITTIMEOUT, VSA_TYPE_LONG, 8, timeout);
    return true;
  }
  Append(list, VS_IP_INITENGINES, VSA_TYPE_STRING, 0, 0);
  // Evaluation stops at the first copy that fails. The entries appended before it stay counted and
  // are freed with the list.
  if (!AppendString(list, VS_IP_INITSERVERS, source.servers, allocate) ||
      !AppendString(list, VS_IP_INITDIRECTORY, source.directory, allocate) ||
      !AppendString(list, VS_IP_INITTEMP_PATH, source.tempPath, allocate)) {
    return false;
  }
  Append(list, VS_IP_INITTIMEOUT, VSA_TYPE_LONG, 8, timeout);
  return true;
}

bool BuildOptionParams(VSA_CONFIG* config, bool legacyMode, ConfigAllocator allocate) {
  // In legacy mode only the first five entries of kOptions are announced, and the list's capacity
  // is sized to match.
  const int count = legacyMode ? kLegacyOptionParams : kOptionParams;
  auto* list = NewList<VSA_OPTPARAMS>(count, allocate);
  if (!list) {
    return false;
  }
  config->p_optparams = list;
  for (int i = 0; i < count; ++i) {
    Append(list, kOptions[i].code, kOptions[i].type, kOptions[i].length, kOptions[i].value);
  }
  return true;
}

template <typename List>
void FreeList(List*& list) {
  if (!list) {
    return;
  }
  if (list->p_params) {
    for (uint16_t i = 0; i < list->usParams; ++i) {
      if (list->p_params[i].iValueType == VSA_TYPE_STRING) {
        free(list->p_params[i].pszValue);
      }
    }
    free(list->p_params);
  }
  free(list);
  list = nullptr;
}

}  // namespace

int BuildConfigRecord(VSA_CONFIG** pp_config, const ConfigRecordSource& source, ConfigAllocator allocate) {
  if (!pp_config) {
    return VSA_E_NULL_PARAM;
  }
  // *pp_config is set before the null check, so a failed allocation leaves it null.
  auto* config = static_cast<VSA_CONFIG*>(allocate(1, sizeof(VSA_CONFIG)));
  *pp_config = config;
  if (!config) {
    return VSA_E_NO_MEMORY;
  }
  config->StructSize = VSA_CONFIG_SIZE;
  config->uiObjectTypes = static_cast<uint32_t>(VSA_OBJECT_BUFFER | VSA_OBJECT_FILE);
  config->uiActionFlags = source.legacyMode ? kLegacyActions : kActions;
  if (!BuildAdapterInfo(config, allocate) || !BuildInitParams(config, source, allocate) ||
      !BuildOptionParams(config, source.legacyMode, allocate)) {
    // FreeConfigRecord releases whatever the builders attached and sets *pp_config back to null,
    // which gives the caller the result the header promises.
    FreeConfigRecord(pp_config);
    return VSA_E_NO_MEMORY;
  }
  return VSA_OK;
}

void FreeConfigRecord(VSA_CONFIG** pp_config) {
  if (!pp_config || !*pp_config) {
    return;
  }
  VSA_CONFIG* config = *pp_config;
  // FreeList also sets each list pointer in the record to null before the record itself is freed.
  FreeList(config->p_initparams);
  FreeList(config->p_optparams);
  if (config->p_adapterinfo) {
    free(config->p_adapterinfo->pszVendorText);
    free(config->p_adapterinfo->pszAdapterText);
    free(config->p_adapterinfo);
  }
  free(config);
  *pp_config = nullptr;
}

int VsaGetConfig(VSA_CONFIG** pp_config) {
  if (!pp_config) {
    return VSA_E_NULL_PARAM;
  }
  AdapterState& s = State();
  ConfigRecordSource source;
  // The source only points into the adapter's own strings while the record is built; CopyText
  // gives the record its own copies.
  source.servers = s.config.servers ? s.config.servers->c_str() : nullptr;
  source.directory = s.config.directory ? s.config.directory->c_str() : nullptr;
  source.tempPath = s.config.tempPath ? s.config.tempPath->c_str() : nullptr;
  // After a configuration read this is at least 150, because lower INITTIMEOUT values are raised
  // to the default.
  source.timeoutSeconds = s.config.timeout;
  source.legacyMode = s.globals.gLegacyMode != 0;
  // calloc fits ConfigAllocator and provides the zero fill that every builder and FreeConfigRecord
  // rely on.
  int rc = BuildConfigRecord(pp_config, source, calloc);
  if (rc == VSA_E_NO_MEMORY) {
    QFTrcLog(QF_TRC_DEBUG, "VsaFreeVSA_CONFIG(): Freeing VSA_CONFIG");
  }
  QFTrcLog(QF_TRC_DEBUG, "VsaGetConfig() called, returning %d", rc);
  return rc;
}

void VsaFreeVSA_CONFIG(VSA_CONFIG** pp_config) {
  QFTrcLog(QF_TRC_DEBUG, "VsaFreeVSA_CONFIG(): Freeing VSA_CONFIG");
  FreeConfigRecord(pp_config);
}

}  // namespace qf::adapter
