// The host's content requests inside the objects it hands in, through the whole chain: vsa-scan
// sets the action flags of its scan records as an SAP scan profile does, the adapter and vsa-core
// run the policy on the configuration's defaults (active content not blocked, no MIME check), and
// the McAfee engine answers. What the host asks for holds for a srcdoc document, a data URL, a
// base64 object and a uuencoded block as it does for the same page plain.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "chain_test.h"
#include "mscan64a/eicar.h"
#include "payload_encodings.h"

namespace {

using qf::testing::Base64;
using qf::testing::Uuencode;

class NestedPolicyChain : public chain::ChainTest {
 protected:
  void SetUp() override {
    dir_ = base_.temp() + "/files";
    std::filesystem::create_directories(dir_);
    base_.WriteConfig(1);
  }
  std::string Write(const std::string& name, const std::string& data) {
    chain::WriteFile(dir_ + "/" + name, data);
    return dir_ + "/" + name;
  }
  // vsa-scan --json with the host's action flags on the files; one line per file.
  std::vector<std::string> Scan(const std::string& actions, const std::vector<std::string>& files) {
    std::vector<std::string> args = {"--json", "--actions", actions};
    args.insert(args.end(), files.begin(), files.end());
    std::vector<std::string> lines;
    chain::RunVsaScan(base_, args, &lines);
    EXPECT_EQ(lines.size(), files.size()) << base_.Trace("_LIB");
    lines.resize(files.size());
    return lines;
  }
  static bool Has(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

  std::string dir_;
};

TEST_F(NestedPolicyChain, TheHostsActiveContentRequestHoldsInsideNestedObjects) {
  const std::string page = "<html><body><p>Order status</p><script>alert(document.cookie)</script></body></html>\n";
  const std::vector<std::string> files = {
      Write("plain.html", page),
      Write("srcdoc.html", "<html><body><iframe srcdoc=\"&lt;p&gt;Status&lt;/p&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">"
                           "</iframe></body></html>\n"),
      Write("data-url.html",
            "<html><body><iframe src=\"data:text/html;base64," + Base64(page, 0) + "\"></iframe></body></html>\n"),
      Write("attachment.b64", Base64(page)),
      Write("attachment.uue", Uuencode("status.html", page)),
  };
  // The engine is there: EICAR inside a base64 object is found on the scan action alone.
  const auto found = Scan("scan", {Write("eicar.b64", Base64(mscan::EicarTestString()))});
  EXPECT_TRUE(Has(found[0], "\"result\":-2,")) << found[0];

  const auto blocked = Scan("scan,blockactive", files);
  for (const std::string& line : blocked) EXPECT_TRUE(Has(line, "\"result\":-3,")) << line;
  const auto passed = Scan("scan", files);
  for (const std::string& line : passed) EXPECT_TRUE(Has(line, "\"result\":0,")) << line;
}

TEST_F(NestedPolicyChain, AUudecodedFileIsCheckedUnderTheNameItsBeginLineGives) {
  const std::string pdf = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
  const auto lines = Scan("scan,checkmime", {Write("report.uue", Uuencode("report.pdf", pdf)),
                                             Write("forged.uue", Uuencode("report.pdf", "Just a text.\n"))});
  EXPECT_TRUE(Has(lines[0], "\"result\":0,")) << lines[0];
  EXPECT_TRUE(Has(lines[1], "\"result\":-6,")) << lines[1];
  EXPECT_TRUE(Has(lines[1], "Extension \\\".pdf\\\" does not match content \\\"text/plain\\\"")) << lines[1];
}

}  // namespace
