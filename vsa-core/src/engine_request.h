// Requests to the control service's scan queue: the engine initialisation at start-up and the
// scan of one object. Each request uses a REQ socket of its own, created and destroyed within the
// call, with the configured time-out and retries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/wire.h"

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

// Sends the request record and the object's bytes and copies the reply's first SeaReply bytes into
// *reply. 0, or 1 with the failure's message text in *message.
int VsaSendScanRequest(const SeaRequest& request, const uint8_t* data, uint64_t length, int timeoutMs, SeaReply* reply,
                       std::string* message);
