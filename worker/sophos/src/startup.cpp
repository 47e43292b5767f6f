// The engine start-up: class object, instance, initialisation, the settings, the engine
// information and the identity-file list. The virus-data folder is set after the initialisation;
// the engine reads its virus data when it is first asked about it.
#include <cinttypes>
#include <cstdio>

#include "internal.h"
#include "runtime/log.h"
#include "runtime/utf16.h"

namespace {

// A setting name with its value as text; set_value converts both to UTF-16 for the engine.
struct Option {
  const char* name;
  const char* value;
};

// Numeric settings, in the order they are made.
constexpr Option kNumericOptions[] = {{"GrpArchiveUnpack", "1"},
                                      {"ConcatenatedArchives", "1"},
                                      {"FullSweep", "1"},
                                      {"EnableAutoStop", "0"},
                                      {"ProductMobile", "0"}};

// A name or value that does not convert gives SAVI_E_FAIL without calling the engine.
SaviHResult set_value(SeaSophosEngine* engine, const char* name, uint32_t type, const std::string& value) {
  std::u16string name_w, value_w;
  if (!HlpUtf8ToUtf16(name, &name_w) || !HlpUtf8ToUtf16(value, &value_w)) return SAVI_E_FAIL;
  return engine->pSAVI->vtbl->SetConfigValue(engine->pSAVI, name_w.c_str(), type, value_w.c_str());
}

// Sets a folder option; false (logged) when the engine refused it.
bool set_folder(SeaSophosEngine* engine, const char* name, const std::string& folder) {
  if (set_value(engine, name, SAVI_TYPE_TEXT, folder) < 0) {
    QFTrcLog(3, "SetConfigValue %s=%s failed", name, folder.c_str());
    return false;
  }
  QFTrcLog(7, "SetConfigValue %s=%s", name, folder.c_str());
  return true;
}

// Releases and clears the instance so a later SeaUnloadSavi does not release it again.
void release(SaviEngine** instance) {
  if (*instance) (*instance)->vtbl->Release(*instance);
  *instance = nullptr;
}

}  // namespace

// Returns 1 on refusal and 0 on success, so callers can add results up to count failures.
int SeaSetNumericOption(SeaSophosEngine* engine, const char* name, const char* value) {
  if (set_value(engine, name, SAVI_TYPE_U32, value) < 0) {
    QFTrcLog(3, "SetConfigValue %s=%s failed", name, value);
    return 1;
  }
  QFTrcLog(7, "SetConfigValue %s=%s", name, value);
  return 0;
}

