// The configuration keys of vsa-core: defaults, the reset at every initialisation that reads the
// configuration (some keys keep their value for as long as the library stays loaded), and the INI
// handler. Every key is one row of a table; a key in the wrong section is no key at all.
#include "settings.h"


#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/log.h"
#include "runtime/strings.h"

// The single process-wide settings record. Table rows write into it, and VsaSetDefaults replaces
// it.
VsaSettings gSettings;
// Starts at 1. The shown code only ever sets it to 1, from INITENGINES.
int gSharedControl = 1;

namespace {

// A case-insensitive substring test.
bool contains_nocase(const char* text, const char* word) { return qf::strcasestr(text, word) != nullptr; }

const char* on_off(int value) { return value ? "enabled" : "disabled"; }

// Copies a text key; false (traced) when memory ran out.
bool store_text(VsaOptText* field, const char* value, const char* key) {
  // Building the string may throw std::bad_alloc. Catching it lets the INI callback return -1
  // instead of letting the exception pass through the parser.
  try {
    *field = std::string(value);
    return true;
  } catch (const std::bad_alloc&) {
    QFTrcLog(QF_TRC_ERROR, "VsaCallbackReadConfig(): Memory allocation failed for %s", key);
    return false;
  }
}

// A list key: switched on by its first value; a later file cannot switch it off.
int store_list(VsaOptText* field, const char* value, const char* key, const char* ignored) {
  // A value equal to `ignored` leaves the field as it was. An unset list then stays unset, and
  // VsaFillScanOptions reads an unset list as switched off.
  if (ignored && std::strcmp(value, ignored) == 0) return 0;
  // The -1 goes back through the table row to VsaCallbackReadConfig's caller.
  if (!store_text(field, value, key)) return -1;
  QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Read %s for %s", value, key);
  return 0;
}

// Unlike store_text, a failed allocation clears the script and returns 0. Reading goes on, with
// that alert left off.
int store_script(VsaOptText* field, const char* value, const char* key) {
  try {
    *field = std::string(value);
  } catch (const std::bad_alloc&) {
    // reset() leaves no old script behind, so a failed read cannot leave a stale command active.
    field->reset();
    QFTrcLog(QF_TRC_WARNING, "VsaCallbackReadConfig(): malloc() failed for %s. Alert disabled", key);
    return 0;
  }
  QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Read %s for %s", value, key);
  return 0;
}

// atoi gives 0 for text that is not a number, so such a value switches detection off.
int store_switch_traced(int* field, const char* value, const char* wording) {
  *field = std::atoi(value);
  QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Detecting %s as active content is %s", wording, on_off(*field));
  return 0;
}

}  // namespace

// The product is taken in 64 bits before clamping. Example: 3000000 s gives 3000000000 ms, which
// becomes INT32_MAX, 2147483647.
int VsaSecondsToMs(int64_t seconds) {
  const int64_t ms = seconds * 1000;
  return static_cast<int>(std::clamp<int64_t>(ms, INT32_MIN, INT32_MAX));
}

