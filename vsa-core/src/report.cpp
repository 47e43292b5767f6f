// Reporting of one scan, in the order the host and the operators see it: the error record first
// (the host reads it), then the summary, then the blocked-file alert.
#include "report.h"

#include "alerts.h"
#include "core_state.h"
#include "records.h"
#include "runtime/log.h"
#include "settings.h"

namespace {

const char* script(const VsaOptText& value) { return value ? value->c_str() : nullptr; }

void report_error(const VsaScanOutcome& o) {
  const char* text = o.errorText && !o.errorText->empty() ? o.errorText->c_str() : nullptr;
  VSA_SCANERROR* error = nullptr;
  if (VsaSetScanError(o.callerTag, o.objectName, nullptr, static_cast<uint64_t>(o.result), text, &error) != 0 ||
      !o.scanInfo) {
    VsaFreeScanError(&error);
  } else {
    QFTrcLog(QF_TRC_DEBUG, "VsaScan(): Returning VSA_SCANERROR structure with ErrorText: \"%s\"", text ? text : "");
    o.scanInfo->p_scanerror = error;
    ++o.scanInfo->uiScanErrors;
    ++o.scanInfo->uiNotScanned;
  }
  VsaRunAlert("ON_SCAN_ERROR", script(gSettings.onScanError), VsaAlertForm::kTwoText, {o.objectName, text ? text : ""});
}

}  // namespace

void VsaReportScan(const VsaScanOutcome& o) {
  if (o.result > 0) report_error(o);
  if (!o.scanInfo) return;
  if (gbInit) {
    QFTrcLog(QF_TRC_DEBUG, "VsaScan(): Exiting with rc=%d, Scanned: %u, Infections: %u, Errors: %u, Engine: %llu",
             o.result, o.scanInfo->uiScanned, o.scanInfo->uiInfections, o.scanInfo->uiScanErrors,
             static_cast<unsigned long long>(o.slot));
  }
  if (o.scanInfo->uiInfections > 0) {
    const VSA_VIRUSINFO& first = o.scanInfo->p_virusinfo[0];
    const char* blocked = script(gSettings.onFileBlocked);
    QFTrcLog(QF_TRC_DEBUG, "VsaScan(): Virus name: %s. Calling %s", first.pszVirusName ? first.pszVirusName : "",
             blocked ? blocked : "not defined");
    VsaRunAlert("ON_FILE_BLOCKED", blocked, VsaAlertForm::kBlockedFile,
                {o.objectName, first.pszVirusName ? first.pszVirusName : ""});
  }
}
