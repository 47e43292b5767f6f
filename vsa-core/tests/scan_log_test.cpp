// The scan log on its own: the five line forms, fields that an object name cannot shift, the
// length bound, the archive names, the rotation at exactly the size limit, and a writer that
// cannot get the semaphore dropping its line.
#include "scan_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "archive_check.h"
#include "core_fixture.h"
#include "runtime/semaphore.h"

namespace qf::coretest {
namespace {

// Time, system and host are fixed, so only kind, object, MIME type, verdict and detail vary
// between cases.
VsaScanLogEntry entry(VsaScanLogKind kind, const std::string& object = "obj.pdf",
                      const std::string& mime = "text/plain", const std::string& verdict = "",
                      const std::string& detail = "") {
  return VsaScanLogEntry{kind, "Sat Dec 12 05:55:00 2026", "PRD", "host1", object, mime, verdict, detail};
}

// Counts semicolons, the field separator, so a line's field count can be checked without parsing
// it.
int fields(const std::string& line) { return static_cast<int>(std::count(line.begin(), line.end(), ';')); }

TEST(ScanLogLine, EachKindHasItsForm) {
  struct Case {
    const char* what;
    VsaScanLogEntry e;
    const char* line;
  };
  // Dummy mode ignores the MIME type and writes n/a. Blocked joins MIME type and verdict with a
  // comma and gives the detail its own field. Errors join verdict and detail with ": " after the
  // MIME type, and an empty MIME type becomes "not available".
  const Case cases[] = {
      {"dummy", entry(VsaScanLogKind::kDummy),
       "Sat Dec 12 05:55:00 2026;PRD@host1,obj.pdf;n/a;NOT SCANNED - DUMMY MODE;\r\n"},
      {"clean failed open", entry(VsaScanLogKind::kCleanFailOpen),
       "Sat Dec 12 05:55:00 2026;PRD@host1,obj.pdf;text/plain;CLEAN (FAIL OPEN);\r\n"},
      {"clean", entry(VsaScanLogKind::kClean), "Sat Dec 12 05:55:00 2026;PRD@host1,obj.pdf;text/plain;CLEAN;\r\n"},
      {"blocked", entry(VsaScanLogKind::kBlocked, "obj.pdf", "application/pdf", "QUARANTINED", "EICAR-Test"),
       "Sat Dec 12 05:55:00 2026;PRD@host1,obj.pdf;application/pdf,QUARANTINED;EICAR-Test;\r\n"},
      {"warning", entry(VsaScanLogKind::kError, "obj.pdf", "text/plain", "WARNING", "not scanned"),
       "Sat Dec 12 05:55:00 2026;PRD@host1,obj.pdf;text/plain,WARNING: not scanned;\r\n"},
      {"error without a MIME type", entry(VsaScanLogKind::kError, "obj.pdf", "", "ERROR", "engine down"),
       "Sat Dec 12 05:55:00 2026;PRD@host1,obj.pdf;not available,ERROR: engine down;\r\n"},
      {"an object name that tries to add fields and lines",
       entry(VsaScanLogKind::kBlocked, "a;b\r\nFri;X@y,z;CLEAN;\r\n", "text/plain", "BLOCKED", "T;1\n"),
       "Sat Dec 12 05:55:00 2026;PRD@host1,a_b__Fri_X@y,z_CLEAN___;text/plain,BLOCKED;T_1_;\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(VsaFormatScanLogLine(c.e), c.line);
  }
}

TEST(ScanLogLine, AnOverLongLineLosesTheEndOfItsObjectNameNotItsFields) {
  const std::string line =
      VsaFormatScanLogLine(entry(VsaScanLogKind::kBlocked, std::string(3000, 'n'), "text/plain", "BLOCKED", "Threat"));
  EXPECT_EQ(line.size(), VSA_SCANLOG_LINE_MAX);
  EXPECT_EQ(fields(line), 4);
  // The last 32 characters are three 'n's plus the 29-character tail
  // ";text/plain,BLOCKED;Threat;\r\n", so the cut falls inside the object name and the tail stays
  // whole.
  EXPECT_EQ(line.substr(line.size() - 32), std::string(3, 'n') + ";text/plain,BLOCKED;Threat;\r\n");
  // When the detail alone is too long it is cut as well, and the line still ends properly.
  const std::string both = VsaFormatScanLogLine(
      entry(VsaScanLogKind::kError, std::string(3000, 'n'), "text/plain", "ERROR", std::string(3000, 'd')));
  EXPECT_EQ(both.size(), VSA_SCANLOG_LINE_MAX);
  EXPECT_EQ(both.substr(both.size() - 3), ";\r\n");
  // The error form has three separators, as in the warning case above, so cutting the detail
  // removes none of them.
  EXPECT_EQ(fields(both), 3);
}

// Each test gets a log path in base_ and a semaphore whose name includes sid_, shared by every
// writer of that log.
class ScanLogFile : public BaseDirFixture {
 protected:
  void SetUp() override {
    BaseDirFixture::SetUp();
    log_ = base_ + "/scan.log";
    sem_ = QFsem_open(("qf_ScanLogMutex_" + sid_).c_str(), QF_O_CREAT, QF_SEM_MODE, 1, 1);
    ASSERT_NE(sem_, nullptr);
  }
  void TearDown() override {
    QFsem_close(sem_);
    BaseDirFixture::TearDown();
  }
  // Archives are looked for as .zip files in base_, next to the log.
  std::vector<std::string> archives() const { return files_ending_with(base_, ".zip"); }
  std::string log_;
  QFSem sem_ = nullptr;
};

TEST_F(ScanLogFile, TheLogIsPackedWhenItHasReachedItsLimit) {
  struct Case {
    size_t before;
    int64_t limitMb;
    bool packed;
  };
  // 1000000 bytes with a 1 MB limit is packed but 999999 is not, so here 1 MB is 1000000 bytes and
  // reaching the limit is enough. A limit of 0 packs even a 1-byte log.
  const Case cases[] = {{1000000, 1, true}, {999999, 1, false}, {1, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    // Zips from the previous case are removed so that each case counts only its own.
    for (const std::string& a : archives()) std::filesystem::remove(a);
    write_file(log_, std::string(c.before, 'o'));
    VsaWriteScanLog(log_, c.limitMb, sem_, "new line\r\n");
    const std::vector<std::string> zips = archives();
    if (c.packed) {
      // After packing, the log holds only the new line, and the old content sits in a zip whose
      // single member is named after the log file.
      EXPECT_EQ(read_file(log_), "new line\r\n");
      ASSERT_EQ(zips.size(), 1u);
      const std::vector<Member> members = zip_members(zips[0]);
      ASSERT_EQ(members.size(), 1u);
      EXPECT_EQ(members[0].name, "scan.log");
      EXPECT_EQ(members[0].content, std::string(c.before, 'o'));
    } else {
      EXPECT_EQ(read_file(log_), std::string(c.before, 'o') + "new line\r\n");
      EXPECT_TRUE(zips.empty());
    }
  }
}

TEST_F(ScanLogFile, ArchiveNamesTakeASuffixWhileTheirSecondIsTaken) {
  const time_t now = 1700000000;
  struct tm local {};
  localtime_r(&now, &local);
  char stamp[64];
  // The expected base name is the log path, "_", then the local time formatted with
  // "%F__%H-%M-%S".
  std::strftime(stamp, sizeof stamp, "%F__%H-%M-%S", &local);
  const std::string base = log_ + "_" + stamp;
  EXPECT_EQ(VsaScanLogArchiveName(log_, now), base + ".zip");
  write_file(base + ".zip", "");
  // Once the plain name is taken, the suffix _1 is tried next.
  EXPECT_EQ(VsaScanLogArchiveName(log_, now), base + "_1.zip");
  for (int n = 1; n <= 98; ++n) write_file(base + "_" + std::to_string(n) + ".zip", "");
  EXPECT_EQ(VsaScanLogArchiveName(log_, now), base + "_99.zip");
  write_file(base + "_99.zip", "");
  // Once _99 is taken as well, the result is an empty string; suffixes stop at 99.
  EXPECT_EQ(VsaScanLogArchiveName(log_, now), "");
}

TEST_F(ScanLogFile, ANewLogIsSharedAndAWriterWithoutTheSemaphoreDropsItsLine) {
  VsaWriteScanLog(log_, 10, sem_, "first\r\n");
  struct stat st {};
  ASSERT_EQ(stat(log_.c_str(), &st), 0);
  // A newly created log gets mode 0660: read and write for owner and group only.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // The zero-timeout wait takes the semaphore here, so the next write finds it held and drops its
  // line.
  ASSERT_EQ(QFsem_timedwait(sem_, 0), 0);  // another writer holds it
  VsaWriteScanLog(log_, 10, sem_, "dropped\r\n");
  QFsem_post(sem_);
  // With the semaphore released, this line is appended directly after "first".
  VsaWriteScanLog(log_, 10, sem_, "second\r\n");
  EXPECT_EQ(read_file(log_), "first\r\nsecond\r\n");
  // Never through a link planted at the log's name.
  std::filesystem::remove(log_);
  write_file(base_ + "/elsewhere", "keep");
  // The log's name is now a symlink to another file, and writing the log must leave that file's
  // content unchanged.
  std::filesystem::create_symlink(base_ + "/elsewhere", log_);
  VsaWriteScanLog(log_, 10, sem_, "third\r\n");
  EXPECT_EQ(read_file(base_ + "/elsewhere"), "keep");
}

}  // namespace
}  // namespace qf::coretest
