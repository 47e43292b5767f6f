// The two readers of the engine text. Engine words are prefixes compared without regard to case;
// the number of workers follows the first ";" and is held to 1..25.
#include "engine_select.h"


#include <climits>
#include <cstdlib>
#include <cstring>

#include "core_state.h"
#include "runtime/log.h"
#include "runtime/strings.h"
#include "settings.h"
#include "vsa/engine_table.h"

// Starts at 1 and is overwritten only when a reader recognises the engine; an unknown engine
// leaves the previous count in place.
int gEngineInstances = 1;

namespace {

constexpr int kMaxWorkers = 25;

// Compares only as many characters as the word has, so "SOPHOS;4" and "SOPHOSX" both match
// "SOPHOS"; a text shorter than the word fails at its terminating zero.
bool starts_nocase(const char* text, const char* word) { return qf::strncasecmp(text, word, std::strlen(word)) == 0; }

// Matches the word anywhere in the text, so a "_MULTI" or "_SHARED" suffix is found after the
// worker count too.
bool contains_nocase(const char* text, const char* word) { return qf::strcasestr(text, word) != nullptr; }

// The number after the first ";", held to 1..25 and traced in the voice of its reader; 1 without ";".
int worker_count(const char* text, bool fromConfig) {
  const char* semicolon = std::strchr(text, ';');
  if (!semicolon) return 1;
  // strtol yields 0 for a non-numeric tail, so "ICAP;x" is traced as a request of 0 and gets 1
  // worker. The clamp keeps a long wider than int from being cut into a wrong value:
  // "ICAP;99999999999" becomes INT_MAX and then 25.
  long n = std::strtol(semicolon + 1, nullptr, 10);
  if (n < INT_MIN) n = INT_MIN;
  if (n > INT_MAX) n = INT_MAX;
  const int requested = static_cast<int>(n);
  if (requested < 1) {
    if (fromConfig) {
      QFTrcLog(QF_TRC_WARNING, "VsaReadConfigFile(): Requesting %d Engines in config file invalid, using 1", requested);
    } else {
      QFTrcLog(QF_TRC_WARNING, "VsaExtractEngine(): Requesting %d Engines in INITENGINES invalid, using 1", requested);
    }
    return 1;
  }
  if (requested > kMaxWorkers) {
    if (fromConfig) {
      QFTrcLog(QF_TRC_WARNING, "VsaReadConfigFiles(): Requesting %d Engines in config file invalid, using 25",
               requested);
    } else {
      QFTrcLog(QF_TRC_WARNING, "VsaExtractEngine(): Requesting %d Engines in INITENGINES invalid, using 25", requested);
    }
    return kMaxWorkers;
  }
  if (fromConfig) {
    QFTrcLog(QF_TRC_DEBUG, "VsaReadConfigFiles(): Requesting %d Engines in config file", requested);
  } else {
    QFTrcLog(QF_TRC_DEBUG, "VsaExtractEngine(): Requesting %d Engines in INITENGINES", requested);
  }
  return requested;
}

}  // namespace

// A null text reads as empty, which matches no engine word and ends with -1.
int VsaExtractEngine(const char* text) {
  if (!text) text = "";
  // Checked before the engine word, so "_MULTI" clears gSharedControl even when the engine turns
  // out to be unknown.
  if (contains_nocase(text, "_MULTI")) {
    QFTrcLog(QF_TRC_INFO, "VsaExtractEngine(): Requesting one engine and control per process");
    gSharedControl = 0;
  }
  // "TEST" must be the whole text here, while the configuration reader also takes it as a prefix.
  if (starts_nocase(text, "DUMMY") || qf::strcasecmp(text, "TEST") == 0) {
    gEngine = VSA_ENGINE_DUMMY;
    QFTrcLog(QF_TRC_INFO, "VsaExtractEngine(): Requesting DUMMY Engine in INITENGINES");
  } else if (starts_nocase(text, "CLAMAV")) {
    gEngine = VSA_ENGINE_CLAMAV;
    QFTrcLog(QF_TRC_INFO, "VsaExtractEngine(): Requesting ClamAV Engine in INITENGINES");
  } else if (starts_nocase(text, "ICAP")) {
    gEngine = VSA_ENGINE_ICAP;
    QFTrcLog(QF_TRC_INFO, "VsaExtractEngine(): Requesting ICAP Engine in INITENGINES");
  } else if (starts_nocase(text, "SOPHOS")) {
    gEngine = VSA_ENGINE_SOPHOS;
    QFTrcLog(QF_TRC_INFO, "VsaExtractEngine(): Requesting SOPHOS Engine in INITENGINES");
  } else if (starts_nocase(text, "MCAFEE")) {
    gEngine = VSA_ENGINE_MCAFEE;
    QFTrcLog(QF_TRC_INFO, "VsaExtractEngine(): Requesting MCAFEE Engine in INITENGINES");
  } else {
    QFTrcLog(QF_TRC_ERROR, "VsaExtractEngine(): Unknown Engine %s in INITENGINES", text);
    gEngine = VSA_ENGINE_NONE;
    return -1;
  }
  // Reached only for a known engine.
  gEngineInstances = worker_count(text, false);
  // Sets gSharedControl to 0 just as "_MULTI" does, but only after a known engine.
  if (contains_nocase(text, "_SHARED")) {
    QFTrcLog(QF_TRC_INFO, "VsaExtractEngine(): Requesting one engine/control per process");
    gSharedControl = 0;
  }
  return 0;
}

int VsaReadEngineFromConfig(const char* text, std::string* errorText) {
  if (!text) text = "";
  // Accepts "DUMM" as a prefix where the host reader needs "DUMMY". It knows no "_MULTI" or
  // "_SHARED" suffix and leaves gSharedControl alone.
  if (starts_nocase(text, "TEST") || starts_nocase(text, "DUMM")) {
    gEngine = VSA_ENGINE_DUMMY;
    QFTrcLog(QF_TRC_INFO, "VsaReadConfigFile(): Requesting DUMMY Engine in config file");
  } else if (starts_nocase(text, "ICAP")) {
    gEngine = VSA_ENGINE_ICAP;
    QFTrcLog(QF_TRC_INFO, "VsaReadConfigFile(): Requesting ICAP Engine in config file");
  } else if (starts_nocase(text, "SOPHOS")) {
    gEngine = VSA_ENGINE_SOPHOS;
    QFTrcLog(QF_TRC_INFO, "VsaReadConfigFile(): Requesting SOPHOS Engine in config file");
  } else if (starts_nocase(text, "CLAMAV")) {
    gEngine = VSA_ENGINE_CLAMAV;
    QFTrcLog(QF_TRC_INFO, "VsaReadConfigFile(): Requesting CLAMAV Engine in config file");
  } else if (starts_nocase(text, "MCAFEE")) {
    gEngine = VSA_ENGINE_MCAFEE;
    QFTrcLog(QF_TRC_INFO, "VsaReadConfigFile(): Requesting MCAFEE Engine in config file");
  } else {
    QFTrcLog(QF_TRC_ERROR, "VsaReadConfigFile(): Unknown Engine %s in config file", text);
    gEngine = VSA_ENGINE_NONE;
    // The error text is optional; a null pointer gets only the trace line.
    if (errorText) *errorText = "Unknown Engine in config file";
    return -1;
  }
  // true makes the count's warnings and debug lines speak as the configuration reader.
  gEngineInstances = worker_count(text, true);
  return 0;
}
