// The active-content policy and the encryption test, driven with real documents.
#include "content/active_content.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "content/zip_inspect.h"
#include "content_scan_fixture.h"
#include "office_fixture.h"
#include "pdf_fixture.h"
#include "records.h"
#include "settings.h"

namespace {

using qf::officetest::make_cfb;
using qf::officetest::make_zip;
using qf::coretest::BlockingWay;
using qf::coretest::ContentScan;
using qf::coretest::kBlockingWays;
using qf::pdftest::simple_pdf;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

class ActiveContent : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = gSettings;
    std::memset(&options_, 0, sizeof options_);
    options_.maxSizeKb = -1;
  }
  void TearDown() override { gSettings = saved_; }

  // The result and, for a finding, the virus name recorded (also checked for its fields).
  std::pair<int, std::string> check(const std::string& data, const char* mime, const char* ext = "",
                                    const char* description = "") {
    VSA_SCANINFO* info = static_cast<VSA_SCANINFO*>(std::calloc(1, sizeof(VSA_SCANINFO)));
    info->StructSize = VSA_SCANINFO_SIZE;
    const int r = VsaCheckActiveContent(1, reinterpret_cast<const uint8_t*>(data.data()), data.size(), "object.bin",
                                        info, 1234, &options_, ext, mime, description);
    std::string name;
    if (r == -3) {
      EXPECT_EQ(info->uiInfections, 1u);
      const VSA_VIRUSINFO& v = info->p_virusinfo[0];
      name = v.pszVirusName;
      EXPECT_EQ(v.iAction, 6);
      EXPECT_EQ(v.iContentCode, 1234);
      EXPECT_EQ(v.iCategory, name == "GIFAR-type File found" ? 17 : 0);
    } else {
      EXPECT_EQ(info->uiInfections, 0u);
    }
    VsaFreeScanInfo(&info);
    return {r, name};
  }

  static bool zipSearchAvailable() {
    const std::string zip = make_zip({{"a.txt", "x"}});
    return ZpsSearchZipBufferForPattern(reinterpret_cast<const uint8_t*>(zip.data()), zip.size(), "a.txt") == 1;
  }

  VsaSettings saved_;
  VsaScanOptions options_;
};

using Found = std::pair<int, std::string>;
const Found kClean{0, ""};

TEST_F(ActiveContent, FindsScriptsAndHandlersInMarkup) {
  EXPECT_EQ(check("<img src=x onerror=alert(1)>", "text/html", ".html"), Found(-3, "Active content found (EventHandler)"));
  EXPECT_EQ(check("<svg><script>alert(1)</script></svg>", "image/svg+xml", ".svg"),
            Found(-3, "Active content found (i.e. script)"));
  // libmagic calls a bare tag plain text; the name still makes it markup.
  EXPECT_EQ(check("<INPUT AUTOFOCUS ONFOCUS=alert(1)>", "text/plain", ".html"),
            Found(-3, "Active content found (EventHandler)"));
  EXPECT_EQ(check("<INPUT AUTOFOCUS ONFOCUS=alert(1)>", "text/plain", ".txt"), kClean);
  EXPECT_EQ(check("<p>Hello <b>world</b></p>", "text/html", ".html"), kClean);
  // RTF skips the markup checks.
  EXPECT_EQ(check("{\\rtf1 <script>alert(1)</script>}", "text/rtf", ".rtf"), kClean);
  gSettings.htmlEventHandler = 0;
  EXPECT_EQ(check("<img src=x onerror=alert(1)>", "text/html", ".html"), kClean);
}

TEST_F(ActiveContent, XmlScriptsFollowTheSwitch) {
  const std::string xml = "<?xml version=\"1.0\"?><x:script xmlns:x=\"y\">a</x:script>";
  EXPECT_EQ(check("<doc><script>f()</script></doc>", "application/xml").first, -3);
  gSettings.xmlJavascript = 0;
  EXPECT_EQ(check("<doc><script>f()</script></doc>", "application/xml"), kClean);
  EXPECT_EQ(check("<doc><script>f()</script></doc>", "text/xml").first, -3);  // "text" still asks
}

TEST_F(ActiveContent, FindsPdfKeysWithTheirTexts) {
  EXPECT_EQ(check(simple_pdf("/OpenAction 5 0 R", {"<< /S /JavaScript /JS (app.alert(1)) >>"}), "application/pdf"),
            Found(-3, "Active content (OpenAction) found in PDF"));
  const std::string jsOnly = simple_pdf("", {"<< /JS (x) >>"});
  EXPECT_EQ(check(jsOnly, "application/pdf"), Found(-3, "Active content (JS) found in PDF"));
  gSettings.pdfJavascript = 2;
  EXPECT_EQ(check(jsOnly, "application/pdf"), kClean);
  gSettings = saved_;
  gSettings.pdfOpenAction = 0;
  gSettings.pdfJavascript = 0;
  // The two script words count in names, whatever the switches; a string that spells them is text.
  EXPECT_EQ(check(simple_pdf("/Interpreter /perl"), "application/pdf"), Found(-3, "Embedded perl found in PDF"));
  EXPECT_EQ(check(simple_pdf("/Interpreter /#3C?php"), "application/pdf"), Found(-3, "Embedded PHP found in PDF"));
  EXPECT_EQ(check(simple_pdf("/Author (perl)"), "application/pdf"), kClean);
  EXPECT_EQ(check(simple_pdf("/Author (<?php x)"), "application/pdf"), kClean);
  EXPECT_EQ(check(simple_pdf(""), "application/pdf"), kClean);
}

TEST_F(ActiveContent, FindsPdfActionsInsideObjectStreams) {
  if (!qf::pdftest::have_qpdf()) GTEST_SKIP() << "qpdf not installed";
  const std::string packed =
      qf::pdftest::qpdf(simple_pdf("/OpenAction 5 0 R", {"<< /S /JavaScript /JS (app.alert(1)) >>"}),
                        {"--object-streams=generate"});
  ASSERT_EQ(packed.find("/JavaScript"), std::string::npos);
  EXPECT_EQ(check(packed, "application/pdf").first, -3);
  EXPECT_EQ(check(qf::pdftest::qpdf(simple_pdf(""), {"--object-streams=generate"}), "application/pdf"), kClean);
}

TEST_F(ActiveContent, FindsLegacyOfficeMacrosAndObjects) {
  const std::string doc = make_cfb({"WordDocument", "Macros/VBA/dir"});
  EXPECT_EQ(check(doc, "application/msword", ".doc"), Found(-3, "Active content found (Macro)"));
  gSettings.msofficeSignedMacro = 0;
  EXPECT_EQ(check(doc, "application/msword", ".doc"), Found(-3, "Active content found (Macro)"));
  gSettings.msofficeMacro = 0;
  EXPECT_EQ(check(doc, "application/msword", ".doc"), kClean);
  const std::string pool = make_cfb({"WordDocument", "ObjectPool/_1/Ole"});
  EXPECT_EQ(check(pool, "application/msword", ".doc"), kClean);  // MSOFFICE_OLE is off by default
  options_.oleIsActiveContent = 1;
  EXPECT_EQ(check(pool, "application/msword", ".doc"), Found(-3, "Active content found (OLE embedded object)"));
}

