// Office Open XML packages through the real buffer scan as Office reads them: whatever their member
// order, compression or first bytes make of their type, with their XML parts in UTF-8 or UTF-16,
// their elements under any prefix, and parts of any size; and Office packages that are no GIFAR.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "content/active_content.h"
#include "content/xml_stream.h"
#include "content/zip_members.h"
#include "content_scan_fixture.h"
#include "office_fixture.h"
#include "settings.h"

namespace {

using qf::coretest::BlockingWay;
using qf::coretest::ContentScan;
using qf::coretest::kBlockingWays;
using qf::officetest::kMsOfficeRel;
using qf::officetest::kOfficeRel;
using qf::officetest::kWordDeclaration;
using qf::officetest::make_opc;
using qf::officetest::make_ooxml_package;
using qf::officetest::make_zip;
using qf::officetest::Members;
using qf::officetest::OpcSpec;
using qf::officetest::word_document;
using qf::officetest::word_field;
using qf::officetest::word_header_part;
using qf::officetest::word_instr;
using qf::officetest::word_paragraph;
using qf::officetest::word_run;

const std::string kXmlType = "application/vnd.openxmlformats-officedocument.";
const std::string kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const std::string kDdeAuto = " DDEAUTO c:\\\\windows\\\\system32\\\\cmd.exe \"/k calc.exe\" ";
constexpr char kMacro[] = "Active content found (Macro)";
constexpr char kOle[] = "Active content found (OLE object)";
constexpr char kDde[] = "Active content found (DDE)";
constexpr char kTooLarge[] = "Maximum file size exceeded";

// The members of a ZIP archive in their order, as the archive holds them.
Members unzip(const std::string& zip) {
  Members members;
  ZipWalkReadingMembers(reinterpret_cast<const uint8_t*>(zip.data()), zip.size(),
                        [&](const ZipMemberInfo& info, const ZipMemberReader& reader) {
                          std::string content;
                          EXPECT_EQ(reader.read(UINT64_MAX, &content), 0) << info.name;
                          members.emplace_back(info.name, content);
                          return ZipWalk::kGoOn;
                        });
  return members;
}

bool isMapPart(const std::string& name) {
  return name == "[Content_Types].xml" || (name.size() > 5 && name.compare(name.size() - 5, 5, ".rels") == 0);
}

// UTF-8 text as UTF-16 in the given byte order, with the byte-order mark Office writes before it
// (or without, where the declaration's layout alone tells), its declaration naming UTF-16.
std::string utf16(std::string text, bool big, bool bom = true) {
  const std::string from = "encoding=\"UTF-8\"";
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), "encoding=\"UTF-16\"");
  }
  std::string out;
  auto unit = [&](uint32_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big ? hi : lo;
    out += big ? lo : hi;
  };
  if (bom) unit(0xFEFF);
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; k < n; ++k) c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += n;
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

// The three ways the tests write a part in UTF-16.
struct Utf16Form {
  const char* what;
  bool big;
  bool bom;
};
constexpr Utf16Form kUtf16Forms[] = {{"UTF-16LE", false, true}, {"UTF-16BE", true, true}, {"UTF-16LE without a BOM", false, false}};

// The package with the members `which` selects written in UTF-16.
std::string inUtf16(const Members& members, const Utf16Form& form, bool (*which)(const std::string&)) {
  Members out = members;
  for (auto& [name, content] : out) {
    if (which(name)) content = utf16(content, form.big, form.bom);
  }
  return make_zip(out);
}

// --- Packages laid out as Office writes them, described by their map ---

OpcSpec wordSpec(const std::string& mainType, const std::string& body, const std::string& main = "word/document.xml") {
  OpcSpec spec;
  spec.defaults = {{"rels", "application/vnd.openxmlformats-package.relationships+xml"}, {"xml", "application/xml"}};
  spec.overrides = {{"/" + main, mainType}, {"/word/styles.xml", kXmlType + "wordprocessingml.styles+xml"}};
  const std::string folder = main.substr(0, main.rfind('/') + 1);
  spec.relationships = {{"_rels/.rels", {{kOfficeRel + "officeDocument", main}}},
                        {folder + "_rels/" + main.substr(folder.size()) + ".rels", {{kOfficeRel + "styles", "styles.xml"}}}};
  spec.parts = {{main, word_document(body)},
                {"word/styles.xml", kWordDeclaration + "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/"
                                                       "wordprocessingml/2006/main\"/>"}};
  return spec;
}

