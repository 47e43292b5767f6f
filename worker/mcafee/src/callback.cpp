// The engine's event callback: while AVScanObject runs, every name, detection, nesting step,
// object I/O request and final state arrives here and is turned into the reply record.
//
// The nesting level is the engine's to report, but scan_info holds only AV_MAX_LEVELS entries:
// the index is clamped and the count never drops below zero, so a deeper archive (or an engine
// that leaves a level it never entered) cannot write outside the record.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "runtime/log.h"

namespace {

SeaMcAfeeEngine* g_active = nullptr;

// Longest indentation of the log lines (two spaces per object being scanned).
constexpr size_t kPrefixLimit = 256;

AV_LEVELINFO& current_level(AV_SCANINFO* info) {
  uint32_t index = info->level < AV_MAX_LEVELS ? info->level : AV_MAX_LEVELS - 1;
  return info->levels[index];
}

void clear_level(AV_LEVELINFO* level, uint32_t flags2) {
  level->name = 0;
  level->flags1 = 0;
  level->flags2 = flags2;
}

std::string text_of(uint64_t value) {
  const char* text = AvPointer<const char>(value);
  return text ? text : "";
}

void not_scanned(SeaMcAfeeEngine* engine, uint64_t number) {
  std::string error = SeaEngineErrorText(number);
  QFTrcLog(6, "SeaCallback(): %s*not* scanned (error: %lu: %s)", engine->prefix.c_str(),
           static_cast<unsigned long>(number), error.c_str());
  // An empty object cannot be scanned and is taken as clean: the final OK state reports it.
  if (number == AV_ERR_ZERO_LENGTH) return;
  SeaReply* r = engine->result;
  r->rc = SEA_RC_NOT_SCANNED;
  std::snprintf(r->text, sizeof r->text, "%s could not be scanned: %s", engine->object_name.c_str(), error.c_str());
}

void detected(SeaMcAfeeEngine* engine, const AV_DETECTION* detection) {
  if (!detection) return;
  std::string name = text_of(detection->name);
  QFTrcLog(6, "SeaCallback(): %sis infected with %s", engine->prefix.c_str(), name.c_str());
  SeaReply* r = engine->result;
  r->rc = SEA_RC_INFECTED;
  r->infections += 1;
  r->detection = 1;
  r->category = SeaDetectionCategory(detection->type);
  SeaCopyField(r->text, SeaDetectionText(detection->type, engine->object_name, name));
  r->cleanable = (r->cleanable && detection->cleanable) ? 1 : 0;
  SeaCopyField(r->virusname, name);
}

void not_cleaned(SeaMcAfeeEngine* engine, uint64_t number) {
  std::string error = SeaEngineErrorText(number);
  QFTrcLog(6, "SeaCallback(): %s*not* cleaned (error: %lu: %s)", engine->prefix.c_str(),
           static_cast<unsigned long>(number), error.c_str());
  SeaReply* r = engine->result;
  r->rc = SEA_RC_CLEAN_FAILED;
  std::snprintf(r->text, sizeof r->text, "%s could not be cleaned: %s", engine->object_name.c_str(), error.c_str());
}

void repaired(SeaMcAfeeEngine* engine, const AV_REPAIR* repair) {
  QFTrcLog(6, "SeaCallback(): %s was repaired", engine->object_name.c_str());
  AV_SCANINFO* info = engine->scan_info.get();
  if (!repair || repair->scope != AV_REPAIR_SCOPE_LEVELS) {
    clear_level(&current_level(info), 1);
    return;
  }
  uint32_t top = info->level < AV_MAX_LEVELS ? info->level : AV_MAX_LEVELS - 1;
  uint32_t bottom = repair->level < top ? repair->level : top;
  for (uint32_t level = bottom; level <= top; ++level) clear_level(&info->levels[level], 1);
}

void done(SeaMcAfeeEngine* engine, uint64_t state) {
  SeaReply* r = engine->result;
  if (state == AV_DONE_OK) {
    QFTrcLog(6, "SeaCallback(): %s is OK", engine->object_name.c_str());
    // Only a result nothing has been found for yet is reported clean: a member that is OK does
    // not undo a detection in another member.
    if (r->rc == SEA_RC_OK) {
      r->infections = 0;
      r->detection = 0;
      r->category = 0;
      r->cleanable = 0;
      SeaCopyField(r->text, "Scan result: OK");
      r->virusname[0] = '\0';
    }
  } else if (state == AV_DONE_INFECTED) {
    QFTrcLog(6, "SeaCallback(): %s is not OK", engine->object_name.c_str());
  } else {
    QFTrcLog(6, "SeaCallback(): %s was not scanned", engine->object_name.c_str());
  }
  if (engine->prefix.size() >= 2) engine->prefix.resize(engine->prefix.size() - 2);
}

void enter(AV_SCANINFO* info, uint64_t reported) {
  if (info->level < UINT32_MAX) ++info->level;
  if (info->level != reported) {
    QFTrcLog(7, "SeaCallback(): nesting level %u, engine reports %lu", info->level,
             static_cast<unsigned long>(reported));
  }
}

void leave(AV_SCANINFO* info, uint64_t reported) {
  if (info->level != reported) {
    QFTrcLog(7, "SeaCallback(): nesting level %u, engine leaves %lu", info->level,
             static_cast<unsigned long>(reported));
  }
  if (info->level > 0) --info->level;
}

}  // namespace

