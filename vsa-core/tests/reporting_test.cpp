// What an operator sees after a scan, through the library as the adapter loads it and a control
// service that answers from the object's bytes: the result and scan information of an infected
// object, its scan-log line, its quarantine archive (opened with unzip and the password), the
// blocked-file alert with a hostile object name as one literal argument, ePO records of policy
// blocks and scan errors, worker errors softened by FAIL_OPEN, and the scan log rotating.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "archive_check.h"
#include "core_fixture.h"
#include "pdf_fixture.h"

namespace qf::coretest {
namespace {

constexpr char kPassword[] = "Qu4r;ant\"ine pw";

class Reporting : public BaseDirFixture {
 protected:
  void SetUp() override {
    BaseDirFixture::SetUp();
    std::filesystem::create_directories(base_ + "/mcafee");
    std::filesystem::create_directories(base_ + "/logs");
    std::filesystem::create_directories(base_ + "/quarantine");
    // Records every argument on a line of its own, so that a split or joined argument shows.
    const std::string script = base_ + "/custom_alerts/blocked.sh";
    write_file(script, "#!/bin/sh\n{ echo \"argc=$#\"; for a in \"$@\"; do echo \"[$a]\"; done; } >> '" + base_ +
                           "/blocked.args'\n");
    chmod(script.c_str(), 0755);
    add_alert_script("scanerror.sh");
  }
  std::string scan_log() const { return read_file(base_ + "/logs/scan.log"); }
  std::string epo_log() const { return read_file(base_ + "/mcafee/epolog"); }
  std::vector<std::string> quarantined() const { return files_ending_with(base_ + "/quarantine", "_quarantined.zip"); }
  std::string common_config() const {
    return "[SCAN]\nSCANLOGPATH=" + base_ + "/logs/scan.log\n[EPO]\nEPOLOG=1\n[QUARANTINE]\nQUARANTINEPATH=" + base_ +
           "/quarantine\nQUARANTINEPASSWORD=" + kPassword + "\n[SCRIPTS]\nON_FILE_BLOCKED=blocked.sh\n" +
           "ON_SCAN_ERROR=scanerror.sh\n";
  }
};

TEST_F(Reporting, AnInfectedObjectIsReportedEverywhereAnOperatorLooks) {
  install_fake_service(qf::names::kMcAfeeService);
  write_config("[INIT]\nINITENGINES=MCAFEE;1\nINITTIMEOUT=20\n" + common_config() +
               "[QUARANTINE]\nON_BLOCKED=1\n[SCAN]\nCHECKMIMETYPE=1\n");
  CoreLibrary core;
  VSA_INIT* init = nullptr;
  ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK) << (init ? init->pszErrorText : "") << trace();

  // An object name an attacker chose: quotes, a field separator and a command substitution.
  const std::string name = "my \"report\"; $(touch pwned) `id`.txt";
  const std::string data = "Invoice text with QF-FAKE-MALWARE inside\n";
  ASSERT_EQ(scan_buffer(core, init, name.c_str(), data), VSA_E_VIRUS_FOUND);
  ASSERT_EQ(info_->uiInfections, 1u);
  EXPECT_STREQ(info_->p_virusinfo[0].pszVirusName, "QF-Fake-Malware");
  EXPECT_STREQ(info_->p_virusinfo[0].pszObjectName, name.c_str());
  EXPECT_EQ(info_->p_scanerror, nullptr);