OpcSpec excelSpec(const std::string& mainType, const std::string& sheets = "", const std::string& more = "") {
  OpcSpec spec;
  spec.defaults = {{"rels", "application/vnd.openxmlformats-package.relationships+xml"}, {"xml", "application/xml"}};
  spec.overrides = {{"/xl/workbook.xml", mainType}, {"/xl/worksheets/sheet1.xml", kXmlType + "spreadsheetml.worksheet+xml"}};
  spec.relationships = {{"_rels/.rels", {{kOfficeRel + "officeDocument", "xl/workbook.xml"}}},
                        {"xl/_rels/workbook.xml.rels", {{kOfficeRel + "worksheet", "worksheets/sheet1.xml"}}}};
  spec.parts = {{"xl/workbook.xml", kWordDeclaration + "<workbook xmlns=\"" + kMain + "\" xmlns:r=\"" +
                                        kOfficeRel.substr(0, kOfficeRel.size() - 1) +
                                        "\"><sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/>" + sheets +
                                        "</sheets>" + more + "</workbook>"},
                {"xl/worksheets/sheet1.xml", kWordDeclaration + "<worksheet xmlns=\"" + kMain + "\"><sheetData/></worksheet>"}};
  return spec;
}

void addRelationship(OpcSpec* spec, const std::string& rels, const qf::officetest::OpcRelationship& r) {
  for (auto& [name, list] : spec->relationships) {
    if (name == rels) {
      list.push_back(r);
      return;
    }
  }
  spec->relationships.push_back({rels, {r}});
}

std::string vbaProject() {
  return qf::officetest::make_cfb_streams({{"VBA/dir", std::string(64, '\x01')},
                                            {"VBA/_VBA_PROJECT", std::string("\xCC\x61\xFF\xFF\x00\x00\x00", 7)},
                                            {"VBA/ThisDocument", std::string(256, '\0')},
                                            {"PROJECT", "ID=\"{00000000-0000-0000-0000-000000000000}\"\r\n"}});
}

const std::string kDocm = "application/vnd.ms-word.document.macroEnabled.main+xml";
const std::string kDocx = kXmlType + "wordprocessingml.document.main+xml";
const std::string kXlsm = "application/vnd.ms-excel.sheet.macroEnabled.main+xml";
const std::string kXlsx = kXmlType + "spreadsheetml.sheet.main+xml";

// A .docm whose VBA project is stored as customXml/item9.bin, found only through the map.
Members movedVba() {
  OpcSpec spec = wordSpec(kDocm, word_paragraph(word_run("Quarterly figures")));
  spec.defaults.emplace_back("bin", "application/vnd.ms-office.vbaProject");
  addRelationship(&spec, "word/_rels/document.xml.rels", {kMsOfficeRel + "vbaProject", "../customXml/item9.bin"});
  spec.parts.emplace_back("customXml/item9.bin", vbaProject());
  return qf::officetest::opc_members(spec);
}

// An Excel 4.0 macro sheet stored as a worksheet.
Members movedMacroSheet() {
  OpcSpec spec = excelSpec(kXlsm, "<sheet name=\"Macro1\" sheetId=\"2\" r:id=\"rId3\"/>");
  spec.overrides.emplace_back("/xl/worksheets/sheet9.xml", "application/vnd.ms-excel.macrosheet+xml");
  addRelationship(&spec, "xl/_rels/workbook.xml.rels", {kMsOfficeRel + "xlMacrosheet", "worksheets/sheet9.xml"});
  spec.parts.emplace_back("xl/worksheets/sheet9.xml",
                          kWordDeclaration + "<xm:macrosheet xmlns:xm=\"http://schemas.microsoft.com/office/excel/2006/"
                                             "main\"><sheetData><row r=\"1\"><c r=\"A1\"><f>EXEC(\"calc.exe\")</f></c>"
                                             "</row></sheetData></xm:macrosheet>");
  return qf::officetest::opc_members(spec);
}

