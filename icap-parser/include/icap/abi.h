// The records and calls shared by icap-worker, its ICAP client library (libcheckpost.so) and the
// reply parser plug-in (libqfparser.so). The three are built apart and loaded at run time, so the
// layouts below are fixed byte for byte and checked at compile time.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// printf-style log callback handed to both libraries: (trace level, format, values).
typedef void (*QfIcapLogFn)(int level, const char* format, ...);

// The part of a back-end record that parseURL fills and options reads.
struct IcapServer {
  uint32_t tls;        // 1 for icaps://
  uint16_t port;
  uint16_t unused;
  char host[1024];
  char path[1024];     // service path without the leading "/", query included
};

// One configured back-end, owned by the worker.
struct IcapBackend {
  uint32_t unused;
  IcapServer server;
  uint32_t connTimeout;  // ms
  uint32_t operTimeout;  // ms
  int32_t preview;       // from the OPTIONS reply; -1 unreadable
  char service[1024];    // "<service> @ <host>"; empty while not verified
  char istag[1024];
  char url[2048];
};

// A back-end as the client library sees it for one request.
struct IcapBlock {
  uint32_t tls;
  uint16_t port;
  uint16_t preview;    // 0 and 0xFFFF: no preview, the whole body is sent at once
  char host[1024];
  char path[1024];
  uint32_t connTimeout;
  uint32_t operTimeout;
  char service[1024];
};

#pragma pack(push, 1)
// One RESPMOD. Bytes 0-7 belong to the client library (its connection state); every byte the
// library needs lies below the last one, so a copy of the first 24872 bytes still reaches it.
struct IcapCtx {
  void* library;                 // client library state; never touched by the worker
  uint64_t zero;
  uint32_t one;
  uint32_t unused20;
  uint32_t count;                // back-ends of this request: 1 or 2
  uint32_t backendUsed;          // 1 = block 1 answered, 2 = block 2; 0 = none
  IcapBlock block[2];
  uint32_t unused6208;
  char object[2188];
  uint8_t* data;
  uint32_t one8408;
  uint32_t unused8412;
  uint64_t length;
  uint8_t unused8424[56];
  uint32_t icapRC;
  uint32_t httpRC;
  char headers[16385];           // status line, ICAP headers, encapsulated HTTP headers
};
#pragma pack(pop)

static_assert(sizeof(IcapServer) == 2056);
static_assert(offsetof(IcapBackend, server) == 4 && offsetof(IcapBackend, server.port) == 8 &&
              offsetof(IcapBackend, server.host) == 12 && offsetof(IcapBackend, server.path) == 1036);
static_assert(offsetof(IcapBackend, connTimeout) == 2060 && offsetof(IcapBackend, preview) == 2068 &&
              offsetof(IcapBackend, service) == 2072 && offsetof(IcapBackend, istag) == 3096 &&
              offsetof(IcapBackend, url) == 4120 && sizeof(IcapBackend) == 6168);
static_assert(sizeof(IcapBlock) == 3088 && offsetof(IcapBlock, host) == 8 && offsetof(IcapBlock, service) == 2064);
static_assert(offsetof(IcapCtx, zero) == 8 && offsetof(IcapCtx, one) == 16 && offsetof(IcapCtx, count) == 24 &&
              offsetof(IcapCtx, backendUsed) == 28 && offsetof(IcapCtx, block) == 32 &&
              offsetof(IcapCtx, object) == 6212 && offsetof(IcapCtx, data) == 8400 &&
              offsetof(IcapCtx, one8408) == 8408 && offsetof(IcapCtx, length) == 8416 &&
              offsetof(IcapCtx, icapRC) == 8480 && offsetof(IcapCtx, httpRC) == 8484 &&
              offsetof(IcapCtx, headers) == 8488 && sizeof(IcapCtx) == 24873);

// The bytes of a context a copy must hold for the library to go on with it.
inline constexpr size_t kIcapCtxCopySize = 24872;
// Longest header text respmod stores (the terminator follows).
inline constexpr size_t kIcapHeadersMax = sizeof(IcapCtx::headers) - 1;

// respmod's results.
enum IcapStatus : int {
  ICAP_STATUS_OK = 0,
  ICAP_STATUS_CONNECT = 1,
  ICAP_STATUS_SEND = 2,
  ICAP_STATUS_RECEIVE = 6,
  ICAP_STATUS_SERVER = 12,
};

// libcheckpost.so
typedef int (*IcapInitializeFn)(QfIcapLogFn log, void*, void*, void*);
// OPTIONS; 0 when the server answered 200. *reply is malloc'd text (status line and headers) the
// caller frees; *status the ICAP status.
typedef int (*IcapOptionsFn)(const IcapServer* server, int connTimeout, int operTimeout, char** reply,
                             uint32_t* status, void* tls);
// Bounded value of the header `name` in `headers`; the length copied, -1 when absent.
typedef int (*IcapGetHeaderFn)(const char* headers, const char* name, char* out, int size);
typedef int (*IcapParseUrlFn)(const char* url, IcapServer* out);
typedef int (*IcapRespmodFn)(IcapCtx* ctx, void* tls);
typedef void* (*IcapInitSslFn)(void);
typedef int (*IcapGetDataChunksFn)(IcapCtx* ctx);
typedef int (*IcapCloseCtxFn)(IcapCtx* ctx);

// libqfparser.so
typedef int (*QfParserInitializeFn)(QfIcapLogFn log);
typedef int (*QfParserHeaderFn)(IcapCtx* ctx, int32_t* infected, int32_t* cleaned, char* name);
typedef int (*QfParserHtmlFn)(const char* body, char* name);

inline constexpr size_t kQfThreatNameSize = 1024;

}  // extern "C"
