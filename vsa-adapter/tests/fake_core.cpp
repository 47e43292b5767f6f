// A stand-in vsa-core for the adapter's tests: exports the four QFVsa* functions, records what it
// saw in the file named by FAKE_CORE_LOG (one line per event: the event, then key=value pairs;
// "loaded" and "unloaded" when the library is mapped and unmapped), and behaves as the
// environment says: FAKE_CORE_{INIT,SCAN,RELEASE,END}_RC force a result; at a successful init
// FAKE_CORE_LEGACY, _ENGINE, _STARTUP_NAME, _SID and _BASEDIR are written into the block and
// FAKE_CORE_EPO_SEM names a semaphore whose handle is left in gEPOmutex; FAKE_CORE_CLEAR_STRINGS
// empties the block's strings on every way out; FAKE_CORE_RELEASE_DELAY_MS slows the release.
// Scans answer -2 for "FAKE-VIRUS" and -6 for "FAKE-BLOCK" in the object, so a host can be
// tested end to end. Built once more with FAKE_CORE_WITHOUT_END, which leaves out QFVsaEnd.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/semaphore.h"
#include "vsa/globals.h"

namespace {

// Treats an unset variable and one set to the empty string alike, so a test can switch a behaviour
// off either way.
const char* Env(const char* name) {
  const char* value = getenv(name);
  return value && *value ? value : nullptr;
}

// Leaves *out untouched when the variable is absent, so callers can preset a default; atoi turns
// text that is not a number into 0.
bool EnvInt(const char* name, int* out) {
  const char* value = Env(name);
  if (!value) {
    return false;
  }
  *out = atoi(value);
  return true;
}

// Opens, appends and closes the log for each event, so every line is on disk even when the library
// is unmapped or the process ends straight afterwards. Without FAKE_CORE_LOG nothing is recorded.
void Record(const std::string& line) {
  const char* path = Env("FAKE_CORE_LOG");
  if (!path) {
    return;
  }
  // The "e" mode flag sets close-on-exec on the descriptor, which glibc supports.
  if (FILE* file = fopen(path, "ae")) {
    fprintf(file, "%s\n", line.c_str());
    fclose(file);
  }
}

// The attribute makes the compiler check the arguments against the format string. Output longer
// than 4095 characters is cut off by vsnprintf.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  return buffer;
}

// Stops at the field's size, so a block string with no terminator is still read only within its
// array.
std::string Field(const char* text, size_t size) {
  return std::string(text, strnlen(text, size));
}

// The block as vsa-core finds it on entry.
std::string DescribeBlock(const VsaGlobals* g) {
  if (!g) {
    return " block=null";
  }
  // Values are written unquoted, so a reader that splits on blanks sees a string only up to its
  // first blank.
  return Format(" block=%p gbInit=%d gbStarted=%d ref=%lld engine=%d legacy=%d base=%s startup=%s sid=%s epo=%p",
                static_cast<const void*>(g), g->gbInit, g->gbStarted, static_cast<long long>(g->gRefCounter),
                g->gEngine, g->gLegacyMode, Field(g->gBaseDir, sizeof(g->gBaseDir)).c_str(),
                Field(g->gStartupMutexName, sizeof(g->gStartupMutexName)).c_str(),
                Field(g->gSID, sizeof(g->gSID)).c_str(), static_cast<void*>(g->gEPOmutex));
}

// "code:type:length:value" per parameter, separated by ";".
std::string DescribeParams(const VSA_PARAM* params, uint16_t count) {
  std::string out;
  // A null array gives an empty string, whatever the count. For example, code 5, type 8, length 8
  // and value 300 give "5:8:8:300".
  for (uint16_t i = 0; params && i < count; ++i) {
    const VSA_PARAM& p = params[i];
    if (!out.empty()) {
      out += ';';
    }
    std::string value;
    if (p.iValueType == VSA_TYPE_STRING) {
      // The text is cut at uiLength even when the string runs on, so the record shows what the
      // length covers.
      value = p.pszValue ? std::string(p.pszValue, strnlen(p.pszValue, p.uiLength)) : "(null)";
    } else {
      value = std::to_string(p.uiValue);
    }
    out += Format("%d:%d:%llu:%s", p.iParamCode, p.iValueType, static_cast<unsigned long long>(p.uiLength),
                  value.c_str());
  }
  return out;
}