// An embedded object stored as a picture.
Members movedObject() {
  OpcSpec spec = wordSpec(kDocx, word_paragraph("<w:r><w:object><o:OLEObject xmlns:o=\"urn:schemas-microsoft-com:office:"
                                                "office\" Type=\"Embed\" ProgID=\"Package\" r:id=\"rId2\"/></w:object></w:r>"));
  addRelationship(&spec, "word/_rels/document.xml.rels", {kOfficeRel + "oleObject", "media/image2.bin"});
  spec.parts.emplace_back("word/media/image2.bin", qf::officetest::make_cfb_streams({{"\x01Ole10Native", std::string(64, 'M')}}));
  return qf::officetest::opc_members(spec);
}

// The main part under another name, holding a DDE field.
Members movedDdeMain() {
  return qf::officetest::opc_members(
      wordSpec(kDocx, word_paragraph(word_run("Figures ")) + word_paragraph(word_field(word_instr(kDdeAuto))),
               "word/main.xml"));
}

// A header under another name, holding a DDE field.
Members movedDdeHeader() {
  OpcSpec spec = wordSpec(kDocx, word_paragraph(word_run("Figures")));
  spec.overrides.emplace_back("/word/top.xml", kXmlType + "wordprocessingml.header+xml");
  addRelationship(&spec, "word/_rels/document.xml.rels", {kOfficeRel + "header", "top.xml"});
  spec.parts.emplace_back("word/top.xml", word_header_part("hdr", word_paragraph(word_field(word_instr(kDdeAuto)))));
  return qf::officetest::opc_members(spec);
}

// A workbook with an external link part holding `link` (the whole part).
Members workbookWithLink(const std::string& link, const std::string& member = "xl/externalLinks/externalLink1.xml") {
  OpcSpec spec = excelSpec(kXlsx, "", "<externalReferences><externalReference r:id=\"rId3\"/></externalReferences>");
  spec.overrides.emplace_back("/" + member, kXmlType + "spreadsheetml.externalLink+xml");
  addRelationship(&spec, "xl/_rels/workbook.xml.rels", {kOfficeRel + "externalLink", member.substr(3)});
  spec.parts.emplace_back(member, link);
  return qf::officetest::opc_members(spec);
}

std::string ddeLinkPart(const std::string& element) {
  return kWordDeclaration + element;
}