  // The scan log: one line, its separators where they belong.
  const std::string host = qf::platform::host_name();
  const std::string log = scan_log();
  EXPECT_TRUE(std::regex_match(
      log, std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4};" + sid_ + "@" + host +
                      ",my \"report\"_ \\$\\(touch pwned\\) `id`\\.txt;text/plain,"
                      "QUARANTINED;QF-Fake-Malware;\r\n")))
      << log;

  // The quarantine archive opens with unzip and the password: the object and its info member.
  const std::vector<std::string> archives = quarantined();
  ASSERT_EQ(archives.size(), 1u);
  const std::string base = "my_\"report\";_$(touch_pwned)_`id`_txt";
  EXPECT_EQ(archives[0].rfind(base_ + "/quarantine/" + base + "_" + std::to_string(getpid()), 0), 0u) << archives[0];
  bool ok = false;
  const auto files = unzip_with_password(archives[0], kPassword, base_ + "/out", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(files.at(base), data);
  EXPECT_EQ(files.at(base + "_info.txt"), "Filename: " + name + "\r\nBlocked because of: QF-Fake-Malware\r\n");
  unzip_with_password(archives[0], "not the password", base_ + "/out", &ok);
  EXPECT_FALSE(ok);

  // The blocked-file script got the name as one literal argument; nothing of it was run.
  EXPECT_EQ(read_file(base_ + "/blocked.args"), "argc=2\n[" + name + "]\n[QF-Fake-Malware]\n");
  EXPECT_FALSE(std::filesystem::exists(base_ + "/pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  // The trace shows the command in the form operators know.
  EXPECT_EQ(count_lines_with(trace(), "ON_FILE_BLOCKED: calling cmd.exe /s /c \"\"" + base_ +
                                          "/custom_alerts/blocked.sh \" \"\"\"" + name +
                                          "\"\"\" \"\"\"QF-Fake-Malware\"\"\"\""),
            1);
  // An engine finding is the worker's to report to ePO; vsa-core wrote its start record only.
  EXPECT_EQ(count_lines_with(epo_log(), "VSA;"), 1);

  // A policy block (extension against content) is reported to ePO, with a name that tries to
  // start records of its own.
  const std::string forged = "x\r\nVSA;1;202953;forged;\r\n.pdf";
  ASSERT_EQ(scan_buffer(core, init, forged.c_str(), "plain words\n"), VSA_E_BLOCKED_BY_POLICY);
  const std::string epo = epo_log();
  EXPECT_EQ(count_lines_with(epo, "VSA;"), 2);
  EXPECT_EQ(count_lines_with(epo, "forged"), 1);
  EXPECT_EQ(count_lines_with(epo, ";202954;x__VSA_1_202953_forged___.pdf;" + host + "/" + sid_ +
                                      ": Extension \".pdf\" does not match content \"text/plain\";policy.detect;app;"
                                      "blocked; ; \r"),
            1)
      << epo;
  EXPECT_EQ(count_lines_with(scan_log(), "\r"), 2);
  ASSERT_EQ(quarantined().size(), 2u);  // policy blocks are quarantined as well

  // The password is nowhere an operator or attacker could read it.
  for (const std::string& text : {trace(), scan_log(), epo_log(), read_file(base_ + "/blocked.args")}) {
    EXPECT_EQ(text.find(kPassword), std::string::npos);
  }
  release_info(core);
  EXPECT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
}

// A PDF whose labels never close outruns the encryption check's reading allowance before its
// trailer is known: a limit the object reached, refused by policy (or found active when the
// active-content check runs), whatever FAIL_OPEN says; never a scan error that FAIL_OPEN turns into
// a warning or an acceptance.
TEST_F(Reporting, ALimitTheObjectReachesIsNoScanErrorForFailOpen) {
  const auto service = start_service_mode("ICAP");
  ASSERT_NE(service, nullptr);
  struct Case {
    int failOpen;
    int blockActive;
    int result;
    const char* virus;
  } const cases[] = {
      {0, 0, VSA_E_BLOCKED_BY_POLICY, "PDF beyond the reading limits: active content could not be excluded"},
      {1, 0, VSA_E_BLOCKED_BY_POLICY, "PDF beyond the reading limits: active content could not be excluded"},
      {2, 0, VSA_E_BLOCKED_BY_POLICY, "PDF beyond the reading limits: active content could not be excluded"},
      {0, 1, VSA_E_ACTIVECONTENT_FOUND, "Active content (OpenAction) found in PDF"},
      {1, 1, VSA_E_ACTIVECONTENT_FOUND, "Active content (OpenAction) found in PDF"},
      {2, 1, VSA_E_ACTIVECONTENT_FOUND, "Active content (OpenAction) found in PDF"},
  };
  const std::string pdf = qf::pdftest::unclosed_labels_pdf(true);
  for (const Case& c : cases) {
    SCOPED_TRACE("FAIL_OPEN " + std::to_string(c.failOpen) + ", BLOCKACTIVECONTENT " + std::to_string(c.blockActive));
    std::filesystem::remove(base_ + "/alerts.log");
    write_config(service_config() + "[SCAN]\nBLOCKENCRYPTED=1\nFAIL_OPEN=" + std::to_string(c.failOpen) +
                 "\nBLOCKACTIVECONTENT=" + std::to_string(c.blockActive) + "\n[SCRIPTS]\nON_SCAN_ERROR=scanerror.sh\n");
    CoreLibrary core;
    VSA_INIT* init = nullptr;
    ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK) << (init ? init->pszErrorText : "");
    // The same scan reports an engine failure as FAIL_OPEN says.
    const int failed = scan_buffer(core, init, "order.txt", "QF-FAKE-RC=7; the engine gives up\n");
    EXPECT_EQ(failed, c.failOpen == 0 ? VSA_E_SCAN_FAILED : c.failOpen == 1 ? VSA_E_NOT_SCANNED : VSA_OK);

    EXPECT_EQ(scan_buffer(core, init, "report.pdf", pdf), c.result);
    EXPECT_EQ(info_->p_scanerror, nullptr);
    EXPECT_EQ(info_->uiClean, 0u);
    ASSERT_EQ(info_->uiInfections, 1u);
    EXPECT_STREQ(info_->p_virusinfo[0].pszVirusName, c.virus);
    EXPECT_EQ(count_lines_with(alerts(), "scanerror.sh|report.pdf"), 0);
    release_info(core);
    EXPECT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
  }
}

TEST_F(Reporting, AWorkerErrorIsAScanErrorThatFailOpenSoftens) {
  struct Case {
    int failOpen;
    int quarantineOnError;
    int result;
    const char* logTail;    // the scan-log line after the object name
    const char* epoAction;  // nullptr: no ePO record
    int alerts;
    int archives;
  };
  const Case cases[] = {
      {0, 0, VSA_E_SCAN_FAILED, ";text/plain,ERROR: forced result 7;\r\n", "blocked", 1, 0},
      {0, 1, VSA_E_SCAN_FAILED, ";text/plain,ERROR: forced result 7;\r\n", "quarantined", 1, 1},
      {1, 0, VSA_E_NOT_SCANNED, ";text/plain,WARNING: SCAN FAILED - Failing open with warning only;\r\n",
       "warning only", 2, 0},
      {2, 1, VSA_OK, ";text/plain;CLEAN (FAIL OPEN);\r\n", nullptr, 1, 0},
  };
  const auto service = start_service_mode("ICAP");
  ASSERT_NE(service, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failOpen * 10 + c.quarantineOnError);
    std::filesystem::remove(base_ + "/logs/scan.log");
    std::filesystem::remove(base_ + "/mcafee/epolog");
    std::filesystem::remove(base_ + "/alerts.log");
    for (const std::string& a : quarantined()) std::filesystem::remove(a);
    write_config(service_config() + common_config() + "[SCAN]\nFAIL_OPEN=" + std::to_string(c.failOpen) +
                 "\n[QUARANTINE]\nON_ERROR=" + std::to_string(c.quarantineOnError) + "\n");
    CoreLibrary core;
    VSA_INIT* init = nullptr;
    ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK) << (init ? init->pszErrorText : "");
    ASSERT_EQ(scan_buffer(core, init, "proof.txt", "QF-FAKE-MALWARE"), VSA_E_VIRUS_FOUND);
    std::filesystem::remove(base_ + "/logs/scan.log");

    EXPECT_EQ(scan_buffer(core, init, "order.txt", "QF-FAKE-RC=7; the engine gives up\n"), c.result);
    EXPECT_EQ(info_->uiScanned, 1u);
    if (c.result > 0) {
      ASSERT_NE(info_->p_scanerror, nullptr);
      EXPECT_EQ(info_->p_scanerror->iErrorCode, static_cast<uint64_t>(c.result));
      EXPECT_EQ(info_->uiScanErrors, 1u);
    } else {
      EXPECT_EQ(info_->uiClean, 1u);
    }
    const std::string log = scan_log();
    EXPECT_EQ(log.substr(log.find(',') + 1), "order.txt" + std::string(c.logTail)) << log;
    const std::string epo = epo_log();
    if (c.epoAction) {
      EXPECT_EQ(count_lines_with(epo, ";202956;order.txt;"), 1) << epo;
      EXPECT_EQ(count_lines_with(epo, std::string(";ops.scan.error;app;") + c.epoAction + "; ; \r"), 1) << epo;
    } else {
      EXPECT_EQ(count_lines_with(epo, ";order.txt;"), 0) << epo;
    }
    EXPECT_EQ(count_lines_with(alerts(), "scanerror.sh|order.txt"), c.alerts);
    EXPECT_EQ(quarantined().size(), static_cast<size_t>(c.archives));
    release_info(core);
    EXPECT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
  }
}

