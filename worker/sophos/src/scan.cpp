// One request: the archive rule, the sweep, for CLEAN_BUFFER the disinfection, and the reply built
// from the final status and the sweep's results. Both result enumerators are released once the
// reply is built.
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "runtime/log.h"
#include "runtime/utf16.h"

namespace {

// Every text field holds its terminator: at most 511 characters of text, 510 of virus name.
constexpr size_t kTextMax = sizeof(SeaReply::text) - 1;
// Two bytes short of the field, where kTextMax leaves one, so a copied name always has its
// terminator and one byte to spare.
constexpr size_t kVirusNameMax = sizeof(SeaReply::virusname) - 2;
// UTF-16 units offered to each engine text call; with the last one forced to zero, at most 260
// units of a location or name survive.
constexpr uint32_t kSaviTextSize = 261;

// Set by SeaSophosScan only after a successful disinfection, so that build_reply gives the cleaned
// reply.
constexpr SaviHResult kCleaned = 0x20040333;

const char* type_suffix(uint32_t type) {
  switch (type) {
    case 0:
      return " (Non-virus)";
    case 1:
      return " (Identity)";
    case 2:
      return " (Pattern)";
    case 3:
      return " (Macintosh)";
    default:
      return " (Malware)";
  }
}

// A text of the engine, converted (empty when it cannot be).
using TextCall = SaviHResult (*)(SaviSweepResult*, uint32_t, char16_t*, uint32_t*);
SaviHResult read_text(SaviSweepResult* item, TextCall call, std::string* out) {
  char16_t buffer[kSaviTextSize] = {};
  uint32_t length = 0;
  // A negative status is passed back with out untouched; any other status counts as success even
  // when the conversion then fails.
  SaviHResult status = call(item, kSaviTextSize, buffer, &length);
  if (status < 0) return status;
  buffer[kSaviTextSize - 1] = u'\0';
  if (!HlpUtf16ToUtf8(buffer, out)) out->clear();
  return status;
}

void copy_field(char* field, size_t max, const std::string& text) {
  std::string bounded;
  SeaAppendBounded(&bounded, text, max);
  // Copies the terminator as well, so field must hold max + 1 bytes.
  std::memcpy(field, bounded.c_str(), bounded.size() + 1);
}

// Reads one result into `item_text`; false when a call failed (what was built is kept).
bool read_item(SaviSweepResult* item, bool was, std::string* item_text, SeaReply* reply, bool* all_disinfectable) {
  // Each step stops at the first failing call, leaving item_text and virusname as far as they got,
  // e.g. 'loc is infected with ' after a failed name read.
  std::string location, name;
  if (read_text(item, item->vtbl->GetLocation, &location) < 0) return false;
  *item_text = location + (was ? " was infected with " : " is infected with ");
  if (read_text(item, item->vtbl->GetVirusName, &name) < 0) return false;
  *item_text += name;
  // Each result overwrites virusname, so after a sweep it holds the last name read.
  copy_field(reply->virusname, kVirusNameMax, name);
  uint32_t flag = 0;
  if (item->vtbl->IsDisinfectable(item, &flag) < 0) return false;
  // One result that is not disinfectable makes the whole sweep not cleanable; the flag is never
  // set back to true.
  if (!flag) *all_disinfectable = false;
  uint32_t type = 0;
  if (item->vtbl->GetVirusType(item, &type) < 0) return false;
  *item_text += type_suffix(type);
  return true;
}

void release(SaviEnum** list) {
  if (*list) (*list)->vtbl->Release(*list);
  *list = nullptr;
}

// The reply's text: the results' text with a suffix that always fits (the results are cut first).
void set_text_with_suffix(SeaReply* reply, const std::string& suffix) {
  std::string results(reply->text, strnlen(reply->text, sizeof reply->text));
  std::string text;
  // Room for the suffix is kept first: with ': 200 infections cleaned' (24 bytes) the results are
  // cut to 487, so the text is 511 with the suffix whole.
  SeaAppendBounded(&text, results, suffix.size() < kTextMax ? kTextMax - suffix.size() : 0);
  SeaAppendBounded(&text, suffix, kTextMax);
  copy_field(reply->text, kTextMax, text);
}

// Counters, text and name are cleared first, so the clean path's second read of the results does
// not add to the count from SeaSophosScan's first read, and no earlier name stays in an OK or
// error reply.
void build_reply(SaviHResult status, SaviEnum* sweep, SeaReply* reply) {
  reply->infections = 0;
  reply->detection = 0;
  reply->category = 0;
  reply->cleanable = 0;
  std::memset(reply->text, 0, sizeof reply->text);
  std::memset(reply->virusname, 0, sizeof reply->virusname);
  switch (static_cast<uint32_t>(status)) {
    case 0:
      std::snprintf(reply->text, sizeof reply->text, "%s", "Scan result: OK");
      reply->rc = SEA_RC_OK;
      return;
    case static_cast<uint32_t>(SAVI_S_VIRUS_FOUND):
      SeaReadSweepResults(sweep, reply, false);
      reply->rc = SEA_RC_INFECTED;
      return;
    case static_cast<uint32_t>(SAVI_S_DATA_TOO_OLD):
      QFTrcLog(6, "Scan failed. Virus data too old. Update engine and patterns.");
      std::snprintf(reply->text, sizeof reply->text, "%s", "Scan failed. Virus data too old. Update engine and patterns.");
      reply->rc = SEA_RC_SCAN_FAILED;
      return;
    case static_cast<uint32_t>(kCleaned): {
      // Reads the sweep's results, not the disinfection's, with was set so each entry says 'was
      // infected with'.
      SeaReadSweepResults(sweep, reply, true);
      char suffix[64];
      // One infection gives the singular suffix; any other count, zero included, prints as ': N
      // infections cleaned'.
      if (reply->infections == 1) {
        std::snprintf(suffix, sizeof suffix, "%s", ": infection cleaned");
      } else {
        std::snprintf(suffix, sizeof suffix, ": %d infections cleaned", static_cast<int>(reply->infections));
      }
      set_text_with_suffix(reply, suffix);
      reply->rc = SEA_RC_CLEANED;
      return;
    }
    case static_cast<uint32_t>(SAVI_E_DISINFECT_FAILED):
    case static_cast<uint32_t>(SAVI_E_NOT_CLEANABLE):
      SeaReadSweepResults(sweep, reply, false);
      set_text_with_suffix(reply, ": cleaning not possible");
      reply->rc = SEA_RC_CLEAN_FAILED;
      return;
    case static_cast<uint32_t>(SAVI_E_NOT_SUPPORTED):
      QFTrcLog(6, "Scan failed, action not supported");
      std::snprintf(reply->text, sizeof reply->text, "%s", "Scan failed: action not supported");
      reply->rc = SEA_RC_SCAN_FAILED;
      return;
    case static_cast<uint32_t>(SAVI_E_ENCRYPTED):
      QFTrcLog(6, "Scan could not be completed. The file is encrypted.");
      std::snprintf(reply->text, sizeof reply->text, "%s", "Scan could not be completed. The file is encrypted.");
      reply->rc = SEA_RC_NOT_SCANNED;
      return;
    default:
      QFTrcLog(6, "Scan failed with result 0x%x", static_cast<unsigned>(status));
      // Statuses without a case of their own get their text and result code from
      // SeaSaviErrorText's table, unknown ones included.
      reply->rc = SeaSaviErrorText(status, reply->text, sizeof reply->text);
      return;
  }
}

}  // namespace