// A Visio drawing as Visio writes it: the drawing's main part, its pages and windows, the
// document properties, each reached through the package's relationships.
Members visioDrawing() {
  const std::string visio = "application/vnd.ms-visio.";
  const std::string ns = "http://schemas.microsoft.com/office/visio/2012/main";
  const std::string r = kOfficeRel.substr(0, kOfficeRel.size() - 1);
  const std::string visioRel = "http://schemas.microsoft.com/visio/2010/relationships/";
  OpcSpec spec;
  spec.defaults = {{"rels", "application/vnd.openxmlformats-package.relationships+xml"},
                   {"xml", "application/xml"},
                   {"emf", "image/x-emf"}};
  spec.overrides = {{"/visio/document.xml", visio + "drawing.main+xml"},
                    {"/visio/pages/pages.xml", visio + "pages+xml"},
                    {"/visio/pages/page1.xml", visio + "page+xml"},
                    {"/visio/windows.xml", visio + "windows+xml"},
                    {"/docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml"},
                    {"/docProps/app.xml", kXmlType + "extended-properties+xml"}};
  spec.relationships = {
      {"_rels/.rels",
       {{visioRel + "document", "visio/document.xml"},
        {"http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties", "docProps/core.xml"},
        {kOfficeRel + "extended-properties", "docProps/app.xml"},
        {"http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail", "docProps/thumbnail.emf"}}},
      {"visio/_rels/document.xml.rels", {{visioRel + "pages", "pages/pages.xml"}, {visioRel + "windows", "windows.xml"}}},
      {"visio/pages/_rels/pages.xml.rels", {{visioRel + "page", "page1.xml"}}}};
  spec.parts = {
      {"docProps/thumbnail.emf", std::string("\x01\x00\x00\x00\x6C\x00\x00\x00", 8) + std::string(100, '\0')},
      {"visio/document.xml", kWordDeclaration + "<VisioDocument xmlns=\"" + ns + "\" xmlns:r=\"" + r +
                                 "\" xml:space=\"preserve\"><DocumentSettings TopPage=\"0\" DefaultTextStyle=\"3\"/>"
                                 "<Colors><ColorEntry IX=\"24\" RGB=\"#000000\"/></Colors><FaceNames><FaceName "
                                 "NameU=\"Calibri\"/></FaceNames></VisioDocument>"},
      {"visio/pages/pages.xml", kWordDeclaration + "<Pages xmlns=\"" + ns + "\" xmlns:r=\"" + r +
                                    "\" xml:space=\"preserve\"><Page ID=\"0\" NameU=\"Page-1\" Name=\"Page-1\"><PageSheet/>"
                                    "<Rel r:id=\"rId1\"/></Page></Pages>"},
      {"visio/pages/page1.xml", kWordDeclaration + "<PageContents xmlns=\"" + ns + "\" xmlns:r=\"" + r +
                                    "\" xml:space=\"preserve\"><Shapes><Shape ID=\"1\" Type=\"Shape\"><Text>Process"
                                    "</Text></Shape></Shapes></PageContents>"},
      {"visio/windows.xml", kWordDeclaration + "<Windows ClientWidth=\"1920\" ClientHeight=\"970\" xmlns=\"" + ns +
                                "\" xml:space=\"preserve\"><Window ID=\"0\" WindowType=\"Drawing\" Page=\"0\"/></Windows>"},
      {"docProps/core.xml", kWordDeclaration + "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/"
                                               "2006/metadata/core-properties\"/>"},
      {"docProps/app.xml", kWordDeclaration + "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/"
                                              "2006/extended-properties\"><Application>Microsoft Visio</Application>"
                                              "</Properties>"}};
  return qf::officetest::opc_members(spec);
}

// A clean Word document whose first member is an SVG picture, stored, as some writers order it.
Members docxSvgFirst() {
  OpcSpec spec = wordSpec(kDocx, word_paragraph(word_run("Logo")));
  spec.defaults.emplace_back("svg", "image/svg+xml");
  addRelationship(&spec, "word/_rels/document.xml.rels", {kOfficeRel + "image", "media/image1.svg"});
  Members members = qf::officetest::opc_members(spec);
  members.insert(members.begin(), {"word/media/image1.svg",
                                   "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\"><circle "
                                   "cx=\"32\" cy=\"32\" r=\"30\" fill=\"#2a6\"/></svg>"});
  return members;
}

// Members in reverse order, every other one stored, each with its own bytes.
std::string reversed(Members members) {
  std::reverse(members.begin(), members.end());
  std::vector<std::string> stored;
  for (size_t i = 0; i < members.size(); i += 2) stored.push_back(members[i].first);
  return make_zip(members, stored);
}

// The package with [Content_Types].xml stored first and a comment in it as a generator writes one.
std::string commentedMapFirst(Members members) {
  for (auto& [name, content] : members) {
    if (name != "[Content_Types].xml") continue;
    const size_t end = content.find("?>");
    content.insert(end == std::string::npos ? 0 : end + 2, "<!-- <b>generated</b> -->");
  }
  return make_zip(members, {"[Content_Types].xml"});
}