namespace {

// Base 0 lets the prefix choose: "0x1F90" is read as hex, "010" as octal, anything else as
// decimal. Text without digits gives 0.
int read_port(const char* value) { return static_cast<int>(std::strtol(value, nullptr, 0)); }

// One configuration key. apply gets the raw value text and returns 0, or -1 when a text could not
// be stored.
struct KeyRow {
  const char* section;
  const char* key;
  int (*apply)(const char* value);
};

// Short accessor for the table's lambdas. They capture nothing, so they convert to the plain
// function pointer KeyRow holds.
VsaSettings& S() { return gSettings; }

// Active-content switches share one trace form; the wording names what is detected.
// clang-format off
#define QF_ACTIVE(KEY, FIELD, WORDING) \
  {"ACTIVECONTENT", KEY, [](const char* v) { return store_switch_traced(&S().FIELD, v, WORDING); }}
// clang-format on

const KeyRow kKeys[] = {
    // [INIT]
    {"INIT", "INITDIRECTORY",
     [](const char* v) {
       // A directory the host set wins, and the file's value is ignored. Marking the value as read
       // from the file lets VsaFreeConfigFileParams release it later.
       if (S().srcInitDirectory == VSA_SRC_HOST) return 0;
       if (!store_text(&S().initDirectory, v, "INITDIRECTORY")) return -1;
       S().srcInitDirectory = VSA_SRC_FILE;
       QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Read %s for INITDIRECTORY", v);
       return 0;
     }},
    {"INIT", "INITENGINES",
     [](const char* v) {
       // The host's engine list wins over the file's, as with the directory.
       if (S().srcInitEngines == VSA_SRC_HOST) return 0;
       if (!store_text(&S().initEngines, v, "INITENGINES")) return -1;
       S().srcInitEngines = VSA_SRC_FILE;
       // "_SHARED" may appear anywhere in the engine list, in any case.
       if (contains_nocase(v, "_SHARED")) gSharedControl = 1;
       QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Read %s for INITENGINES", v);
       return 0;
     }},
    {"INIT", "INITSERVERS",
     [](const char* v) {
       if (S().srcInitServers == VSA_SRC_HOST) return 0;
       // Stored apart from the host's server list, so the two can coexist and only this one is
       // freed with the file's settings.
       if (!store_text(&S().fileInitServers, v, "INITSERVERS")) return -1;
       S().srcInitServers = VSA_SRC_FILE;
       return 0;
     }},
    {"INIT", "INITTEMP_PATH",
     [](const char* v) {
       if (S().srcTempDir == VSA_SRC_HOST) return 0;
       if (!store_text(&S().fileTempDir, v, "INITTEMP_PATH")) return -1;
       // tempDir holds at most VSA_PATH_MAX characters of the value. fileTempDir keeps the whole
       // text.
       S().tempDir.assign(v, strnlen(v, VSA_PATH_MAX));
       S().srcTempDir = VSA_SRC_FILE;
       return 0;
     }},
    {"INIT", "SERVICE_MODE",
     [](const char* v) {
       // The trace is written for any value, "0" included. Only the field holds the number.
       S().serviceMode = std::atoi(v);
       QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Control runs as a service");
       return 0;
     }},
    {"INIT", "SAPCARPATH",
     [](const char* v) {
       // There is no host check here. A later value replaces an earlier one, and
       // VsaFreeConfigFileParams always frees it.
       if (!store_text(&S().sapcarPath, v, "SAPCARPATH")) return -1;
       S().srcSapcarPath = VSA_SRC_FILE;
       return 0;
     }},
    {"INIT", "INITTIMEOUT",
     [](const char* v) {
       if (S().srcInitTimeout == VSA_SRC_HOST) return 0;
       // The key is in seconds. Example: "30" becomes 30000 ms, and huge values stop at INT32_MAX.
       S().startupTimeoutMs = VsaSecondsToMs(std::atoi(v));
       S().srcInitTimeout = VSA_SRC_FILE;
       QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Read %s s for timeout", v);
       return 0;
     }},
    {"INIT", "NEVERFAIL",
     [](const char* v) {
       // Any value switches it on, "0" included; say so loudly, an operator may mean "off".
       S().neverFail = true;
       // NEVERFAIL also forces FAIL_OPEN 1. A FAIL_OPEN key read after it replaces that, so the
       // order of keys in the file matters.
       S().failOpen = 1;
       QFTrcLog(QF_TRC_WARNING, "VsaCallbackReadConfig(): WARNING: NEVERFAIL is active (value \"%s\")", v);
       return 0;
     }},
    {"INIT", "MAX_VSA_PROCESSES",
     [](const char* v) {
       S().maxVsaProcesses = std::atoi(v);
       QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Read %s s for MAX_VSA_PROCESSES", v);
       return 0;
     }},
    {"INIT", "QUEUE_IP",
     [](const char* v) {
       // Only the first VSA_QUEUE_IP_MAX characters are kept.
       S().queueIp.assign(v, strnlen(v, VSA_QUEUE_IP_MAX));
       QFTrcLog(QF_TRC_INFO, "%s): Read %s for QUEUE IP", "VsaCallbackReadConfig", v);
       return 0;
     }},
    {"INIT", "SCAN_QUEUE_PORT",
     [](const char* v) {
       // See read_port: "0x" and leading-zero forms are accepted.
       S().scanQueuePort = read_port(v);
       QFTrcLog(QF_TRC_INFO, "%s): Read %d for SCAN QUEUE PORT", "VsaCallbackReadConfig", S().scanQueuePort);
       return 0;
     }},
    {"INIT", "CONTROL_QUEUE_PORT",
     [](const char* v) {
       S().controlQueuePort = read_port(v);
       QFTrcLog(QF_TRC_INFO, "%s): Read %d for CONTROL QUEUE PORT", "VsaCallbackReadConfig", S().controlQueuePort);
       return 0;
     }},
    // [SCAN]
    {"SCAN", "RETRIES", [](const char* v) { return S().retries = std::atoi(v), 0; }},
    {"SCAN", "SCANBESTEFFORT", [](const char* v) { return S().scanBestEffort = std::atoi(v), 0; }},
    {"SCAN", "SCANALLFILES", [](const char* v) { return S().scanAllFiles = std::atoi(v), 0; }},
    {"SCAN", "SCANEXTRACT", [](const char* v) { return S().scanExtract = std::atoi(v), 0; }},
    {"SCAN", "SCANBASE64", [](const char* v) { return S().scanBase64 = std::atoi(v), 0; }},
    {"SCAN", "SCANUUENCODED", [](const char* v) { return S().scanUuencoded = std::atoi(v), 0; }},
    {"SCAN", "SCANEXTRACT_DEPTH",
     [](const char* v) {
       // No range check here. VsaExtractionDepth bounds the value when a scan runs.
       S().scanExtractDepth = std::atoi(v);
       QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Read %d for SCANEXTRACT_DEPTH", S().scanExtractDepth);
       return 0;
     }},
    {"SCAN", "MAXSIZE_KB", [](const char* v) { return S().maxSizeKb = std::atoll(v), 0; }},
    {"SCAN", "BLOCKACTIVECONTENT", [](const char* v) { return S().blockActiveContent = std::atoi(v), 0; }},
    {"SCAN", "BLOCKENCRYPTED", [](const char* v) { return S().blockEncrypted = std::atoi(v), 0; }},
    {"SCAN", "CHECKCONTENT", [](const char* v) { return S().checkContent = std::atoi(v), 0; }},
    {"SCAN", "CHECKMIMETYPE", [](const char* v) { return S().checkMimeType = std::atoi(v), 0; }},
    {"SCAN", "ENFORCE_MIME_EXTENSION_MATCH",
     [](const char* v) { return S().enforceMimeExtensionMatch = std::atoi(v), 0; }},
    {"SCAN", "LONGMIMETYPES", [](const char* v) { return S().longMimeTypes = std::atoi(v), 0; }},
    {"SCAN", "SCANMIMETYPES", [](const char* v) { return store_list(&S().scanMimeTypes, v, "SCANMIMETYPES", "*/*"); }},
    {"SCAN", "BLOCKMIMETYPES",
     [](const char* v) { return store_list(&S().blockMimeTypes, v, "BLOCKMIMETYPES", nullptr); }},
    {"SCAN", "SCANEXTENSIONS",
     [](const char* v) { return store_list(&S().scanExtensions, v, "SCANEXTENSIONS", "*.*"); }},
    {"SCAN", "BLOCKEXTENSIONS",
     [](const char* v) { return store_list(&S().blockExtensions, v, "BLOCKEXTENSIONS", nullptr); }},
    {"SCAN", "SCANLOGPATH", [](const char* v) { return store_list(&S().scanLogPath, v, "SCANLOGPATH", nullptr); }},
    {"SCAN", "MAX_SCANLOGSIZE_MB", [](const char* v) { return S().maxScanLogSizeMb = std::atoll(v), 0; }},
    {"SCAN", "MIMEMODE",
     [](const char* v) {
       // Any value other than "SECURE", in any case, selects MAGIC.
       S().mimeMode = qf::strcasecmp(v, "SECURE") == 0 ? VSA_MIME_SECURE : VSA_MIME_MAGIC;
       QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Read %s for MIMEMODE",
                S().mimeMode == VSA_MIME_SECURE ? "SECURE" : "MAGIC");
       return 0;
     }},
    {"SCAN", "HTMLDETECTION",
     [](const char* v) {
       // An unknown value falls back to SAFE rather than keeping the previous mode.
       if (qf::strcasecmp(v, "RESTRICTIVE") == 0) {
         S().htmlDetection = VSA_HTML_RESTRICTIVE;
         QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): HTMLDETECTION set to RESTRICTIVE");
       } else if (qf::strcasecmp(v, "LAX") == 0) {
         S().htmlDetection = VSA_HTML_LAX;
         QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): HTMLDETECTION set to LAX");
       } else {
         S().htmlDetection = VSA_HTML_SAFE;
         QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): HTMLDETECTION set to SAFE (default)");
       }
       return 0;
     }},
    {"SCAN", "BLOCKHTMLINPDF",
     [](const char* v) {
       S().blockHtmlInPdf = std::atoi(v);
       QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Blocking of HTML in PDF is %s", on_off(S().blockHtmlInPdf));
       return 0;
     }},
    {"SCAN", "SVGINHTML",
     [](const char* v) {
       // An unknown value leaves the previous mode in place.
       if (qf::strcasecmp(v, "SVG_XML") == 0) {
         S().svgInHtml = VSA_SVG_XML;
         QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): SVGMODE set to SVG_XML");
       } else if (qf::strcasecmp(v, "TEXT_HTML") == 0) {
         S().svgInHtml = VSA_SVG_TEXT_HTML;
         QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): SVGMODE set to TEXT_HTML");
       }
       return 0;
     }},
    {"SCAN", "HTMLINXML",
     [](const char* v) {
       // Only "HTML" sets it. No value switches it back off while the file is read.
       if (qf::strcasecmp(v, "HTML") == 0) {
         S().htmlInXml = true;
         QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): HTMLINXML set to HTML");
       }
       return 0;
     }},
    {"SCAN", "FAIL_OPEN",
     [](const char* v) {
       const int mode = std::atoi(v);
       // Anything other than 1 or 2, for example "3" or "yes", means 0, which is off. Read after
       // NEVERFAIL, this also undoes NEVERFAIL's FAIL_OPEN 1.
       S().failOpen = (mode == 1 || mode == 2) ? mode : 0;
       if (S().failOpen == 1) {
         QFTrcLog(QF_TRC_WARNING,
                  "VsaCallbackReadConfig(): WARNING: FAIL_OPEN is active. Failed scans will result in NOT_SCANNED "
                  "return code");
       } else if (S().failOpen == 2) {
         QFTrcLog(QF_TRC_WARNING,
                  "VsaCallbackReadConfig(): WARNING: FAIL_OPEN is in OVERRIDE MODE. Failed scans will result in the "
                  "file being accepted with NO WARNING");
       }
       return 0;
     }},
    {"SCAN", "SHORT_FILE_MIME_MODE",
     [](const char* v) {
       // An unknown value leaves the previous mode in place.
       if (qf::strcasecmp(v, "MAGIC") == 0) {
         S().shortFileMimeMode = VSA_SHORT_MAGIC;
         QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Use Magic MIME detection on short files");
       } else if (qf::strcasecmp(v, "CONTAINER") == 0) {
         S().shortFileMimeMode = VSA_SHORT_CONTAINER;
         QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Use container type on short files");
       } else if (qf::strcasecmp(v, "DISABLED") == 0) {
         S().shortFileMimeMode = VSA_SHORT_DISABLED;
         QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Disable MIME-checks on short files (<4 byte)");
       }
       return 0;
     }},
    {"SCAN", "OLEISACTIVECONTENT", [](const char* v) { return S().oleIsActiveContent = std::atoi(v), 0; }},
    {"SCAN", "POLICYBLOCKISVIRUS", [](const char* v) { return S().policyBlockIsVirus = std::atoi(v), 0; }},
    {"SCAN", "SCAN_TIMEOUT",
     [](const char* v) {
       // Stored as given, without the seconds-to-milliseconds conversion INITTIMEOUT goes through.
       S().scanTimeoutMs = std::atoi(v);
       QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Read %s for SCAN_TIMEOUT", v);
       return 0;
     }},
    {"SCAN", "ARCHIVE_SCANTIME_EXTRA_PER_MB",
     [](const char* v) {
       S().archiveExtraPerMb = std::atoi(v);
       QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Read %s for ARCHIVE_SCANTIME_EXTRA_PER_MB", v);
       return 0;
     }},
    {"SCAN", "ARCHIVE_SCANTIME_EXTRA_PER_ELEMENT_IN_ZIP",
     [](const char* v) {
       S().archiveExtraPerZipElement = std::atoi(v);
       // Records that the key was present at all, so a value of 0 can be told apart from a missing
       // key.
       S().perZipElementRead = true;
       QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Read %s for ARCHIVE_SCANTIME_EXTRA_PER_ELEMENT_IN_ZIP", v);
       return 0;
     }},
    // [UPDATE]
    {"UPDATE", "PATTERN_WARN_AGE",
     [](const char* v) {
       // The four age keys take whatever atoi gives. Text that is not a number becomes 0.
       S().patternWarnAge = std::atoi(v);
       QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Read %s for PATTERN_WARN_AGE", v);
       return 0;
     }},
    {"UPDATE", "PATTERN_BLOCK_AGE",
     [](const char* v) {
       S().patternBlockAge = std::atoi(v);
       QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Read %s for PATTERN_BLOCK_AGE", v);
       return 0;
     }},
    {"UPDATE", "ENGINE_WARN_AGE",
     [](const char* v) {
       S().engineWarnAge = std::atoi(v);
       QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Read %s for ENGINE_WARN_AGE", v);
       return 0;
     }},
    {"UPDATE", "ENGINE_BLOCK_AGE",
     [](const char* v) {
       S().engineBlockAge = std::atoi(v);
       QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Read %s for ENGINE_BLOCK_AGE", v);
       return 0;
     }},
    // [MISC]
    {"MISC", "LEGACY_MODE",
     [](const char* v) {
       S().legacyMode = std::atoi(v);
       QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Read %s for LEGACY_MODE", v);
       return 0;
     }},
    // [SCRIPTS]
    {"SCRIPTS", "ON_STARTUP", [](const char* v) { return store_script(&S().onStartup, v, "ON_STARTUP"); }},
    {"SCRIPTS", "ON_STARTUP_ERROR",
     [](const char* v) { return store_script(&S().onStartupError, v, "ON_STARTUP_ERROR"); }},
    {"SCRIPTS", "ON_PATTERNTOOOLD",
     [](const char* v) { return store_script(&S().onPatternTooOld, v, "ON_PATTERNTOOOLD"); }},
    {"SCRIPTS", "ON_ENGINETOOOLD",
     [](const char* v) { return store_script(&S().onEngineTooOld, v, "ON_ENGINETOOOLD"); }},
    {"SCRIPTS", "ON_FILE_BLOCKED",
     [](const char* v) { return store_script(&S().onFileBlocked, v, "ON_FILE_BLOCKED"); }},
    {"SCRIPTS", "ON_SCAN_ERROR", [](const char* v) { return store_script(&S().onScanError, v, "ON_SCAN_ERROR"); }},
    {"SCRIPTS", "ON_SHUTDOWN", [](const char* v) { return store_script(&S().onShutdown, v, "ON_SHUTDOWN"); }},
    // [EPO]
    {"EPO", "EPOLOG",
     [](const char* v) {
       S().epoLog = std::atoi(v);
       QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Read %d for EPOLOG", S().epoLog);
       return 0;
     }},
    {"EPO", "LOG_CLEAN",
     [](const char* v) {
       S().logClean = std::atoi(v);
       QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Read %d for LOG_CLEAN", S().logClean);
       return 0;
     }},
    // [ACTIVECONTENT]
    QF_ACTIVE("XML_JAVASCRIPT", xmlJavascript, "JavaScript in XML"),
    QF_ACTIVE("PDF_JAVASCRIPT", pdfJavascript, "JavaScript in PDF"),
    QF_ACTIVE("PDF_ACTIVEACTION", pdfActiveAction, "ActiveAction in PDF"),
    QF_ACTIVE("PDF_OPENACTION", pdfOpenAction, "OpenAction in PDF"),
    QF_ACTIVE("PDF_LAUNCH", pdfLaunch, "Launch in PDF"),
    QF_ACTIVE("PDF_ACROFORM", pdfAcroform, "Acroform in PDF"),
    QF_ACTIVE("PDF_RICHMEDIA", pdfRichMedia, "RichMedia in PDF"),
    QF_ACTIVE("MSOFFICE_MACRO", msofficeMacro, "Macros in MS Office documents"),
    QF_ACTIVE("MSOFFICE_SIGNED_MACRO", msofficeSignedMacro, "SIGNED Macros in MS Office documents"),
    QF_ACTIVE("MSOFFICE_OLE", msofficeOle, "OLE objects in MS Office documents"),
    QF_ACTIVE("MSOFFICE_DDE", msofficeDde, "DDE  in MS Office documents"),
    QF_ACTIVE("MSOFFICE_JAVA", msofficeJava, "Java in MS Office OOXML documents"),
    QF_ACTIVE("ZIP_JAVA", zipJava, "Java classes in ZIP archives"),
    QF_ACTIVE("HTML_SCRIPT", htmlScript, "Scripts in HTML"),
    QF_ACTIVE("HTML_EVENTHANDLER", htmlEventHandler, "Event-Handlers in HTML"),
    QF_ACTIVE("GIFAR", gifar, "Chameleon-Files"),
    QF_ACTIVE("FLASH", flash, "ShockWave/Flash"),
    QF_ACTIVE("XSLT", xslt, "XSLT"),
    QF_ACTIVE("SILVERLIGHT", silverlight, "Silverlight"),
    QF_ACTIVE("CSV_INJECTION", csvInjection, "CSV Injection"),
    QF_ACTIVE("EXECUTABLE", executable, "any executables"),
    {"ACTIVECONTENT", "CSV_SKIP_TOKENS",
     [](const char* v) {
       // Unlike the script keys, a failed copy here ends the key with -1.
       if (!store_text(&S().csvSkipTokens, v, "CSV_SKIP_TOKENS")) return -1;
       QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Skipping lines with %s from CSV Injection check", v);
       return 0;
     }},
    // [QUARANTINE]
    {"QUARANTINE", "ON_BLOCKED",
     [](const char* v) {
       S().quarantineOnBlocked = std::atoi(v);
       QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Quarantine on block is %s", on_off(S().quarantineOnBlocked));
       return 0;
     }},
    {"QUARANTINE", "ON_ERROR",
     [](const char* v) {
       S().quarantineOnError = std::atoi(v);
       QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Quarantine on error is %s", on_off(S().quarantineOnError));
       return 0;
     }},
    {"QUARANTINE", "QUARANTINEPATH",
     [](const char* v) {
       // Cut at VSA_PATH_MAX characters, like INITTEMP_PATH.
       S().quarantinePath.assign(v, strnlen(v, VSA_PATH_MAX));
       QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Read %s for QUARANTINEPATH", S().quarantinePath.c_str());
       return 0;
     }},
    {"QUARANTINE", "QUARANTINEPASSWORD",
     [](const char* v) {
       // A secret: stored, never traced.
       S().quarantinePassword.assign(v, strnlen(v, VSA_QUARANTINE_PASSWORD_MAX));
       return 0;
     }},
    // [TRACE]
    {"TRACE", "DUMPFILES",
     [](const char* v) {
       S().dumpFiles = std::atoi(v);
       QFTrcLog(QF_TRC_INFO, "VsaCallbackReadConfig(): Read %s for DUMPFILES", v);
       return 0;
     }},
};

