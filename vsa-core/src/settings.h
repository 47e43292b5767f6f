// vsa-core's settings: every configuration key with its default and limits, the markers that
// remember whether the host's parameters fixed a value, and the INI handler that reads the keys.
// The settings are process-wide; they change only while an initialisation reads the configuration
// (under the initialisation lock), and scans read them without a lock.
#pragma once

#include <cstdint>
#include <string>

// A text setting that may be unset. (Not std::optional: GCC 12 reports false "maybe
// uninitialized" warnings for optional strings moved between settings records.)
struct VsaOptText {
  bool set = false;
  std::string value;
  explicit operator bool() const { return set; }
  const std::string* operator->() const { return &value; }
  const std::string& operator*() const { return value; }
  VsaOptText& operator=(std::string text) {
    value = std::move(text);
    set = true;
    return *this;
  }
  void reset() {
    set = false;
    value.clear();
  }
  void swap(VsaOptText& other) noexcept {
    std::swap(set, other.set);
    value.swap(other.value);
  }
  bool operator==(const VsaOptText&) const = default;
};

// Where the current value of a marked key came from.
enum VsaValueSource : int { VSA_SRC_NONE = 0, VSA_SRC_FILE = 1, VSA_SRC_HOST = 2 };

// Fixed capacities that callers and the configuration hash rely on (characters, without NUL).
inline constexpr size_t VSA_PATH_MAX = 259;
inline constexpr size_t VSA_INITSERVERS_MAX = 2047;
inline constexpr size_t VSA_QUEUE_IP_MAX = 1023;
inline constexpr size_t VSA_QUARANTINE_PASSWORD_MAX = 1023;

enum VsaMimeMode : int { VSA_MIME_MAGIC = 0, VSA_MIME_SECURE = 1 };
enum VsaHtmlDetection : int { VSA_HTML_LAX = 0, VSA_HTML_SAFE = 1, VSA_HTML_RESTRICTIVE = 2 };
enum VsaSvgInHtml : int { VSA_SVG_XML = 0, VSA_SVG_TEXT_HTML = 1 };
enum VsaShortFileMimeMode : int { VSA_SHORT_MAGIC = 0, VSA_SHORT_CONTAINER = 1, VSA_SHORT_DISABLED = 2 };