// Clearing the whole field first and copying at most size - 1 bytes keeps the last byte zero. With
// size 4, "ABCDE" is stored as "ABC".
void SetString(char* field, size_t size, const char* value) {
  memset(field, 0, size);
  strncpy(field, value, size - 1);
}

// Applies the behaviour every call shares on its way out.
int Leave(VsaGlobals* g, int rc) {
  // Runs on every return that has a block, failures included, so a test can check which string
  // values the adapter puts back after vsa-core empties them.
  if (g && Env("FAKE_CORE_CLEAR_STRINGS")) {
    memset(g->gBaseDir, 0, sizeof(g->gBaseDir));
    memset(g->gStartupMutexName, 0, sizeof(g->gStartupMutexName));
    memset(g->gSID, 0, sizeof(g->gSID));
  }
  return rc;
}

char* Copy(const char* text) {
  return text ? strdup(text) : nullptr;
}

// QFVsaEnd is its only caller, and that function is left out when built with
// FAKE_CORE_WITHOUT_END; the attribute keeps that build free of an unused-function warning.
[[maybe_unused]] void FreeConfig(VSA_CONFIG* config) {
  if (!config) {
    return;
  }
  // Both parameter lists are freed the same way: string values first, then the parameter array,
  // then the list itself.
  for (auto* list : {reinterpret_cast<VSA_INITPARAMS*>(config->p_initparams),
                     reinterpret_cast<VSA_INITPARAMS*>(config->p_optparams)}) {
    if (!list) {
      continue;
    }
    for (uint16_t i = 0; list->p_params && i < list->usParams; ++i) {
      if (list->p_params[i].iValueType == VSA_TYPE_STRING) {
        free(list->p_params[i].pszValue);
      }
    }
    free(list->p_params);
    free(list);
  }
  if (config->p_adapterinfo) {
    free(config->p_adapterinfo->pszVendorText);
    free(config->p_adapterinfo->pszAdapterText);
    free(config->p_adapterinfo);
  }
  free(config);
}

// The counts say how many array elements to free. QFVsaScan sets uiScanned or uiInfections to 1
// only after allocating the matching one-element array.
void FreeScanInfo(VSA_SCANINFO* info) {
  if (!info) {
    return;
  }
  for (uint32_t i = 0; i < info->uiScanned; ++i) {
    VSA_CONTENTINFO& c = info->p_contentinfo[i];
    free(c.pszExtension);
    free(c.pszMimeType);
    free(c.pszEncoding);
    free(c.pszObjectName);
  }
  for (uint32_t i = 0; i < info->uiInfections; ++i) {
    VSA_VIRUSINFO& v = info->p_virusinfo[i];
    free(v.pszVirusName);
    free(v.pszObjectName);
    free(v.pszFreeTextInfo);
  }
  if (info->p_scanerror) {
    free(info->p_scanerror->pszObjectName);
    free(info->p_scanerror->pszErrorText);
    free(info->p_scanerror);
  }
  free(info->p_contentinfo);
  free(info->p_virusinfo);
  free(info);
}

// On a read error the bytes read so far stay in *out; the scan ignores them because it fails the
// call.
bool ReadFile(const char* path, std::vector<uint8_t>* out) {
  FILE* file = fopen(path, "rbe");
  if (!file) {
    return false;
  }
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), file)) > 0) {
    out->insert(out->end(), chunk, chunk + n);
  }
  // fread returns 0 both at end of file and on error, so ferror tells the two apart.
  bool ok = !ferror(file);
  fclose(file);
  return ok;
}

// A plain byte search. For example, "prefix FAKE-VIRUS suffix" matches at offset 7.
bool Contains(const std::vector<uint8_t>& data, const char* marker) {
  const size_t length = strlen(marker);
  if (data.size() < length) {
    return false;
  }
  for (size_t i = 0; i + length <= data.size(); ++i) {
    if (memcmp(data.data() + i, marker, length) == 0) {
      return true;
    }
  }
  return false;
}

