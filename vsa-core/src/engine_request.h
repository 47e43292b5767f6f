// Requests to the control service's scan queue: the engine initialisation at start-up and the
// scan of one object, with the configured time-out and retries. The INIT request uses a REQ socket
// of its own; scans keep one connection per engine slot from one scan to the next (scans of a slot
// never overlap: they hold its scan lock), which a failed attempt throws away and makes anew, and
// which the slot's end closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/wire.h"

typedef struct _zsock_t zsock_t;

struct VsaSettings;

// A reply frame as its record: the bytes the frame holds, zero behind them, every text terminated
// within its field.
void VsaReadInitReply(const void* data, size_t size, SeaInitReply* reply);
void VsaReadScanReply(const void* data, size_t size, SeaReply* reply);

// "tcp://<QUEUE_IP>:<SCAN_QUEUE_PORT>".
std::string VsaScanQueueEndpoint();

// Fills a scan request: action SCAN_BUFFER, or CLEAN_BUFFER when `clean`; Len the low 32 bits of
// the length; the SAP system id cut to 14 and the object name to 259 characters.
void VsaFillScanRequest(SeaRequest* request, bool clean, int32_t jobId, uint64_t length, bool extract, const char* sid,
                        const char* objectName);

// Sends the INIT request (one frame of SEA_INIT_REQUEST_SIZE bytes, 20000 ms per attempt) and
// copies the reply into *reply, zero-padded. 0, or 9 with the host's error text in *errorText.
int VsaSendInitRequest(SeaInitReply* reply, std::string* errorText);

// The engine request's time-out in milliseconds: SCAN_TIMEOUT, plus for an archive MIME type the
// per-member extra of a ZIP archive (only when that key was read from a configuration file) or
// else the per-MB extra on the length. Held to the range of an int.
int VsaEngineTimeout(const VsaSettings& settings, const char* mimeType, bool archive, uint64_t length,
                     uint64_t zipEntries);

// Whether a reply frame is the answer to `request`: a whole scan reply whose type word is the
// request's job id + SEA_MSG_REPLY. Anything else (a short or long frame, a stale or foreign
// answer) is not read at all.
bool VsaIsScanReplyFor(const SeaRequest& request, const void* frame, size_t size);

// Sends the request record and the object's bytes through the connection of the engine slot (a
// socket of the call's own for a number outside the slot table) and reads the reply into *reply
// once it has passed VsaIsScanReplyFor. The object's bytes are sent from `data` itself, never
// copied. 0, or 1 with the failure's message text in *message; std::bad_alloc when the memory that
// ZeroMQ needs to send the bytes is not there. The caller holds the slot's scan lock.
int VsaSendScanRequest(int slot, const SeaRequest& request, const uint8_t* data, uint64_t length, int timeoutMs,
                       SeaReply* reply, std::string* message);

// Closes the slot's connection, if it has one. The caller holds the slot's scan lock.
void VsaCloseSlotConnection(int slot);
// Closes the connection of every slot (vsa-core's last end).
void VsaCloseSlotConnections();