// Excel and PowerPoint 97-2003 keep macros and objects in places of their own; a detection of
// each comes before the clean documents of the same kind are trusted.
TEST_F(ActiveContent, FindsExcelAndPowerPointMacrosAndObjects) {
  using qf::officetest::biff_workbook;
  using qf::officetest::make_ppt;
  using qf::officetest::make_xls;
  const char* xls = "application/vnd.ms-excel";
  const char* ppt = "application/vnd.ms-powerpoint";
  const std::string macroSheet = make_xls(biff_workbook({{"Sheet1", 0}, {"Auto_Open", 1}}));
  const std::string vba = make_ppt({.hasMacros = 1});
  EXPECT_EQ(check(macroSheet, xls, ".xls"), Found(-3, "Active content found (Macro)"));
  EXPECT_EQ(check(macroSheet, xls, ".xlt"), Found(-3, "Active content found (Macro)"));
  EXPECT_EQ(check(vba, ppt, ".ppt"), Found(-3, "Active content found (Macro)"));
  const std::string xlsObject =
      make_xls(biff_workbook({{"Sheet1", 0}}), {{"MBD00F1A2B3/\x01Ole10Native", "package"}, {"MBD00F1A2B3/\x01CompObj", "c"}});
  const std::string pptObject = make_ppt({.hasMacros = 0, .object = 0x0FCC});
  EXPECT_EQ(check(xlsObject, xls, ".xls"), kClean);  // MSOFFICE_OLE is off by default
  EXPECT_EQ(check(pptObject, ppt, ".ppt"), kClean);
  gSettings.msofficeOle = 1;
  EXPECT_EQ(check(xlsObject, xls, ".xls"), Found(-3, "Active content found (OLE embedded object)"));
  EXPECT_EQ(check(pptObject, ppt, ".ppt"), Found(-3, "Active content found (OLE embedded object)"));
  EXPECT_EQ(check(make_ppt({.object = 0x0FEE}), ppt, ".ppt"), Found(-3, "Active content found (OLE embedded object)"));
  // Clean: a presentation whose VBAInfoAtom says no macros, and plain ones of each kind.
  EXPECT_EQ(check(make_ppt({.hasMacros = 0}), ppt, ".ppt"), kClean);
  EXPECT_EQ(check(make_ppt({}), ppt, ".ppt"), kClean);
  EXPECT_EQ(check(make_xls(biff_workbook({{"Sheet1", 0}, {"Chart1", 2}})), xls, ".xls"), kClean);
  EXPECT_EQ(check(make_cfb({"WordDocument", "1Table"}), "application/msword", ".doc"), kClean);
}

TEST_F(ActiveContent, FindsExcelMacroSheetsAndDdeLinksInOoxml) {
  if (!zipSearchAvailable()) GTEST_SKIP() << "ZIP member search not in this build";
  const char* xlsx = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  const char* xlsm = "application/vnd.ms-excel.sheet.macroEnabled.12";
  const std::string workbook = "<workbook><sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
  auto package = [&](const std::string& name, const std::string& content) {
    return make_zip({{"[Content_Types].xml", "<Types/>"},
                     {"_rels/.rels", "<Relationships/>"},
                     {"xl/workbook.xml", workbook},
                     {"xl/worksheets/sheet1.xml", "<worksheet><sheetData/></worksheet>"},
                     {name, content}});
  };
  const std::string sheet = "<xm:macrosheet><sheetData><row r=\"1\"><c r=\"A1\"><f>EXEC(\"calc.exe\")</f></c></row>"
                            "<row r=\"2\"><c r=\"A2\"><f>HALT()</f></c></row></sheetData></xm:macrosheet>";
  EXPECT_EQ(check(package("xl/macrosheets/sheet1.xml", sheet), xlsm, ".xlsm"), Found(-3, "Active content found (Macro)"));
  EXPECT_EQ(check(package("xl/macrosheets/sheet1.xml", sheet), xlsm, ".xltm"), Found(-3, "Active content found (Macro)"));
  EXPECT_EQ(check(package("xl/macrosheets/sheet1.bin", "\x81\x01\x00"), xlsx, ".xlsb"),
            Found(-3, "Active content found (Macro)"));
  gSettings.msofficeSignedMacro = 0;  // a macro sheet carries no signature to accept
  EXPECT_EQ(check(package("xl/macrosheets/sheet1.xml", sheet), xlsm, ".xlsm"), Found(-3, "Active content found (Macro)"));
  const std::string link =
      "<externalLink xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><ddeLink ddeService=\"cmd\" "
      "ddeTopic=\"/c calc.exe\"><ddeItems><ddeItem name=\"_xlbgnm.A1\" advise=\"1\"/></ddeItems></ddeLink></externalLink>";
  EXPECT_EQ(check(package("xl/externalLinks/externalLink1.xml", link), xlsx, ".xlsx"), Found(-3, "Active content found (DDE)"));
  EXPECT_EQ(check(package("xl/externalLinks/externalLink1.xml", link), xlsm, ".xlsm"), Found(-3, "Active content found (DDE)"));
  EXPECT_EQ(check(package("xl/styles.xml", "<styleSheet/>"), xlsx, ".xlsx"), kClean);
}