std::string ExtensionOf(const char* name) {
  if (!name) {
    return ".*";
  }
  // The extension is looked for only after the last slash, so "/a.b/c" gives ".*" while "doc.txt"
  // gives ".txt".
  const char* slash = strrchr(name, '/');
  const char* base = slash ? slash + 1 : name;
  const char* dot = strrchr(base, '.');
  return dot ? std::string(dot) : std::string(".*");
}

// The comparison is exact and case-sensitive, so ".TXT" falls through to application/octet-stream.
const char* MimeFor(const std::string& extension) {
  if (extension == ".txt") return "text/plain";
  if (extension == ".html") return "text/html";
  return "application/octet-stream";
}

// Fills a single finding and sets uiInfections to 1, matching what FreeScanInfo frees. The threat
// name serves as both the virus name and the free text.
void AddFinding(VSA_SCANINFO* info, const char* name, uint64_t size, const char* threat) {
  info->p_virusinfo = static_cast<VSA_VIRUSINFO*>(calloc(1, sizeof(VSA_VIRUSINFO)));
  VSA_VIRUSINFO& v = info->p_virusinfo[0];
  v.StructSize = VSA_VIRUSINFO_SIZE;
  v.iAction = 6;
  v.pszVirusName = Copy(threat);
  v.uiCallerTag = info->uiCallerTag;
  v.pszObjectName = Copy(name);
  v.ObjectSize = size;
  v.pszFreeTextInfo = Copy(threat);
  info->uiInfections = 1;
}

// Marks the object as not scanned and leaves uiScanned at 0, so FreeScanInfo frees no content
// record.
void SetError(VSA_SCANINFO* info, const char* name, int rc, const char* text) {
  info->p_scanerror = static_cast<VSA_SCANERROR*>(calloc(1, sizeof(VSA_SCANERROR)));
  info->p_scanerror->StructSize = VSA_SCANERROR_SIZE;
  info->p_scanerror->uiCallerTag = info->uiCallerTag;
  info->p_scanerror->pszObjectName = Copy(name);
  info->p_scanerror->iErrorCode = static_cast<uint64_t>(rc);
  info->p_scanerror->pszErrorText = Copy(text);
  info->uiScanErrors = 1;
  info->uiNotScanned = 1;
}

// Runs when the library is mapped and when it is unmapped, so the log shows each load and unload
// of vsa-core in turn.
__attribute__((constructor)) void Loaded() {
  Record("loaded");
}

__attribute__((destructor)) void Unloaded() {
  Record("unloaded");
}

}  // namespace

int QFVsaInit(VSA_CALLBACK* /*p_callback*/, VSA_INITPARAMS* p_initparams, VSA_INIT** pp_init, VsaGlobals* g) {
  // The call is recorded before any check, so even rejected calls appear in the log with the block
  // as it came in.
  Record("init" + DescribeBlock(g) + " params=" +
         (p_initparams ? DescribeParams(p_initparams->p_params, p_initparams->usParams) : std::string("none")));
  if (!g) {
    return VSA_E_NULL_PARAM;
  }
  int rc = 0;
  // A forced result equal to VSA_OK does not stop the call, so "0" runs the normal path; any other
  // value returns before the block is changed.
  if (EnvInt("FAKE_CORE_INIT_RC", &rc) && rc != VSA_OK) {
    return Leave(g, rc);
  }
  if (!pp_init) {
    return Leave(g, VSA_E_NULL_PARAM);
  }
  int value;
  // Each override is applied only when its variable is set; otherwise the adapter's value stays in
  // the block.
  if (EnvInt("FAKE_CORE_LEGACY", &value)) g->gLegacyMode = value;
  if (EnvInt("FAKE_CORE_ENGINE", &value)) g->gEngine = value;
  if (const char* name = Env("FAKE_CORE_STARTUP_NAME")) SetString(g->gStartupMutexName, sizeof(g->gStartupMutexName), name);
  if (const char* sid = Env("FAKE_CORE_SID")) SetString(g->gSID, sizeof(g->gSID), sid);
  if (const char* base = Env("FAKE_CORE_BASEDIR")) SetString(g->gBaseDir, sizeof(g->gBaseDir), base);
  // The semaphore is opened only while the block holds no handle, so a second initialisation
  // reuses the first one's handle.
  if (const char* epo = Env("FAKE_CORE_EPO_SEM"); epo && !g->gEPOmutex) {
    g->gEPOmutex = qf::platform::named_sem_open(epo, true, 1, 1);
    if (!g->gEPOmutex) {
      Record(Format("epo-open-failed errno=%d", errno));
    }
  }
  g->gbInit = 1;
  // The counter is shared through the block, and the slot is its new value. A first init gives
  // slot 1 and a second gives slot 2; after every end the counter is back at 0, so the next init
  // gets slot 1 again.
  g->gRefCounter += 1;
  auto* init = static_cast<VSA_INIT*>(calloc(1, sizeof(VSA_INIT)));
  init->StructSize = VSA_INIT_SIZE;
  init->EngineSlot = static_cast<uint64_t>(g->gRefCounter);
  init->uiMarker = VSA_INIT_MARKER;
  init->pszEngineName = Copy("fake engine");
  *pp_init = init;
  return Leave(g, VSA_OK);
}

