// GLib messages of the libraries inside the host go to vsa-core's trace, not to the host's
// standard error. Compound documents made by libgsf's writer and then damaged as a broken upload
// make libgsf complain: first without the routing (the complaint lands on standard error,
// so the documents really provoke it), then with it (trace lines, nothing on standard error); the
// host's own handlers come back when vsa-core lets go, also after vsa-core.so is unloaded.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "content/office_check.h"
#include "core_fixture.h"
#include "library_logs.h"
#include "office_fixture.h"
#include "runtime/log.h"

namespace qf::coretest {
namespace {

// Standard error of this process into a file while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& path) : path_(path) {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrCapture() { stop(); }
  std::string stop() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
    return read_file(path_);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// Sets `width` bytes at `offset` (little endian) in the directory entry named `name`.
bool set_entry_field(std::string* cfb, const std::string& name, size_t offset, size_t width, uint32_t value) {
  const size_t e = qf::officetest::find_dir_entry(*cfb, name);
  if (e == std::string::npos) return false;
  for (size_t b = 0; b < width; ++b) (*cfb)[e + offset + b] = static_cast<char>((value >> (8 * b)) & 0xFF);
  return true;
}

struct Damage {
  const char* what;
  size_t field;  // offset in the directory entry of "WordDocument"
  size_t width;
  uint32_t value;
  const char* source;   // domain and level, as GLib prints them
  const char* message;  // the start of what libgsf says
  // The trace line's text: "<source> **: <message>" (GLib's own line has the time in between).
  std::string traced() const { return std::string(source) + " **: " + message; }
};
const Damage kDamages[] = {
    {"a stream longer than the document", 0x78, 4, 1u << 20, "libgsf:msole-CRITICAL", "ole_dirent_new: assertion"},
    {"an entry of an unknown type", 0x42, 1, 9, "libgsf:msole-WARNING", "Unknown stream type 0x9"},
};

std::string damaged(const Damage& d) {
  std::string doc = qf::officetest::make_cfb({"WordDocument", "Data/Pictures"});
  EXPECT_TRUE(set_entry_field(&doc, "WordDocument", d.field, d.width, d.value));
  return doc;
}

// What a host's own handler of a domain saw.
void record(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer seen) {
  static_cast<std::vector<std::string>*>(seen)->push_back(std::string(domain ? domain : "") + ": " + message);
}

class LibraryLogs : public BaseDirFixture {
 protected:
  void TearDown() override {
    VsaRestoreLibraryLogs();
    QFTrcCloseTrace();
    BaseDirFixture::TearDown();
  }
  void trace_at(int level) {
    QFTrcCloseTrace();
    std::filesystem::remove(base_ + "/trace_LIB.log");
    write_file(base_ + "/" + qf::names::kConfigFile,
               "[TRACE]\nTRACEFILE=" + base_ + "/trace\nTRACELEVEL=" + std::to_string(level) + "\n");
    QFTrcInit(nullptr, QF_TRC_SUFFIX_CORE);
  }
  std::string captured() const { return base_ + "/stderr.txt"; }
};

TEST_F(LibraryLogs, ComplaintsAboutADamagedDocumentGoToTheTraceWhileRouted) {
  trace_at(7);
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.what);
    const std::string doc = damaged(d);
    const auto* bytes = reinterpret_cast<const uint8_t*>(doc.data());
    {
      StderrCapture err(captured());
      VsaSearchOleStorage(bytes, doc.size(), VSA_OLE_MACROS);
      const std::string out = err.stop();
      ASSERT_NE(out.find(std::string(d.source) + " **: "), std::string::npos) << "libgsf must complain: " << out;
      ASSERT_NE(out.find(d.message), std::string::npos) << out;
    }
    VsaRouteLibraryLogs();
    {
      StderrCapture err(captured());
      VsaSearchOleStorage(bytes, doc.size(), VSA_OLE_MACROS);
      EXPECT_EQ(err.stop(), "");
    }
    EXPECT_EQ(count_lines_with(trace(), d.traced()), 1) << trace();
    VsaRestoreLibraryLogs();
    std::filesystem::remove(base_ + "/trace_LIB.log");
    QFTrcInit(nullptr, QF_TRC_SUFFIX_CORE);
  }
}

