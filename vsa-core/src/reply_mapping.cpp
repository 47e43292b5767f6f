// The worker's scan reply as the buffer scan's result: the return value, the outcome code left in
// the reply record, and the virus entry of a finding.
#include "reply_mapping.h"

#include "records.h"
#include "runtime/log.h"

// The worker's code is read into rc once, before a finding overwrites reply->rc, so the switch and
// the choice of action both see the original code.
int VsaMapScanReply(const VSA_SCANPARAM* sp, VSA_SCANINFO* si, const char* name, int32_t contentCode, SeaReply* reply,
                    std::string* message) {
  const int rc = reply->rc;
  switch (rc) {
    case SEA_RC_OK:
      return 0;
    case SEA_RC_INFECTED:
    case SEA_RC_CLEANED:
    case SEA_RC_CLEAN_FAILED: {
      // SEA_RC_CLEANED gives action 2, while SEA_RC_INFECTED and SEA_RC_CLEAN_FAILED both give 6;
      // the virus name is passed as both the name and the free text.
      const int32_t action = rc == SEA_RC_CLEANED ? 2 : 6;
      if (SetVirusInfo(si, name, sp->ObjectLength, reply->virusname, 0, reply->virusname, action,
                       static_cast<int32_t>(reply->detection), contentCode,
                       static_cast<int32_t>(reply->category)) != 0) {
        *message = "Failed to allocate virus info";
        return 1;
      }
      ++reply->infections;
      // All three finding codes leave SEA_RC_INFECTED in the reply and return -2.
      reply->rc = SEA_RC_INFECTED;
      *message = "Malware detected in virus scan";
      return -2;
    }
    case SEA_RC_ENGINE_ERROR:
      *message = reply->text;
      return 7;
    case SEA_RC_NOT_INITIALISED:
      *message = reply->text;
      return 5;
    case SEA_RC_SCAN_FAILED:
      *message = reply->text;
      return 13;
    case SEA_RC_BAD_PARAMETER:
      *message = reply->text;
      return 3;
    case SEA_RC_DATA_INVALID:
      *message = reply->text;
      return 6;
    case SEA_RC_NOT_SCANNED:
      *message = reply->text;
      return 14;
    default:
      // An unknown code is treated like SEA_RC_SCAN_FAILED and returns 13.
      QFTrcLog(QF_TRC_DEBUG, "VsaScanBuffer(): unknown SEA rc=%d", rc);
      *message = reply->text;
      return 13;
  }
}
