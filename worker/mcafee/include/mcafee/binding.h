// mcafee-worker's binding to the scanning engine library: load the library from the live version
// folder, start the engine on its virus data, describe it (INIT reply, engine details file), and
// scan one request, turning the engine's callback events into the reply record.
//
// One engine per worker process. The engine calls SeaCallback with the scan state it was handed
// in the scan list; the callback finds the rest of the scan (request, reply, object) through the
// engine that is scanning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/wire.h"
#include "mscan64a/av_engine.h"
#include "runtime/semaphore.h"

// One file of a virus-data set, as the engine reported it.
struct SeaDatFile {
  uint16_t type = 0;
  std::string path;
  int day = 0, month = 0, year = 0;
  uint16_t status = 0;
};

// One virus-data set, as the engine reported it.
struct SeaDatSet {
  uint16_t type = 0;
  uint32_t major = 0, minor = 0;
  uint32_t viruses = 0, variants = 0;
  uint16_t status = 0;
  std::vector<SeaDatFile> files;
};

struct SeaMcAfeeEngine {
  // Where the engine lives: <basedir>/mcafee/<timestamp>/{lib,dat}.
  std::string basedir;
  std::string timestamp;  // ten digits of the live version folder, or "default"

  // The loaded library and its functions.
  void* library = nullptr;
  AVInitialise_t AVInitialise = nullptr;
  AVScanObject_t AVScanObject = nullptr;
  AVClose_t AVClose = nullptr;
  std::string load_error;  // the loader's text when loading failed
  std::string start_error; // why the engine refused to start (SeaEngineStartError), "" when it started

  // What the engine reported at start-up.
  AV_INITRESULT init_result{};
  uint32_t version[3] = {0, 0, 0};
  std::vector<SeaDatSet> sets;
  std::string EngineVersion;  // "%d.%d.%d", for ePO records
  std::string DATVersion;     // "%d.%d" of the first set
  uint32_t signatures = 0;    // viruses plus variants of the first set

  // The scan list and the records it points to; built once, reused for every request.
  AV_PARAM parameters[AV_SCAN_LIST_ENTRIES]{};
  AV_PARAMLIST scan_parameters{};
  // A block of its own, exactly the size the engine is told, so that a write past it is caught.
  std::unique_ptr<AV_SCANINFO> scan_info = std::make_unique<AV_SCANINFO>();
  AV_STREAM stream{};
  AV_OBJECT object{};

  // State of the scan in progress, read and written by the callback.
  const SeaRequest* request = nullptr;
  std::string object_name;  // the request's object name, terminated
  SeaReply* result = nullptr;
  std::string prefix;       // indentation of the callback's log lines
};

// Engine folder name below the base directory.
inline constexpr char kSeaMcAfeeDir[] = "mcafee";
// Version of the product as the engine details file reports it.
inline constexpr int kSeaMcAfeeProductVersion[4] = {3, 1, 13, 873};

// Loads the engine library and resolves AVInitialise, AVScanObject and AVClose. 0, or -1 (logged)
// with nothing loaded.
int SeaLoadlib_libengine(SeaMcAfeeEngine* engine);

// Builds the initialisation list and calls AVInitialise; returns its status (non-zero = failed).
uint16_t SeaInitialiseEngine(SeaMcAfeeEngine* engine, AV_INITRESULT* result);

// The whole start after loading: initialise, report the engine and its virus data, build the scan
// list. 0, or the status of the failed initialisation (logged, its cause in `start_error`).
int SeaStartEngine(SeaMcAfeeEngine* engine);

// Why a start failed, from AVInitialise's status and the result it filled: "<file>: <meaning>" when
// the engine blames one of the files it was given, else the meaning alone. `file` (optional)
// receives the blamed file's path, "" when none is blamed.
std::string SeaEngineStartError(uint16_t status, const AV_INITRESULT& result, std::string* file = nullptr);

// Adds or removes the extract tag according to bit 0 of a request's Parameter. Always 0.
int SetExtractPolicy(AV_PARAMLIST* list, uint32_t Parameter);

// The engine's event callback.
int32_t SeaCallback(uint64_t context, uint16_t event, uint64_t param1, uint64_t param2);

// The values a scan reply starts from.
void SeaMcAfeeStartReply(SeaReply* reply);

// Prepares the engine's per-scan records and the callback state for one request (done by
// SeaScanObject; separate so that the callback can be driven on its own).
void SeaBeginScan(SeaMcAfeeEngine* engine, const SeaRequest& request, const uint8_t* data, size_t length,
                  SeaReply* reply);

// Scans (SCAN_BUFFER) or answers a clean request (CLEAN_BUFFER) for one object; `length` is the
// request's Len already bounded by the data frame.
void SeaScanObject(SeaMcAfeeEngine* engine, const SeaRequest& request, const uint8_t* data, size_t length,
                   SeaReply* reply);

// Engine fields of the INIT reply: EngineName, EngineVersion, DATVersion, signatures.
void SeaMcAfeeFillInitReply(const SeaMcAfeeEngine& engine, SeaInitReply* reply);

// Text of the engine details file, with the format's CR LF line ends (the writer adds the
// text-stream translation).
std::string SeaMcAfeeEngineDetails(const SeaMcAfeeEngine& engine);

// The ePO record of a finding (written when the worker's Epolog argument is non-zero, after the
// engine's result is known and before the reply is sent): an infected or not cleaned object is
// "blocked", a cleaned one "cleaned"; other results write nothing. 0, or -1 when the record could
// not be written (logged; the reply is sent all the same).
int SeaMcAfeeEpoRecord(const SeaMcAfeeEngine& engine, const std::string& epolog_path, QFSem semaphore,
                       const std::string& host_name, const SeaRequest& request, const SeaReply& reply);

// Unloads the library; AVClose is never called, the library releases its engine when unloaded.
void SeaUnloadEngine(SeaMcAfeeEngine* engine);

// Engine error text of a number (never null; numbers outside the table get a text of their own).
std::string SeaEngineErrorText(uint64_t number);