#undef QF_ACTIVE

}  // namespace

// Builds a default record, carries over the listed fields and swaps it in. Every field not listed
// returns to its default, so a key missing from the file reverts at the next initialisation.
void VsaSetDefaults() {
  VsaSettings& old = gSettings;
  VsaSettings fresh;
  // Kept across initialisations of one loaded library.
  fresh.serviceMode = old.serviceMode;
  fresh.startupTimeoutMs = old.startupTimeoutMs;
  fresh.neverFail = old.neverFail;
  fresh.maxVsaProcesses = old.maxVsaProcesses;
  fresh.scanQueuePort = old.scanQueuePort;
  fresh.controlQueuePort = old.controlQueuePort;
  fresh.shortFileMimeMode = old.shortFileMimeMode;
  fresh.policyBlockIsVirus = old.policyBlockIsVirus;
  fresh.patternWarnAge = old.patternWarnAge;
  fresh.patternBlockAge = old.patternBlockAge;
  fresh.engineWarnAge = old.engineWarnAge;
  fresh.engineBlockAge = old.engineBlockAge;
  fresh.epoLog = old.epoLog;
  fresh.logClean = old.logClean;
  // Text fields are swapped rather than copied. The old record's copies are discarded anyway when
  // it is destroyed below.
  fresh.csvSkipTokens.swap(old.csvSkipTokens);
  fresh.quarantineOnBlocked = old.quarantineOnBlocked;
  fresh.quarantineOnError = old.quarantineOnError;
  fresh.quarantinePath.swap(old.quarantinePath);
  fresh.quarantinePassword.swap(old.quarantinePassword);
  fresh.dumpFiles = old.dumpFiles;
  fresh.queueIp.swap(old.queueIp);  // QFVsaInit sets it back itself
  // After the swap, fresh holds the previous record. It is destroyed on return, freeing the texts
  // that were not carried over.
  std::swap(gSettings, fresh);
}

