// Data-URL payloads through the real buffer scan: each is decoded as a browser decodes it
// (percent escapes, then base64 where marked, then its charset) and scanned as an object of its
// own, the engine included, whatever its first bytes or its media type say; one scan looks into at
// most VSA_NESTED_OBJECT_LIMIT nested objects and answers "not scanned" beyond.
#include <string>
#include <vector>

#include "content/embedded.h"
#include "content_scan_fixture.h"
#include "payload_encodings.h"
#include "pdf_fixture.h"
#include "scan_depth.h"

namespace qf::coretest {
namespace {

using qf::testing::Base64;

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
constexpr char kEicarName[] = "EICAR test file";
constexpr char kDataUrl[] = "Embedded data-URL: ";

// The start of a 1x1 PNG as image editors write it: signature and IHDR chunk.
const std::string kPngHead("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00"
                           "\x1f\x15\xc4\x89",
                           33);
// The start of a 1x1 GIF89a: header, screen descriptor and a two-colour table.
const std::string kGifHead("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00", 19);

std::string Page(const std::string& body) {
  return "<!DOCTYPE html>\n<html><head><title>Quarterly report</title></head><body>\n<p>Figures</p>\n" + body +
         "\n</body></html>\n";
}

// Every third character written as a numeric character reference (decimal and hexadecimal in
// turn), which the page's reader decodes and a reader of the raw bytes does not.
std::string EveryThirdAsReference(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (i % 3 != 2) {
      out += text[i];
    } else if (i % 2 == 0) {
      out += "&#" + std::to_string(c) + ";";
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "&#x%x;", c);
      out += hex;
    }
  }
  return out;
}

// Every byte as a percent escape.
std::string PercentAll(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    char escape[4];
    std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(c));
    out += escape;
  }
  return out;
}

// ASCII text as UTF-16 code units, little- or big-endian, without a byte-order mark.
std::string Utf16(const std::string& ascii, bool bigEndian) {
  std::string out;
  for (char c : ascii) out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
  return out;
}

// The engine stand-in finds the test file wherever it stands in an object it is handed.
class DataUrlScan : public ContentScan {
 protected:
  void SetUp() override {
    ContentScan::SetUp();
    engine_->answer([](const SeaRequest& q, const std::string& data) {
      if (data.find(kEicar) != std::string::npos) {
        return bytes_of(make_reply(SeaReplyType(q.JobID), SEA_RC_INFECTED, "infected", kEicarName, 1, 3));
      }
      return bytes_of(make_reply(SeaReplyType(q.JobID), SEA_RC_OK, "clean"));
    });
  }

  // Whether the engine was handed exactly `bytes` as an embedded data URL since request `from`.
  bool engineSaw(size_t from, const std::string& bytes) {
    for (size_t i = from; i < engine_->requests(); ++i) {
      if (engine_->data(i) == bytes && std::string(engine_->request(i).Object) == "embedded data-URL") return true;
    }
    return false;
  }
};

// The test file behind an image header, in image data URLs written so that only a reader of the
// page as a browser reads it decodes them: the engine gets the decoded image and finds the file.
// The same image without it passes after the engine has seen it.
TEST_F(DataUrlScan, TestFileInImagePayloadsReachesTheEngine) {
  const std::string infected = kPngHead + kEicar;
  const std::string harmless = kPngHead + std::string("\x00\x00\x00\x0aIDATx\x9c" "c\x00\x01", 13);
  const auto ways = [](const std::string& image) {
    const std::string b64 = Base64(image, 0);
    return std::vector<std::string>{
        "<img src=\"data:image/png;base64," + EveryThirdAsReference(b64) + "\" alt=\"chart\">",
        "<IMG SRC=\"DATA:image/png;BASE64," + b64 + "\">",
        "<div style=\"background:url(data:image/png;base64," + b64 + ") no-repeat\">x</div>",
        "<img src=\"data:image/gif;base64," + b64 + "\">",  // the type says nothing of the bytes
        "<img src=\"data:;base64," + EveryThirdAsReference(b64) + "\">",
    };
  };
  const std::vector<std::string> infectedTags = ways(infected), harmlessTags = ways(harmless);
  for (size_t i = 0; i < infectedTags.size(); ++i) {
    SCOPED_TRACE(infectedTags[i].substr(0, 60));
    ASSERT_EQ(Page(infectedTags[i]).find(kEicar), std::string::npos);
    size_t before = engine_->requests();
    ASSERT_EQ(scan("report.html", Page(infectedTags[i])), -2) << message_;
    ASSERT_EQ(si_->uiInfections, 1u);
    EXPECT_EQ(std::string(si_->p_virusinfo[0].pszVirusName), std::string("Embedded data-URL blocked: ") + kEicarName);
    EXPECT_EQ(reply_.rc, SEA_RC_INFECTED);
    EXPECT_TRUE(engineSaw(before, infected));

    before = engine_->requests();
    ASSERT_EQ(scan("report.html", Page(harmlessTags[i])), 0) << message_;
    EXPECT_EQ(si_->uiInfections, 0u);
    EXPECT_TRUE(engineSaw(before, harmless));
    EXPECT_EQ(engine_->data(engine_->requests() - 1), Page(harmlessTags[i]));  // the page itself last
  }
}