int QFVsaScan(VSA_INIT* p_init, VSA_CALLBACK* /*p_callback*/, VSA_SCANPARAM* p_scanparam, VSA_OPTPARAMS* p_optparams,
              VSA_SCANINFO** pp_scinfo, VsaGlobals* g) {
  // Everything is recorded before validation, including a missing block, which then returns
  // without going through Leave.
  std::string line = "scan" + DescribeBlock(g);
  if (p_init) line += Format(" slot=%llu", static_cast<unsigned long long>(p_init->EngineSlot));
  if (p_scanparam) {
    line += Format(" type=%d actions=%u name=%s length=%llu tag=%u data=%s", p_scanparam->iObjectType,
                   p_scanparam->uiActionFlags, p_scanparam->pszObjectName ? p_scanparam->pszObjectName : "(null)",
                   static_cast<unsigned long long>(p_scanparam->ObjectLength), p_scanparam->uiCallerTag,
                   p_scanparam->p_data ? "set" : "null");
  }
  line += " opts=" + (p_optparams ? DescribeParams(p_optparams->p_params, p_optparams->usParams) : std::string("none"));
  Record(line);
  if (!g) return VSA_E_NULL_PARAM;
  if (!g->gbInit) return Leave(g, VSA_E_NOT_INITIALISED);
  if (!p_init || !p_scanparam) return Leave(g, VSA_E_NULL_PARAM);
  if (p_scanparam->StructSize != VSA_SCANPARAM_SIZE) return Leave(g, VSA_E_INVALID_PARAM);

  // The substitute name is also the path read for a file object, while the extension is taken from
  // the original, possibly null, name.
  const char* name = p_scanparam->pszObjectName ? p_scanparam->pszObjectName : "empty_filename";
  auto* info = static_cast<VSA_SCANINFO*>(calloc(1, sizeof(VSA_SCANINFO)));
  info->StructSize = VSA_SCANINFO_SIZE;
  info->uiCallerTag = p_scanparam->uiCallerTag;

  std::vector<uint8_t> data;
  int rc = VSA_OK;
  if (p_scanparam->iObjectType == VSA_OBJECT_BUFFER) {
    // A buffer object with no data is scanned as empty: ObjectSize 0 and counted clean.
    if (p_scanparam->p_data) data.assign(p_scanparam->p_data, p_scanparam->p_data + p_scanparam->ObjectLength);
  } else if (p_scanparam->iObjectType == VSA_OBJECT_FILE) {
    if (!ReadFile(name, &data)) {
      rc = VSA_E_SCAN_FAILED;
      SetError(info, name, rc, "Failed to map file to memory");
    }
  } else {
    rc = VSA_E_INVALID_SCANOBJECT;
  }

  if (rc == VSA_OK) {
    const std::string extension = ExtensionOf(p_scanparam->pszObjectName);
    info->p_contentinfo = static_cast<VSA_CONTENTINFO*>(calloc(1, sizeof(VSA_CONTENTINFO)));
    VSA_CONTENTINFO& c = info->p_contentinfo[0];
    c.StructSize = VSA_CONTENTINFO_SIZE;
    c.pszExtension = Copy(extension.c_str());
    c.pszMimeType = Copy(MimeFor(extension));
    c.pszEncoding = Copy("");
    c.uiCallerTag = info->uiCallerTag;
    c.pszObjectName = Copy(name);
    c.ObjectSize = data.size();
    info->uiScanned = 1;
    // The virus marker is tested first, so an object holding both markers gives VSA_E_VIRUS_FOUND.
    if (Contains(data, "FAKE-VIRUS")) {
      rc = VSA_E_VIRUS_FOUND;
      AddFinding(info, name, data.size(), "Fake.Test.Virus");
    } else if (Contains(data, "FAKE-BLOCK")) {
      rc = VSA_E_BLOCKED_BY_POLICY;
      AddFinding(info, name, data.size(), "Blocked.Fake.Policy");
    } else {
      info->uiClean = 1;
    }
  }
  int forced;
  // The forced result replaces whatever the scan found, but the scan information built above is
  // still handed out.
  if (EnvInt("FAKE_CORE_SCAN_RC", &forced)) rc = forced;

  // With no place to return it, the information is freed here, so a scan without an output pointer
  // still works.
  if (pp_scinfo) {
    *pp_scinfo = info;
  } else {
    FreeScanInfo(info);
  }
  return Leave(g, rc);
}

