// icap-worker's binding: the server list, the ICAP client library and the reply parser plug-in
// loaded from <base>/lib, the verification of the back-ends with OPTIONS, the choice of back-end
// per request, and the rules that turn an ICAP answer into a reply record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "icap/abi.h"
#include "runtime/wire.h"

struct SeaIcapWorker {
  std::string basedir;
  IcapBackend backend[2]{};
  int configured = 0;         // back-ends whose URL parsed (not reset between verifications)
  int verified = 0;           // back-ends that answered OPTIONS at the last verification
  bool ha_only = false;
  void* tls = nullptr;        // TLS context of the client library; nullptr: none
  uint32_t alternation = 0;   // starts at the slot number minus 1

  void* checkpost = nullptr;
  IcapInitializeFn initialize = nullptr;
  IcapOptionsFn options = nullptr;
  IcapGetHeaderFn getHeader = nullptr;
  IcapParseUrlFn parseURL = nullptr;
  IcapRespmodFn respmod = nullptr;
  IcapInitSslFn InitSSLengine = nullptr;
  IcapGetDataChunksFn getDataChunks = nullptr;
  IcapCloseCtxFn closeCtx = nullptr;

  void* parser = nullptr;     // nullptr: no plug-in, names are never read
  QfParserInitializeFn parser_initialize = nullptr;
  QfParserHeaderFn header = nullptr;
  QfParserHtmlFn html = nullptr;

  std::string load_error;     // the loader's text of the last failure
};

// Internal results of a scan.
enum SeaIcapResult : int { SEA_ICAP_CLEAN = 0, SEA_ICAP_INFECTED = 1, SEA_ICAP_FAILED = 7, SEA_ICAP_CLEAN_FAILED = 8 };

// The printf-style callback both libraries log through.
void SeaLogCallback(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Reads the server list (tokens separated by blanks and ";").
void SeaParseParameter(SeaIcapWorker* worker, const char* servers);

// Load the libraries from <basedir>/lib and resolve their functions; 0 or -1.
int SeaLoadlib_libcheckpost(SeaIcapWorker* worker);
int SeaLoadlib_libqfparser(SeaIcapWorker* worker);
void SeaUnloadLibraries(SeaIcapWorker* worker);

// Takes the service text, ISTag and preview size of a back-end from its OPTIONS reply. `first`
// selects the rule of back-end 1 (a "Service" anywhere) or of back-end 2 ("Service:").
void SeaReadOptionsReply(const char* reply, bool first, IcapBackend* backend);

// Parses both URLs and verifies each configured back-end with OPTIONS.
void SeaInitializeBackends(SeaIcapWorker* worker);

// The engine fields of the INIT reply.
void SeaIcapFillInitReply(const SeaIcapWorker& worker, SeaInitReply* reply);

// One SCAN_BUFFER or CLEAN_BUFFER request; fills the reply record.
void SeaIcapScan(SeaIcapWorker* worker, SeaAction action, const SeaRequest& request, uint8_t* data, size_t length,
                 SeaReply* reply);

// One RESPMOD to `primary` (and `other` as the second back-end of the request); the internal
// result.
int SeaScanBuffer(SeaIcapWorker* worker, uint8_t* data, size_t length, int primary, int other,
                  const SeaRequest& request, SeaReply* reply);

// Turns a respmod answer into the reply; releases and frees the context.
int SeaHandleRespmodReply(SeaIcapWorker* worker, IcapCtx* ctx, int status, int primary, int other, SeaReply* reply);