// A GIF89a whose first KiB holds a PDF that runs a script when opened: a viewer that sniffs the
// bytes opens the PDF. It is found under an image type, as a PDF in a frame and as a download,
// with either way of asking for active content to be blocked; the polyglot without the action
// passes.
TEST_F(DataUrlScan, ImagePdfPolyglotIsFoundUnderEveryType) {
  const std::string action = qf::pdftest::simple_pdf("/OpenAction 5 0 R", {"<< /S /JavaScript /JS (app.alert(1)) >>"});
  const std::string plain = qf::pdftest::simple_pdf("");
  const std::string scripted = kGifHead + "\n" + action, twin = kGifHead + "\n" + plain;
  const auto tags = [](const std::string& polyglot) {
    const std::string b64 = Base64(polyglot, 0);
    return std::vector<std::string>{
        "<img src=\"data:image/gif;base64," + b64 + "\" alt=\"logo\">",
        "<iframe src=\"data:application/pdf;base64," + b64 + "\"></iframe>",
        "<a href=\"data:application/octet-stream;base64," + b64 + "\" download=\"report.pdf\">Report</a>",
    };
  };
  for (const BlockingWay& how : kBlockingWays) {
    SCOPED_TRACE(how.how);
    gSettings.blockActiveContent = how.setting;
    // The polyglot as a file of its own is active content.
    ASSERT_EQ(scan("logo.gif", scripted, how.flags), -3) << message_;
    const std::vector<std::string> active = tags(scripted), harmless = tags(twin);
    for (size_t i = 0; i < active.size(); ++i) {
      SCOPED_TRACE(active[i].substr(0, 50));
      ASSERT_EQ(scan("report.html", Page(active[i]), how.flags), -3) << message_;
      ASSERT_EQ(si_->uiInfections, 1u);
      EXPECT_EQ(std::string(si_->p_virusinfo[0].pszVirusName).rfind(kDataUrl, 0), 0u)
          << si_->p_virusinfo[0].pszVirusName;
      EXPECT_EQ(reply_.rc, SEA_RC_ACTIVE_CONTENT);
      const size_t before = engine_->requests();
      EXPECT_EQ(scan("report.html", Page(harmless[i]), how.flags), 0) << message_;
      EXPECT_TRUE(engineSaw(before, twin));
    }
  }
}

// Percent-encoded pages in UTF-16 under their charset, with and without a byte-order mark, as
// browsers decode them: percent escapes first (zero bytes included), then the charset.
TEST_F(DataUrlScan, PercentEncodedUtf16PagesAreReadInTheirCharset) {
  const std::string script = "<script>alert(document.domain)</script>";
  const std::string handler = "<img src=x onerror=alert(1)>";
  const std::string harmless = "<p>Quarterly figures</p>";
  struct Form {
    const char* what;
    std::string (*frame)(const std::string& page);
  } const forms[] = {
      {"utf-16le, no BOM",
       [](const std::string& p) { return "data:text/html;charset=utf-16le," + PercentAll(Utf16(p, false)); }},
      {"utf-16le with %FF%FE",
       [](const std::string& p) { return "data:text/html;charset=utf-16le,%FF%FE" + PercentAll(Utf16(p, false)); }},
      {"utf-16, no BOM",
       [](const std::string& p) { return "data:text/html;charset=utf-16," + PercentAll(Utf16(p, false)); }},
      {"utf-16 with %ff%fe",
       [](const std::string& p) { return "data:text/html;charset=utf-16,%ff%fe" + PercentAll(Utf16(p, false)); }},
      {"UTF-16BE, no BOM",
       [](const std::string& p) { return "data:text/html;charset=UTF-16BE," + PercentAll(Utf16(p, true)); }},
      {"UTF-16BE with %FE%FF",
       [](const std::string& p) { return "data:text/html;charset=UTF-16BE,%FE%FF" + PercentAll(Utf16(p, true)); }},
      // Only the zero bytes escaped, the rest written as it stands.
      {"utf-16le, zero bytes escaped", [](const std::string& p) {
         std::string url = "data:text/html;charset=utf-16le,";
         for (char c : p) url += std::string(1, c) + "%00";
         return url;
       }},
  };
  for (const BlockingWay& how : kBlockingWays) {
    SCOPED_TRACE(how.how);
    gSettings.blockActiveContent = how.setting;
    for (const Form& form : forms) {
      SCOPED_TRACE(form.what);
      for (const std::string& active : {script, handler}) {
        ASSERT_EQ(scan("report.html", Page("<iframe src=\"" + form.frame(active) + "\"></iframe>"), how.flags), -3)
            << message_;
        EXPECT_EQ(std::string(si_->p_virusinfo[0].pszVirusName).rfind(kDataUrl, 0), 0u)
            << si_->p_virusinfo[0].pszVirusName;
      }
      const size_t before = engine_->requests();
      ASSERT_EQ(scan("report.html", Page("<iframe src=\"" + form.frame(harmless) + "\"></iframe>"), how.flags), 0)
          << message_;
      // The engine gets the decoded bytes as they stand, zero bytes and all.
      ASSERT_GT(engine_->requests(), before);
      EXPECT_NE(engine_->data(before).find('\0'), std::string::npos);
    }
  }
}

