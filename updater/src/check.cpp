// One update check of one component: ask the update server for the latest package, download it,
// verify its MD5 sum, install it into a new version folder and publish that folder.
//
// Transfers verify the server's certificate and host name over HTTPS. Redirects are followed here,
// not by libcurl, so that each hop can be held to http/https on the same host (a redirect is how
// the server names the package's stamp, not a licence to fetch engine code from elsewhere).
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "platform/paths.h"
#include "platform/system.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/md5.h"
#include "runtime/strings.h"
#include "updater.h"

namespace {

constexpr int kMaxRedirects = 5;
constexpr size_t kStampLength = 11;
constexpr char kMd5Header[] = "x-content-md5";

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// What the transfer callbacks share.
struct Transfer {
  FILE* body = nullptr;
  int64_t received = 0;
  int64_t limit = 0;
  bool too_large = false;
};

const bool kCurlReady = (curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK);

std::string url_part(const std::string& url, CURLUPart part) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  char* value = nullptr;
  if (curl_url_get(u.get(), part, &value, 0) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Whether a redirect from `from` to `to` may be followed: http or https, the same host, and never
// from https down to http.
bool redirect_allowed(const std::string& from, const std::string& to, std::string* why) {
  std::string scheme = lower(url_part(to, CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    *why = "scheme '" + scheme + "' is not http or https";
    return false;
  }
  if (lower(url_part(from, CURLUPART_SCHEME)) == "https" && scheme == "http") {
    *why = "it leaves https";
    return false;
  }
  std::string a = lower(url_part(from, CURLUPART_HOST)), b = lower(url_part(to, CURLUPART_HOST));
  if (a.empty() || a != b) {
    *why = "host '" + b + "' is not the update server '" + a + "'";
    return false;
  }
  return true;
}

// The stamp characters a server may use; anything else (a query separator above all) would be
// sent back unescaped in the next request and break the age check.
bool stamp_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-' ||
         c == '_';
}

// The first bytes (at most `length`) of a small file of the engine folder, up to a NUL. A file
// that is not there is routine, no error: an installation that no package reached yet has no
// stamp, and a host without an update server never gets one. One that is there but cannot be read
// is traced with the system's text.
std::string read_small_file(const std::string& path, size_t length) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) {
      QFTrcLog(7, "UpdCheckForUpdate(): %s does not exist", path.c_str());
    } else {
      QFTrcLog(3, "UpdCheckForUpdate(): Cannot read %s: %s", path.c_str(), qf::platform::error_text(err).c_str());
    }
    return "";
  }
  std::string out(length, '\0');
  size_t got = 0;
  while (got < length) {
    ssize_t n = read(fd, out.data() + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      QFTrcLog(3, "UpdCheckForUpdate(): Cannot read %s: %s", path.c_str(), qf::platform::error_text(errno).c_str());
      got = 0;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  out.resize(got);
  return out.substr(0, out.find('\0'));
}

std::string read_stamp(const std::string& path) {
  std::string s = read_small_file(path, kStampLength);
  for (char c : s) {
    if (!stamp_char(c)) return "";
  }
  return s;
}

std::string printable(const std::string& text) {
  std::string out;
  for (char c : text) out += (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) ? c : '?';
  return out;
}

}  // namespace

std::string UpdRedactUrl(const std::string& url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + "***" + url.substr(at);
}

std::string UpdBuildUrl(int index, const std::string& have) {
  const bool configured = !gUpd.settings.server.empty();
  std::string url = configured ? "http://" + gUpd.settings.server
                               : "https://" + (gUpd.default_host.empty() ? std::string(kUpdDefaultHost) : gUpd.default_host);
  url += "/v1/update?component=";
  url += gUpd.program->component[index];
  url += "&version=latest";
  if (!have.empty()) {
    char* escaped = curl_easy_escape(nullptr, have.c_str(), static_cast<int>(have.size()));
    url += "&have=";
    url += escaped != nullptr ? escaped : "";
    curl_free(escaped);
  }
  if (configured) url += "&ssl=0";
  return url;
}

