// The control services' configuration handler: which keys each program takes, in which mode, and
// how it reads numbers, markers and texts; and the file it reads.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "config.h"
#include "platform/system.h"
#include "program.h"
#include "settings.h"
#include "install_dir.h"

namespace {

// Each (section, key, value) triple goes through CtlCallbackReadConfig on fresh default settings
// in the given mode, and each call must return 0. Anything the pairs do not set keeps its default,
// so a test can check both what was read and what was ignored.
CtlSettings read_pairs(const CtlProgram& program, bool service_mode,
                       std::initializer_list<std::array<const char*, 3>> pairs) {
  CtlSettings s;
  s.service_mode = service_mode;
  CtlConfigTarget target{&program, &s};
  for (const auto& p : pairs) {
    EXPECT_EQ(CtlCallbackReadConfig(&target, p[0], p[1], p[2]), 0);
  }
  return s;
}

TEST(CtlConfig, QueueAddressAndPorts) {
  struct Case {
    const char* value;
    int port;
  } ports[] = {{"10400", 10400}, {"0x283f", 10303}, {"010302", 4290}, {"garbage", 0}, {"99999999999", 2147483647}};
  for (const Case& c : ports) {
    SCOPED_TRACE(c.value);
    CtlSettings s = read_pairs(kCtlMcAfeeService, false, {{"init", "scan_queue_port", c.value}});
    EXPECT_EQ(s.scan_queue_port, c.port);
  }
  // The SCAN_QUEUE_PORT under [SCAN] is ignored, so the scan endpoint keeps its default port 10302
  // while the other two take the [INIT] ports.
  CtlSettings s = read_pairs(kCtlSophosService, false,
                             {{"INIT", "QUEUE_IP", "127.0.0.9"},
                              {"INIT", "WORKER_QUEUE_PORT", "20001"},
                              {"INIT", "CONTROL_QUEUE_PORT", "20002"},
                              {"SCAN", "SCAN_QUEUE_PORT", "1"}});  // another section: not ours
  EXPECT_EQ(s.ScanEndpoint(), "tcp://127.0.0.9:10302");
  EXPECT_EQ(s.WorkerEndpoint(), "tcp://127.0.0.9:20001");
  EXPECT_EQ(s.ControlEndpoint(), "tcp://127.0.0.9:20002");
}

TEST(CtlConfig, UpdateMarkerIsComparedAsWritten) {
  // sophos-service reads the key SERVER followed by this machine's host name. A SERVER_ key naming
  // another host changes nothing.
  std::string per_host = "SERVER_" + qf::platform::host_name();
  struct Case {
    const CtlProgram* program;
    const char* key;
    const char* value;
    bool noupdate;
  } cases[] = {
      {&kCtlMcAfeeService, "SERVER", "NOUPDATE", true},
      {&kCtlMcAfeeService, "server", "http://x;NOUPDATE;y", true},
      {&kCtlMcAfeeService, "SERVER", "noupdate", false},
      {&kCtlSophosService, per_host.c_str(), "NOUPDATE", true},
      {&kCtlSophosService, "SERVER_some-other-host", "NOUPDATE", false},
      {&kCtlIcapService, "SERVER", "NOUPDATE", false},  // icap-service has no updater
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program->name) + " " + c.key + "=" + c.value);
    CtlSettings s = read_pairs(*c.program, false, {{"update", c.key, c.value}});
    EXPECT_EQ(s.noupdate, c.noupdate);
  }
}

TEST(CtlConfig, KeysEachProgramTakes) {
  CtlSettings mcafee = read_pairs(kCtlMcAfeeService, false,
                                  {{"INIT", "HEARTBEATDELAY", "7"},
                                   {"SCRIPTS", "ON_SHUTDOWN", "alert.sh"},
                                   {"EPO", "EPOLOG", "1"},
                                   {"EPO", "INTERVAL", "60"},
                                   {"UPDATE", "CONCURRENCY", "1"}});
  EXPECT_EQ(mcafee.start_delay_s, 7);
  EXPECT_EQ(mcafee.on_shutdown, "alert.sh");
  EXPECT_EQ(mcafee.epolog, 1);
  EXPECT_EQ(mcafee.interval, "60");
  // mcafee-service takes HEARTBEATDELAY, ON_SHUTDOWN, EPOLOG and INTERVAL. Its CONCURRENCY stays
  // at 0.
  EXPECT_EQ(mcafee.concurrency, 0) << "only sophos-service reads CONCURRENCY";

  CtlSettings sophos = read_pairs(kCtlSophosService, false,
                                  {{"INIT", "HEARTBEATDELAY", "7"},
                                   {"SCRIPTS", "ON_SHUTDOWN", "alert.sh"},
                                   {"EPO", "EPOLOG", "1"},
                                   {"UPDATE", "CONCURRENCY", "1"}});
  // For sophos-service the same keys leave the defaults: a start delay of 3, no shutdown script
  // and epolog 0.
  EXPECT_EQ(sophos.start_delay_s, 3);
  EXPECT_EQ(sophos.on_shutdown, "");
  EXPECT_EQ(sophos.epolog, 0);
  EXPECT_EQ(sophos.concurrency, 1);
  // A CONCURRENCY of 5 leaves 0, while 1 gives 1.
  EXPECT_EQ(read_pairs(kCtlSophosService, false, {{"UPDATE", "CONCURRENCY", "5"}}).concurrency, 0);
}