struct VsaSettings {
  // [INIT]
  VsaOptText initDirectory;    // applied to the base directory after the read
  VsaOptText initEngines;      // applied after the read
  VsaOptText fileInitServers;  // as read; < 2048 characters (checked after the read)
  std::string initServers;     // in force: from the host or the files, < 2048 characters
  VsaOptText fileTempDir;      // as read; applied after the read
  std::string tempDir;         // temporary directory, at most 259 characters
  int serviceMode = 0;         // kept
  VsaOptText sapcarPath;       // < 260 characters (checked after the read)
  bool sapcarConfigured = false;
  int startupTimeoutMs = 0;    // INITTIMEOUT x 1000; kept; 0 = engine default
  bool neverFail = false;      // kept
  int maxVsaProcesses = 1000;  // kept
  std::string queueIp = "127.0.0.1";
  int scanQueuePort = 10302;     // kept
  int controlQueuePort = 10304;  // kept
  // [SCAN]
  int retries = 3;
  int scanBestEffort = 0;
  int scanAllFiles = 0;
  int scanExtract = -1;  // -1 counts as on
  int scanBase64 = 1;
  int scanUuencoded = 1;
  int scanExtractDepth = 20;
  int64_t maxSizeKb = -1;  // -1 = no limit
  int blockActiveContent = 0;
  int blockEncrypted = 0;
  int checkContent = 0;
  int checkMimeType = 0;
  int enforceMimeExtensionMatch = 1;
  int longMimeTypes = 0;
  VsaOptText scanMimeTypes;  // a set list is switched on
  VsaOptText blockMimeTypes;
  VsaOptText scanExtensions;
  VsaOptText blockExtensions;
  VsaOptText scanLogPath;
  int64_t maxScanLogSizeMb = 10;
  int mimeMode = VSA_MIME_MAGIC;
  int htmlDetection = VSA_HTML_SAFE;
  int blockHtmlInPdf = 1;
  int svgInHtml = VSA_SVG_XML;
  bool htmlInXml = false;
  int failOpen = 0;                         // 1 warn, 2 override
  int shortFileMimeMode = VSA_SHORT_MAGIC;  // kept
  int oleIsActiveContent = 0;
  int policyBlockIsVirus = 0;  // kept
  int scanTimeoutMs = 90000;
  int archiveExtraPerMb = 1000;
  int archiveExtraPerZipElement = 200;
  bool perZipElementRead = false;  // the key was read: per-member time-out for ZIP
  // [UPDATE] days, -1 = off; kept
  int patternWarnAge = -1;
  int patternBlockAge = -1;
  int engineWarnAge = -1;
  int engineBlockAge = -1;
  // [MISC]
  int legacyMode = 0;
  // [SCRIPTS]
  VsaOptText onStartup;
  VsaOptText onStartupError;
  VsaOptText onPatternTooOld;
  VsaOptText onEngineTooOld;
  VsaOptText onFileBlocked;
  VsaOptText onScanError;
  VsaOptText onShutdown;
  // [EPO] kept
  int epoLog = 0;
  int logClean = 0;
  // [ACTIVECONTENT]
  int xmlJavascript = 1;
  int pdfJavascript = 1;
  int pdfActiveAction = 1;
  int pdfOpenAction = 1;
  int pdfLaunch = 1;
  int pdfAcroform = 1;
  int pdfRichMedia = 1;
  int msofficeMacro = 1;
  int msofficeSignedMacro = 1;
  int msofficeOle = 0;
  int msofficeDde = 1;
  int msofficeJava = 1;
  int zipJava = 1;
  int htmlScript = 1;
  int htmlEventHandler = 1;
  int gifar = 1;
  int flash = 1;
  int xslt = 1;
  int silverlight = 1;
  int csvInjection = 1;
  int executable = 1;
  VsaOptText csvSkipTokens;  // kept
  // [QUARANTINE] kept
  int quarantineOnBlocked = 0;
  int quarantineOnError = 0;
  std::string quarantinePath;      // at most 259 characters
  std::string quarantinePassword;  // at most 1023 characters; never traced
  // [TRACE]
  int dumpFiles = 0;  // kept

  // Source markers.
  int srcInitDirectory = VSA_SRC_NONE;
  int srcInitEngines = VSA_SRC_NONE;
  int srcInitServers = VSA_SRC_NONE;
  int srcTempDir = VSA_SRC_NONE;
  int srcSapcarPath = VSA_SRC_NONE;
  int srcInitTimeout = VSA_SRC_NONE;

  bool operator==(const VsaSettings&) const = default;
};

extern VsaSettings gSettings;

// Whether vsa-core writes ePO records and opens the ePO-log semaphore: only when EPOLOG is 1. One
// test for start, end and scan records alike, so that no other value turns on some of them only.
inline bool VsaEpoLogOn() { return gSettings.epoLog == 1; }

// Whether the control service is shared by all processes of one configuration; 1 at load, never
// reset by VsaSetDefaults.
extern int gSharedControl;

// Resets every setting that is not kept across initialisations and clears the source markers.
void VsaSetDefaults();
// Releases the texts read from the configuration files (values the host fixed stay).
void VsaFreeConfigFileParams();

// Seconds as milliseconds, held to the range of an int (a configured value must never overflow).
int VsaSecondsToMs(int64_t seconds);

// The INI handler of vsa-core's configuration: 0 for every line, -1 after a failed copy.
int VsaCallbackReadConfig(void* user, const char* section, const char* name, const char* value);
