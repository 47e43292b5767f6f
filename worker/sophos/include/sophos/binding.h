// sophos-worker's binding to the engine library SAVI.so: load the library from the live version
// folder, obtain the engine through its class object, configure it, describe it (INIT reply,
// engine details file), and sweep or disinfect one request's buffer, turning the engine's status
// codes and results into the reply record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/wire.h"
#include "savi/savi.h"

struct SeaSophosEngine {
  // Where the engine lives: <basedir>/sophos/<timestamp>/{lib,sav}.
  std::string basedir;
  std::string timestamp;  // ten digits of the live version folder, or "default"

  // The loaded library and its one function.
  void* library = nullptr;
  DllGetClassObject_t DllGetClassObject = nullptr;
  std::string load_error;  // the loader's text when loading failed

  // The engine instance and the virus-identity files it reported.
  SaviEngine* pSAVI = nullptr;
  SaviEnum* identities = nullptr;

  // What the engine reported at start-up.
  uint32_t version = 0;
  std::string version_text;  // UTF-8; empty when the engine's text could not be converted
  SaviSystemTime date{};     // of the main virus data
  uint32_t viruses = 0;
};

// Engine folder name below the base directory and the library's file name.
inline constexpr char kSeaSophosDir[] = "sophos";
inline constexpr char kSeaSaviLibrary[] = "SAVI.so";
// Longest virus-data folder the engine is given, in characters.
inline constexpr size_t kSeaSaviMaxDataDir = 260;

// Loads the engine library and resolves DllGetClassObject. 0, or -1 (logged) with nothing loaded.
int SeaLoadlib_libengine(SeaSophosEngine* engine);

// The engine start-up after loading: class object, instance, initialisation, settings, engine
// information and the identity-file list. 0, or the exit code the worker ends with (5 or 6).
int SeaStartSavi(SeaSophosEngine* engine);

// Sets "GrpArchiveUnpack" from bit 0 of a request's Parameter. 0, or 1 when the engine refused.
int SeaSetExtractPolicy(SeaSophosEngine* engine, uint32_t Parameter);

// Sets one numeric option (type 3). 0, or 1 when the engine refused (logged).
int SeaSetNumericOption(SeaSophosEngine* engine, const char* name, const char* value);

// Reads the results of a sweep into the reply (infections, detection, category, cleanable, text,
// virusname); `was` selects the "was infected" form used after a disinfection. 0, 5 when a result
// could not be read (what was read stays), or 9 without an enumerator.
int SeaReadSweepResults(SaviEnum* results, SeaReply* reply, bool was);

// The text and result code of a status that has no reply of its own; writes the text terminated
// within `size` bytes.
int32_t SeaSaviErrorText(SaviHResult status, char* text, size_t size);

// Scans (SCAN_BUFFER) or scans and disinfects (CLEAN_BUFFER) one object and fills the reply. The
// data may be changed in place by a disinfection.
void SeaSophosScan(SeaSophosEngine* engine, SeaAction action, std::string_view object, uint32_t Parameter,
                   uint8_t* data, size_t length, SeaReply* reply);

// Engine fields of the INIT reply: EngineName, EngineVersion, signatures.
void SeaSophosFillInitReply(const SeaSophosEngine& engine, SeaInitReply* reply);

// Text of the engine details file, with the format's CR LF line ends.
std::string SeaSophosEngineDetails(const SeaSophosEngine& engine, const std::string& install_timestamp);

// Releases the identity list and the instance and unloads the library.
void SeaUnloadSavi(SeaSophosEngine* engine);
