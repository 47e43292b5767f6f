// Memory that runs out inside a scan or an initialisation, as the SAP host meets it: the host's
// calls go through vsa-adapter.so into vsa-core.so, and this program replaces operator new, so an
// allocation of either library fails where the test says (the n-th of a call, or every one above
// a size). Each export answers 1 (VSA_E_NO_MEMORY) or the code its step gives for the failure,
// the process lives on, and the next call of the same initialisation answers as usual. The objects
// each lead the scan into another check's allocations; each is one the scan blocks, so a failure
// reported as "clean" shows.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "content/tests/support/sapcar_writer.h"
#include "core_fixture.h"
#include "office_fixture.h"
#include "pdf_fixture.h"
#include "vsa/adapter.h"

namespace {

// The injection, per thread: only the test's own thread, and only while armed, fails.
thread_local bool tArmed = false;
thread_local long tFailAt = -1;          // the allocation (counted from 0) that fails; -1 none
thread_local size_t tFailAbove = SIZE_MAX;  // every allocation of more bytes fails
thread_local long tCount = 0;
thread_local bool tFailed = false;

// ZeroMQ and CZMQ are not ours: an allocation of theirs that fails ends the process (ZeroMQ
// asserts), or unwinds through C code that holds a lock. They are left alone.
bool foreign_caller(const void* caller) {
  Dl_info info{};
  if (!dladdr(caller, &info) || !info.dli_fname) return false;
  return std::strstr(info.dli_fname, "libzmq") != nullptr || std::strstr(info.dli_fname, "libczmq") != nullptr;
}

bool fail_now(size_t size, const void* caller) {
  if (!tArmed || foreign_caller(caller)) return false;
  const long n = tCount++;
  if (size > tFailAbove || n == tFailAt) {
    tFailed = true;
    return true;
  }
  return false;
}

}  // namespace

// The replacements allocate with malloc and free with free, as a pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (fail_now(size, __builtin_return_address(0))) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (fail_now(size, __builtin_return_address(0))) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return fail_now(size, __builtin_return_address(0)) ? nullptr : std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return fail_now(size, __builtin_return_address(0)) ? nullptr : std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace qf::coretest {
namespace {

// Arms the injection for the calls made while it lives.
struct Injection {
  Injection(long failAt, size_t failAbove) {
    tCount = 0;
    tFailed = false;
    tFailAt = failAt;
    tFailAbove = failAbove;
    tArmed = true;
  }
  ~Injection() { tArmed = false; }
};

// The adapter as the host loads it, from a base directory that holds vsa-core.so beside it.
class Adapter {
 public:
  explicit Adapter(const std::string& path) {
    std::string error;
    lib_ = qf::platform::library_open(path.c_str(), &error);
    EXPECT_NE(lib_, nullptr) << error;
    startup = resolve<decltype(&VsaStartup)>("VsaStartup");
    init = resolve<decltype(&VsaInit)>("VsaInit");
    scan = resolve<decltype(&VsaScan)>("VsaScan");
    release = resolve<decltype(&VsaReleaseScan)>("VsaReleaseScan");
    end = resolve<decltype(&VsaEnd)>("VsaEnd");
    cleanup = resolve<decltype(&VsaCleanup)>("VsaCleanup");
  }
  ~Adapter() { qf::platform::library_close(lib_); }
  template <typename Fn>
  Fn resolve(const char* name) {
    Fn fn = resolve_function<Fn>(lib_, name);
    EXPECT_NE(fn, nullptr) << name;
    return fn;
  }
  decltype(&VsaStartup) startup = nullptr;
  decltype(&VsaInit) init = nullptr;
  decltype(&VsaScan) scan = nullptr;
  decltype(&VsaReleaseScan) release = nullptr;
  decltype(&VsaEnd) end = nullptr;
  decltype(&VsaCleanup) cleanup = nullptr;