// Payloads that decode to no byte are scanned as empty objects, through the policy like any other:
// a block list that names the empty type refuses them.
TEST_F(DataUrlScan, EmptyPayloadsAreScannedAsEmptyObjects) {
  const std::string pages[] = {Page("<img src=\"data:image/gif;base64,====\">"),
                               Page("<img src=\"data:image/png;base64,%3D\">")};
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    gSettings.blockMimeTypes.reset();
    ASSERT_EQ(scan("page.html", page), 0) << message_;
    gSettings.blockMimeTypes = std::string("application/x-empty");
    ASSERT_EQ(scan("page.html", page), -6) << message_;
    EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, "Embedded data-URL: MIME type application/x-empty blocked");
  }
}

// One scan looks into at most VSA_NESTED_OBJECT_LIMIT nested objects: a page of 200,000 data URLs
// ends its walk at the next one and is refused by policy as beyond the reading limits (-6), without
// the engine judging the page; the limit holds across nested pages. It is a limit the page's own
// bytes reached, never a failed or unfinished scan. A page of 4,000 gets every nested scan.
TEST_F(DataUrlScan, OneScanLooksIntoAtMostTheLimitOfNestedObjects) {
  const auto many = [](const std::string& tag, int n) {
    std::string body;
    body.reserve(static_cast<size_t>(n) * (tag.size() + 1));
    for (int i = 0; i < n; ++i) body += tag + "\n";
    return Page(body);
  };
  // A page the engine is asked about for each URL (twice: "hello" is base64 text too), and one whose
  // payloads decode to no byte, which end their scans before the engine.
  const std::string kinds[] = {
      "<iframe src=\"data:text/html,hello\"></iframe>",
      "<img src=\"data:image/gif;base64,====\">",
  };
  for (const std::string& kind : kinds) {
    SCOPED_TRACE(kind);
    const std::string page = many(kind, 200000);
    const size_t before = engine_->requests();
    ASSERT_EQ(scan("many.html", page), -6) << message_;
    EXPECT_EQ(reply_.rc, SEA_RC_BLOCKED_BY_POLICY);
    EXPECT_EQ(message_, "Object beyond the reading limits: more than 10000 nested objects");
    ASSERT_EQ(si_->uiInfections, 1u);
    EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, message_.c_str());
    // Nothing but nested objects reached the engine, at most the limit of them; never the page.
    EXPECT_LE(engine_->requests() - before, static_cast<size_t>(VSA_NESTED_OBJECT_LIMIT));
    for (size_t i = before; i < engine_->requests(); ++i) EXPECT_NE(engine_->data(i).size(), page.size());
  }
  // The same with the host's active-content flag, and past the limit inside a data-URL page.
  std::string inner;
  for (int i = 0; i < VSA_NESTED_OBJECT_LIMIT + 1; ++i) inner += "<img src=data:;base64,=>";
  ASSERT_EQ(scan("nested.html", Page("<iframe src=\"data:text/html," + inner + "\"></iframe>"),
                 VSA_ACTION_SCAN | VSA_ACTION_BLOCKACTIVE),
            -6)
      << message_;
  EXPECT_EQ(reply_.rc, SEA_RC_BLOCKED_BY_POLICY);
  ASSERT_GE(si_->uiInfections, 1u);
  EXPECT_STREQ(si_->p_virusinfo[si_->uiInfections - 1].pszVirusName,
               "Embedded data-URL: Object beyond the reading limits: more than 10000 nested objects");

  // Within the limit every data URL gets its scan, and the page its own after them.
  const std::string page = many("<iframe src=\"data:text/html,hello!\"></iframe>", 4000);
  const size_t before = engine_->requests();
  ASSERT_EQ(scan("page.html", page), 0) << message_;
  ASSERT_EQ(engine_->requests(), before + 4001);
  EXPECT_EQ(engine_->data(before), "hello!");
  EXPECT_EQ(engine_->data(before + 4000), page);
  // The count starts afresh with each scan: a test file behind 4,000 data URLs is still found.
  ASSERT_EQ(scan("page.html", page + "<a href=\"data:text/plain," + std::string("X5O!P%25") + kEicar.substr(6) + "\">x</a>"),
            -2)
      << message_;
}

}  // namespace
}  // namespace qf::coretest