// Markup checks take XML types by their subtype; the Office Open XML types merely name XML and are
// ZIP packages whose raw bytes are no markup.
TEST_F(ActiveContent, ChecksMarkupOnlyInXmlTypes) {
  const std::string pdf = simple_pdf("", {"<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /A << /Type /Action /S /URI "
                                          "/URI (https://example.com/terms) >> >>"});
  const std::string attachment =
      qf::officetest::make_cfb_streams({{"\x01Ole", std::string(20, '\0')}, {"\x01CompObj", "Acrobat Document"}, {"CONTENTS", pdf}});
  const std::string workbook = make_zip({{"[Content_Types].xml", "<Types/>"},
                                         {"xl/workbook.xml", "<workbook><sheets/></workbook>"},
                                         {"xl/embeddings/oleObject1.bin", attachment}},
                                        {"xl/embeddings/oleObject1.bin"});
  const char* const xlsx = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  // A handler in a stored member: the same bytes under an XML type meet the handler check.
  const std::string handlerInside =
      make_zip({{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", "<workbook onload=\"f()\"><sheets/></workbook>"}},
               {"xl/workbook.xml"});
  EXPECT_EQ(check(handlerInside, "text/xml"), Found(-3, "Active content found (EventHandler)"));
  EXPECT_EQ(check(handlerInside, xlsx, ".xlsx"), kClean);
  // The PDF link's "/Type /Action" is a PDF name, no handler; and a package is no chameleon under
  // any type. The same members without [Content_Types].xml are XML that is a ZIP archive.
  EXPECT_EQ(check(workbook, "text/xml"), kClean);
  const std::string noMap =
      make_zip({{"xl/workbook.xml", "<workbook><sheets/></workbook>"}, {"xl/embeddings/oleObject1.bin", attachment}},
               {"xl/embeddings/oleObject1.bin"});
  EXPECT_EQ(check(noMap, "text/xml"), Found(-3, "GIFAR-type File found"));
  EXPECT_EQ(check(workbook, xlsx, ".xlsx"), kClean);
  EXPECT_EQ(check("<svg onload=\"f()\"/>", "image/svg+xml"), Found(-3, "Active content found (EventHandler)"));
  EXPECT_EQ(check("<html><body onload=\"f()\"></body></html>", "application/xhtml+xml").first, -3);
  EXPECT_EQ(check("<rss><item onclick=\"f()\"/></rss>", "application/rss+xml; charset=utf-8"),
            Found(-3, "Active content found (EventHandler)"));
  EXPECT_EQ(check("<doc onclick=\"f()\"/>", "application/xml"), Found(-3, "Active content found (EventHandler)"));
  EXPECT_EQ(check("<doc onclick=\"f()\"/>", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"),
            kClean);
}

// An XML document by its type or name keeps the handlers of an element whose name begins beyond
// ASCII; in HTML the same "<" is text. An action element outside XForms is data.
TEST_F(ActiveContent, ReadsXmlDocumentsByTypeOrName) {
  const std::string element = "<doc><\xc3\xa9 onclick=\"f()\">x</\xc3\xa9></doc>";
  const Found handler{-3, "Active content found (EventHandler)"};
  EXPECT_EQ(check(element, "application/xhtml+xml"), handler);
  EXPECT_EQ(check(element, "image/svg+xml"), handler);
  EXPECT_EQ(check(element, "text/xml"), handler);
  EXPECT_EQ(check(element, "text/plain", ".xhtml"), handler);
  EXPECT_EQ(check(element, "text/plain", ".svg"), handler);
  EXPECT_EQ(check(element, "text/html", ".xml"), handler);
  EXPECT_EQ(check(element, "text/html", ".html"), kClean);
  EXPECT_EQ(check(element, "text/plain", ".htm"), kClean);
  const std::string manifest = "<manifest xmlns:android=\"http://schemas.android.com/apk/res/android\"><intent-filter>"
                               "<action android:name=\"android.intent.action.VIEW\"/></intent-filter></manifest>";
  EXPECT_EQ(check(manifest, "text/xml", ".xml"), kClean);
  EXPECT_EQ(check("<f:action/><m xmlns:f=\"http://www.w3.org/2002/xforms\"/>", "text/xml", ".xml"), handler);
}

// A paper on the pesticide metabolite DDE passes; a field that runs DDE, split over runs as Word
// writes it, is refused, in the document or in a header.
TEST_F(ActiveContent, FindsDdeInOoxml) {
  using namespace qf::officetest;
  const std::string field =
      word_field(word_instr(" DD") + word_instr("EAUTO c:\\\\windows\\\\system32\\\\cmd.exe \"/k calc.exe\" "));
  const std::string prose = word_paragraph(word_run("Residues of DDE and DDD were measured; DDE ") +
                                           word_run("persists in soil. ") + word_field(word_instr(" PAGE "), "2"));
  const std::string docx = make_docx(word_document(prose + word_paragraph(field)));
  const std::string inHeader =
      make_docx(word_document(prose, {"header"}), {{"word/header1.xml", word_header_part("hdr", word_paragraph(field))}});
  const char* type = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  EXPECT_EQ(check(docx, type, ".docx"), Found(-3, "Active content found (DDE)"));
  EXPECT_EQ(check(inHeader, type, ".docx"), Found(-3, "Active content found (DDE)"));
  EXPECT_EQ(check(make_docx(word_document(prose)), type, ".docx"), kClean);
  gSettings.msofficeDde = 0;
  EXPECT_EQ(check(docx, type, ".docx"), kClean);
}

TEST_F(ActiveContent, FindsOoxmlMacrosJavaAndPolyglots) {
  if (!zipSearchAvailable()) GTEST_SKIP() << "ZIP member search not in this build";
  const char* docm = "application/vnd.ms-word.document.macroEnabled.12";
  const std::string macro = make_zip({{"word/document.xml", "<w:document/>"}, {"word/vbaProject.bin", "vba"}});
  const std::string signedMacro = make_zip({{"word/document.xml", "<w:document/>"},
                                            {"word/vbaProject.bin", "vba"},
                                            {"word/vbaProjectSignature.bin", "sig"}});
  EXPECT_EQ(check(macro, docm, ".docm"), Found(-3, "Active content found (Macro)"));
  gSettings.msofficeSignedMacro = 0;
  EXPECT_EQ(check(macro, docm, ".docm"), kClean);
  EXPECT_EQ(check(signedMacro, docm, ".docm"), kClean);
  gSettings = saved_;
  const char* docx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  EXPECT_EQ(check(make_zip({{"word/document.xml", "<w:document/>"}, {"word/embeddings/oleObject1.bin", "x"}}), docx),
            kClean);
  gSettings.msofficeOle = 1;
  EXPECT_EQ(check(make_zip({{"word/document.xml", "<w:document/>"}, {"word/embeddings/oleObject1.bin", "x"}}), docx),
            Found(-3, "Active content found (OLE object)"));
  EXPECT_EQ(check(make_zip({{"word/document.xml", "<w:document/>"}, {"word/x/Evil.class", "x"}}), docx),
            Found(-3, "Active content found (Java)"));
  EXPECT_EQ(check(make_zip({{"META-INF/MANIFEST.MF", "x"}}), "application/x-jar"), Found(-3, "Active content found (Java)"));
  // A PNG that is also a ZIP archive; an OOXML document is a ZIP by nature.
  const std::string gifar = kPng + make_zip({{"Evil.class", "x"}});
  gSettings.msofficeJava = 0;
  EXPECT_EQ(check(gifar, "image/png", ".png"), Found(-3, "GIFAR-type File found"));
  EXPECT_EQ(check(make_zip({{"word/document.xml", "<w:document/>"}}), docx), kClean);
  EXPECT_EQ(check(make_zip({{"word/document.xml", "<w:document/>"}}), docx, ".docx"), kClean);
}

// --- Packages whose active parts carry other names than Office gives them ---

namespace opc {

using qf::officetest::kMsOfficeRel;
using qf::officetest::kOfficeRel;
using qf::officetest::OpcRelationship;
using qf::officetest::OpcSpec;

const std::string kXmlType = "application/vnd.openxmlformats-officedocument.";
const std::string kPackageRel = "http://schemas.openxmlformats.org/package/2006/relationships/";

// The relationship part of a part: "word/_rels/document.xml.rels" for "word/document.xml".
std::string relsOf(const std::string& part) {
  const size_t slash = part.rfind('/');
  return part.substr(0, slash + 1) + "_rels/" + part.substr(slash + 1) + ".rels";
}

// A Word document as Word writes it, its main part stored as `main`, named in the map by
// `mainTarget` (from the package root) and `mainPartName`.
OpcSpec word(const std::string& mainType, const std::string& body, const std::string& main = "word/document.xml",
             const std::string& mainTarget = "word/document.xml", const std::string& mainPartName = "/word/document.xml") {
  using namespace qf::officetest;
  OpcSpec spec;
  spec.defaults = {{"rels", "application/vnd.openxmlformats-package.relationships+xml"}, {"xml", "application/xml"}};
  spec.overrides = {{mainPartName, mainType},
                    {"/word/styles.xml", kXmlType + "wordprocessingml.styles+xml"},
                    {"/docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml"},
                    {"/docProps/app.xml", kXmlType + "extended-properties+xml"}};
  spec.relationships = {{"_rels/.rels",
                         {{kPackageRel + "metadata/core-properties", "docProps/core.xml"},
                          {kOfficeRel + "extended-properties", "docProps/app.xml"},
                          {kOfficeRel + "officeDocument", mainTarget}}},
                        {relsOf(main), {{kOfficeRel + "styles", "styles.xml"}}}};
  spec.parts = {{main, word_document(body)},
                {"word/styles.xml", kWordDeclaration + "<w:styles " + kWordNamespaces + "/>"},
                {"docProps/core.xml", kWordDeclaration + "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/"
                                      "package/2006/metadata/core-properties\"/>"},
                {"docProps/app.xml", kWordDeclaration + "<Properties><Application>Microsoft Office Word</Application>"
                                     "</Properties>"}};
  return spec;
}

// A workbook as Excel writes it, with `extraSheets` and `references` in its XML.
OpcSpec excel(const std::string& mainType, const std::string& extraSheets = "", const std::string& references = "") {
  using qf::officetest::kWordDeclaration;
  const std::string ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
  OpcSpec spec;
  spec.defaults = {{"rels", "application/vnd.openxmlformats-package.relationships+xml"}, {"xml", "application/xml"}};
  spec.overrides = {{"/xl/workbook.xml", mainType},
                    {"/xl/worksheets/sheet1.xml", kXmlType + "spreadsheetml.worksheet+xml"},
                    {"/xl/styles.xml", kXmlType + "spreadsheetml.styles+xml"}};
  spec.relationships = {{"_rels/.rels", {{kOfficeRel + "officeDocument", "xl/workbook.xml"}}},
                        {"xl/_rels/workbook.xml.rels",
                         {{kOfficeRel + "worksheet", "worksheets/sheet1.xml"}, {kOfficeRel + "styles", "styles.xml"}}}};
  spec.parts = {{"xl/workbook.xml", kWordDeclaration + "<workbook " + ns + " xmlns:r=\"" + kOfficeRel.substr(0, kOfficeRel.size() - 1) +
                                        "\"><sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/>" + extraSheets +
                                        "</sheets>" + references + "</workbook>"},
                {"xl/worksheets/sheet1.xml", kWordDeclaration + "<worksheet " + ns + "><sheetData/></worksheet>"},
                {"xl/styles.xml", kWordDeclaration + "<styleSheet " + ns + "/>"}};
  return spec;
}

// Inserts a part right after the main part (the second of spec.parts follows it).
void addPart(OpcSpec* spec, const std::string& name, const std::string& content) {
  spec->parts.insert(spec->parts.begin() + 1, {name, content});
}
void addRelationship(OpcSpec* spec, const std::string& rels, const OpcRelationship& r) {
  for (auto& [name, list] : spec->relationships) {
    if (name == rels) {
      list.push_back(r);
      return;
    }
  }
  spec->relationships.push_back({rels, {r}});
}

const std::string kDocm = "application/vnd.ms-word.document.macroEnabled.main+xml";
const std::string kDocx = kXmlType + "wordprocessingml.document.main+xml";
const std::string kXlsm = "application/vnd.ms-excel.sheet.macroEnabled.main+xml";
const std::string kXlsx = kXmlType + "spreadsheetml.sheet.main+xml";

std::string vbaProject() {
  return qf::officetest::make_cfb_streams({{"VBA/dir", std::string(64, '\x01')},
                                            {"VBA/_VBA_PROJECT", std::string("\xCC\x61\xFF\xFF\x00\x00\x00", 7)},
                                            {"VBA/ThisDocument", std::string(256, '\0')},
                                            {"PROJECT", "ID=\"{00000000-0000-0000-0000-000000000000}\"\r\n"}});
}

// Where the active part is stored and how the map names it: the member, the relationship's
// target, and the Override's part name (or, for the kinds Office declares by extension, the
// Default's extension).
struct Naming {
  const char* what;
  std::string member;
  std::string target;
  std::string declared;
};

// One active kind: its finding and the package holding the part under a naming.
struct ActiveKind {
  const char* what;
  const char* finding;
  std::string (*package)(const Naming&);
  std::vector<Naming> namings;  // usual, renamed, case, percent-encoded
};

std::string docmWithVba(const Naming& n) {
  OpcSpec spec = word(kDocm, qf::officetest::word_paragraph(qf::officetest::word_run("Quarterly figures")));
  spec.defaults.emplace_back(n.declared, "application/vnd.ms-office.vbaProject");
  addRelationship(&spec, "word/_rels/document.xml.rels", {kMsOfficeRel + "vbaProject", n.target});
  addPart(&spec, n.member, vbaProject());
  return qf::officetest::make_opc(spec);
}

std::string xlsmWithMacroSheet(const Naming& n) {
  OpcSpec spec = excel(kXlsm, "<sheet name=\"Macro1\" sheetId=\"2\" r:id=\"rId3\"/>");
  spec.overrides.emplace_back(n.declared, "application/vnd.ms-excel.macrosheet+xml");
  addRelationship(&spec, "xl/_rels/workbook.xml.rels", {kMsOfficeRel + "xlMacrosheet", n.target});
  addPart(&spec, n.member,
          qf::officetest::kWordDeclaration +
              "<xm:macrosheet xmlns:xm=\"http://schemas.microsoft.com/office/excel/2006/main\"><sheetData><row r=\"1\">"
              "<c r=\"A1\"><f>EXEC(\"calc.exe\")</f></c></row><row r=\"2\"><c r=\"A2\"><f>HALT()</f></c></row>"
              "</sheetData></xm:macrosheet>");
  return qf::officetest::make_opc(spec);
}

std::string docxWithObject(const Naming& n) {
  using namespace qf::officetest;
  OpcSpec spec = word(kDocx, word_paragraph("<w:r><w:object><o:OLEObject xmlns:o=\"urn:schemas-microsoft-com:office:office\" "
                                            "Type=\"Embed\" ProgID=\"Package\" r:id=\"rId2\"/></w:object></w:r>"));
  spec.defaults.emplace_back(n.declared, kXmlType + "oleObject");
  addRelationship(&spec, "word/_rels/document.xml.rels", {kOfficeRel + "oleObject", n.target});
  addPart(&spec, n.member,
          make_cfb_streams({{"\x01Ole10Native", std::string(64, 'M')}, {"\x01CompObj", "Package"}}));
  return make_opc(spec);
}

std::string docxWithDdeField(const Naming& n) {
  using namespace qf::officetest;
  const std::string field =
      word_field(word_instr(" DD") + word_instr("EAUTO c:\\\\windows\\\\system32\\\\cmd.exe \"/k calc.exe\" "));
  return make_opc(word(kDocx, word_paragraph(word_run("Figures ")) + word_paragraph(field), n.member, n.target,
                       n.declared));
}

std::string xlsxWithDdeLink(const Naming& n) {
  OpcSpec spec = excel(kXlsx, "", "<externalReferences><externalReference r:id=\"rId3\"/></externalReferences>");
  spec.overrides.emplace_back(n.declared, kXmlType + "spreadsheetml.externalLink+xml");
  addRelationship(&spec, "xl/_rels/workbook.xml.rels", {kOfficeRel + "externalLink", n.target});
  addPart(&spec, n.member,
          qf::officetest::kWordDeclaration +
              "<externalLink xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><ddeLink "
              "ddeService=\"cmd\" ddeTopic=\"/c calc.exe\"><ddeItems><ddeItem name=\"_xlbgnm.A1\" advise=\"1\"/>"
              "</ddeItems></ddeLink></externalLink>");
  return qf::officetest::make_opc(spec);
}

const std::vector<ActiveKind>& activeKinds() {
  static const std::vector<ActiveKind> kinds = {
      {"VBA project", "Active content found (Macro)", docmWithVba,
       {{"usual name", "word/vbaProject.bin", "vbaProject.bin", "bin"},
        {"renamed", "word/settings2.dat", "settings2.dat", "dat"},
        {"case", "Word/SETTINGS2.Dat", "settings2.DAT", "DAT"},
        {"percent-encoded", "word/settings%32.dat", "setting%73%32.dat", "d%61t"}}},
      {"Excel 4.0 macro sheet", "Active content found (Macro)", xlsmWithMacroSheet,
       {{"usual name", "xl/macrosheets/sheet1.xml", "macrosheets/sheet1.xml", "/xl/macrosheets/sheet1.xml"},
        {"renamed", "xl/worksheets/sheet9.xml", "worksheets/sheet9.xml", "/xl/worksheets/sheet9.xml"},
        {"case", "xl/Worksheets/SHEET9.xml", "worksheets/sheet9.XML", "/XL/worksheets/Sheet9.xml"},
        {"percent-encoded", "xl/worksheets/sheet%39.xml", "worksheets/sheet9.xml", "/xl/worksheets/she%65t9.xml"}}},
      {"embedded object", "Active content found (OLE object)", docxWithObject,
       {{"usual name", "word/embeddings/oleObject1.bin", "embeddings/oleObject1.bin", "bin"},
        {"renamed", "word/media/image2.bin", "media/image2.bin", "bin"},
        {"case", "word/Media/IMAGE2.BIN", "media/image2.bin", "Bin"},
        {"percent-encoded", "word/media/image%32.bin", "media/imag%65%32.bin", "bin"}}},
      {"DDE field", "Active content found (DDE)", docxWithDdeField,
       {{"usual name", "word/document.xml", "word/document.xml", "/word/document.xml"},
        {"renamed", "word/main.xml", "word/main.xml", "/word/main.xml"},
        {"case", "word/Main.XML", "WORD/main.xml", "/Word/MAIN.xml"},
        {"percent-encoded", "word/m%61in.xml", "word/ma%69n.xml", "/word/main.xml"}}},
      {"DDE link", "Active content found (DDE)", xlsxWithDdeLink,
       {{"usual name", "xl/externalLinks/externalLink1.xml", "externalLinks/externalLink1.xml",
         "/xl/externalLinks/externalLink1.xml"},
        {"renamed", "xl/worksheets/sheet7.xml", "worksheets/sheet7.xml", "/xl/worksheets/sheet7.xml"},
        {"case", "xl/WorkSheets/Sheet7.xml", "worksheets/sheet7.xml", "/XL/WORKSHEETS/SHEET7.XML"},
        {"percent-encoded", "xl/worksheets/sheet%37.xml", "worksheets/sheet7.xml", "/xl/worksheets/sheet%37.xml"}}},
  };
  return kinds;
}

}  // namespace opc

// Office reaches each active part through the package's relationships and content types, whatever
// its name; so does the check, through the real buffer scan, whether the configuration or the
// host's action flag asks for active content to be blocked.
TEST_F(ContentScan, FindsActivePartsOfOfficePackagesByTheirMap) {
  using qf::officetest::make_opc;
  gSettings.msofficeOle = 1;
  for (const BlockingWay& how : kBlockingWays) {
    SCOPED_TRACE(how.how);
    gSettings.blockActiveContent = how.setting;
    for (const opc::ActiveKind& kind : opc::activeKinds()) {
      for (const opc::Naming& naming : kind.namings) {
        SCOPED_TRACE(std::string(kind.what) + ", " + naming.what + ": " + naming.member);
        const std::string package = kind.package(naming);
        ASSERT_EQ(scan("report.bin", package, how.flags), -3) << message_;
        ASSERT_EQ(si_->uiInfections, 1u);
        EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, kind.finding);
        EXPECT_EQ(reply_.rc, SEA_RC_ACTIVE_CONTENT);
      }
    }
    // Clean packages: a Word document whose main part and styles carry other names, a package that
    // declares the VBA type for an extension no member has, and one of each kind as Office writes it.
    opc::OpcSpec renamed = opc::word(opc::kDocx, qf::officetest::word_paragraph(qf::officetest::word_run("Figures")),
                                     "word/main.xml", "word/main.xml", "/word/main.xml");
    renamed.overrides[1].first = "/word/look.xml";
    renamed.relationships[1].second[0].target = "look.xml";
    renamed.parts[1].first = "word/look.xml";
    opc::OpcSpec declaredOnly = opc::word(opc::kDocm, qf::officetest::word_paragraph(qf::officetest::word_run("Figures")));
    declaredOnly.defaults.emplace_back("dat", "application/vnd.ms-office.vbaProject");
    const std::string clean[] = {make_opc(renamed), make_opc(declaredOnly), qf::officetest::make_ooxml_package(".docx"),
                                 qf::officetest::make_ooxml_package(".xlsx"), qf::officetest::make_ooxml_package(".pptx")};
    for (const std::string& package : clean) {
      const size_t before = engine_->requests();
      ASSERT_EQ(scan("report.bin", package, how.flags), 0) << message_;
      EXPECT_EQ(si_->uiInfections, 0u);
      EXPECT_EQ(engine_->requests(), before + 1);
    }
  }
}