TEST_F(LibraryLogs, SeriousLevelsAreTracedAtThreeTheRestAtSix) {
  struct Case {
    const char* domain;
    GLogLevelFlags level;
    const char* line;
    int traceLevel;
  };
  const Case cases[] = {
      {"libgsf:msole", G_LOG_LEVEL_CRITICAL, "libgsf:msole-CRITICAL **: c1", 3},
      {"libgsf:zip", G_LOG_LEVEL_WARNING, "libgsf:zip-WARNING **: w1", 3},
      {"GLib-GObject", G_LOG_LEVEL_WARNING, "GLib-GObject-WARNING **: w2", 3},
      {"GLib", G_LOG_LEVEL_MESSAGE, "GLib-Message **: m1", 6},
      {"libgsf", G_LOG_LEVEL_INFO, "libgsf-INFO **: i1", 6},
      {"GLib-GIO", G_LOG_LEVEL_DEBUG, "GLib-GIO-DEBUG **: d1", 6},
      {nullptr, G_LOG_LEVEL_WARNING, "WARNING **: w3", 3},
  };
  VsaRouteLibraryLogs();
  VsaRouteLibraryLogs();  // a second call adds nothing: each message is traced once
  for (int traceLevel : {5, 6}) {
    SCOPED_TRACE(traceLevel);
    trace_at(traceLevel);
    StderrCapture err(captured());
    for (const Case& c : cases) {
      const std::string text = std::string(c.line).substr(std::string(c.line).rfind(' ') + 1);
      g_log(c.domain, c.level, "%s", text.c_str());
    }
    EXPECT_EQ(err.stop(), "");
    const std::string t = trace();
    for (const Case& c : cases) {
      EXPECT_EQ(count_lines_with(t, std::string(" ") + c.line + "\r"), c.traceLevel <= traceLevel ? 1 : 0) << c.line;
    }
  }
}

// A host that handles a domain itself gets its messages back once vsa-core lets go; with the
// library loaded and unloaded as the adapter does it, nothing of vsa-core is left in GLib.
TEST_F(LibraryLogs, TheHostsHandlersComeBackWhenTheLibraryIsUnloaded) {
  std::vector<std::string> seen;
  const guint own = g_log_set_handler("libgsf:msole", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK), record, &seen);
  write_config("");
  {
    CoreLibrary core;
    g_log("libgsf:msole", G_LOG_LEVEL_WARNING, "%s", "while loaded");
    EXPECT_TRUE(seen.empty()) << seen.front();
  }
  g_log("libgsf:msole", G_LOG_LEVEL_WARNING, "%s", "after the unload");
  EXPECT_EQ(seen, std::vector<std::string>{"libgsf:msole: after the unload"});

  // Loaded again, scanned through, ended and unloaded: the same.
  seen.clear();
  const auto service = start_service_mode("ICAP");
  ASSERT_NE(service, nullptr);
  write_config(service_config());
  {
    CoreLibrary core;
    VSA_INIT* init = nullptr;
    ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK) << (init ? init->pszErrorText : "");
    ASSERT_EQ(scan_buffer(core, init, "proof.doc", "QF-FAKE-MALWARE"), VSA_E_VIRUS_FOUND);
    const uint32_t flags = VSA_ACTION_SCAN | VSA_ACTION_BLOCKACTIVE;
    for (const Damage& d : kDamages) {
      SCOPED_TRACE(d.what);
      StderrCapture err(captured());
      scan_buffer(core, init, "upload.doc", damaged(d), flags);
      EXPECT_EQ(err.stop(), "");
      EXPECT_EQ(count_lines_with(trace(), d.traced()), 1) << trace();
    }
    release_info(core);
    EXPECT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
  }
  EXPECT_TRUE(seen.empty());
  g_log("libgsf:msole", G_LOG_LEVEL_CRITICAL, "%s", "after the second unload");
  EXPECT_EQ(seen, std::vector<std::string>{"libgsf:msole: after the second unload"});
  g_log_remove_handler("libgsf:msole", own);
}

}  // namespace
}  // namespace qf::coretest
