/*
 * Drives ICAP scanning through a client library and an optional reply-parser plug-in, both
 * resolved at run time from <basedir>/lib into function pointers on the shared SeaIcapWorker.
 * SeaParseParameter fills two back-end slots from the server list, and SeaInitializeBackends
 * parses their URLs, asks each back-end with OPTIONS and counts the answers in verified.
 * SeaIcapScan repeats that verification when nothing is verified and picks the primary slot from
 * the alternation counter. SeaScanBuffer sends one RESPMOD carrying one or two blocks, and
 * SeaHandleRespmodReply turns the ICAP and HTTP codes and headers into the reply record and the
 * internal result that SeaIcapScan maps to a return code.
 */
#include "icap_worker/binding.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/loader.h"
#include "platform/names.h"
#include "platform/paths.h"
#include "runtime/log.h"
#include "runtime/strings.h"

namespace {

// Fallbacks for a timeout token that is missing, not a number, zero, negative or above 0x7FFFFFFF.
constexpr int kDefaultConnTimeout = 5000;
constexpr int kDefaultOperTimeout = 20000;
// The block page is read into kBlockPageSize bytes; a Content-Length above kBlockPageMaxLength
// only marks the reply and does not stop the read.
constexpr size_t kBlockPageSize = 4096;
constexpr int kBlockPageMaxLength = 8192;

// Copies text into a fixed field, cut to leave room for the terminator.
void CutInto(char* field, size_t size, const std::string& text) {
  // Example: size 8 and text "abcdefghij" give n = 7 and the field "abcdefg"; size must be at
  // least 1.
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

template <size_t N>
void CopyText(char (&field)[N], const std::string& text) {
  // N comes from the array type, so the cut matches the real field size.
  CutInto(field, N, text);
}

// Reads a fixed field that may lack a terminator, stopping at its size.
std::string Field(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

const char* Ordinal(int index) { return index == 0 ? "first" : "second"; }

// Marks one infection with rc SEA_RC_INFECTED; the rest of the record is left to the caller.
void Infected(SeaReply* reply, const char* name) {
  reply->infections = 1;
  reply->rc = SEA_RC_INFECTED;
  std::snprintf(reply->text, sizeof reply->text, "%s", "Object is infected");
  // At most 510 characters and the terminator.
  std::snprintf(reply->virusname, sizeof reply->virusname, "%.510s", name);
}

// Lets unique_ptr release buffers that came from calloc.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace

void SeaLogCallback(int level, const char* format, ...) {
  // Messages longer than 7999 characters are cut, and the text is passed on through "%s" so a
  // percent sign in it is not formatted again.
  char line[8000];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  QFTrcLog(level, "%s", line);
}

void SeaParseParameter(SeaIcapWorker* worker, const char* servers) {
  std::vector<std::string> tokens;
  std::string copy = servers != nullptr ? servers : "";
  size_t at = 0;
  while (at < copy.size()) {
    // Blanks and semicolons both split the list; runs of them yield no empty tokens, since empty
    // spans are skipped.
    size_t end = copy.find_first_of(" ;", at);
    if (end == std::string::npos) end = copy.size();
    if (end > at) tokens.push_back(copy.substr(at, end - at));
    at = end + 1;
  }
  // A missing token reads as an empty string, so short lists fall back to defaults.
  auto token = [&](size_t i) { return i < tokens.size() ? tokens[i] : std::string(); };
  auto number = [&](size_t i, int fallback) {
    // strtol gives 0 for text with no leading digits, so such a token takes the fallback too.
    long value = std::strtol(token(i).c_str(), nullptr, 10);
    return value > 0 && value <= 0x7FFFFFFF ? static_cast<uint32_t>(value) : static_cast<uint32_t>(fallback);
  };
  IcapBackend* b = worker->backend;
  CopyText(b[0].url, token(0));
  b[0].connTimeout = number(1, kDefaultConnTimeout);
  b[0].operTimeout = number(2, kDefaultOperTimeout);
  b[1].connTimeout = kDefaultConnTimeout;
  b[1].operTimeout = kDefaultOperTimeout;
  // Without a fourth token the second URL is not written, so it keeps whatever the slot held; only
  // its timeouts are reset.
  if (tokens.size() > 3) {
    CopyText(b[1].url, token(3));
    b[1].connTimeout = number(4, kDefaultConnTimeout);
    b[1].operTimeout = number(5, kDefaultOperTimeout);
    const std::string mode = token(6);
    // FAILSAFE is only logged; any mode other than HA-ONLY leaves ha_only unchanged.
    if (strcasecmp(mode.c_str(), "HA-ONLY") == 0) {
      worker->ha_only = true;
      QFTrcLog(7, "SeaParseParameter(): HA-ONLY Mode");
    } else if (strcasecmp(mode.c_str(), "FAILSAFE") == 0) {
      QFTrcLog(7, "SeaParseParameter(): FAILSAFE Mode");
    }
  }
  for (int i = 0; i < 2; ++i) {
    QFTrcLog(7, "SeaParseParameter(): Back-end %d: icapURLString=%s, connTimeout=%d, operTimeout=%d", i + 1, b[i].url,
             static_cast<int>(b[i].connTimeout), static_cast<int>(b[i].operTimeout));
  }
  // Load sharing means alternating primaries in SeaIcapScan; HA-ONLY keeps slot 0 primary.
  QFTrcLog(7, "SeaParseParameter(): ICAP Load Sharing is %s", worker->ha_only ? "OFF" : "ON");
}

// Returns 0 only when the library opened and all eight symbols resolved; load_error keeps the
// loader's text of the failure for the caller's message.
int SeaLoadlib_libcheckpost(SeaIcapWorker* worker) {
  const std::string path = qf::platform::path_join(qf::platform::path_join(worker->basedir, "lib"),
                                                   qf::names::kIcapClientLib);
  QFTrcLog(6, "SeaLoadlib_libcheckpost(): Opening libcheckpost.so from %s", path.c_str());
  worker->checkpost = qf::platform::library_open(path.c_str(), &worker->load_error);
  if (worker->checkpost == nullptr) {
    QFTrcLog(3, "SeaLoadlib_libcheckpost(): Failed to open libcheckpost.so: %s", worker->load_error.c_str());
    return -1;
  }
  struct Slot {
    const char* name;
    void** target;
  } slots[] = {
      {"initialize", reinterpret_cast<void**>(&worker->initialize)},
      {"options", reinterpret_cast<void**>(&worker->options)},
      {"getHeader", reinterpret_cast<void**>(&worker->getHeader)},
      {"parseURL", reinterpret_cast<void**>(&worker->parseURL)},
      {"respmod", reinterpret_cast<void**>(&worker->respmod)},
      {"InitSSLengine", reinterpret_cast<void**>(&worker->InitSSLengine)},
      {"getDataChunks", reinterpret_cast<void**>(&worker->getDataChunks)},
      {"closeCtx", reinterpret_cast<void**>(&worker->closeCtx)},
  };
  for (const Slot& s : slots) {
    *s.target = qf::platform::library_symbol(worker->checkpost, s.name, &worker->load_error);
    if (*s.target == nullptr) {
      QFTrcLog(3, "SeaLoadlib_libcheckpost(): Cannot load symbol %s(): %s", s.name, worker->load_error.c_str());
      // When any symbol is missing, every pointer is cleared before the handle closes, so none is
      // left pointing into an unloaded library.
      for (const Slot& t : slots) *t.target = nullptr;
      qf::platform::library_close(worker->checkpost);
      worker->checkpost = nullptr;
      return -1;
    }
    QFTrcLog(7, "SeaLoadlib_libcheckpost(): %s() found at %p", s.name, *s.target);
  }
  return 0;
}

// Follows the same scheme for the plug-in's three symbols. A failure here leaves header and html
// null, which SeaHandleRespmodReply treats as unparsed headers and no HTML extraction.
int SeaLoadlib_libqfparser(SeaIcapWorker* worker) {
  const std::string path =
      qf::platform::path_join(qf::platform::path_join(worker->basedir, "lib"), qf::names::kParserLib);
  QFTrcLog(6, "SeaLoadlib_libqfparser(): Opening libqfparser.so from %s", path.c_str());
  worker->parser = qf::platform::library_open(path.c_str(), &worker->load_error);
  if (worker->parser == nullptr) {
    QFTrcLog(3, "SeaLoadlib_libqfparser(): Failed to open libqfparser.so: %s", worker->load_error.c_str());
    return -1;
  }
  struct Slot {
    const char* name;
    void** target;
  } slots[] = {
      {"initialize", reinterpret_cast<void**>(&worker->parser_initialize)},
      {"header", reinterpret_cast<void**>(&worker->header)},
      {"html", reinterpret_cast<void**>(&worker->html)},
  };
  for (const Slot& s : slots) {
    *s.target = qf::platform::library_symbol(worker->parser, s.name, &worker->load_error);
    if (*s.target == nullptr) {
      QFTrcLog(3, "SeaLoadlib_libqfparser(): Cannot load symbol %s(): %s", s.name, worker->load_error.c_str());
      for (const Slot& t : slots) *t.target = nullptr;
      qf::platform::library_close(worker->parser);
      worker->parser = nullptr;
      return -1;
    }
  }
  return 0;
}

// Only the plug-in is released; the client library handle and its function pointers stay set.
void SeaUnloadLibraries(SeaIcapWorker* worker) {
  // The TLS context belongs to the client library; it lives as long as the process.
  qf::platform::library_close(worker->parser);
  worker->parser = nullptr;
  worker->header = nullptr;
  worker->html = nullptr;
}

void SeaReadOptionsReply(const char* reply, bool first, IcapBackend* backend) {
  char value[1024];
  std::string service;
  const char* host = backend->server.host;
  // Back-end 1's test also matches "Service" inside other header names. The text becomes "<Service
  // value> @ <host>", or "<Server value> @ <host>" when the reply carries one of three server
  // markers.
  if (std::strstr(reply, first ? "Service" : "Service:") != nullptr) {
    HlpGetHeaderValue(reply, "Service", value, sizeof value);
    service = std::string(value) + " @ " + Field(host, sizeof backend->server.host);
  } else if (std::strstr(reply, "ClearswiftICAP") != nullptr || std::strstr(reply, "CSICAP") != nullptr ||
             std::strstr(reply, "F-Secure") != nullptr) {
    HlpGetHeaderValue(reply, "Server", value, sizeof value);
    service = std::string(value) + " @ " + Field(host, sizeof backend->server.host);
  }
  // With neither match service becomes empty, which SeaScanBuffer later takes as an unverified
  // back-end whenever it answers.
  CopyText(backend->service, service);  // cut at 1023
  HlpGetHeaderValue(reply, "ISTag", backend->istag, sizeof backend->istag);
  // Without a Preview header line the previous preview value stays.
  if (std::strstr(reply, "\r\nPreview") != nullptr) {
    backend->preview = HlpGetHeaderIntValue(reply, "Preview", -1);
  }
}

// Called at start-up and again from scans; verified restarts at 0 on every call.
void SeaInitializeBackends(SeaIcapWorker* worker) {
  worker->verified = 0;
  IcapBackend* b = worker->backend;
  bool parsed[2] = {false, false};
  static const char* const kNoUrl[2] = {"SeaInitializeBackends(): No ICAP URL for first back-end configured",
                                        "SeaInitializeBackends(): No ICAP URL for second back-end configured"};
  static const char* const kInvalid[2] = {"SeaInitializeBackends(): Invalid ICAP URL for first back-end",
                                          "SeaInitializeBackends(): Invalid ICAP URL for second back-end"};
  for (int i = 0; i < 2; ++i) {
    if (b[i].url[0] == '\0') {
      QFTrcLog(4, "%s", kNoUrl[i]);
    } else if (worker->parseURL(b[i].url, &b[i].server) != 0) {
      QFTrcLog(4, "%s", kInvalid[i]);
    } else {
      QFTrcLog(6, "SeaInitializeBackends(): %s back-end: %s", i == 0 ? "First" : "Second", b[i].url);
      parsed[i] = true;
      // Set to i + 1 for each slot whose URL parses, so configured ends as the last such slot
      // number (only slot 2 parsing still gives 2) and keeps its old value when neither parses.
      worker->configured = i + 1;
    }
  }
  char* replies[2] = {nullptr, nullptr};
  bool answered[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    // A URL that did not parse names no server to ask.
    if (!parsed[i]) continue;
    QFTrcLog(6, "SeaInitializeBackends(): Verifying %s ICAP back-end: %s", Ordinal(i), b[i].url);
    QFTrcLog(6, i == 0 ? "SeaInitializeBackends(): Server: %s, Port: %d, Path: %s, SSL: %d"
                       : "SeaInitializeBackends(): Server: %s, Port: %d, Path: %s, SSL:%d",
             b[i].server.host, b[i].server.port, b[i].server.path, static_cast<int>(b[i].server.tls));
    // Cleared before asking, so a back-end that does not answer keeps an empty service and counts
    // as unverified.
    b[i].service[0] = '\0';
    b[i].istag[0] = '\0';
    uint32_t status = 0;
    // A non-zero return and a missing reply both count as no answer; replies are freed at the end
    // with free, and stay null for unanswered slots.
    if (worker->options(&b[i].server, static_cast<int>(b[i].connTimeout), static_cast<int>(b[i].operTimeout),
                        &replies[i], &status, worker->tls) != 0 ||
        replies[i] == nullptr) {
      QFTrcLog(4, "SeaInitializeBackends(): Could not initialize %s ICAP back-end", Ordinal(i));
      continue;
    }
    answered[i] = true;
    ++worker->verified;
    QFTrcLog(7, "SeaInitializeBackends(): %s ICAP back-end replied to OPTIONS request with %s",
             i == 0 ? "First" : "Second", replies[i]);
    SeaReadOptionsReply(replies[i], i == 0, &b[i]);
    QFTrcLog(7, "SeaInitializeBackends(): %s ICAP back-end: %s", i == 0 ? "First" : "Second", b[i].service);
    if (std::strstr(replies[i], "\r\nPreview") != nullptr) {
      QFTrcLog(7, "SeaInitializeBackends(): %s ICAP back-end wants %d bytes preview", i == 0 ? "First" : "Second",
               b[i].preview);
    }
  }
  // Example: back-end 1 is silent and back-end 2 answers, giving verified 1 and answered[1]. The
  // slots swap, so slot 0, which SeaIcapFillInitReply reads and the non-alternating primary uses,
  // holds the working server. Byte-identical slots are not swapped.
  if (answered[1] && worker->verified == 1 && std::memcmp(&b[0], &b[1], sizeof b[0]) != 0) {
    QFTrcLog(6, "SeaInitializeBackends(): Swapping Backends");
    IcapBackend swap = b[0];
    b[0] = b[1];
    b[1] = swap;
  }
  std::free(replies[0]);
  std::free(replies[1]);
}

// verified picks the text. 0 gives the failsafe name, and 1 gives slot 0's service and ISTag,
// where the swap in SeaInitializeBackends puts the answering back-end. 2 gives both joined with "
// and ", cut to the reply fields.
void SeaIcapFillInitReply(const SeaIcapWorker& worker, SeaInitReply* reply) {
  std::memset(reply->EngineName, 0, sizeof reply->EngineName);
  std::memset(reply->EngineVersion, 0, sizeof reply->EngineVersion);
  reply->status = 0;
  reply->signatures = 0;
  const IcapBackend* b = worker.backend;
  if (worker.verified == 0) {
    std::snprintf(reply->EngineName, sizeof reply->EngineName, "%s", "No engine available - Failsafe mode");
    std::snprintf(reply->EngineVersion, sizeof reply->EngineVersion, "%s", "1.0");
  } else if (worker.verified == 1) {
    CopyText(reply->EngineName, Field(b[0].service, sizeof b[0].service));
    CopyText(reply->EngineVersion, Field(b[0].istag, sizeof b[0].istag));
  } else {
    CopyText(reply->EngineName,
             Field(b[0].service, sizeof b[0].service) + " and " + Field(b[1].service, sizeof b[1].service));
    CopyText(reply->EngineVersion, Field(b[0].istag, sizeof b[0].istag) + " and " + Field(b[1].istag, sizeof b[1].istag));
  }
  QFTrcLog(7, "Sending Init reply with EngineName=%s, EngineVersion=%s", reply->EngineName, reply->EngineVersion);
}

void SeaIcapScan(SeaIcapWorker* worker, SeaAction action, const SeaRequest& request, uint8_t* data, size_t length,
                 SeaReply* reply) {
  const bool clean = action == SeaAction::CLEAN_BUFFER;
  reply->infections = 0;
  reply->detection = 0;
  reply->category = 0;
  reply->cleanable = 0;
  std::memset(reply->text, 0, sizeof reply->text);
  std::memset(reply->virusname, 0, sizeof reply->virusname);
  // A request with Parameter 0 is refused before any back-end is contacted.
  if (request.Parameter == 0) {
    QFTrcLog(3, "SCANEXTRACT = false cannot be enforced via ICAP. Scan failed");
    reply->rc = SEA_RC_SCAN_FAILED;
    std::snprintf(reply->text, sizeof reply->text, "%s", "Non-extraction of archives cannot be enforced via ICAP.");
    return;
  }
  if (!clean) {
    QFTrcLog(4, "%d of %d configured scanners are properliy initialized", worker->verified, worker->configured);
  }
  // With nothing verified every back-end is asked again; only a second failure fails the request.
  if (worker->verified == 0) {
    QFTrcLog(4, clean ? "Not all ICAP Backends initialized. Attempting Re-initializaiton"
                      : "No ICAP Backend initialized. Attempting Re-initializaiton");
    SeaInitializeBackends(worker);
    if (worker->verified == 0) {
      reply->rc = SEA_RC_SCAN_FAILED;
      std::snprintf(reply->text, sizeof reply->text, "%s", "No scan engine available. ICAP re-initialization failed");
      return;
    }
  }
  int primary = 0;
  int other = 1;
  // Example: alternation starts at the slot number minus 1, so slot 1 sends its first request to
  // slot 1 (the second back-end) and its next to slot 0. With HA-ONLY or configured 1, slot 0 is
  // always primary.
  if (worker->configured != 1 && !worker->ha_only && worker->alternation % 2 == 0) {
    primary = 1;
    other = 0;
  }
  int result = SeaScanBuffer(worker, data, length, primary, other, request, reply);
  // Counted after every attempted scan, whatever its result; a wrap at 2^32 keeps the even/odd
  // sequence going.
  ++worker->alternation;
  QFTrcLog(6, "SeaScanBuffer() returned 0x%x", static_cast<unsigned>(result));
  if (!clean) QFTrcLog(6, "SeaScanBuffer() End Case");
  // A CLEAN_BUFFER request whose object is reported infected is answered as a failed clean with
  // cleanable 0.
  if (clean && result == SEA_ICAP_INFECTED) {
    result = SEA_ICAP_CLEAN_FAILED;
    reply->cleanable = 0;
  }
  // The result decides rc here, overriding any rc set while the reply was handled; text and
  // virusname stay.
  switch (result) {
    case SEA_ICAP_CLEAN:
      reply->rc = SEA_RC_OK;
      break;
    case SEA_ICAP_INFECTED:
      reply->rc = SEA_RC_INFECTED;
      break;
    case SEA_ICAP_FAILED:
      reply->rc = SEA_RC_SCAN_FAILED;
      break;
    case SEA_ICAP_CLEAN_FAILED:
      reply->rc = SEA_RC_CLEAN_FAILED;
      break;
    default:
      QFTrcLog(6, "Scan failed with result 0x%x", static_cast<unsigned>(result));
      reply->rc = SEA_RC_SCAN_FAILED;
  }
}

int SeaScanBuffer(SeaIcapWorker* worker, uint8_t* data, size_t length, int primary, int other,
                  const SeaRequest& request, SeaReply* reply) {
  QFTrcLog(7, "SeaScanBuffer(): Entering");
  // Zeroed by calloc, so the object name copied below is terminated and unset fields read 0;
  // SeaHandleRespmodReply closes and frees ctx.
  IcapCtx* ctx = static_cast<IcapCtx*>(std::calloc(1, sizeof(IcapCtx)));
  if (ctx == nullptr) {
    QFTrcLog(3, "SeaScanBuffer(): Memory allocation failed (ctx)");
    return SEA_ICAP_FAILED;
  }
  ctx->one = 1;
  ctx->one8408 = 1;
  ctx->data = data;
  ctx->length = length;
  const size_t name_length = strnlen(request.Object, sizeof request.Object);
  std::memcpy(ctx->object, request.Object, name_length < sizeof ctx->object ? name_length : sizeof ctx->object - 1);
  auto fill = [](IcapBlock* block, const IcapBackend& b) {
    block->tls = b.server.tls;
    block->port = b.server.port;
    // Only the low 16 bits are kept: a preview of -1 becomes 0xFFFF.
    block->preview = static_cast<uint16_t>(b.preview & 0xFFFF);
    std::memcpy(block->host, b.server.host, sizeof block->host);
    std::memcpy(block->path, b.server.path, sizeof block->path);
    block->connTimeout = b.connTimeout;
    block->operTimeout = b.operTimeout;
    std::memcpy(block->service, b.service, sizeof block->service);
  };
  const IcapBackend* b = worker->backend;
  fill(&ctx->block[0], b[primary]);
  ctx->count = 1;
  // The other back-end goes in only when configured is 2; count tells the library how many blocks
  // are filled.
  if (worker->configured == 2) {
    fill(&ctx->block[1], b[other]);
    ctx->count = 2;
  }
  QFTrcLog(7, "SeaScanBuffer(): Sending %s, %ld bytes to %s/%s, ctx: 0x%lx SSLctx: 0x%lx", ctx->object,
           static_cast<long>(length), b[primary].url, b[other].url,
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(ctx)),
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(worker->tls)));
  int status = worker->respmod(ctx, worker->tls);
  QFTrcLog(7, "SeaScanBuffer(): libcheckpost rc=%d", status);
  // Read now because SeaHandleRespmodReply frees ctx.
  const uint32_t used = ctx->backendUsed;
  int result = SeaHandleRespmodReply(worker, ctx, status, primary, other, reply);
  QFTrcLog(7, "SeaScanBuffer(): Scan rc=%d, result=%s, Backend used: %d", reply->rc, reply->text,
           static_cast<int>(used));
  // A back-end that answered but was never verified is verified now.
  if ((used == 1 && worker->backend[primary].service[0] == '\0') ||
      (used == 2 && worker->backend[other].service[0] == '\0')) {
    SeaInitializeBackends(worker);
  }
  return result;
}

// Every path, including the allocation failure, ends with closeCtx and free on ctx; the caller
// must not touch ctx afterwards.
int SeaHandleRespmodReply(SeaIcapWorker* worker, IcapCtx* ctx, int status, int primary, int other, SeaReply* reply) {
  char name[kQfThreatNameSize] = {};
  int result = SEA_ICAP_CLEAN;
  const std::string object = Field(ctx->object, sizeof ctx->object);
  // Each known transport failure gets its own text; any other failing status reads "Unknown
  // reason".
  if (status != ICAP_STATUS_OK) {
    QFTrcLog(7, "SeaHandleRespmodReply(): libcheckpost.respmod returned %d", status);
    const char* text = "Scan failed: Unknown reason";
    switch (status) {
      case ICAP_STATUS_CONNECT: text = "Failed to connect to virus scanner(s)"; break;
      case ICAP_STATUS_SEND: text = "Failed to send file to virus scanner(s)"; break;
      case ICAP_STATUS_RECEIVE: text = "Failed to receive response from virus scanner(s)"; break;
      case ICAP_STATUS_SERVER: text = "Server-side error"; break;
    }
    reply->rc = SEA_RC_SCAN_FAILED;
    std::snprintf(reply->text, sizeof reply->text, "%s", text);
    result = SEA_ICAP_FAILED;
  } else {
    // backendUsed names the block that answered: 1 the request's primary back-end, 2 the other.
    const IcapBackend* answered = ctx->backendUsed == 1   ? &worker->backend[primary]
                                  : ctx->backendUsed == 2 ? &worker->backend[other]
                                                          : nullptr;
    // ICAP 204 means clean. So does ICAP 200 with HTTP 200 from a back-end whose service text
    // holds the marker string; an unknown backendUsed rules that second case out.
    const bool webwasher_clean = ctx->icapRC == 200 && ctx->httpRC == 200 && answered != nullptr &&
                                 std::strstr(answered->service, "Webwasher") != nullptr;
    if (ctx->icapRC == 204 || webwasher_clean) {
      QFTrcLog(7, "SeaHandleRespmodReply(): icapRC=%d, httpRC=%d, backendUsed=%d", static_cast<int>(ctx->icapRC),
               static_cast<int>(ctx->httpRC), static_cast<int>(ctx->backendUsed));
      QFTrcLog(7, "SeaHandleRespmodReply(): File %s is CLEAN", object.c_str());
      reply->infections = 0;
      reply->rc = SEA_RC_OK;
      std::snprintf(reply->text, sizeof reply->text, "%s", "File is clean");
    } else {
      const std::string headers = Field(ctx->headers, sizeof ctx->headers);
      QFTrcLog(7, "SeaHandleRespmodReply(): Server returned ICAP %d and HTTP %d. Analyzing headers: %s",
               static_cast<int>(ctx->icapRC), static_cast<int>(ctx->httpRC), headers.c_str());
      int32_t infected = 0;
      int32_t cleaned = 0;
      // Header parsing returns 0 on success, and without the plug-in the headers count as
      // unparsed. Parsed headers with no infection leave result CLEAN, and SeaIcapScan then sets
      // the rc.
      int parsed = worker->header != nullptr ? worker->header(ctx, &infected, &cleaned, name) : 1;
      // Forced terminator, whatever the plug-in wrote into name.
      name[sizeof name - 1] = '\0';
      if (parsed == 0) {
        QFTrcLog(7, "SeaHandleRespmodReply(): Infected: %d, virusname: %s", infected, name);
        if (infected > 0) {
          QFTrcLog(6, "SeaHandleRespmodReply(): Malware \"%s\" found in file \"%s\"", name, object.c_str());
          Infected(reply, name);
          result = SEA_ICAP_INFECTED;
        }
      } else {
        QFTrcLog(5, "SeaHandleRespmodReply(): Parsing of Headers failed");
        const size_t res_body = headers.find("res-body");
        // No res-body, or a null-body after it, means there is no page to read, so the object
        // counts as infected without a name. Example: "res-hdr=0, null-body=75".
        if (res_body == std::string::npos || headers.find("null-body", res_body) != std::string::npos) {
          QFTrcLog(6, "SeaHandleRespmodReply(): Malware found in file \"%s\"", object.c_str());
          Infected(reply, "Malware (could not retrieve name)");
          result = SEA_ICAP_INFECTED;
        } else {
          // The block page.
          const int content_length = HlpGetHeaderIntValue(headers.c_str(), "Content-Length", -1);
          // The unsigned cast folds a missing header (-1) into the too-long case: -1 becomes
          // 4294967295, above 8192. The page is still read afterwards.
          if (static_cast<unsigned>(content_length) > static_cast<unsigned>(kBlockPageMaxLength)) {
            QFTrcLog(5, "SeaHandleRespmodReply(): Parsing of HTML failed - HTML response too long");
            reply->infections = 1;
            std::snprintf(reply->text, sizeof reply->text, "%s", "Virus name could not be extracted");
          }
          std::unique_ptr<IcapCtx, FreeDeleter> fake(static_cast<IcapCtx*>(std::calloc(1, sizeof(IcapCtx))));
          // Room for the page and its terminator.
          std::unique_ptr<uint8_t, FreeDeleter> page(static_cast<uint8_t*>(std::calloc(1, kBlockPageSize + 1)));
          if (!fake || !page) {
            QFTrcLog(5, "SeaHandleRespmodReply(): Failed to allocate fakeCtx");
            std::snprintf(reply->text, sizeof reply->text, "%s", "Failed to allocate fakeCtx");
            reply->rc = SEA_RC_SCAN_FAILED;
            worker->closeCtx(ctx);
            std::free(ctx);
            return SEA_ICAP_FAILED;
          }
          // Only the first kIcapCtxCopySize bytes of ctx are copied. The copy's data and length
          // then point at page, so getDataChunks fills the 4096-byte page instead of the request
          // buffer.
          std::memcpy(fake.get(), ctx, kIcapCtxCopySize);
          fake->data = page.get();
          fake->length = kBlockPageSize;
          QFTrcLog(5, "SeaHandleRespmodReply(): Getting data chunks. SSLctx:0x%lx",
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(worker->tls)));
          worker->getDataChunks(fake.get());
          // Terminated at byte 4096 so the HTML parser reads a string even from a full page.
          page.get()[kBlockPageSize] = 0;
          const char* body = reinterpret_cast<const char*>(page.get());
          // Fallbacks in order: a name from the HTML plug-in, then HTTP 403 as infected without a
          // name, else a failed scan.
          if (worker->html != nullptr && worker->html(body, name) == 0) {
            name[sizeof name - 1] = '\0';
            Infected(reply, name);
            result = SEA_ICAP_INFECTED;
            QFTrcLog(5, "SeaHandleRespmodReply(): Extracted virus name %s from HTML reply", name);
          } else if (fake->httpRC == 403) {
            Infected(reply, "Failed to extract malware name.");
            result = SEA_ICAP_INFECTED;
          } else {
            std::snprintf(reply->text, sizeof reply->text, "%s", "Parsing of server response failed.");
            reply->rc = SEA_RC_SCAN_FAILED;
            result = SEA_ICAP_FAILED;
          }
        }
      }
      // cleaned is set only through the header plug-in, so this runs only after that plug-in ran.
      // Failing to fetch the cleaned data overrides the verdict with a failed clean.
      if (cleaned == 1) {
        QFTrcLog(7, "SeaHandleRespmodReply(): File was cleaned");
        if (worker->getDataChunks(ctx) != 0) {
          QFTrcLog(3, "SeaHandleRespmodReply(): Failed to get cleaned data");
          result = SEA_ICAP_CLEAN_FAILED;
          reply->rc = SEA_RC_CLEAN_FAILED;
        }
      }
    }
  }
  worker->closeCtx(ctx);
  std::free(ctx);
  return result;
}