class OfficePackageScan : public ContentScan {
 protected:
  void SetUp() override {
    ContentScan::SetUp();
    gSettings.msofficeOle = 1;
  }
  // The finding's name, or the result as a number when there is none.
  std::string verdict(const char* name, const std::string& data, const BlockingWay& how) {
    gSettings.blockActiveContent = how.setting;
    const int r = scan(name, data, how.flags);
    if (r != 0 && si_->uiInfections == 1) return si_->p_virusinfo[0].pszVirusName;
    return std::to_string(r);
  }
};

// What used to retype a package skips no check: members in any order and compression, a comment in
// the map that looks like markup, in both MIME modes.
TEST_F(OfficePackageScan, PackagesAreCheckedWhateverTheirFirstBytesMakeOfTheirType) {
  const Members xlsm = unzip(make_ooxml_package(".xlsm"));
  const Members docm = unzip(make_ooxml_package(".docm"));
  const Members excel4 = movedMacroSheet();
  const struct {
    const char* what;
    const char* name;
    std::string package;
  } cases[] = {
      {"workbook, members reversed", "45431.xlsm", reversed(xlsm)},
      {"workbook, commented map first", "45431.xlsm", commentedMapFirst(xlsm)},
      {"Excel 4.0 workbook, commented map first", "macro.xlsm", commentedMapFirst(excel4)},
      {"Word document, commented map first", "letter.docm", commentedMapFirst(docm)},
      {"Word document, members reversed", "letter.docm", reversed(docm)},
  };
  for (const int mode : {VSA_MIME_MAGIC, VSA_MIME_SECURE}) {
    gSettings.mimeMode = mode;
    for (const BlockingWay& how : kBlockingWays) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", " + how.how + (mode == VSA_MIME_SECURE ? ", secure MIME" : ""));
        EXPECT_EQ(verdict(c.name, c.package, how), kMacro) << message_;
        EXPECT_EQ(reply_.rc, SEA_RC_ACTIVE_CONTENT);
      }
    }
  }
}

// Every part Office reads in UTF-16 is read in UTF-16: the map parts, the Word main part, an
// external link part; little- or big-endian, with a byte-order mark or by the declaration alone.
TEST_F(OfficePackageScan, PartsInUtf16AreReadAsOfficeReadsThem) {
  const struct {
    const char* what;
    Members members;
    const char* finding;
  } moved[] = {
      {"moved VBA project", movedVba(), kMacro},
      {"moved macro sheet", movedMacroSheet(), kMacro},
      {"moved OLE object", movedObject(), kOle},
      {"moved main part with a DDE field", movedDdeMain(), kDde},
      {"moved header with a DDE field", movedDdeHeader(), kDde},
  };
  const Members wordMain = unzip(qf::officetest::make_docx(word_document(word_paragraph(word_field(word_instr(kDdeAuto))))));
  const Members link = workbookWithLink(ddeLinkPart("<externalLink xmlns=\"" + kMain + "\"><ddeLink ddeService=\"cmd\" "
                                                    "ddeTopic=\"/c calc.exe\"><ddeItems><ddeItem name=\"_xlbgnm.A1\" "
                                                    "advise=\"1\"/></ddeItems></ddeLink></externalLink>"));
  for (const BlockingWay& how : kBlockingWays) {
    for (const Utf16Form& form : kUtf16Forms) {
      for (const auto& m : moved) {
        SCOPED_TRACE(std::string(m.what) + ", map in " + form.what + ", " + how.how);
        EXPECT_EQ(verdict("report.bin", inUtf16(m.members, form, isMapPart), how), m.finding) << message_;
      }
      SCOPED_TRACE(std::string(form.what) + ", " + how.how);
      EXPECT_EQ(verdict("report.docx", inUtf16(wordMain, form, [](const std::string& n) { return n == "word/document.xml"; }), how),
                kDde);
      EXPECT_EQ(verdict("book.xlsx", inUtf16(link, form, [](const std::string& n) { return n.find("externalLink1") != n.npos; }), how),
                kDde);
      // Everything in UTF-16 at once.
      EXPECT_EQ(verdict("book.xlsx", inUtf16(link, form, [](const std::string& n) { return n.ends_with(".xml") || n.ends_with(".rels"); }), how),
                kDde);
    }
  }
}