std::string UpdStampFromUrl(const std::string& url, const std::string& component) {
  size_t at = url.find(component);
  if (at == std::string::npos) return "";
  size_t start = at + component.size() + 1;
  if (start >= url.size()) return "";
  std::string stamp = url.substr(start, kStampLength);
  for (char c : stamp) {
    if (!stamp_char(c)) {
      QFTrcLog(4, "UpdCheckForUpdate(): The final URL carries no valid time stamp after %s", component.c_str());
      return "";
    }
  }
  return stamp;
}

size_t UpdReadHeader(char* data, size_t size, size_t count, void* /*user*/) {
  const size_t total = size * count;
  const size_t nameLength = sizeof kMd5Header - 1;
  if (total <= nameLength + 1 || data[nameLength] != ':' || qf::strncasecmp(data, kMd5Header, nameLength) != 0) {
    return total;
  }
  std::string value(data + nameLength + 1, total - nameLength - 1);
  size_t first = value.find_first_not_of(" \t");
  size_t last = value.find_last_not_of(" \t\r\n");
  value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
  if (value.size() > 32) value.resize(32);
  std::string path = UpdEnginePath("download.md5");
  std::string line = value + "  download\n";
  if (HlpDumpBufferToFile(line.data(), line.size(), path.c_str()) != 0) {
    QFTrcLog(3, "UpdReadHeader(): Failed to open the file %s for writing", path.c_str());
  }
  return total;
}

size_t UpdWriteBody(char* data, size_t size, size_t count, void* stream) {
  Transfer* t = static_cast<Transfer*>(stream);
  const size_t total = size * count;
  t->received += static_cast<int64_t>(total);
  if (t->limit > 0 && t->received > t->limit) {
    t->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  return fwrite(data, 1, total, t->body);
}

int UpdCheckMD5Sum() {
  std::string package = UpdEnginePath("download"), md5 = UpdEnginePath("download.md5");
  if (!qf::platform::path_exists(package.c_str())) {
    QFTrcLog(3, "UpdCheckMD5Sum(): The file %s doesn't exist", package.c_str());
    return -1;
  }
  if (!qf::platform::path_exists(md5.c_str())) {
    QFTrcLog(3, "UpdCheckMD5Sum(): The file %s doesn't exist", md5.c_str());
    return -1;
  }
  return CheckMD5(package.c_str(), md5.c_str());
}

int UpdStampAgeDays(const char* stamp, time_t now) {
  if (stamp == nullptr || strlen(stamp) < 8) return -1;
  int digits[8];
  for (int i = 0; i < 8; ++i) {
    if (stamp[i] < '0' || stamp[i] > '9') return -1;
    digits[i] = stamp[i] - '0';
  }
  struct tm t {};
  t.tm_year = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3] - 1900;
  t.tm_mon = digits[4] * 10 + digits[5] - 1;
  t.tm_mday = digits[6] * 10 + digits[7];
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 59;
  t.tm_isdst = -1;
  time_t then = mktime(&t);
  if (then == static_cast<time_t>(-1)) return -1;
  return static_cast<int>(difftime(now, then) / 86400.0);
}

void UpdAlertUpdateAge(int index, const char* stamp) {
  if (stamp == nullptr || *stamp == '\0') return;
  int days = UpdStampAgeDays(stamp, time(nullptr));
  if (index == UPD_PATTERN && days > 3) {
    QFTrcLog(1, "Alert: The last pattern update was %d days ago", days);
  } else if (index == UPD_ENGINE && days > gUpd.program->engine_age_days) {
    QFTrcLog(1, "Alert: The last engine update was %d days ago", days);
  }
}