int SeaStartSavi(SeaSophosEngine* engine) {
  QFTrcLog(7, "Requesting a SAVI class object");
  void* object = nullptr;
  // Returns 5 while no engine instance exists yet and 6 for each failure after pSAVI is set;
  // failures after the initialisation leave pSAVI in place for SeaUnloadSavi.
  SaviHResult status = engine->DllGetClassObject(&SAVI_CLSID, &SAVI_IID_CLASS_FACTORY, &object);
  if (status < 0 || !object) {
    QFTrcLog(2, "Failed to get SAVI class object");
    return 5;
  }
  auto* factory = static_cast<SaviClassFactory*>(object);
  QFTrcLog(7, "pFactory: 0x%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(factory)));

  QFTrcLog(7, "Creating SAVI instance");
  void* instance = nullptr;
  status = factory->vtbl->CreateInstance(factory, nullptr, &SAVI_IID, &instance);
  // The factory is released whether or not CreateInstance succeeded; only the instance is kept.
  factory->vtbl->Release(factory);
  if (status < 0 || !instance) {
    QFTrcLog(2, "Failed to create SAVI instance");
    return 5;
  }
  engine->pSAVI = static_cast<SaviEngine*>(instance);
  QFTrcLog(7, "Got SAVI instance");

  status = engine->pSAVI->vtbl->InitializeEngine(engine->pSAVI);
  if (status < 0) {
    // A failed initialisation releases the instance at once, so pSAVI is null on this return.
    release(&engine->pSAVI);
    QFTrcLog(2, "Failed to initialize SAVI: Error-code 0x%x ([%ld]", static_cast<unsigned>(status),
             static_cast<long>(status));
    return 6;
  }
  QFTrcLog(7, "SAVI initialized");

  // The engine takes folders of at most 260 characters; a longer one is not cut to a different
  // folder but ends the start-up.
  SeaSaviPaths paths;
  std::string why;
  std::u16string data_dir_w;
  // The folder path is rebuilt and checked again here; its length is compared in UTF-16 units, the
  // measure the engine takes.
  if (!SeaMakeSaviPaths(*engine, &paths, &why) || !HlpUtf8ToUtf16(paths.data_dir, &data_dir_w) ||
      data_dir_w.size() > kSeaSaviMaxDataDir) {
    QFTrcLog(3, "SetConfigValue %s=%s failed", "VirusDataDir", paths.data_dir.c_str());
    return 6;
  }
  // Both options point at the same sav folder; the second is not tried when the first is refused.
  if (!set_folder(engine, "VirusDataDir", paths.data_dir) || !set_folder(engine, "IdeDir", paths.data_dir)) return 6;
  int failed = 0;
  // Every option is tried and each refusal logged before the count ends the start-up.
  for (const Option& o : kNumericOptions) failed += SeaSetNumericOption(engine, o.name, o.value);
  if (failed > 0) return 6;

  char16_t text[100] = {};
  void* identities = nullptr;
  // Fills version, version text, date, virus count and the identity enumerator; in the tests a sav
  // folder with no signature files makes this call fail.
  status = engine->pSAVI->vtbl->GetVirusEngineInfo(engine->pSAVI, &engine->version, text, 100, &engine->date,
                                                   &engine->viruses, nullptr, &SAVI_IID_IDE, &identities);
  if (status < 0) {
    // An enumerator handed back with a failing status is released here, as it is never stored in
    // engine.
    if (identities) static_cast<SaviEnum*>(identities)->vtbl->Release(static_cast<SaviEnum*>(identities));
    QFTrcLog(2, "Failed to get virus engine info from SAVI interface [0x%08lx].",
             static_cast<unsigned long>(static_cast<uint32_t>(status)));
    return 6;
  }
  engine->identities = static_cast<SaviEnum*>(identities);
  // Cut at 99 units so the conversion stops inside the 100-unit buffer even when the engine filled
  // it.
  text[99] = u'\0';
  if (!HlpUtf16ToUtf8(text, &engine->version_text)) engine->version_text.clear();
  QFTrcLog(7, "SAV version string               : %s", engine->version_text.c_str());
  QFTrcLog(7, "Number of detectable viruses     : %u", engine->viruses);
  QFTrcLog(7, "Date of main virus data (D/M/Y hh:mm) : %d/%d/%d %02d:%02d", engine->date.day, engine->date.month,
           engine->date.year, engine->date.hour, engine->date.minute);

  // The identity list only has to answer Reset; it is released right after, so identities is null
  // once start-up succeeds.
  if (!engine->identities || engine->identities->vtbl->Reset(engine->identities) < 0) {
    QFTrcLog(2, "The driver list could not be retrieved");
    return 6;
  }
  engine->identities->vtbl->Release(engine->identities);
  engine->identities = nullptr;
  return 0;
}

int SeaSetExtractPolicy(SeaSophosEngine* engine, uint32_t Parameter) {
  int rc;
  // The request's extract bit sets GrpArchiveUnpack to 1 or 0 for each scan, replacing the
  // previous request's rule; returns 0 or 1 as SeaSetNumericOption does.
  if (Parameter & SEA_PARAM_EXTRACT) {
    QFTrcLog(7, "SeaSetExtractPolicy(): Extracting archives");
    rc = SeaSetNumericOption(engine, "GrpArchiveUnpack", "1");
  } else {
    QFTrcLog(7, "SeaSetExtractPolicy(): NOT Extracting archives");
    rc = SeaSetNumericOption(engine, "GrpArchiveUnpack", "0");
  }
  QFTrcLog(7, "SeaSetExtractPolicy() returns %d", rc);
  return rc;
}