// A ddeLink is Excel's whatever prefix its namespace has and however its tag is laid out.
TEST_F(OfficePackageScan, DdeLinksUnderAnyPrefixAndOverLines) {
  const std::string items = "<x:ddeItems><x:ddeItem name=\"_xlbgnm.A1\" advise=\"1\"/></x:ddeItems>";
  const struct {
    const char* what;
    std::string part;
    const char* expected;
  } cases[] = {
      {"x: prefix", "<x:externalLink xmlns:x=\"" + kMain + "\"><x:ddeLink ddeService=\"cmd\" ddeTopic=\"/c calc.exe\">" +
                        items + "</x:ddeLink></x:externalLink>",
       kDde},
      {"prefix declared on the element", "<externalLink xmlns=\"" + kMain + "\"><s:ddeLink xmlns:s='" + kMain +
                                             "' ddeService='cmd' ddeTopic='/c calc.exe'/></externalLink>",
       kDde},
      {"strict namespace", "<x:externalLink xmlns:x=\"http://purl.oclc.org/ooxml/spreadsheetml/main\"><x:ddeLink "
                           "ddeService=\"cmd\" ddeTopic=\"/c calc.exe\"/></x:externalLink>",
       kDde},
      {"one attribute per line", "<externalLink xmlns=\"" + kMain + "\"><ddeLink\r\n\txmlns:r=\"" + kOfficeRel +
                                     "\"\r\n\tddeService=\"cmd\"\r\n\tddeTopic=\"/c calc.exe\"\r\n\t><ddeItems/></ddeLink>"
                                     "</externalLink>",
       kDde},
      {"name alone on its line", "<externalLink xmlns=\"" + kMain + "\"><ddeLink\n>\n</ddeLink></externalLink>", kDde},
      {"prefix of another namespace", "<x:externalLink xmlns:x=\"" + kMain + "\" xmlns:o=\"urn:other\"><o:ddeLink "
                                      "ddeService=\"cmd\"/><x:externalBook r:id=\"rId1\"/></x:externalLink>",
       "0"},
      {"a link to another workbook", "<x:externalLink xmlns:x=\"" + kMain + "\"><x:externalBook r:id=\"rId1\"/>"
                                     "</x:externalLink>",
       "0"},
  };
  for (const BlockingWay& how : kBlockingWays) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + how.how);
      EXPECT_EQ(verdict("book.xlsx", make_zip(workbookWithLink(ddeLinkPart(c.part))), how), c.expected) << message_;
      // The same in the workbook part itself, where the check has always looked too.
      EXPECT_EQ(verdict("book.xlsx", make_opc(excelSpec(kXlsx, "", c.part)), how), c.expected) << message_;
    }
  }
}

// A long report's paragraphs, `unpacked` bytes of them: text of twelve letters in no order, which
// deflates to about a third, as prose with its markup does.
std::string reportBody(size_t unpacked) {
  static const char kLetters[] = "etaoinshrdlu";
  uint32_t x = 12345;
  std::string body;
  while (body.size() < unpacked) {
    std::string text;
    for (int i = 0; i < 160; ++i) {
      x = (x * 1103515245u + 12345u) & 0x7FFFFFFFu;
      text += kLetters[(x >> 16) % 12];
    }
    body += word_paragraph(word_run(text));
  }
  return body;
}