namespace {

// Re-initialises the trace when the configuration file changed since the last look.
void check_config_change() {
  QFTrcLog(7, "Checking conf-file for change");
  int64_t mtime = UpdConfigMtime();
  if (mtime > gUpd.config_mtime) {
    QFTrcLog(7, "Configuration file change detected");
    gUpd.config_mtime = mtime;
    QFTrcInitFromFiles({UpdConfigPath(gUpd.basedir)}, QF_TRC_SUFFIX_UPDATER);
    QFTrcLog(5, "******************************************");
    QFTrcLog(5, "      IN-OPERATION TRACE ACTIVATION");
    QFTrcLog(5, "******************************************");
    QFTrcLog(6, "   Version %d.%d.%d.%d with PID %d", kUpdVersion[0], kUpdVersion[1], kUpdVersion[2], kUpdVersion[3],
             getpid());
  }
}

// Performs the request chain. Returns the curl result of the last hop; fills the code, the
// body size and the final URL. The download file holds the last hop's body.
CURLcode fetch(CURL* curl, const std::string& startUrl, Transfer* t, char* errorBuffer, long* code, double* size,
               std::string* finalUrl, const std::string& downloadPath) {
  std::string url = startUrl;
  for (int hop = 0;; ++hop) {
    errorBuffer[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, code);
    curl_off_t bytes = 0;
    curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &bytes);
    *size = static_cast<double>(bytes);
    *finalUrl = url;
    if (rc != CURLE_OK) {
      if (t->too_large) {
        snprintf(errorBuffer, CURL_ERROR_SIZE, "the package exceeds %" PRId64 " bytes", t->limit);
      }
      return rc;
    }
    char* location = nullptr;
    if (*code < 300 || *code >= 400 || curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
        location == nullptr) {
      return rc;
    }
    std::string next(location);
    std::string why;
    if (hop >= kMaxRedirects) {
      snprintf(errorBuffer, CURL_ERROR_SIZE, "more than %d redirects", kMaxRedirects);
      return CURLE_TOO_MANY_REDIRECTS;
    }
    if (!redirect_allowed(url, next, &why)) {
      snprintf(errorBuffer, CURL_ERROR_SIZE, "redirect to %s refused: %s", UpdRedactUrl(next).c_str(), why.c_str());
      return CURLE_UNSUPPORTED_PROTOCOL;
    }
    QFTrcLog(7, "UpdCheckForUpdate(): Redirected to %s", UpdRedactUrl(next).c_str());
    // The next hop's body replaces this one's.
    fflush(t->body);
    if (ftruncate(fileno(t->body), 0) != 0 || fseek(t->body, 0, SEEK_SET) != 0) {
      snprintf(errorBuffer, CURL_ERROR_SIZE, "cannot rewind %s", downloadPath.c_str());
      return CURLE_WRITE_ERROR;
    }
    t->received = 0;
    url = next;
  }
}

// Keeps the first error line of a check as its failure cause, without the routine's name. The
// installation traces two progress lines at the error level ("Unzipping ...", "Copying ..."), and
// the ENS roots their newest folders ("latest DAT-Dir: ..."): they are no cause.
void note_failure(int, const char* message) {
  if (!gUpd.failure.empty() || message == nullptr) return;
  std::string text(message);
  const size_t name = text.find("(): ");
  if (name != std::string::npos && name < 40 && text.find(' ') > name) text.erase(0, name + 4);
  // The folders an ENS root resolves to are traced at the error level too.
  if (text.rfind("Unzipping ", 0) == 0 || text.rfind("Copying ", 0) == 0 || text.rfind("latest ", 0) == 0) return;
  gUpd.failure = printable(text);
}