void SeaAppendBounded(std::string* out, std::string_view text, size_t max) {
  if (out->size() >= max) return;
  size_t room = max - out->size();
  if (text.size() <= room) {
    out->append(text);
    return;
  }
  // n starts at room, so text[n] is the first byte left out; room 3 for 'ab' plus a three-byte
  // character gives n 3 on its second byte, backs to 2 and appends 'ab' alone.
  size_t n = room;
  // Back off to the start of the sequence that would be cut.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  out->append(text.substr(0, n));
}

int SeaReadSweepResults(SaviEnum* results, SeaReply* reply, bool was) {
  // Returns 9 without an enumerator, 5 when Reset or a result's call fails, 0 otherwise; the Reset
  // lets the clean path read the same sweep twice from its start.
  if (!results) return 9;
  if (results->vtbl->Reset(results) < 0) return 5;
  std::string text;
  bool all_disinfectable = true;
  int rc = 0;
  for (;;) {
    void* object = nullptr;
    uint32_t fetched = 0;
    if (results->vtbl->Next(results, 1, &object, &fetched) != SAVI_S_OK || !object) break;
    auto* item = static_cast<SaviSweepResult*>(object);
    std::string item_text;
    bool ok = read_item(item, was, &item_text, reply, &all_disinfectable);
    if (!item_text.empty()) {
      if (!text.empty()) SeaAppendBounded(&text, "; ", kTextMax);
      SeaAppendBounded(&text, item_text, kTextMax);
    }
    item->vtbl->Release(item);
    if (!ok) {
      rc = 5;
      break;
    }
    ++reply->infections;
  }
  copy_field(reply->text, kTextMax, text);
  if (reply->infections != 0) {
    reply->detection = 1;
    reply->category = 1;
  }
  // cleanable is 1 also when no result was read at all, since all_disinfectable starts true.
  reply->cleanable = all_disinfectable ? 1 : 0;
  return rc;
}

