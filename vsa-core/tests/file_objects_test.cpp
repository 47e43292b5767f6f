// File objects, which the host names by path: only a regular file is read and scanned. A named
// pipe (which would hold the scan until a writer comes), a device, a directory and the files of
// /proc and /sys (size 0 whatever they hold) are answered "not scanned" at once, never "clean"
// without a byte read; an empty regular file is an empty object.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "core_fixture.h"
#include "object_files.h"
#include "quarantine.h"

namespace qf::coretest {
namespace {

// Runs `read` on a thread; a read that blocks on the pipe `fifo` is ended by opening the pipe for
// writing (so the test reports the fault instead of hanging) and counts as a failure.
template <typename F>
auto without_blocking(const std::string& fifo, F read) {
  auto result = std::async(std::launch::async, read);
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the read waited for a writer on " << fifo;
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) close(writer);
  }
  return result.get();
}

class FileObjects : public BaseDirFixture {
 protected:
  void SetUp() override {
    BaseDirFixture::SetUp();
    fifo_ = temp_ + "/pipe.txt";
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    std::filesystem::create_directories(temp_ + "/folder.txt");
    std::filesystem::create_symlink(fifo_, temp_ + "/link-to-pipe.txt");
    write_file(temp_ + "/empty.txt", "");
    write_file(temp_ + "/letter.txt", "Dear Sir, the invoice is attached.\n");
  }
  std::string fifo_;
};

TEST_F(FileObjects, OnlyARegularFileIsRead) {
  struct Case {
    std::string path;
    VsaFileRead result;
    std::string bytes;
  };
  const Case cases[] = {
      {temp_ + "/letter.txt", VsaFileRead::kRead, "Dear Sir, the invoice is attached.\n"},
      {temp_ + "/empty.txt", VsaFileRead::kRead, ""},
      {fifo_, VsaFileRead::kNotRegular, ""},
      {temp_ + "/link-to-pipe.txt", VsaFileRead::kNotRegular, ""},
      {"/dev/zero", VsaFileRead::kNotRegular, ""},
      {"/dev/null", VsaFileRead::kNotRegular, ""},
      {temp_ + "/folder.txt", VsaFileRead::kNotRegular, ""},
      // Regular files to stat, size 0, yet they hold text.
      {"/proc/self/status", VsaFileRead::kNotRegular, ""},
      {"/sys/kernel/uevent_seqnum", VsaFileRead::kNotRegular, ""},
      {temp_ + "/missing.txt", VsaFileRead::kFailed, ""},
      {"", VsaFileRead::kFailed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.path.rfind("/sys/", 0) == 0 && !std::filesystem::exists(c.path)) continue;  // no sysfs mounted here
    VsaFileBytes bytes;
    const VsaFileRead result =
        without_blocking(fifo_, [&] { return VsaReadFileObject(c.path.c_str(), VSA_MAX_FILE_OBJECT, &bytes); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(bytes.length, c.bytes.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data.get()), bytes.length), c.bytes);
  }
  // Above the limit nothing is read, and the size is reported.
  VsaFileBytes bytes;
  EXPECT_EQ(VsaReadFileObject((temp_ + "/letter.txt").c_str(), 10, &bytes), VsaFileRead::kTooLarge);
  EXPECT_EQ(bytes.size, 35u);
  EXPECT_EQ(bytes.data, nullptr);
  // A pipe is never quarantined by reading it either.
  std::filesystem::create_directories(base_ + "/quarantine");
  EXPECT_EQ(without_blocking(fifo_, [&] { return quarantine_file(fifo_.c_str(), "r", (base_ + "/quarantine").c_str(), "pw"); }),
            -1);
  EXPECT_TRUE(std::filesystem::is_empty(base_ + "/quarantine"));
}

// Through the library: a detection first, then the objects that are not regular files give 14
// with "Not a regular file" (a scan error record, a WARNING line in the scan log, no quarantine
// copy), while an empty regular file stays clean.
TEST_F(FileObjects, TheScanAnswersNotScannedForWhatIsNotARegularFile) {
  const auto service = start_service_mode("ICAP");
  ASSERT_NE(service, nullptr);
  std::filesystem::create_directories(base_ + "/quarantine");
  write_config(service_config() +
               "[SCAN]\nSCANLOGPATH=" + base_ + "/scan.log\n[QUARANTINE]\nON_ERROR=1\nQUARANTINEPATH=" + base_ +
               "/quarantine\n");
  CoreLibrary core;
  VSA_INIT* init = nullptr;
  ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK) << (init ? init->pszErrorText : "");

  write_file(temp_ + "/proof.txt", "QF-FAKE-MALWARE");
  ASSERT_EQ(scan_file(core, init, temp_ + "/proof.txt"), VSA_E_VIRUS_FOUND);
  EXPECT_EQ(scan_file(core, init, temp_ + "/letter.txt"), VSA_OK);
  EXPECT_EQ(scan_file(core, init, temp_ + "/empty.txt"), VSA_OK);
  EXPECT_EQ(info_->uiClean, 1u);

  for (const std::string& path : {fifo_, temp_ + "/link-to-pipe.txt", std::string("/dev/zero"),
                                  temp_ + "/folder.txt", std::string("/proc/self/status")}) {
    SCOPED_TRACE(path);
    std::filesystem::remove(base_ + "/scan.log");
    EXPECT_EQ(without_blocking(fifo_, [&] { return scan_file(core, init, path); }), VSA_E_NOT_SCANNED);
    ASSERT_NE(info_, nullptr);
    EXPECT_EQ(info_->uiClean, 0u);
    EXPECT_EQ(info_->uiNotScanned, 1u);
    ASSERT_NE(info_->p_scanerror, nullptr);
    EXPECT_STREQ(info_->p_scanerror->pszErrorText, "Not a regular file");
    EXPECT_EQ(info_->p_scanerror->iErrorCode, static_cast<uint64_t>(VSA_E_NOT_SCANNED));
    const std::string log = read_file(base_ + "/scan.log");
    EXPECT_NE(log.find("," + path + ";not available,WARNING: Not a regular file;\r\n"), std::string::npos) << log;
  }
  EXPECT_TRUE(std::filesystem::is_empty(base_ + "/quarantine"));
  release_info(core);
  EXPECT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
}

}  // namespace
}  // namespace qf::coretest
