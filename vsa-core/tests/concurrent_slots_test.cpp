// Two host threads on two engine slots of one process: one initialises, scans and ends its slot
// over and over while the other scans without a pause through the MIME translation table and the
// extension map, which every scan reads without a lock. Every scan must keep its answer; under
// ThreadSanitizer (this test carries the label "tsan") any write to state that a scan reads while
// another slot comes and goes is reported as a race.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"

namespace qf::coretest {
namespace {

constexpr int kScanRounds = 40;

class ConcurrentSlots : public BaseDirFixture {
 protected:
  // One scan on its own records; the result, with the first MIME type reported.
  struct Answer {
    int rc;
    std::string mime;
  };
  Answer scan(CoreLibrary& core, VSA_INIT* init, const char* name, const std::string& data) {
    VSA_SCANPARAM sp = buffer_param(name, data, VSA_ACTION_SCAN | VSA_ACTION_CHECKMIME);
    VSA_SCANINFO* info = nullptr;
    Answer a{core.scan(init, nullptr, &sp, nullptr, &info, &globals_), ""};
    if (info && info->uiScanned > 0 && info->p_contentinfo && info->p_contentinfo[0].pszMimeType) {
      a.mime = info->p_contentinfo[0].pszMimeType;
    }
    if (info) core.release(&info, &globals_);
    return a;
  }

};

TEST_F(ConcurrentSlots, ScansOfOneSlotKeepTheirAnswersWhileAnotherSlotComesAndGoes) {
  const auto service = start_service_mode("ICAP");
  ASSERT_NE(service, nullptr);
  write_config(service_config() +
               "[SCAN]\nENFORCE_MIME_EXTENSION_MATCH=1\n");
  CoreLibrary core;
  VSA_INIT* steady = nullptr;
  ASSERT_EQ(core.init(nullptr, nullptr, &steady, &globals_), VSA_OK) << (steady ? steady->pszErrorText : "");
  ASSERT_EQ(scan(core, steady, "proof.txt", "QF-FAKE-MALWARE").rc, VSA_E_VIRUS_FOUND);

  // C source: libmagic calls it text/x-c, the translation table text/plain, and the map lets
  // .txt carry text/plain. A text named .pdf matches no line of the map.
  const std::string source = "#include <stdio.h>\n\nint main(void)\n{\n  printf(\"hello\\n\");\n  return 0;\n}\n";
  const Answer translated = scan(core, steady, "hello.txt", source);
  ASSERT_EQ(translated.rc, VSA_OK);
  ASSERT_EQ(translated.mime, "text/plain");
  ASSERT_EQ(scan(core, steady, "letter.pdf", "Dear Sir, the invoice is attached.\n").rc, VSA_E_BLOCKED_BY_POLICY);

  std::atomic<bool> scanning{true};
  std::atomic<int> cycles{0};
  std::vector<std::string> cycleFailures;
  std::thread comesAndGoes([&] {
    while (scanning.load()) {
      VSA_INIT* passing = nullptr;
      const int rc = core.init(nullptr, nullptr, &passing, &globals_);
      if (rc != VSA_OK || !passing) {
        cycleFailures.push_back("init " + std::to_string(rc));
        if (passing) core.end(&passing, nullptr, &globals_);
        continue;
      }
      const Answer a = scan(core, passing, "hello.txt", source);
      if (a.rc != VSA_OK || a.mime != "text/plain") cycleFailures.push_back("scan " + std::to_string(a.rc) + " " + a.mime);
      if (const int end = core.end(&passing, nullptr, &globals_); end != VSA_OK) {
        cycleFailures.push_back("end " + std::to_string(end));
      }
      ++cycles;
    }
  });
  int rounds = 0;
  int lost = 0;
  // At least kScanRounds rounds, and on until the other slot has come and gone a few times.
  for (; (rounds < kScanRounds || cycles.load() < 3) && rounds < 10 * kScanRounds; ++rounds) {
    const Answer ok = scan(core, steady, "hello.txt", source);
    const Answer mismatch = scan(core, steady, "letter.pdf", "Dear Sir, the invoice is attached.\n");
    if (ok.rc != VSA_OK || ok.mime != "text/plain" || mismatch.rc != VSA_E_BLOCKED_BY_POLICY) ++lost;
  }
  scanning = false;
  comesAndGoes.join();
  EXPECT_GE(cycles.load(), 3);
  EXPECT_EQ(cycleFailures, std::vector<std::string>{});
  EXPECT_EQ(lost, 0) << "of " << rounds << " rounds";
  EXPECT_EQ(globals_.gRefCounter, 1);
  EXPECT_EQ(core.end(&steady, nullptr, &globals_), VSA_OK);
  EXPECT_EQ(globals_.gbInit, 0);
}

}  // namespace
}  // namespace qf::coretest
