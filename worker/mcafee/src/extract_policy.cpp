// Whether the engine opens archives is decided per request: the extract tag is taken out of the
// scan list before every scan and appended at its end when the request asks for extraction.
#include <cstring>

#include "internal.h"
#include "runtime/log.h"

namespace {

void remove_first(AV_PARAMLIST* list, AV_PARAM* entries, uint16_t tag) {
  for (uint16_t i = 0; i < list->count; ++i) {
    if (entries[i].tag != tag) continue;
    std::memmove(&entries[i], &entries[i + 1], (list->count - i - 1) * sizeof(AV_PARAM));
    --list->count;
    return;
  }
}

}  // namespace

int SetExtractPolicy(AV_PARAMLIST* list, uint32_t Parameter) {
  AV_PARAM* entries = AvListEntries(list);
  if (Parameter & 1u) {
    QFTrcLog(7, "SetExtractPolicy(): Extracting archives");
    remove_first(list, entries, AV_TAG_EXTRACT);
    // The scan list has room for AV_SCAN_LIST_ENTRIES; a full list keeps what it has.
    if (list->count < AV_SCAN_LIST_ENTRIES) {
      AV_PARAM& p = entries[list->count++];
      p.size = sizeof(AV_PARAM);
      p.tag = AV_TAG_EXTRACT;
      p.length = 0;
      p.value = 0;
    }
  } else {
    QFTrcLog(7, "SetExtractPolicy(): NOT Extracting archives");
    remove_first(list, entries, AV_TAG_EXTRACT);
  }
  return 0;
}