// MAXSIZE_KB bounds the object, as the size step does, never what its parts unpack to: the Office
// checks read every part as a stream, and the macro, object, DDE and Java checks all run whatever
// one part's size.
TEST_F(OfficePackageScan, MaxSizeBoundsTheObjectNeverItsParts) {
  // The VBA project is reached only through the padded package relationships.
  OpcSpec padded = wordSpec(kDocm, word_paragraph(word_run("Quarterly figures")));
  addRelationship(&padded, "_rels/.rels", {kMsOfficeRel + "vbaProject", "customXml/item9.bin"});
  padded.parts.emplace_back("customXml/item9.bin", vbaProject());
  Members paddedRels = qf::officetest::opc_members(padded);
  for (auto& [name, content] : paddedRels) {
    if (name == "_rels/.rels") content.insert(content.find("<Relationship "), std::string(1 << 20, ' '));
  }
  // The main part moved and declared only in a map with a long comment.
  Members commented = movedDdeMain();
  for (auto& [name, content] : commented) {
    if (name == "[Content_Types].xml") content.insert(content.find("<Types"), "<!--" + std::string(2 << 20, '-') + "-->");
  }
  // A long report with a DDE field at its end.
  std::string report;
  while (report.size() < (2u << 20)) report += word_paragraph(word_run("Figures of the quarter, region by region. "));
  const std::string longReport = qf::officetest::make_docx(word_document(report + word_paragraph(word_field(word_instr(kDdeAuto)))));
  // An embedded object in a document whose map and main part unpack to 2 MiB each.
  OpcSpec object = wordSpec(kDocx, reportBody(2u << 20) +
                                       word_paragraph("<w:r><w:object><o:OLEObject xmlns:o=\"urn:schemas-microsoft-com:"
                                                      "office:office\" Type=\"Embed\" ProgID=\"Package\" r:id=\"rId2\"/>"
                                                      "</w:object></w:r>"));
  object.defaults.emplace_back("bin", "application/vnd.openxmlformats-officedocument.oleObject");
  addRelationship(&object, "word/_rels/document.xml.rels", {kOfficeRel + "oleObject", "embeddings/oleObject1.bin"});
  object.parts.emplace_back("word/embeddings/oleObject1.bin",
                            qf::officetest::make_cfb_streams({{"\x01Ole10Native", std::string(64, 'M')}}));
  Members paddedObject = qf::officetest::opc_members(object);
  for (auto& [name, content] : paddedObject) {
    if (name == "[Content_Types].xml") content.insert(content.find("<Default "), std::string(2 << 20, ' '));
  }
  const struct {
    const char* what;
    std::string package;
    const char* finding;
  } cases[] = {
      {"package relationships of 1 MiB", make_zip(paddedRels), kMacro},
      {"content types with a comment of 2 MiB", make_zip(commented), kDde},
      {"main part of 2 MiB", longReport, kDde},
      {"object in a package whose map and main part are of 2 MiB", make_zip(paddedObject), kOle},
      {"clean report of 3 MiB", qf::officetest::make_docx(word_document(reportBody(3u << 20))), "0"},
  };
  gSettings.maxSizeKb = 1024;
  for (const BlockingWay& how : kBlockingWays) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + how.how);
      ASSERT_LT(c.package.size(), 1024u << 10) << "the object itself is within the limit";
      EXPECT_EQ(verdict("report.docm", c.package, how), c.finding) << message_;
    }
  }
  // The clean report is as large as a document of 3 MiB text is, and passes whole.
  const std::string clean = cases[4].package;
  ASSERT_GT(clean.size(), 900u << 10);
  EXPECT_EQ(verdict("report.docx", clean, kBlockingWays[0]), "0") << message_;
  // The DDE check alone reads the map too.
  gSettings.msofficeMacro = 0;
  gSettings.msofficeOle = 0;
  EXPECT_EQ(verdict("report.docx", make_zip(commented), kBlockingWays[0]), kDde) << message_;
  gSettings.msofficeMacro = 1;
  gSettings.msofficeOle = 1;
  // The object itself over the limit is refused by the size step, before any check reads it.
  const std::string twoMiB = qf::officetest::make_docx(word_document(reportBody(7u << 20)));
  ASSERT_GT(twoMiB.size(), 1024u << 10);
  EXPECT_EQ(verdict("report.docx", twoMiB, kBlockingWays[0]), kTooLarge) << message_;
  EXPECT_EQ(message_, kTooLarge);
  gSettings.maxSizeKb = -1;
}