int check_for_update(int index) {
  const UpdProgram& program = *gUpd.program;
  const std::string component = program.component[index];
  check_config_change();

  // Every error traced from here on is the check's own; its first is the check's cause.
  QFTrcSetErrorSink(note_failure);
  if (program.has_local_sources && (gUpd.local_dat || gUpd.local_engine)) {
    if (UpdLoadLastModified() != 0) return -2;
  }
  if (program.id == UpdProgramId::kMcAfee) {
    const std::string latest = read_small_file(UpdEnginePath("latest_timestamp"), 11);
    QFTrcLog(7, "UpdCheckForUpdate(): latest timestamp= %ld", strtol(latest.c_str(), nullptr, 10));
  }
  const std::string stampPath = UpdEnginePath(component + "_timestamp");
  const std::string have = read_stamp(stampPath);

  time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) {
    QFTrcLog(3, "UpdCheckForUpdate(): time() failed, aborting the update");
    return -2;
  }
  char folder[32];
  snprintf(folder, sizeof folder, "%010llu", static_cast<unsigned long long>(now));
  if (!gUpd.local_problem[index].empty()) {
    gUpd.failure = gUpd.local_problem[index];
    QFTrcLog(3, "UpdCheckForUpdate(): %s", gUpd.failure.c_str());
    return -2;
  }
  if (program.has_local_sources) {
    if (gUpd.ens_dat || gUpd.ens_lib) ENSgetLatest();
    if ((index == UPD_PATTERN && gUpd.local_dat) || (index == UPD_ENGINE && gUpd.local_engine)) {
      return UpdLocalCheck(index, folder);
    }
  }
  if (UpdNoUpdateServer(gUpd.settings)) {
    // The marker names no host: a component without a local source has nothing to be asked.
    const std::string what = index == UPD_ENGINE ? "Engine" : "Virus data";
    QFTrcLog(6, "UpdCheckForUpdate(): %s not checked: SERVER holds NOUPDATE and no local source is set for %s",
             what.c_str(), component.c_str());
    UpdConsole(what + " not checked: SERVER holds NOUPDATE and no local source is set for it");
    UpdAlertUpdateAge(index, have.c_str());
    return 0;
  }

  std::unique_ptr<CURL, CurlDeleter> curl(kCurlReady ? curl_easy_init() : nullptr);
  if (!curl) {
    QFTrcLog(2, "UpdCheckForUpdate(): curl_easy_init() failed. Update process terminating");
    return -1;
  }
  const std::string downloadPath = UpdEnginePath("download");
  Transfer t;
  t.limit = gUpd.max_download_bytes;
  t.body = fopen(downloadPath.c_str(), "wbe");
  if (t.body == nullptr) {
    QFTrcLog(3, "UpdCheckForUpdate(): Failed to open the file %s for writing: %s", downloadPath.c_str(),
             qf::platform::error_text(errno).c_str());
    return -2;
  }
  if (program.has_local_sources) {
    QFTrcLog(7, "UpdCheckForUpdate(): Checking for updated extra.dat");
    if (isExtraDatNewer(gUpd.installed_times[LF_EXTRA])) {
      QFTrcLog(6, "UpdCheckForUpdate(): Updated extra.dat detected. Initiating update");
    }
  }
  const std::string url = UpdBuildUrl(index, have);
  unlink(UpdEnginePath("download.md5").c_str());

  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, UpdReadHeader);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, gUpd.transfer_timeout_s);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, gUpd.connect_timeout_s);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (!gUpd.settings.proxy.empty()) curl_easy_setopt(c, CURLOPT_PROXY, gUpd.settings.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, UpdWriteBody);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  if (!gUpd.settings.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, gUpd.settings.ca_file.c_str());
  if (gUpd.max_download_bytes > 0) {
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(gUpd.max_download_bytes));
  }

  QFTrcLog(6, "UpdCheckForUpdate(): Starting download from %s...", UpdRedactUrl(url).c_str());
  UpdConsole("UpdCheckForUpdate(): Starting download from " + UpdRedactUrl(url) + "...");
  long code = 0;
  double size = 0;
  std::string finalUrl;
  CURLcode rc = fetch(c, url, &t, errorBuffer, &code, &size, &finalUrl, downloadPath);
  QFTrcLog(7, "UpdCheckForUpdate(): Download ended");
  fflush(t.body);
  fclose(t.body);
  curl.reset();

  if (rc != CURLE_OK) {
    const char* why = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
    QFTrcLog(6, "UpdCheckForUpdate(): Could not get update. curl returned %d, RC=%ld, %s", static_cast<int>(rc), code,
             why);
    gUpd.failure = std::string("could not get the update: ") + printable(why);
    return -1;
  }

  if (code >= 400 || code < 200 || size <= 0) {
    QFTrcLog(6, "UpdCheckForUpdate(): Got no update (RC=%ld, %.0f bytes)", code, size);
    UpdConsole("Got no update");
    if (size > 0 && size < 80) {
      char text[81] = {};
      HlpReadBufferFromFile(text, 80, downloadPath.c_str());
      QFTrcLog(6, "UpdCheckForUpdate(): %s", printable(text).c_str());
    }
    UpdAlertUpdateAge(index, have.c_str());
    return 0;
  }

  QFTrcLog(6, "UpdCheckForUpdate(): Got the update: RC=%ld, %.0f bytes", code, size);
  char got[128];
  snprintf(got, sizeof got, "UpdCheckForUpdate(): Got an update: RC=%ld, %.0f bytes", code, size);
  UpdConsole(got);
  int md5 = UpdCheckMD5Sum();
  if (md5 != 0) {
    if (program.id == UpdProgramId::kSophos) {
      QFTrcLog(3, "UpdCheckForUpdate(): MD5 check failed. Aborting the update");
    } else if (md5 < 0) {
      QFTrcLog(3, "UpdCheckForUpdate(): Failed to run md5sum. Aborting the update");
    } else {
      QFTrcLog(3, "UpdCheckForUpdate(): The MD5 sum doesn't match. Aborting the update");
    }
    // A missing sum keeps the cause traced first (which file); a wrong one says so plainly.
    if (md5 > 0) gUpd.failure = "The MD5 sum doesn't match";
    return -2;
  }
  const std::string packagePath = UpdEnginePath(component);
  if (rename(downloadPath.c_str(), packagePath.c_str()) != 0) {
    QFTrcLog(3, "UpdCheckForUpdate(): Failed to move %s to %s: %s", downloadPath.c_str(), packagePath.c_str(),
             qf::platform::error_text(errno).c_str());
    return -2;
  }
  const std::string stamp = UpdStampFromUrl(finalUrl, component);
  QFTrcLog(6, "UpdCheckForUpdate(): Timestamp: %s", stamp.c_str());
  if (program.id == UpdProgramId::kSophos) {
    now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
      QFTrcLog(3, "UpdCheckForUpdate(): time() failed, aborting the update");
      return -2;
    }
    snprintf(folder, sizeof folder, "%010llu", static_cast<unsigned long long>(now));
    QFTrcLog(6, "UpdCheckForUpdate(): Install timestamp: %s", folder);
  }
  std::string installed;
  if (UpdInstallUpdate(index, folder, &installed) != 0) return -2;

  const std::string latestPath = UpdEnginePath("latest_timestamp");
  if (UpdPublishFile(latestPath, installed.data(), installed.size()) != 0) {
    QFTrcLog(3, "UpdCheckForUpdate(): Failed to open the file %s for writing: %s", latestPath.c_str(),
             qf::platform::error_text(errno).c_str());
    UpdCleanupAfterFailedInstall(installed.c_str());
    return -2;
  }
  // The new version is live from here on: a failure to record its stamp is no failed update
  // (the next check downloads the package again, which is harmless).
  char stampBytes[kStampLength] = {};
  memcpy(stampBytes, stamp.data(), std::min(stamp.size(), kStampLength));
  if (UpdPublishFile(stampPath, stampBytes, kStampLength) != 0) {
    QFTrcLog(3, "UpdCheckForUpdate(): Failed to open the file %s for writing: %s", stampPath.c_str(),
             qf::platform::error_text(errno).c_str());
  }
  (index == UPD_ENGINE ? gUpd.engine_version : gUpd.dat_version) = stamp.empty() ? installed : stamp;
  if (program.has_local_sources && (gUpd.local_dat || gUpd.local_engine)) UpdSaveLastModified();
  UpdConsole("Installed version " + installed);
  return 1;
}

}  // namespace

int UpdCheckForUpdate(int index) {
  gUpd.failure.clear();
  const int rc = check_for_update(index);
  QFTrcSetErrorSink(nullptr);
  if (rc < 0) {
    // A package that did not go live is of no further use; the next check fetches it anew.
    for (const std::string& name : {std::string("download"), std::string("download.md5"),
                                    std::string(gUpd.program->component[index])}) {
      unlink(UpdEnginePath(name).c_str());
    }
  }
  return rc;
}
