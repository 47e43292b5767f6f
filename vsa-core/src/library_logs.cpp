// GLib log handlers per domain, added and removed by their ids. GLib's default handler is not
// replaced: GLib hands back a replaced default handler without its data, so a default handler the
// host set after ours could not be put back as it was; a handler per domain is removed exactly.
#include "library_logs.h"

#include <glib.h>

#include <iterator>
#include <mutex>

#include "runtime/log.h"

namespace {

constexpr size_t kDomains = std::size(VSA_ROUTED_LOG_DOMAINS);

std::mutex gRouteCS;
guint gHandlerIds[kDomains] = {};
bool gRouted = false;

const char* level_name(GLogLevelFlags level) {
  if (level & G_LOG_LEVEL_ERROR) return "ERROR";
  if (level & G_LOG_LEVEL_CRITICAL) return "CRITICAL";
  if (level & G_LOG_LEVEL_WARNING) return "WARNING";
  if (level & G_LOG_LEVEL_MESSAGE) return "Message";
  if (level & G_LOG_LEVEL_INFO) return "INFO";
  return "DEBUG";
}

// The line GLib's own handler would print, without the process prefix and the time.
void to_trace(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer /*unused*/) {
  const bool serious = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0;
  QFTrcLog(serious ? QF_TRC_ERROR : QF_TRC_INFO, "%s%s%s **: %s", domain ? domain : "", domain ? "-" : "",
           level_name(level), message ? message : "(no message)");
}

}  // namespace

void VsaRouteLibraryLogs() {
  std::lock_guard lock(gRouteCS);
  if (gRouted) return;
  const auto levels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
  for (size_t i = 0; i < kDomains; ++i) gHandlerIds[i] = g_log_set_handler(VSA_ROUTED_LOG_DOMAINS[i], levels, to_trace, nullptr);
  gRouted = true;
}

void VsaRestoreLibraryLogs() {
  std::lock_guard lock(gRouteCS);
  if (!gRouted) return;
  for (size_t i = 0; i < kDomains; ++i) {
    if (gHandlerIds[i] != 0) g_log_remove_handler(VSA_ROUTED_LOG_DOMAINS[i], gHandlerIds[i]);
    gHandlerIds[i] = 0;
  }
  gRouted = false;
}
