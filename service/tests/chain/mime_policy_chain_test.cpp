// The MIME and extension policy as an administrator meets it: vsa-scan on an installation with
// the McAfee engine, the policy keys set in qfvsa31.cfg, real files (a PDF, a ZIP, a Windows
// executable from clamav-testfiles, a text) under their own and under false names.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "chain_test.h"
#include "mscan64a/eicar.h"

namespace {

constexpr char kWindowsExecutable[] = "/usr/share/clamav-testfiles/clam.exe";

class MimePolicyChain : public chain::ChainTest {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    dir_ = base_.temp() + "/files";
    fs::create_directories(dir_);
    chain::WriteFile(dir_ + "/report.PDF", pdf_);
    chain::WriteFile(dir_ + "/report.pdf", pdf_);
    chain::WriteFile(dir_ + "/report.docx", pdf_);
    chain::WriteFile(dir_ + "/report.exe", chain::ReadFile(kWindowsExecutable));
    chain::WriteFile(dir_ + "/notes.txt", chain::ReadFile(kWindowsExecutable));
    chain::WriteFile(dir_ + "/letter.txt", "Dear customer,\nthank you for your order.\n");
    chain::WriteFile(dir_ + "/eicar.pdf", mscan::EicarTestString());
    chain::WriteFile(dir_ + "/bundle.zip", mscan::testing::MakeZip({{"a.txt", "alpha"}, {"b.txt", "beta"}}));
  }

  // vsa-scan --json on the named files of the test's directory under `scanKeys` ([SCAN] lines).
  std::vector<std::string> Scan(const std::string& scanKeys, const std::vector<std::string>& names,
                                const std::vector<std::string>& extra = {}) {
    base_.WriteConfig(1, "[SCAN]\n" + scanKeys);
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const std::string& name : names) args.push_back(dir_ + "/" + name);
    std::vector<std::string> lines;
    chain::RunVsaScan(base_, args, &lines);
    EXPECT_EQ(lines.size(), names.size());
    lines.resize(names.size());
    return lines;
  }
  static bool Has(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

  std::string dir_;
  const std::string pdf_ = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
};

TEST_F(MimePolicyChain, ExtensionAllowList) {
  // Without the MIME check, so that the EICAR text under a PDF name reaches the engine.
  const auto lines =
      Scan("SCANEXTENSIONS=*.pdf *.docx\n", {"eicar.pdf", "report.PDF", "report.exe"}, {"--actions", "scan"});
  EXPECT_TRUE(Has(lines[0], "\"result\":-2,\"name\":\"VSA_E_VIRUS_FOUND\"")) << lines[0];  // the engine does look
  EXPECT_TRUE(Has(lines[1], "\"result\":0,")) << lines[1];
  EXPECT_TRUE(Has(lines[1], "\"extension\":\".pdf\"")) << lines[1];
  EXPECT_TRUE(Has(lines[2], "\"result\":-6,")) << lines[2];
  EXPECT_TRUE(Has(lines[2], "\"viruses\":[{\"name\":\"File extension .exe not allowed\"")) << lines[2];
}

TEST_F(MimePolicyChain, MimeBlockListAndContentCodes) {
  const auto lines = Scan("BLOCKMIMETYPES=application/x-dosexec\n", {"notes.txt", "letter.txt", "report.pdf",
                                                                     "bundle.zip"});
  EXPECT_TRUE(Has(lines[0], "\"result\":-6,")) << lines[0];
  EXPECT_TRUE(Has(lines[0], "\"name\":\"MIME type application/x-dosexec blocked\"")) << lines[0];
  EXPECT_TRUE(Has(lines[0], "\"code\":507")) << lines[0];
  EXPECT_TRUE(Has(lines[1], "\"result\":0,")) << lines[1];
  EXPECT_TRUE(Has(lines[1], "\"mime\":\"text/plain\"")) << lines[1];
  EXPECT_TRUE(Has(lines[1], "\"code\":0}")) << lines[1];
  EXPECT_TRUE(Has(lines[2], "\"result\":0,")) << lines[2];
  EXPECT_TRUE(Has(lines[2], "\"mime\":\"application/pdf\"")) << lines[2];
  EXPECT_TRUE(Has(lines[2], "\"code\":505}")) << lines[2];
  EXPECT_TRUE(Has(lines[3], "\"result\":0,")) << lines[3];
  EXPECT_TRUE(Has(lines[3], "\"mime\":\"application/zip\"")) << lines[3];
  EXPECT_TRUE(Has(lines[3], "\"code\":602}")) << lines[3];
}

TEST_F(MimePolicyChain, ExtensionAgainstContent) {
  // The host asks for no MIME check here: the configuration switches it on.
  const auto lines = Scan("CHECKMIMETYPE=1\n", {"report.docx", "report.pdf", "report.exe", "notes.txt"},
                          {"--actions", "scan"});
  EXPECT_TRUE(Has(lines[0], "\"result\":-6,")) << lines[0];
  EXPECT_TRUE(Has(lines[0], "Extension \\\".docx\\\" does not match content \\\"application/pdf\\\"")) << lines[0];
  EXPECT_TRUE(Has(lines[1], "\"result\":0,")) << lines[1];
  EXPECT_FALSE(Has(lines[2], "\"result\":-6,")) << lines[2];  // what the engine makes of it is its own matter
  EXPECT_TRUE(Has(lines[3], "\"result\":-6,")) << lines[3];
}

TEST_F(MimePolicyChain, SecureMimeModeSniffsAndStillAppliesTheLists) {
  const auto lines = Scan("MIMEMODE=SECURE\nBLOCKMIMETYPES=application/pdf\n", {"letter.txt", "report.pdf"});
  EXPECT_TRUE(Has(lines[0], "\"result\":0,")) << lines[0];
  EXPECT_TRUE(Has(lines[0], "\"encoding\":\"n/a\"")) << lines[0];
  EXPECT_TRUE(Has(lines[1], "\"result\":-6,")) << lines[1];
  EXPECT_TRUE(Has(lines[1], "\"name\":\"MIME type application/pdf blocked\"")) << lines[1];
  EXPECT_TRUE(Has(lines[1], "\"encoding\":\"n/a\"")) << lines[1];
}

}  // namespace