SeaMcAfeeEngine* SeaActiveEngine() { return g_active; }
void SeaSetActiveEngine(SeaMcAfeeEngine* engine) { g_active = engine; }

int32_t SeaCallback(uint64_t context, uint16_t event, uint64_t param1, uint64_t param2) {
  SeaMcAfeeEngine* engine = g_active;
  // Outside a scan, or with a context that is not this scan's state, there is nothing to fill.
  if (!engine || !engine->result || context != AvValue(engine->scan_info.get())) return 0;
  AV_SCANINFO* info = engine->scan_info.get();
  switch (event) {
    case AV_EV_ASK_REPAIR:
    case AV_EV_ASK_DELETE:
    case AV_EV_ASK_RENAME:
    case AV_EV_ASK_CONTINUE:
      return info->clean_failed ? 1 : 0;
    case AV_EV_PASSES:
      QFTrcLog(6, "SeaCallback(): %swas scanned in %d passes", engine->prefix.c_str(), static_cast<int>(param2));
      return 0;
    case AV_EV_OBJECT_NAME:
      QFTrcLog(6, "SeaCallback(): %s%s ... ", engine->prefix.c_str(), text_of(param2).c_str());
      if (engine->prefix.size() < kPrefixLimit) engine->prefix += "  ";
      return 0;
    case AV_EV_OPENED:
    case AV_EV_CLOSED:
      return 0;
    case AV_EV_NOT_SCANNED:
      not_scanned(engine, param2);
      return 0;
    case AV_EV_DETECTED:
      detected(engine, AvPointer<const AV_DETECTION>(param2));
      return 0;
    case AV_EV_NOT_CLEANED:
      not_cleaned(engine, param2);
      return 0;
    case AV_EV_REPAIRED:
      repaired(engine, AvPointer<const AV_REPAIR>(param2));
      return 0;
    case AV_EV_IO:
      SeaObjectIo(engine, AvPointer<AV_IOREQUEST>(param2));
      return 0;
    case AV_EV_LEVEL_RESET:
      clear_level(&current_level(info), 0);
      return 0;
    case AV_EV_ENTER:
      enter(info, param2);
      return 0;
    case AV_EV_LEAVE:
      leave(info, param2);
      return 0;
    case AV_EV_DONE:
      done(engine, param2);
      return 0;
    default:
      QFTrcLog(6, "SeaCallback(): %sReceived message 0x%x param1:0x%x param2:0x%lx", engine->prefix.c_str(),
               static_cast<unsigned>(event), static_cast<unsigned>(param1 & 0xFFFFFFFFu),
               static_cast<unsigned long>(param2 & 0xFFFFFFFFu));
      return 0;
  }
}