// MSOFFICE_SIGNED_MACRO = 0 lets a signed project pass, and an unsigned one, however their parts
// are named; with 1 a project under another name is refused as one under its own.
TEST_F(ContentScan, SignedMacrosFoundByTheMapKeepTheirSwitch) {
  using namespace opc;
  gSettings.blockActiveContent = 1;
  OpcSpec spec = word(kDocm, qf::officetest::word_paragraph(qf::officetest::word_run("Figures")));
  spec.defaults.emplace_back("dat", "application/vnd.ms-office.vbaProject");
  spec.overrides.emplace_back("/word/settings3.dat", "application/vnd.ms-office.vbaProjectSignature");
  addRelationship(&spec, "word/_rels/document.xml.rels", {kMsOfficeRel + "vbaProject", "settings2.dat"});
  addRelationship(&spec, "word/_rels/settings2.dat.rels", {kMsOfficeRel + "vbaProjectSignatureAgile", "settings3.dat"});
  addPart(&spec, "word/settings3.dat", std::string(128, '\x30'));
  addPart(&spec, "word/settings2.dat", vbaProject());
  const std::string signedProject = qf::officetest::make_opc(spec);
  const std::string unsignedProject = docmWithVba({"renamed", "word/settings2.dat", "settings2.dat", "dat"});
  EXPECT_EQ(scan("report.docm", signedProject), -3) << message_;
  EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, "Active content found (Macro)");
  gSettings.msofficeSignedMacro = 0;
  for (const std::string* package : {&signedProject, &unsignedProject}) {
    EXPECT_EQ(scan("report.docm", *package), 0) << message_;
    EXPECT_EQ(si_->uiInfections, 0u);
  }
}