// A quarantine that could not be written is no quarantine: the scan log says BLOCKED and a scan
// error's ePO record says "blocked", while the trace says why at level 3 (the trace runs at 3
// here), with the archive's path and the system's error. The first case, a directory that exists,
// is the twin that quarantines.
TEST_F(Reporting, AQuarantineThatCannotBeWrittenLeavesTheObjectBlocked) {
  write_file(base_ + "/a-file", "not a directory\n");
  struct Case {
    std::string directory;  // "": no QUARANTINEPATH
    bool written;
    std::string traced;  // in the trace, once per object
    std::string reason;  // in the same lines
  };
  const std::string cannot = "quarantine_buffer(): ERROR. Could not open quarantine file ";
  const Case cases[] = {
      {base_ + "/quarantine", true, "", ""},
      {base_ + "/missing", false, cannot + base_ + "/missing/", "Reason: No such file or directory"},
      {base_ + "/a-file", false, cannot + base_ + "/a-file/", "Reason: Not a directory"},
      {"", false, "quarantine_buffer(): ERROR. No quarantine directory (QUARANTINEPATH) configured", ""},
  };
  const auto service = start_service_mode("ICAP");
  ASSERT_NE(service, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    std::filesystem::remove(base_ + "/logs/scan.log");
    std::filesystem::remove(base_ + "/mcafee/epolog");
    std::filesystem::remove(base_ + "/trace_LIB.log");
    for (const std::string& a : quarantined()) std::filesystem::remove(a);
    write_config(service_config() + "[SCAN]\nSCANLOGPATH=" + base_ + "/logs/scan.log\n[EPO]\nEPOLOG=1\n" +
                 "[QUARANTINE]\nON_BLOCKED=1\nON_ERROR=1\n" +
                 (c.directory.empty() ? std::string() : "QUARANTINEPATH=" + c.directory + "\n"));
    std::string config = read_file(base_ + "/" + qf::names::kConfigFile);
    config.replace(config.find("TRACELEVEL=7"), 12, "TRACELEVEL=3");
    write_file(base_ + "/" + qf::names::kConfigFile, config);
    CoreLibrary core;
    VSA_INIT* init = nullptr;
    ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK) << (init ? init->pszErrorText : "");
    ASSERT_EQ(scan_buffer(core, init, "proof.txt", "QF-FAKE-MALWARE"), VSA_E_VIRUS_FOUND);
    EXPECT_EQ(scan_buffer(core, init, "order.txt", "QF-FAKE-RC=7; the engine gives up\n"), VSA_E_SCAN_FAILED);
    release_info(core);
    EXPECT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);

    const std::string log = scan_log();
    EXPECT_EQ(count_lines_with(log, std::string(",proof.txt;text/plain,") +
                                        (c.written ? "QUARANTINED" : "BLOCKED") + ";QF-Fake-Malware;\r"),
              1)
        << log;
    EXPECT_EQ(count_lines_with(epo_log(), std::string(";ops.scan.error;app;") +
                                              (c.written ? "quarantined" : "blocked") + "; ; \r"),
              1)
        << epo_log();
    EXPECT_EQ(quarantined().size(), c.written ? 2u : 0u);
    const std::string trace_text = trace();
    if (!c.written) {
      EXPECT_EQ(count_lines_with(trace_text, c.traced), 2) << trace_text;
      if (!c.reason.empty()) {
        EXPECT_EQ(count_lines_with(trace_text, c.reason), 2) << trace_text;
      }
    } else {
      EXPECT_EQ(count_lines_with(trace_text, "quarantine_buffer(): ERROR"), 0) << trace_text;
    }
  }
}

