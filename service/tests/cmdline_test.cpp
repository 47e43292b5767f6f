// The worker command lines the control services write, checked against what each worker reads:
// every argument must arrive whole at the position its worker takes it from, whatever blanks,
// quotes or length the values have.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdline.h"
#include "program.h"
#include "settings.h"
#include "worker/program.h"

namespace {

struct Pair {
  const CtlProgram* service;
  const SeaProgram* worker;
};

const Pair kPairs[] = {{&kCtlIcapService, &kSeaIcapWorker},
                       {&kCtlMcAfeeService, &kSeaMcAfeeWorker},
                       {&kCtlSophosService, &kSeaSophosWorker}};

std::string at(const std::vector<std::string>& argv, int position) {
  return position > 0 && position < static_cast<int>(argv.size()) ? argv[static_cast<size_t>(position)] : "<none>";
}

TEST(CtlWorkerCommandLine, EachWorkerFindsItsArguments) {
  CtlSettings s;
  // A base directory far longer than any fixed command-line buffer, with blanks and quotes.
  s.basedir = "/opt/Quill fern \"3x\"/" + std::string(300, 'd');
  s.queue_ip = "127.0.0.1";
  s.worker_queue_port = 20303;
  s.confighash = "0123456789abcdef0123456789abcd";
  s.initservers = "icap://a b/x;icap://c/\"y\"";
  s.initservers_set = true;
  s.epolog = 1;
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(p.service->name);
    std::vector<std::string> argv = CtlWorkerArguments(*p.service, s, 3, "1700000000", 4242);
    EXPECT_EQ(argv[0], s.basedir + "/" + p.worker->name);
    EXPECT_GE(argv.size(), 7u) << "every worker needs six arguments";
    EXPECT_EQ(at(argv, 1), "3");
    EXPECT_EQ(at(argv, 2), s.basedir);
    EXPECT_EQ(at(argv, p.worker->arg_endpoint), "tcp://127.0.0.1:20303");
    EXPECT_EQ(at(argv, p.worker->arg_confighash), s.confighash);
    EXPECT_EQ(at(argv, p.worker->arg_parent_pid), "4242");
    if (p.worker->arg_timestamp > 0) {
      EXPECT_EQ(at(argv, p.worker->arg_timestamp), "1700000000");
    }
    if (p.worker->arg_servers > 0) {
      EXPECT_EQ(at(argv, p.worker->arg_servers), s.initservers);
    }
    if (p.worker->arg_epolog > 0) {
      EXPECT_EQ(at(argv, p.worker->arg_epolog), "1");
    }
  }
}

TEST(CtlWorkerCommandLine, DefaultsForMissingValues) {
  CtlSettings s;
  s.basedir = "/opt/Quillfern3x";
  s.confighash = "ICAP_service_host";
  std::vector<std::string> icap = CtlWorkerArguments(kCtlIcapService, s, 1, "", 1);
  EXPECT_EQ(at(icap, kSeaIcapWorker.arg_servers), "(null)") << "service mode without INITSERVERS";
  std::vector<std::string> mcafee = CtlWorkerArguments(kCtlMcAfeeService, s, 1, "", 1);
  EXPECT_EQ(at(mcafee, kSeaMcAfeeWorker.arg_timestamp), "default") << "no version folder read yet";
  EXPECT_EQ(at(mcafee, kSeaMcAfeeWorker.arg_epolog), "0");
}

// The updater and the ePO event sender get argument vectors, never one line cut at a fixed length:
// with a long base directory the last argument still arrives, and the interval is one argument
// whatever it holds (the sender refuses more arguments than base directory and interval).
TEST(CtlHelperCommandLine, ArgumentsArriveWholeAndInPlace) {
  CtlSettings s;
  s.basedir = "/opt/Quill fern/" + std::string(240, 'b');
  s.temppath = "/var/tmp/scan guard";
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::vector<std::string> expected;
  };
  CtlSettings with_interval = s;
  with_interval.interval = "45 seconds";
  const Case cases[] = {
      {"mcafee-updater", CtlUpdaterArguments(kCtlMcAfeeService, s),
       {s.basedir + "/mcafee-updater", s.basedir, s.temppath}},
      {"sophos-updater", CtlUpdaterArguments(kCtlSophosService, s),
       {s.basedir + "/sophos-updater", s.basedir, s.temppath}},
      {"epo-notifier without interval", CtlEpoNotifierArguments(s), {s.basedir + "/epo-notifier", s.basedir}},
      {"epo-notifier with interval", CtlEpoNotifierArguments(with_interval),
       {s.basedir + "/epo-notifier", s.basedir, "45 seconds"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.argv, c.expected) << c.what;
  }
}

TEST(CtlHelperCommandLine, TraceTextQuotesWhatWouldOtherwiseSplit) {
  EXPECT_EQ(CtlCommandLineText({"/b/mcafee-updater", "/b", "/t x", "", "once"}),
            "/b/mcafee-updater /b \"/t x\" \"\" once");
}

}  // namespace