void SeaSophosScan(SeaSophosEngine* engine, SeaAction action, std::string_view object, uint32_t Parameter,
                   uint8_t* data, size_t length, SeaReply* reply) {
  // A failed archive rule is only logged; the sweep still runs with whatever rule the engine has.
  if (SeaSetExtractPolicy(engine, Parameter) != 0) QFTrcLog(3, "Failed to set archive extraction rule");
  // The request's length is 32 bits; the data frame bounds it.
  const uint32_t size = length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
  SaviEnum* sweep = nullptr;
  SaviEnum* disinfect = nullptr;
  SaviHResult status;
  std::u16string name;
  const bool converted = HlpUtf8ToUtf16(object, &name);
  if (!converted) {
    QFTrcLog(3, "Error converting object name to Unicode: 0x%x", 0u);
    // A name that is not UTF-8 never reaches the engine; this status goes through build_reply's
    // default case.
    status = SAVI_E_FAIL;
  } else {
    void* out = nullptr;
    status = engine->pSAVI->vtbl->SweepBuffer(engine->pSAVI, name.c_str(), size, data, &SAVI_IID_RESULTS, &out);
    sweep = static_cast<SaviEnum*>(out);
    QFTrcLog(6, "SweepBuffer() returned 0x%x", static_cast<unsigned>(status));
  }

  // Cleaning follows only a CLEAN_BUFFER sweep that found something, and only when every result
  // was disinfectable.
  if (action == SeaAction::CLEAN_BUFFER && status == SAVI_S_VIRUS_FOUND) {
    SeaReadSweepResults(sweep, reply, false);
    if (reply->cleanable) {
      QFTrcLog(6, "Virus present. Trying to clean it");
      void* out = nullptr;
      // Disinfects data in place: the request's frame holds the cleaned object afterwards.
      SaviHResult cleaned =
          engine->pSAVI->vtbl->DisinfectBuffer(engine->pSAVI, name.c_str(), size, data, &SAVI_IID_RESULTS, &out);
      disinfect = static_cast<SaviEnum*>(out);
      QFTrcLog(6, "DisinfectBuffer() returned 0x%x", static_cast<unsigned>(cleaned));
      // An object still found after disinfection and a failing call both give the clean-failed
      // reply.
      if (cleaned == SAVI_S_VIRUS_FOUND) {
        QFTrcLog(6, "Disinfection unavailable: buffer still infected");
        status = SAVI_E_DISINFECT_FAILED;
      } else if (cleaned < 0) {
        QFTrcLog(3, "Error encountered during buffer disinfection");
        status = SAVI_E_DISINFECT_FAILED;
      } else {
        QFTrcLog(6, "Disinfection was successful");
        status = kCleaned;
      }
    } else {
      QFTrcLog(6, "Virus present but the infection is not cleanable");
      status = SAVI_E_NOT_CLEANABLE;
    }
  }
  // Both enumerators are released only after build_reply, which reads the sweep's results; the
  // disinfection's results are never read.
  build_reply(status, sweep, reply);
  release(&disinfect);
  release(&sweep);
}