TEST_F(ActiveContent, FindsFormulaInjectionAndDescriptions) {
  EXPECT_EQ(check("name,value\nx,1\ny,=cmd|' /C calc'!A0", "text/csv", ".csv"), Found(-3, "CSV Injection"));
  EXPECT_EQ(check("name,value\nx,1\ny,-2\n", "text/csv", ".csv"), kClean);
  // Lines of unequal shape do not exempt an object named .csv.
  EXPECT_EQ(check("a,b,c\nd\n=1+cmd,x\n", "text/plain", ".csv"), Found(-3, "CSV Injection"));
  EXPECT_EQ(check("Just some words.\nNothing else.\n", "text/plain", ".txt"), kClean);
  EXPECT_EQ(check("\x7f" "ELF", "application/x-executable", "", "ELF 64-bit LSB executable, x86-64"),
            Found(-3, "Executable found"));
  EXPECT_EQ(check("FWS", "application/x-shockwave-flash", "", "Macromedia Flash data, version 9"), Found(-3, "Flash found"));
  EXPECT_EQ(check("x", "application/x-silverlight-app"), Found(-3, "Silverlight found"));
  gSettings.executable = 0;
  EXPECT_EQ(check("\x7f" "ELF", "application/x-executable", "", "ELF 64-bit LSB executable"), kClean);
}