// ePO records are on only with EPOLOG 1: any other number switches every kind off alike (start,
// clean with LOG_CLEAN, policy block, scan error and end), and no ePO-log semaphore is opened.
TEST_F(Reporting, EpoRecordsAreWrittenOnlyWhenEpologIsOne) {
  struct Case {
    const char* epolog;
    bool on;
  };
  const Case cases[] = {{"1", true}, {"0", false}, {"2", false}, {"-1", false}, {"11", false}};
  const int events[] = {202950, 202953, 202954, 202956, 202952};
  const auto service = start_service_mode("ICAP");
  ASSERT_NE(service, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.epolog);
    std::filesystem::remove(base_ + "/mcafee/epolog");
    std::filesystem::remove(base_ + "/trace_LIB.log");
    write_config(service_config() + "[EPO]\nEPOLOG=" + c.epolog + "\nLOG_CLEAN=1\n[SCAN]\nBLOCKEXTENSIONS=.exe\n");
    CoreLibrary core;
    VSA_INIT* init = nullptr;
    ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK) << (init ? init->pszErrorText : "");
    ASSERT_EQ(scan_buffer(core, init, "proof.txt", "QF-FAKE-MALWARE"), VSA_E_VIRUS_FOUND);
    EXPECT_EQ(scan_buffer(core, init, "letter.txt", "Dear Sir\n"), VSA_OK);
    EXPECT_EQ(scan_buffer(core, init, "tool.exe", "MZ and more"), VSA_E_BLOCKED_BY_POLICY);
    EXPECT_EQ(scan_buffer(core, init, "order.txt", "QF-FAKE-RC=7; the engine gives up\n"), VSA_E_SCAN_FAILED);
    release_info(core);
    EXPECT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
    const std::string epo = epo_log();
    for (int event : events) {
      EXPECT_EQ(count_lines_with(epo, ";" + std::to_string(event) + ";"), c.on ? 1 : 0) << event << "\n" << epo;
    }
    EXPECT_EQ(count_lines_with(epo, "VSA;"), c.on ? 5 : 0) << epo;
    EXPECT_EQ(count_lines_with(trace(), "EPOLogMutex qf_EPOlogMutex successfully opened"), c.on ? 1 : 0);
    EXPECT_EQ(count_lines_with(trace(), "Failed to write EPO log"), 0);
  }
}