TEST(CtlConfig, ServiceModeKeysOnlyInServiceMode) {
  for (bool service_mode : {false, true}) {
    SCOPED_TRACE(service_mode);
    // INITDIRECTORY, INITTEMP_PATH, SAPSYSTEMNAME and INITSERVERS are read only in service mode.
    // Otherwise they stay empty and initservers_set stays false. The '%' in the directory is kept
    // as written.
    CtlSettings s = read_pairs(kCtlIcapService, service_mode,
                               {{"INIT", "INITDIRECTORY", "/opt/Scan%Guard"},
                                {"INIT", "INITTEMP_PATH", "/var/qf"},
                                {"INIT", "SAPSYSTEMNAME", "QF1"},
                                {"INIT", "INITSERVERS", "icap://a/x;icap://b/y"}});
    EXPECT_EQ(s.basedir, service_mode ? "/opt/Scan%Guard" : "");
    EXPECT_EQ(s.temppath, service_mode ? "/var/qf" : "");
    EXPECT_EQ(s.sap_system, service_mode ? "QF1" : "");
    EXPECT_EQ(s.initservers, service_mode ? "icap://a/x;icap://b/y" : "");
    EXPECT_EQ(s.initservers_set, service_mode);
  }
}

TEST(CtlConfig, InitEnginesNamesTheWorkerCount) {
  struct Case {
    const CtlProgram* program;
    const char* value;
    int instances;
  } cases[] = {
      {&kCtlIcapService, "ICAP;4", 4},
      {&kCtlIcapService, "ICAP;0", 0},
      {&kCtlIcapService, "ICAP;-2", -2},
      {&kCtlIcapService, "MCAFEE;4", 1},  // another engine's line
      {&kCtlMcAfeeService, "MCAFEE", 1},
      {&kCtlMcAfeeService, "MCAFEE;12", 12},
      {&kCtlMcAfeeService, "mcafee;12", 1},  // the word is compared as written
      {&kCtlSophosService, "SOPHOS;4", 1},
  };
  // In service mode, a line whose engine word matches the program's exactly sets the count after
  // ';'. Zero and negative counts are kept. With no count, or with another engine's word, the
  // count is 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program->name) + " " + c.value);
    EXPECT_EQ(read_pairs(*c.program, true, {{"INIT", "INITENGINES", c.value}}).instances, c.instances);
    // Outside service mode INITENGINES never changes the count from 1.
    EXPECT_EQ(read_pairs(*c.program, false, {{"INIT", "INITENGINES", c.value}}).instances, 1);
  }
}

TEST(CtlConfig, LongTextsAreCut) {
  std::string long_ip(300, '1');
  std::string long_interval(200, '9');
  CtlSettings s = read_pairs(kCtlMcAfeeService, false,
                             {{"INIT", "QUEUE_IP", long_ip.c_str()}, {"EPO", "INTERVAL", long_interval.c_str()}});
  // Over-long values are cut: QUEUE_IP to 254 characters and INTERVAL to 127.
  EXPECT_EQ(s.queue_ip.size(), 254u);
  EXPECT_EQ(s.interval.size(), 127u);
}

class CtlConfigFile : public InstallDirTest {};

// write_config writes the file into the fixture's dir_, where CtlConfigFilePath looks for
// qfvsa31.cfg. The hex port and the mixed-case key "Server" are read as in the callback tests.
TEST_F(CtlConfigFile, ReadsTheInstallationDirectorysFile) {
  write_config("[INIT]\nSCAN_QUEUE_PORT = 0x2800\nQUEUE_IP = 127.0.0.3\n[UPDATE]\nServer = NOUPDATE\n");
  CtlSettings s;
  EXPECT_TRUE(CtlReadConfigFile(kCtlMcAfeeService, &s));
  EXPECT_EQ(s.scan_queue_port, 0x2800);
  EXPECT_EQ(s.queue_ip, "127.0.0.3");
  EXPECT_TRUE(s.noupdate);
  EXPECT_EQ(CtlConfigFilePath(), dir_ + "/qfvsa31.cfg");
}

TEST_F(CtlConfigFile, MissingFileKeepsTheDefaults) {
  CtlSettings s;
  EXPECT_FALSE(CtlReadConfigFile(kCtlSophosService, &s));
  EXPECT_EQ(s.ScanEndpoint(), "tcp://127.0.0.1:10302");
  EXPECT_EQ(s.WorkerEndpoint(), "tcp://127.0.0.1:10303");
  EXPECT_EQ(s.ControlEndpoint(), "tcp://127.0.0.1:10304");
}

}  // namespace
