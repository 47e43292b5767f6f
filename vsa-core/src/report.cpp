// Reporting of one scan. Texts that come from outside (object names from end users, threat names
// from engines) reach the scan log and the ePO log only as cleaned fields, and the alert scripts
// only as separate arguments.
#include "report.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "alerts.h"
#include "core_state.h"
#include "init_state.h"
#include "platform/system.h"
#include "quarantine.h"
#include "records.h"
#include "runtime/epologwriter.h"
#include "runtime/export_guard.h"
#include "runtime/log.h"
#include "scan_log.h"
#include "settings.h"
#include "vsa/engine_table.h"

namespace {

const char* script(const VsaOptText& value) { return value ? value->c_str() : nullptr; }

const char* or_empty(const char* text) { return text ? text : ""; }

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

// "<computer>/<SAP system id>: <text>", the threat-name field of vsa-core's ePO records.
std::string epo_text(const char* text) { return std::string(gComputerName) + "/" + gSID + ": " + text; }

void write_epo(int eventId, const char* object, const std::string& threat, const char* category, const char* type,
               const char* action) {
  if (!VsaEpoLogOn()) return;
  if (WriteEPOlogLine(gEpoLogPath.c_str(), gEPOmutex, EPO_SOURCE_VSA, eventId, object, threat.c_str(), type, category,
                      action, " ", " ") != 0) {
    QFTrcLog(QF_TRC_ERROR, "VsaScan(): Failed to write EPO log");
  }
}

// A copy of the object as the host handed it: the buffer, or the file it named. True only when
// the archive was written; a copy that cannot be made changes nothing else that is reported.
bool copy_to_quarantine(const VsaScanOutcome& o, const char* reason);
bool quarantine(const VsaScanOutcome& o, const char* reason) {
  bool written = false;
  qf::RunBestEffort("quarantine_buffer()", [&] { written = copy_to_quarantine(o, reason); });
  return written;
}
bool copy_to_quarantine(const VsaScanOutcome& o, const char* reason) {
  const VSA_SCANPARAM* sp = o.object;
  if (!sp) return false;
  const char* dir = gSettings.quarantinePath.c_str();
  const char* password = gSettings.quarantinePassword.c_str();
  if (sp->iObjectType == VSA_OBJECT_FILE) {
    // The host holds one copy of a file object at most: the bytes the scan read, or none.
    if (o.fileBytes) {
      return quarantine_file_bytes(sp->pszObjectName, o.fileBytes, o.fileLength, reason, dir, password) == 0;
    }
    if (o.fileTooLarge) {
      QFTrcLog(QF_TRC_ERROR, "quarantine_file(): %s is too large to read into memory; not quarantined",
               o.objectName);
      return false;
    }
    return quarantine_file(sp->pszObjectName, reason, dir, password) == 0;
  }
  return quarantine_buffer(sp->p_data, sp->ObjectLength, o.objectName, reason, dir, password) == 0;
}

const char* first_mime_type(const VSA_SCANINFO* si) {
  return si->uiScanned > 0 && si->p_contentinfo ? or_empty(si->p_contentinfo[0].pszMimeType) : "";
}
const char* first_threat(const VSA_SCANINFO* si) {
  return si->uiInfections > 0 && si->p_virusinfo ? or_empty(si->p_virusinfo[0].pszVirusName) : "";
}
const char* error_text(const VSA_SCANINFO* si) {
  return si->p_scanerror ? or_empty(si->p_scanerror->pszErrorText) : "";
}

// The scan-log line of the scan, with the ePO record and the quarantine that go with its kind.
std::string log_line(const VsaScanOutcome& o) {
  const VSA_SCANINFO* si = o.scanInfo;
  VsaScanLogEntry e;
  e.time = qf::platform::ctime_text(std::time(nullptr));
  e.sid = gSID;
  e.computer = gComputerName;
  e.object = o.objectName;
  e.mimeType = first_mime_type(si);
  if (gEngine == VSA_ENGINE_DUMMY || gNeverFailActive) {
    e.kind = VsaScanLogKind::kDummy;
  } else if (o.result == 0) {
    e.kind = o.failedOpen ? VsaScanLogKind::kCleanFailOpen : VsaScanLogKind::kClean;
    if (!o.failedOpen && gSettings.logClean) {
      QFTrcLog(QF_TRC_ERROR, "VsaScan(): Writing to EPOLOG");
      write_epo(EPO_EVENT_TASK_END, o.objectName, epo_text("File clean"), "ops.task.end", "none", "none");
    }
  } else if (o.result < 0) {
    QFTrcLog(QF_TRC_DEBUG, "VsaScan(): rc < 0");
    e.kind = VsaScanLogKind::kBlocked;
    e.detail = first_threat(si);
    if (o.result < -2) {
      write_epo(EPO_EVENT_DETECT, o.objectName, epo_text(e.detail.c_str()), "policy.detect", "app", "blocked");
    }
    // The line says what happened: a quarantine that failed (traced) leaves the object blocked.
    e.verdict = gSettings.quarantineOnBlocked && quarantine(o, e.detail.c_str()) ? "QUARANTINED" : "BLOCKED";
  } else {
    e.kind = VsaScanLogKind::kError;
    e.verdict = o.result == VSA_E_NOT_SCANNED ? "WARNING" : "ERROR";
    e.detail = error_text(si);
    // The record says "quarantined" only for an archive that was written.
    const bool quarantined = gSettings.quarantineOnError && quarantine(o, e.detail.c_str());
    const char* action = o.result == VSA_E_NOT_SCANNED ? "warning only" : quarantined ? "quarantined" : "blocked";
    write_epo(EPO_EVENT_SCAN_ERROR, o.objectName, epo_text(e.detail.c_str()), "ops.scan.error", "app", action);
  }
  return VsaFormatScanLogLine(e);
}

}  // namespace

void VsaReportScan(const VsaScanOutcome& o) {
  if (o.result > 0) report_error(o);
  if (!o.scanInfo) return;
  if (gbInit) {
    QFTrcLog(QF_TRC_DEBUG, "VsaScan(): Exiting with rc=%d, Scanned: %u, Infections: %u, Errors: %u, Engine: %llu",
             o.result, o.scanInfo->uiScanned, o.scanInfo->uiInfections, o.scanInfo->uiScanErrors,
             static_cast<unsigned long long>(o.slot));
    const std::string line = log_line(o);
    const char* logPath = o.options ? o.options->scanLogPath : nullptr;
    if (logPath && *logPath && gScanLogMutex) {
      VsaWriteScanLog(logPath, o.options->maxScanLogSizeMb, gScanLogMutex, line);
    }
  }
  if (o.scanInfo->uiInfections > 0) {
    const VSA_VIRUSINFO& first = o.scanInfo->p_virusinfo[0];
    const char* blocked = script(gSettings.onFileBlocked);
    QFTrcLog(QF_TRC_DEBUG, "VsaScan(): Virus name: %s. Calling %s", or_empty(first.pszVirusName),
             blocked ? blocked : "not defined");
    VsaRunAlert("ON_FILE_BLOCKED", blocked, VsaAlertForm::kBlockedFile, {o.objectName, or_empty(first.pszVirusName)});
  }
}