TEST(QFCheckEncrypted, TellsEncryptedContent) {
  auto enc = [](const std::string& d, const char* mime, const char* desc) {
    return QFCheckEncrypted(reinterpret_cast<const uint8_t*>(d.data()), d.size(), mime, desc);
  };
  const char* cdf = "Composite Document File V2 Document, Cannot read section info";
  EXPECT_EQ(enc(make_cfb({"EncryptionInfo", "EncryptedPackage"}), "application/CDFV2-encrypted", cdf), 1);
  EXPECT_EQ(enc(make_cfb({"WordDocument"}), "application/msword", cdf), 0);
  // Secure MIME mode names every compound document by this type, and describes it by the type.
  const char* ole = "application/x-ole-storage";
  EXPECT_EQ(enc(make_cfb({"EncryptionInfo", "EncryptedPackage"}), ole, ole), 1);
  EXPECT_EQ(enc(make_cfb({"WordDocument"}), ole, ole), 0);
  // Excel and PowerPoint 97-2003 encryption, which libmagic need not report.
  using qf::officetest::biff_workbook;
  const char* plainCdf = "Composite Document File V2 Document, Little Endian, Os: Windows, Version 10.0";
  const std::vector<qf::officetest::Sheet> sheets{{"Sheet1", 0}};
  EXPECT_EQ(enc(qf::officetest::make_xls(biff_workbook(sheets, qf::officetest::biff_filepass_xor())),
                "application/vnd.ms-excel", plainCdf),
            1);
  EXPECT_EQ(enc(qf::officetest::make_xls(biff_workbook(sheets, qf::officetest::biff_filepass_rc4())),
                "application/vnd.ms-excel", plainCdf),
            1);
  EXPECT_EQ(enc(qf::officetest::make_ppt({.encrypted = true}), "application/vnd.ms-powerpoint", plainCdf), 1);
  EXPECT_EQ(enc(qf::officetest::make_xls(biff_workbook(sheets, qf::officetest::biff_filepass_rc4())), ole, ole), 1);
  EXPECT_EQ(enc(qf::officetest::make_ppt({.encrypted = true}), ole, ole), 1);
  EXPECT_EQ(enc(qf::officetest::make_xls(biff_workbook(sheets)), "application/vnd.ms-excel", plainCdf), 0);
  EXPECT_EQ(enc(qf::officetest::make_ppt({.hasMacros = 0}), "application/vnd.ms-powerpoint", plainCdf), 0);
  EXPECT_EQ(enc("x", "application/msword", "Composite Document File V2 Document, Security: 1"), 1);
  EXPECT_EQ(enc("EncryptedPackage", "text/plain", "ASCII text"), 0);
  EXPECT_EQ(enc(simple_pdf(""), "application/pdf", "PDF document"), 0);
  EXPECT_EQ(enc("%PDF-1.4\ntrailer\n<< /Encrypt 5 0 R >>\n", "application/pdf", "PDF document"), 1);
  const std::string zipped = qf::officetest::make_encrypted_zip("secret");
  const std::string plainZip = make_zip({{"a.txt", "x"}});
  const bool zipSearch = ZpsSearchZipBufferForPattern(reinterpret_cast<const uint8_t*>(plainZip.data()), plainZip.size(),
                                                      "a.txt") == 1;
  if (!zipSearch) GTEST_SKIP() << "ZIP member search not in this build";
  ASSERT_FALSE(zipped.empty());
  EXPECT_EQ(enc(zipped, "application/zip", "Zip archive data"), 1);
  EXPECT_EQ(enc(plainZip, "application/zip", "Zip archive data"), 0);
}

TEST(VsaFindBytes, FindsTheFirstOccurrence) {
  const uint8_t data[] = {1, 2, 3, 2, 3};
  const uint8_t two[] = {2, 3};
  EXPECT_EQ(VsaFindBytes(data, 5, two, 2), data + 1);
  EXPECT_EQ(VsaFindBytes(data, 5, two, 1), data + 1);
  EXPECT_EQ(VsaFindBytes(data, 1, two, 2), nullptr);
  EXPECT_EQ(VsaFindBytes(data, 0, two, 1), nullptr);
  EXPECT_EQ(VsaFindBytes(data, 5, two, 0), nullptr);
}

}  // namespace