int QFVsaReleaseScan(VSA_SCANINFO** pp_scinfo, VsaGlobals* g) {
  // The pointer passed in is logged before it is freed and set to null.
  Record("release" + DescribeBlock(g) + Format(" scinfo=%p", pp_scinfo ? static_cast<void*>(*pp_scinfo) : nullptr));
  if (!g) return VSA_E_NULL_PARAM;
  if (!g->gbInit) return Leave(g, VSA_E_NOT_INITIALISED);
  if (!pp_scinfo) return Leave(g, VSA_E_NULL_PARAM);
  FreeScanInfo(*pp_scinfo);
  *pp_scinfo = nullptr;
  // "release-done" is written only after a delay, so the log shows whether vsa-core was unmapped
  // before the slow release returned.
  int delay = 0;
  if (EnvInt("FAKE_CORE_RELEASE_DELAY_MS", &delay) && delay > 0) {
    // Keeps the caller inside this library for a while, as a slow call would.
    usleep(static_cast<useconds_t>(delay) * 1000);
    Record("release-done");
  }
  int rc = VSA_OK;
  // rc stays VSA_OK unless FAKE_CORE_RELEASE_RC is set.
  EnvInt("FAKE_CORE_RELEASE_RC", &rc);
  return Leave(g, rc);
}

#ifndef FAKE_CORE_WITHOUT_END
int QFVsaEnd(VSA_INIT** pp_init, VSA_CONFIG** pp_config, VsaGlobals* g) {
  Record("end" + DescribeBlock(g) +
         Format(" init=%p config=%p", pp_init ? static_cast<void*>(*pp_init) : nullptr,
                pp_config ? static_cast<void*>(*pp_config) : nullptr));
  if (!g) return VSA_E_NULL_PARAM;
  int rc = VSA_OK;
  // A forced failure returns before anything is freed, so the caller's pointers and the counter
  // stay as they were.
  if (EnvInt("FAKE_CORE_END_RC", &rc) && rc != VSA_OK) {
    return Leave(g, rc);
  }
  if (pp_config && *pp_config) {
    FreeConfig(*pp_config);
    *pp_config = nullptr;
  }
  // Only a non-null initialisation record counts down, so ending with a null record leaves the
  // counter and gbInit unchanged.
  if (pp_init && *pp_init) {
    free((*pp_init)->pszEngineName);
    free(*pp_init);
    *pp_init = nullptr;
    if (g->gbInit && g->gRefCounter > 0) {
      g->gRefCounter -= 1;
    }
    // gbInit is cleared once the counter is 0, even when it was already 0 before this end.
    if (g->gRefCounter == 0) {
      g->gbInit = 0;
    }
  }
  return Leave(g, VSA_OK);
}
#endif