// Releases texts read from the file. Anything the host supplied stays, so it outlives the file's
// settings.
void VsaFreeConfigFileParams() {
  QFTrcLog(QF_TRC_DEBUG, "VsaFreeConfigFileParams(): freeing memory allocated for config file parameters");
  VsaSettings& s = gSettings;
  // Only values marked as coming from the host are kept. Those read from the file, or never set,
  // are cleared.
  if (s.srcInitEngines != VSA_SRC_HOST) s.initEngines.reset();
  if (s.srcInitDirectory != VSA_SRC_HOST) s.initDirectory.reset();
  if (s.srcInitServers != VSA_SRC_HOST) s.fileInitServers.reset();
  if (s.srcTempDir != VSA_SRC_HOST) s.fileTempDir.reset();
  // From here on there is no host source, so these texts are always cleared. Options filled
  // afterwards see the lists as unset.
  s.sapcarPath.reset();
  s.scanMimeTypes.reset();
  s.blockMimeTypes.reset();
  s.scanExtensions.reset();
  s.blockExtensions.reset();
  s.onStartup.reset();
  s.onStartupError.reset();
  s.onFileBlocked.reset();
  s.onScanError.reset();
  s.onShutdown.reset();
  s.onPatternTooOld.reset();
}

// Returns what the matching row returned, 0 or -1. Null arguments, unknown keys and known keys
// under another section all return 0 and change nothing.
int VsaCallbackReadConfig(void* /*user*/, const char* section, const char* name, const char* value) {
  if (!section || !name || !value) return 0;
  for (const KeyRow& row : kKeys) {
    // Section and key are both compared case-insensitively. The first matching row wins.
    if (qf::strcasecmp(section, row.section) == 0 && qf::strcasecmp(name, row.key) == 0) return row.apply(value);
  }
  return 0;
}
