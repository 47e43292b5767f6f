// Fuzzes what a worker does with a received message before its engine sees it: the split into
// frames, the copy of the request frame into the request buffer, and the reading of the record's
// text fields, which may arrive without their terminators. Input: frames as (length byte, bytes).
#include <czmq.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/wire.h"
#include "worker/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int kQuiet = (zsys_handler_set(nullptr), 0);
  (void)kQuiet;
  zmsg_t* msg = zmsg_new();
  for (size_t at = 0; at < size;) {
    size_t length = data[at++];
    if (length > size - at) length = size - at;
    zmsg_addmem(msg, data + at, length);
    at += length;
  }
  SeaReceivedRequest* request = SeaTakeRequest(&msg);
  if (msg != nullptr) abort();  // taken over on every path
  if (request == nullptr) return 0;
  uint8_t buffer[SEA_REQUEST_BUFFER_SIZE];
  SeaCopyRequestFrame(buffer, zframe_data(request->request), zframe_size(request->request));
  SeaRequest record;
  std::memcpy(&record, buffer, sizeof record);
  volatile size_t object = strnlen(record.Object, sizeof record.Object);
  volatile size_t sid = strnlen(record.SID, sizeof record.SID);
  size_t available = request->data != nullptr ? zframe_size(request->data) : 0;
  size_t length = record.Len < available ? record.Len : available;
  if (length > available) abort();
  (void)object;
  (void)sid;
  Sea_ppp_free_message(&request);
  return 0;
}