// One tag longer than the Office checks hold (64 MiB) is not read: every check still runs on the
// rest and a finding decides; with none, the package is refused by policy for what it hides, not
// for the size of the object.
TEST_F(OfficePackageScan, TagOverTheReadingLimitIsRefusedAfterEveryCheck) {
  auto withLongTag = [](Members members) {
    for (auto& [name, content] : members) {
      if (name == "[Content_Types].xml") {
        content.insert(content.find("<Default "), "<Default Extension=\"tmp\" ContentType=\"application/octet-stream\" "
                                                  "Note=\"" + std::string(VSA_XML_TAG_LIMIT + 1, 'n') + "\"/>");
      }
    }
    // A thumbnail that does not compress, stored as Office stores pictures, keeps the package
    // within the compression ratio a ZIP bomb exceeds.
    std::string picture;
    uint32_t x = 7;
    for (int i = 0; i < (256 << 10); ++i) {
      x = x * 1103515245u + 12345u;
      picture += static_cast<char>(x >> 24);
    }
    members.emplace_back("docProps/thumbnail.jpeg", picture);
    return make_zip(members, {"docProps/thumbnail.jpeg"});
  };
  gSettings.maxSizeKb = 1024;
  const std::string clean = withLongTag(unzip(make_ooxml_package(".docx")));
  ASSERT_LT(clean.size(), 1024u << 10);
  EXPECT_EQ(verdict("report.docx", clean, kBlockingWays[0]), VSA_OFFICE_UNREAD_TEXT) << message_;
  EXPECT_EQ(message_, VSA_OFFICE_UNREAD_TEXT);
  EXPECT_EQ(si_->p_virusinfo[0].iAction, 6);
  EXPECT_EQ(verdict("report.docx", withLongTag(movedObject()), kBlockingWays[0]), kOle) << message_;
  gSettings.maxSizeKb = -1;
}

// Office packages of every kind are no GIFAR, whatever their type says, in UTF-8 or UTF-16; an image
// or XML file that is a ZIP archive without a package map still is.
TEST_F(OfficePackageScan, OfficePackagesAreNoGifar) {
  const Members vsdx = visioDrawing();
  const Members svgFirst = docxSvgFirst();
  const struct {
    const char* what;
    const char* name;
    std::string package;
  } clean[] = {
      {"Visio drawing", "test_text_extraction.vsdx", make_zip(vsdx)},
      {"Visio drawing, map in UTF-16", "drawing.vsdx", inUtf16(vsdx, kUtf16Forms[0], isMapPart)},
      {"Visio drawing, all XML in UTF-16BE", "drawing.vsdx",
       inUtf16(vsdx, kUtf16Forms[1], [](const std::string& n) { return n.ends_with(".xml") || n.ends_with(".rels"); })},
      {"Word document with an SVG first", "logo.docx", make_zip(svgFirst, {"word/media/image1.svg"})},
      {"Word document with an SVG first, map in UTF-16", "logo.docx",
       make_zip([&] {
         Members m = svgFirst;
         for (auto& [name, content] : m) {
           if (isMapPart(name)) content = utf16(content, false);
         }
         return m;
       }(), {"word/media/image1.svg"})},
  };
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(64, '\0');
  for (const BlockingWay& how : kBlockingWays) {
    SCOPED_TRACE(how.how);
    // The finding first: a PNG that is also a ZIP archive, and the SVG-first order without its map.
    EXPECT_EQ(verdict("image.png", png + make_zip({{"notes.txt", "cafebabe"}}), how), "GIFAR-type File found");
    Members noMap;
    for (const auto& m : svgFirst) {
      if (m.first != "[Content_Types].xml") noMap.push_back(m);
    }
    EXPECT_EQ(verdict("logo.zip", make_zip(noMap, {"word/media/image1.svg"}), how), "GIFAR-type File found");
    for (const auto& c : clean) {
      SCOPED_TRACE(c.what);
      const size_t before = engine_->requests();
      EXPECT_EQ(verdict(c.name, c.package, how), "0") << message_;
      EXPECT_EQ(engine_->requests(), before + 1);
    }
  }
}

}  // namespace