namespace qf::coretest {
namespace {

// Through the real buffer scan, with active content blocked by the configuration and by the
// host's action flag: a script in an object stream is found whatever standard encoding or
// empty-password encryption the stream has, also when the stream's dictionary gives its values by
// reference, and the same document without it passes to the engine.
TEST_F(ContentScan, PdfScriptsAreFoundHoweverTheirObjectStreamsAreEncoded) {
  using qf::pdftest::objstm_pdf;
  using qf::pdftest::page_pdf;
  const bool qpdf = qf::pdftest::have_qpdf();
  const std::string script = "<< /S /JavaScript /JS (app.alert(1)) >>";
  auto expectFound = [this](const std::string& doc, uint32_t flags, const char* finding) {
    ASSERT_EQ(scan("report.pdf", doc, flags), -3) << message_;
    ASSERT_EQ(si_->uiInfections, 1u);
    EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, finding);
    EXPECT_EQ(reply_.rc, SEA_RC_ACTIVE_CONTENT);
  };
  auto expectClean = [this](const std::string& doc, uint32_t flags) {
    const size_t before = engine_->requests();
    ASSERT_EQ(scan("report.pdf", doc, flags), 0) << message_;
    EXPECT_EQ(si_->uiInfections, 0u);
    EXPECT_EQ(engine_->requests(), before + 1);
  };
  for (const BlockingWay& how : kBlockingWays) {
    SCOPED_TRACE(how.how);
    gSettings.blockActiveContent = how.setting;
    for (const qf::pdftest::FilterVariant& v : qf::pdftest::filter_variants()) {
      SCOPED_TRACE(v.what);
      expectFound(objstm_pdf("/OpenAction 5 0 R", {script}, v.entries, v.encode), how.flags,
                  "Active content (OpenAction) found in PDF");
      expectClean(objstm_pdf("", {"<< /Title (Report) >>"}, v.entries, v.encode), how.flags);
    }
    for (const qf::pdftest::IndirectVariant& v : qf::pdftest::indirect_variants()) {
      SCOPED_TRACE(v.what);
      expectFound(objstm_pdf(v.catalog + "/OpenAction 5 0 R", {script}, v.entries, v.encode, v.values), how.flags,
                  "Active content (OpenAction) found in PDF");
      expectClean(objstm_pdf(v.catalog, {"<< /Title (Report) >>"}, v.entries, v.encode, v.values), how.flags);
    }
    if (!qpdf) continue;
    for (const qf::pdftest::Encryption& e : qf::pdftest::empty_password_encryptions()) {
      SCOPED_TRACE(e.what);
      const std::string active = qf::pdftest::qpdf(page_pdf("/AA << /O 5 0 R >>", {script}), e.args);
      ASSERT_EQ(active.find("/AA"), std::string::npos);
      expectFound(active, how.flags, "Active content (ActiveAction) found in PDF");
      expectClean(qf::pdftest::qpdf(page_pdf(""), e.args), how.flags);
    }
  }
  if (!qpdf) GTEST_SKIP() << "qpdf not installed: encrypted documents not tried";
  // A document that needs a password cannot be read: it passes with active blocking alone, and
  // BLOCKENCRYPTED refuses it as before.
  const std::string locked = qf::pdftest::qpdf(page_pdf("/AA << /O 5 0 R >>", {script}),
                                               {"--object-streams=generate", "--encrypt", "user", "owner", "256", "--"});
  ASSERT_FALSE(locked.empty());
  gSettings.blockActiveContent = 1;
  expectClean(locked, VSA_ACTION_SCAN);
  gSettings.blockEncrypted = 1;
  EXPECT_EQ(scan("report.pdf", locked, VSA_ACTION_SCAN), -6) << message_;
  EXPECT_EQ(scan("report.pdf", qf::pdftest::qpdf(page_pdf("/AA << /O 5 0 R >>", {script}),
                                                  qf::pdftest::empty_password_encryptions().back().args),
                 VSA_ACTION_SCAN),
            -6);
}

// Through the real buffer scan, by the configuration and by the host's flag: a script written in
// any way a reader reads objects is found, in plain documents and in documents encrypted with the
// empty user password (RC4 and AES-256), and its twin without it passes to the engine; clean
// documents whose strings spell keys pass; a document whose object stream the decoding budget
// stops is refused by policy, with or without a script, never passed.
TEST_F(ContentScan, PdfObjectsAreReadAsReadersReadThem) {
  using qf::pdftest::write_pdf;
  std::vector<std::optional<qf::pdftest::Crypt>> forms = {std::nullopt};
  for (const bool aes : {false, true}) {
    if (std::optional<qf::pdftest::Crypt> c = qf::pdftest::crypt_from_qpdf(aes)) forms.push_back(c);
  }
  auto expectClean = [this](const std::string& doc, uint32_t flags) {
    const size_t before = engine_->requests();
    ASSERT_EQ(scan("report.pdf", doc, flags), 0) << message_;
    EXPECT_EQ(si_->uiInfections, 0u);
    EXPECT_EQ(engine_->requests(), before + 1);
  };
  // Objects behind 5 MB of blanks in a stream, against a budget of 4 MB (MAXSIZE_KB).
  auto behindBlanks = [](const std::string& object) {
    qf::pdftest::DocSpec d = qf::pdftest::base_doc("", {});
    qf::pdftest::PackedStream decoy = qf::pdftest::packed_stream(12);
    decoy.objects = {{7, "<< /Type /Decoy >>" + std::string(5u << 20, ' ')}, {8, object}};
    decoy.entries = "/Type /ObjStm /Filter /FlateDecode";
    decoy.encode = qf::pdftest::deflate;
    d.packed.insert(d.packed.begin(), decoy);
    return write_pdf(d, nullptr);
  };
  const std::string blockedWithScript = behindBlanks(qf::pdftest::kOpenScript);
  const std::string blockedClean = behindBlanks("<< /Title (Report) >>");
  for (const BlockingWay& how : kBlockingWays) {
    SCOPED_TRACE(how.how);
    gSettings.blockActiveContent = how.setting;
    for (const std::optional<qf::pdftest::Crypt>& crypt : forms) {
      const qf::pdftest::Crypt* c = crypt ? &*crypt : nullptr;
      SCOPED_TRACE(c != nullptr ? c->what : "plain");
      for (const qf::pdftest::Construction& k : qf::pdftest::constructions()) {
        if ((k.plainOnly && c != nullptr) || (k.encryptedOnly && c == nullptr)) continue;
        SCOPED_TRACE(k.what);
        ASSERT_EQ(scan("report.pdf", write_pdf(k.make(true), c), how.flags), -3) << message_;
        ASSERT_EQ(si_->uiInfections, 1u);
        EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, k.finding);
        EXPECT_EQ(reply_.rc, SEA_RC_ACTIVE_CONTENT);
        expectClean(write_pdf(k.make(false), c), how.flags);
      }
      for (const bool packed : {true, false}) {
        if (!packed && c != nullptr) continue;  // a top-level string of an encrypted document is encrypted
        for (const qf::pdftest::SpelledKeys& clean : qf::pdftest::strings_that_spell_keys(packed)) {
          SCOPED_TRACE(clean.what);
          expectClean(write_pdf(clean.spec, c), how.flags);
        }
      }
    }
    gSettings.maxSizeKb = 4096;
    for (const std::string* doc : {&blockedWithScript, &blockedClean}) {
      const size_t before = engine_->requests();
      ASSERT_EQ(scan("report.pdf", *doc, how.flags), -6) << message_;
      ASSERT_EQ(si_->uiInfections, 1u);
      EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, VSA_PDF_UNREAD_TEXT);
      EXPECT_EQ(message_, VSA_PDF_UNREAD_TEXT);
      EXPECT_EQ(reply_.rc, SEA_RC_BLOCKED_BY_POLICY);
      EXPECT_EQ(engine_->requests(), before);
    }
    // The same documents with active-content blocking off: the limit is the active-content check's.
    gSettings.blockActiveContent = 0;
    expectClean(blockedWithScript, VSA_ACTION_SCAN);
    gSettings.maxSizeKb = -1;
  }
  if (forms.size() < 3) GTEST_SKIP() << "qpdf not installed: encrypted documents not tried";
}

// Through the real buffer scan, by the configuration and by the host's flag: labels with comments,
// long numbers or NULs between their tokens, NULs as white space in object streams, "obj" right
// after the digits, whole reals and the abbreviated /F and /DP hide no script, and each twin with
// its key names renamed passes to the engine. The trace keeps its texts for each object read and
// for the finding. With BLOCKENCRYPTED, encryption written in any way readers still read it is
// refused and the unencrypted twins pass; the locked document's unencrypted object stream is read.
class PdfScan : public ContentScan {
 protected:
  // The document passes the content checks and goes on to the engine.
  void expectClean(const std::string& doc, uint32_t flags) {
    const size_t before = engine_->requests();
    ASSERT_EQ(scan("report.pdf", doc, flags), 0) << message_;
    EXPECT_EQ(si_->uiInfections, 0u);
    EXPECT_EQ(engine_->requests(), before + 1);
  }
};

TEST_F(PdfScan, PdfLabelsWhiteSpaceAndEncryptionAreReadAsReadersTokenizeThem) {
  for (const BlockingWay& how : kBlockingWays) {
    SCOPED_TRACE(how.how);
    gSettings.blockActiveContent = how.setting;
    for (const qf::pdftest::TokenConstruction& k : qf::pdftest::token_constructions()) {
      SCOPED_TRACE(k.what);
      ASSERT_EQ(scan("report.pdf", qf::pdftest::write_pdf(k.make(), nullptr), how.flags), -3) << message_;
      ASSERT_EQ(si_->uiInfections, 1u);
      EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, k.finding);
      EXPECT_EQ(reply_.rc, SEA_RC_ACTIVE_CONTENT);
      expectClean(qf::pdftest::write_pdf(qf::pdftest::renamed(k.make()), nullptr), how.flags);
    }
  }
  const std::string trace = this->trace();
  EXPECT_NE(trace.find("PDFscan(): object from offset 0x"), std::string::npos);
  EXPECT_NE(trace.find("PDFscanExamineObject(): \"/OpenAction\" found in the name /OpenAction of object 1"),
            std::string::npos);

  const std::vector<qf::pdftest::EncryptionSpelling> spellings = qf::pdftest::encryption_spellings();
  if (spellings.empty()) GTEST_SKIP() << "qpdf not installed: encrypted documents not tried";
  ASSERT_EQ(spellings.size(), 4u);
  gSettings.blockActiveContent = 0;
  gSettings.blockEncrypted = 1;
  for (const qf::pdftest::EncryptionSpelling& e : spellings) {
    SCOPED_TRACE(e.what);
    const size_t before = engine_->requests();
    ASSERT_EQ(scan("report.pdf", e.encrypted), -6) << message_;
    EXPECT_EQ(reply_.rc, SEA_RC_BLOCKED_BY_POLICY);
    EXPECT_EQ(engine_->requests(), before);
    expectClean(e.plain, VSA_ACTION_SCAN);
  }
  // The locked document's script, in its Identity object stream, is found without BLOCKENCRYPTED.
  gSettings.blockEncrypted = 0;
  for (const BlockingWay& how : kBlockingWays) {
    SCOPED_TRACE(how.how);
    gSettings.blockActiveContent = how.setting;
    ASSERT_EQ(scan("report.pdf", spellings.back().encrypted, how.flags), -3) << message_;
    EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, "Active content (OpenAction) found in PDF");
  }
}