 private:
  void* lib_ = nullptr;
};

std::string utf16le_with_bom(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

std::string base64(const std::string& plain) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < plain.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(plain[i]) << 16;
    if (i + 1 < plain.size()) v |= static_cast<uint8_t>(plain[i + 1]) << 8;
    if (i + 2 < plain.size()) v |= static_cast<uint8_t>(plain[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < plain.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < plain.size() ? kAlphabet[v & 63] : '=';
    if (out.size() % 77 == 76) out += '\n';
  }
  return out;
}

std::string uuencode(const std::string& name, const std::string& plain) {
  std::string out = "begin 644 " + name + "\n";
  auto enc = [](uint32_t v) { return static_cast<char>(v ? v + 0x20 : '`'); };
  for (size_t i = 0; i < plain.size(); i += 45) {
    const std::string line = plain.substr(i, 45);
    out += enc(static_cast<uint32_t>(line.size()));
    for (size_t j = 0; j < line.size(); j += 3) {
      uint32_t v = static_cast<uint8_t>(line[j]) << 16;
      if (j + 1 < line.size()) v |= static_cast<uint8_t>(line[j + 1]) << 8;
      if (j + 2 < line.size()) v |= static_cast<uint8_t>(line[j + 2]);
      for (int k = 3; k >= 0; --k) out += enc((v >> (6 * k)) & 63);
    }
    out += '\n';
  }
  return out + "`\nend\n";
}

std::string sapcar(const std::string& name, const std::string& content) {
  sapcar_test::Entry e;
  e.name = name;
  e.blocks.push_back(sapcar_test::Stored(content, true));
  const sapcar_test::Bytes bytes = sapcar_test::WriteArchive({e});
  return std::string(bytes.begin(), bytes.end());
}

std::string macro_document() {
  const std::string vba = qf::officetest::make_cfb_streams(
      {{"VBA/dir", std::string(64, '\x01')},
       {"VBA/_VBA_PROJECT", std::string("\xCC\x61\xFF\xFF\x00\x00\x00", 7)},
       {"VBA/ThisDocument", std::string(256, '\0')},
       {"PROJECT", "ID=\"{00000000-0000-0000-0000-000000000000}\"\r\n"}});
  return qf::officetest::make_zip(
      {{"[Content_Types].xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
        "ContentType=\"application/xml\"/><Default Extension=\"bin\" "
        "ContentType=\"application/vnd.ms-office.vbaProject\"/><Override PartName=\"/word/document.xml\" "
        "ContentType=\"application/vnd.ms-word.document.macroEnabled.main+xml\"/></Types>"},
       {"_rels/.rels",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
        "Target=\"word/document.xml\"/></Relationships>"},
       {"word/document.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
        "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>Quarterly "
        "report</w:t></w:r></w:p></w:body></w:document>"},
       {"word/_rels/document.xml.rels",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId9\" "
        "Type=\"http://schemas.microsoft.com/office/2006/relationships/vbaProject\" "
        "Target=\"vbaProject.bin\"/></Relationships>"},
       {"word/vbaProject.bin", vba}});
}

struct Case {
  const char* what;
  const char* name;
  std::string data;
  int verdict;  // what the scan answers with memory to spare
};

std::vector<Case> cases() {
  const std::string page = "<html><body><p>" + std::string(3000, 'x') +
                           "</p><img src=x onerror=\"alert(1)\"></body></html>\n";
  const std::string infected = "Attached text with QF-FAKE-MALWARE inside\n";
  const std::string scriptPage = "<html><body><script>alert(1)</script></body></html>";
  return {
      {"UTF-16 markup", "page.html", utf16le_with_bom(page), VSA_E_ACTIVECONTENT_FOUND},
      {"data URL", "inline.html",
       "<html><body><iframe src=\"data:text/html;base64," + base64(scriptPage) + "\"></iframe></body></html>\n",
       VSA_E_ACTIVECONTENT_FOUND},
      {"base64 payload", "mail.txt", base64(infected + std::string(2000, 'y')), VSA_E_VIRUS_FOUND},
      {"uuencoded payload", "note.uue", uuencode("note.txt", infected), VSA_E_VIRUS_FOUND},
      {"PDF with object streams", "report.pdf",
       qf::pdftest::objstm_pdf("/OpenAction 5 0 R", {qf::pdftest::kOpenScript}, "/Filter /FlateDecode",
                               qf::pdftest::deflate),
       VSA_E_ACTIVECONTENT_FOUND},
      {"Office package", "report.docm", macro_document(), VSA_E_ACTIVECONTENT_FOUND},
      {"SAPCAR archive", "transport.sar", sapcar("data/note.txt", infected), VSA_E_VIRUS_FOUND},
      {"ZIP archive", "bundle.zip", qf::officetest::make_zip({{"note.txt", infected}}, {"note.txt"}),
       VSA_E_VIRUS_FOUND},
  };
}

class MemoryExhaustion : public BaseDirFixture {
 protected:
  void SetUp() override {
    BaseDirFixture::SetUp();
    std::filesystem::copy_file(QF_ADAPTER_SO, base_ + "/vsa-adapter.so");
    std::filesystem::copy_file(QF_VSA_CORE_SO, base_ + "/vsa-core.so");
    setenv("DOV_UVE", (base_ + "/vsa-adapter.so").c_str(), 1);
    install_fake_service(qf::names::kMcAfeeService);
    write_config(
        "[INIT]\nINITENGINES=MCAFEE;1\nINITTIMEOUT=20\n[SCAN]\nBLOCKACTIVECONTENT=1\nSCANBASE64=1\nSCANUUENCODED=1\n");
    adapter_ = std::make_unique<Adapter>(base_ + "/vsa-adapter.so");
    ASSERT_EQ(adapter_->startup(), VSA_OK);
  }
  void TearDown() override {
    if (adapter_) {
      releaseInfo();
      if (init_) {
        EXPECT_EQ(adapter_->end(&init_, nullptr), VSA_OK);
      }
      EXPECT_EQ(adapter_->cleanup(), VSA_OK);
      adapter_.reset();
    }
    unsetenv("DOV_UVE");
    BaseDirFixture::TearDown();
  }

  void releaseInfo() {
    if (info_) adapter_->release(&info_);
    info_ = nullptr;
  }
  int scan(const char* name, const std::string& data) {
    releaseInfo();
    VSA_SCANPARAM sp = buffer_param(name, data, VSA_ACTION_SCAN | VSA_ACTION_BLOCKACTIVE);
    return adapter_->scan(init_, nullptr, &sp, nullptr, &info_);
  }
  // The scan once more with memory to spare, and a clean text after it.
  void expectUsable(const Case& c, const std::string& when) {
    EXPECT_EQ(scan(c.name, c.data), c.verdict) << c.what << " " << when << "\n" << trace_tail();
    EXPECT_EQ(scan("clean.txt", "Nothing to see here.\n"), VSA_OK) << c.what << " " << when;
  }
  std::string trace_tail() const {
    const std::string t = trace();
    return t.size() > 4000 ? t.substr(t.size() - 4000) : t;
  }

  std::unique_ptr<Adapter> adapter_;
  VSA_INIT* init_ = nullptr;
};

// An allocation that fails in a scan answers 1, or the code of the step it failed in (13 where a
// step answers a failure of its own), or the object's verdict where the failure fell on a step that
// changes nothing (a report); never "clean", never a refusal as beyond the reading limits (memory
// is no limit of the object's), and an error with its reason in the scan information.
void expect_failure_answer(int rc, const VSA_SCANINFO* info, const Case& c, const std::string& when) {
  const std::set<int> allowed = {VSA_E_NO_MEMORY, VSA_E_SCAN_FAILED, c.verdict};
  EXPECT_TRUE(allowed.count(rc)) << c.what << " " << when << ": " << rc;
  // A failure before the scan information exists answers without one.
  if (rc > 0 && info) {
    ASSERT_NE(info->p_scanerror, nullptr) << c.what << " " << when;
    EXPECT_EQ(info->p_scanerror->iErrorCode, static_cast<uint64_t>(rc));
    EXPECT_NE(info->p_scanerror->pszErrorText, nullptr) << c.what << " " << when;
  }
}

TEST_F(MemoryExhaustion, EveryCheckThatRunsOutOfMemoryAnswersAndTheNextScanWorks) {
  ASSERT_EQ(adapter_->init(nullptr, nullptr, &init_), VSA_OK) << trace_tail();
  for (const Case& c : cases()) {
    expectUsable(c, "before any failure");

    // How many allocations the scan makes, then a failure spread over them.
    long total = 0;
    {
      Injection count(-1, SIZE_MAX);
      scan(c.name, c.data);
      total = tCount;
    }
    ASSERT_GT(total, 10) << c.what << ": the injection does not reach the libraries";
    const long stride = std::max(1L, total / 40);
    int failedWithOne = 0;
    for (long n = 0; n < total; n += stride) {
      int rc;
      {
        Injection failing(n, SIZE_MAX);
        rc = scan(c.name, c.data);
        if (!tFailed) continue;
      }
      const std::string when = "with allocation " + std::to_string(n) + " of " + std::to_string(total) + " failing";
      expect_failure_answer(rc, info_, c, when);
      if (rc == VSA_E_NO_MEMORY) ++failedWithOne;
      expectUsable(c, when);
    }
    EXPECT_GT(failedWithOne, 0) << c.what << ": no failure answered VSA_E_NO_MEMORY";

    // Every large buffer refused: the object's own copies and conversions fail, the small records
    // of the scan do not.
    {
      int rc;
      {
        Injection failing(-1, 2000);
        rc = scan(c.name, c.data);
      }
      expect_failure_answer(rc, info_, c, "with allocations above 2000 bytes failing");
      expectUsable(c, "after allocations above 2000 bytes failed");
    }
  }
}

// A memory failure anywhere in a first initialisation (configuration, tables, libmagic, the
// engine's INIT request) answers 1 or the code of its step, and the next initialisation succeeds
// and scans. The service runs as a system service here, so each one is a first initialisation
// that starts nothing.
TEST_F(MemoryExhaustion, AnInitialisationThatRunsOutOfMemoryFailsAndTheNextOneWorks) {
  auto service = start_service_mode("ICAP");
  ASSERT_NE(service, nullptr);
  write_config(service_config());
  long total = 0;
  {
    Injection count(-1, SIZE_MAX);
    ASSERT_EQ(adapter_->init(nullptr, nullptr, &init_), VSA_OK) << trace_tail();
    total = tCount;
  }
  ASSERT_EQ(adapter_->end(&init_, nullptr), VSA_OK);
  ASSERT_GT(total, 10);
  const std::set<int> allowed = {VSA_E_NO_MEMORY, VSA_E_INVALID_PARAM, VSA_E_LOAD_FAILED, VSA_E_DRIVER_FAILED};
  const long stride = std::max(1L, total / 25);
  for (long n = 0; n < total; n += stride) {
    int rc;
    {
      Injection failing(n, SIZE_MAX);
      rc = adapter_->init(nullptr, nullptr, &init_);
      if (!tFailed) {
        if (rc == VSA_OK) {
          ASSERT_EQ(adapter_->end(&init_, nullptr), VSA_OK);
        }
        continue;
      }
    }
    const std::string when = "allocation " + std::to_string(n) + " of " + std::to_string(total);
    if (rc == VSA_OK) {
      // The failure fell on a step whose failure changes nothing (a trace, a report).
      EXPECT_EQ(adapter_->end(&init_, nullptr), VSA_OK) << when;
    } else {
      EXPECT_TRUE(allowed.count(rc)) << when << ": " << rc << "\n" << trace_tail();
      if (init_) {
        EXPECT_EQ(adapter_->end(&init_, nullptr), VSA_OK) << when;
      }
    }
    init_ = nullptr;
    ASSERT_EQ(adapter_->init(nullptr, nullptr, &init_), VSA_OK) << when << "\n" << trace_tail();
    EXPECT_EQ(scan("clean.txt", "Nothing to see here.\n"), VSA_OK) << when;
    releaseInfo();
    ASSERT_EQ(adapter_->end(&init_, nullptr), VSA_OK) << when;
    init_ = nullptr;
  }
}

}  // namespace
}  // namespace qf::coretest