TEST_F(Reporting, TheScanLogRotatesIntoItsArchiveAtItsSizeLimit) {
  const auto service = start_service_mode("ICAP");
  ASSERT_NE(service, nullptr);
  // Limit 0: the log is packed before every line, so each archive holds exactly one line.
  write_config(service_config() + common_config() + "[SCAN]\nMAX_SCANLOGSIZE_MB=0\n[EPO]\nLOG_CLEAN=1\n");
  CoreLibrary core;
  VSA_INIT* init = nullptr;
  ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK) << (init ? init->pszErrorText : "");
  ASSERT_EQ(scan_buffer(core, init, "proof.txt", "QF-FAKE-MALWARE"), VSA_E_VIRUS_FOUND);
  for (const char* name : {"first.txt", "second.txt", "third.txt"}) {
    ASSERT_EQ(scan_buffer(core, init, name, "clean words\n"), VSA_OK);
  }
  const std::string log = scan_log();
  EXPECT_EQ(count_lines_with(log, "\r"), 1);
  EXPECT_NE(log.find(",third.txt;text/plain;CLEAN;\r\n"), std::string::npos) << log;

  const std::vector<std::string> archives = files_ending_with(base_ + "/logs", ".zip");
  ASSERT_EQ(archives.size(), 3u);
  std::string packed;
  for (const std::string& archive : archives) {
    EXPECT_TRUE(
        std::regex_match(archive, std::regex(base_ + "/logs/scan\\.log_\\d{4}-\\d\\d-\\d\\d__\\d\\d-\\d\\d-\\d\\d"
                                                     "(_[1-9][0-9]?)?\\.zip")))
        << archive;
    const std::vector<Member> members = zip_members(archive);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].name, "scan.log");
    EXPECT_EQ(count_lines_with(members[0].content, "\r"), 1);
    packed += members[0].content;
  }
  for (const char* line : {",proof.txt;text/plain,BLOCKED;QF-Fake-Malware;", ",first.txt;text/plain;CLEAN;",
                           ",second.txt;text/plain;CLEAN;"}) {
    EXPECT_EQ(count_lines_with(packed, line), 1) << packed;
  }
  // LOG_CLEAN: each clean object also has its ePO record.
  EXPECT_EQ(count_lines_with(epo_log(), ";202953;"), 3);
  EXPECT_EQ(count_lines_with(epo_log(), ";202953;first.txt;" + qf::platform::host_name() + "/" + sid_ +
                                            ": File clean;ops.task.end;none;none; ; \r"),
            1);
  release_info(core);
  EXPECT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
}

TEST_F(Reporting, ASapcarArchiveItsReaderCannotListReachesTheEngineWhole) {
  const auto service = start_service_mode("ICAP");
  ASSERT_NE(service, nullptr);
  write_config(service_config() + common_config());
  CoreLibrary core;
  VSA_INIT* init = nullptr;
  ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK) << (init ? init->pszErrorText : "");
  ASSERT_EQ(scan_buffer(core, init, "proof.txt", "QF-FAKE-MALWARE"), VSA_E_VIRUS_FOUND);
  // No entry of this archive can be read, so its bytes go to the engine as they are; it is never
  // called clean unseen.
  EXPECT_EQ(scan_buffer(core, init, "transport.sar", std::string("CAR 2.01RG\0\0\0\0", 14) + "QF-FAKE-MALWARE"),
            VSA_E_VIRUS_FOUND);
  ASSERT_NE(info_->p_virusinfo, nullptr);
  EXPECT_STREQ(info_->p_virusinfo[0].pszObjectName, "transport.sar");
  EXPECT_NE(trace().find("HandleSAPCAR(): Only 8 of 29 bytes of the archive could be listed - scanning it as a whole"),
            std::string::npos);
  release_info(core);
  EXPECT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
}

}  // namespace
}  // namespace qf::coretest