// Through the real buffer scan, by the configuration and by the host's flag: an object that only
// the offsets of the cross-reference sections reach (glued after %%EOF, onto the binary comment of
// the header, after another comment, in classic tables and cross-reference streams, along /Prev
// and /XRefStm) is read, its script refused; each twin passes to the engine. The trace names the
// objects found by an offset, and an object reached by the walk and by an offset is read once.
TEST_F(PdfScan, ObjectsReachedByCrossReferenceOffsetsAreRead) {
  for (const BlockingWay& how : kBlockingWays) {
    SCOPED_TRACE(how.how);
    gSettings.blockActiveContent = how.setting;
    for (const qf::pdftest::PlacedConstruction& k : qf::pdftest::placed_constructions()) {
      SCOPED_TRACE(k.what);
      ASSERT_EQ(scan("report.pdf", k.make(true), how.flags), -3) << message_;
      ASSERT_EQ(si_->uiInfections, 1u);
      EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, k.finding);
      EXPECT_EQ(reply_.rc, SEA_RC_ACTIVE_CONTENT);
      expectClean(k.make(false), how.flags);
    }
  }
  EXPECT_NE(trace().find("PDFscan(): object 1 0 at offset 0x"), std::string::npos);
  EXPECT_NE(trace().find("found by the cross-reference data"), std::string::npos);

  // Every label of this document stands on its own line and is named by the cross-reference
  // stream: each object is read once.
  const std::string doc = qf::pdftest::write_pdf(qf::pdftest::opening(false), nullptr);
  const size_t before = trace().size();
  gSettings.blockActiveContent = 1;
  expectClean(doc, VSA_ACTION_SCAN);
  const std::string lines = trace().substr(before);
  for (const char* label : {"\n4 0 obj", "\n10 0 obj", "\n11 0 obj"}) {
    char read[80];
    std::snprintf(read, sizeof read, "PDFscan(): object from offset 0x%zx to", doc.find(label) + 1);
    size_t count = 0;
    for (size_t at = lines.find(read); at != std::string::npos; at = lines.find(read, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << read;
  }
  EXPECT_EQ(lines.find("found by the cross-reference data"), std::string::npos);
}

// Through the real buffer scan, by the configuration and by the host's flag: numbers written with
// a sign (labels "N +0 obj", "N -0 obj", "+N 0 obj" and "1 +5 obj" on a catalog with an open-action
// script, in the file and around an object stream, references, object stream headers and counts,
// the cross-reference data) hide no object; each twin without the script passes to the engine.
TEST_F(PdfScan, NumbersWithASignHideNoObject) {
  for (const BlockingWay& how : kBlockingWays) {
    SCOPED_TRACE(how.how);
    gSettings.blockActiveContent = how.setting;
    for (const qf::pdftest::SignedConstruction& k : qf::pdftest::signed_constructions()) {
      SCOPED_TRACE(k.what);
      ASSERT_EQ(scan("report.pdf", k.make(true), how.flags), -3) << message_;
      ASSERT_EQ(si_->uiInfections, 1u);
      EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, k.finding);
      EXPECT_EQ(reply_.rc, SEA_RC_ACTIVE_CONTENT);
      expectClean(k.make(false), how.flags);
    }
  }
}

// Through the real buffer scan, by the configuration and by the host's flag: numbers as a widely
// used reader's lexer reads them ("--0", a sign and a line break before the digits, "0-0", "1-2",
// a sign or point alone, an exponent) on a catalog that holds its open-action script, in labels,
// in the object stream's header and in its label; each twin without the script passes.
TEST_F(PdfScan, NumbersAsTheLexerReadsThemHideNoObject) {
  for (const BlockingWay& how : kBlockingWays) {
    SCOPED_TRACE(how.how);
    gSettings.blockActiveContent = how.setting;
    for (const qf::pdftest::SignedConstruction& k : qf::pdftest::lexer_constructions()) {
      SCOPED_TRACE(std::string(k.what) + " " + k.spelling);
      ASSERT_EQ(scan("report.pdf", k.make(true), how.flags), -3) << message_;
      ASSERT_EQ(si_->uiInfections, 1u);
      EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, k.finding);
      EXPECT_EQ(reply_.rc, SEA_RC_ACTIVE_CONTENT);
      expectClean(k.make(false), how.flags);
    }
  }
}

// A document whose labels never close outruns the reading allowance of the encryption check
// before its trailer is known. That is a limit the object's own bytes reached, not a scan that
// could not be made: the active-content check still runs and its finding wins; without one the
// document is refused by policy as beyond the reading limits. Never a failed scan (outcome 7,
// which FAIL_OPEN would soften or pass), never the engine's verdict alone.
TEST_F(PdfScan, ALimitTheDocumentReachesRefusesItAndAFindingWins) {
  gSettings.blockEncrypted = 1;
  struct Case {
    const char* what;
    bool active;  // the document holds the open-action script
    int blockActive;
    int rc;
    int outcome;
    const char* entry;
  } const cases[] = {
      {"script, BLOCKACTIVECONTENT = 1", true, 1, -3, SEA_RC_ACTIVE_CONTENT, qf::pdftest::kOpenActionFound},
      {"script, BLOCKACTIVECONTENT = 0", true, 0, -6, SEA_RC_BLOCKED_BY_POLICY, VSA_PDF_UNREAD_TEXT},
      {"twin, BLOCKACTIVECONTENT = 1", false, 1, -6, SEA_RC_BLOCKED_BY_POLICY, VSA_PDF_UNREAD_TEXT},
      {"twin, BLOCKACTIVECONTENT = 0", false, 0, -6, SEA_RC_BLOCKED_BY_POLICY, VSA_PDF_UNREAD_TEXT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gSettings.blockActiveContent = c.blockActive;
    const size_t before = engine_->requests();
    ASSERT_EQ(scan("report.pdf", qf::pdftest::unclosed_labels_pdf(c.active)), c.rc) << message_;
    EXPECT_EQ(reply_.rc, c.outcome);
    EXPECT_EQ(message_, c.rc == -3 ? "Active content found" : VSA_PDF_UNREAD_TEXT);
    ASSERT_EQ(si_->uiInfections, 1u);
    EXPECT_STREQ(si_->p_virusinfo[0].pszVirusName, c.entry);
    EXPECT_EQ(engine_->requests(), before);
  }
  EXPECT_NE(trace().find("could not be told within its reading limits"), std::string::npos);
  // Within the allowance the check answers as ever: not encrypted, and the twin goes on to the engine.
  gSettings.blockActiveContent = 1;
  expectClean(qf::pdftest::unclosed_labels_pdf(false, 20), VSA_ACTION_SCAN);
}

}  // namespace
}  // namespace qf::coretest
