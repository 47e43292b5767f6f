// The map of an Office Open XML package: what its content types and relationships make each
// member, with part names compared as packages compare them, on packages laid out as Office
// writes them and on hostile ones.
#include "content/opc_package.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "content/active_content.h"
#include "content/office_check.h"
#include "office_fixture.h"
#include "records.h"
#include "settings.h"
#include "thread_time.h"

namespace {

using qf::officetest::kMsOfficeRel;
using qf::officetest::kOfficeRel;
using qf::officetest::kWordDeclaration;
using qf::officetest::make_zip;
using qf::officetest::Members;

// The content type that makes a part a VBA project; cases put it in Overrides and Defaults, and
// one case writes it in capitals with parameters to show the comparison ignores both.
const std::string kVba = "application/vnd.ms-office.vbaProject";
// Only a prefix: the cases append suffixes such as "wordprocessingml.header+xml" or
// "spreadsheetml.externalLink+xml" to it.
const std::string kActive = "application/vnd.openxmlformats-officedocument.";
// The union of the five active roles. It leaves out kOpcWordFieldPart and kOpcWordDocument, so a
// Word header or the main document never makes any(kAnyActive) true.
constexpr uint32_t kAnyActive = kOpcVbaProject | kOpcVbaSignature | kOpcMacroSheet | kOpcOleObject | kOpcExternalLink;

// Each call parses the package anew. Tests pass a smaller tagLimit, such as 2000, to reach the
// over-long tag path without building a huge part.
OpcPackage mapOf(const std::string& zip, size_t tagLimit = VSA_XML_TAG_LIMIT) {
  return OpcPackage::Read(reinterpret_cast<const uint8_t*>(zip.data()), zip.size(), tagLimit);
}

// The case's entries follow the two built-in Defaults. A case that declares a Default for "rels"
// therefore declares that extension a second time.
std::string types(const std::string& entries) {
  return kWordDeclaration + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">" +
         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>" +
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>" + entries + "</Types>";
}
// An empty argument gives a relationship part with no relationships, which the hostile cases use
// to leave the map alone to decide.
std::string rels(const std::string& relationships) {
  return kWordDeclaration + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
         relationships + "</Relationships>";
}
// Every relationship gets Id "rId9", so a list built from many calls repeats the Id. `more` is
// pasted raw inside the element, for example a TargetMode attribute.
std::string relationship(const std::string& type, const std::string& target, const std::string& more = "") {
  return "<Relationship Id=\"rId9\" Type=\"" + type + "\" Target=\"" + target + "\"" + more + "/>";
}
// The root relationships name word/document.xml as the office document, so every package built
// here has a main Word part for relative targets to resolve against.
const std::string kToDocument =
    rels(relationship(kOfficeRel + "officeDocument", "word/document.xml"));

// A Word package as Word lays it out, with the member `member` after the document.
std::string package(const std::string& typesXml, const std::string& documentRels, const std::string& member,
                    const Members& more = {}) {
  // The payload of `member` is the fixed text "content". Any role it takes must therefore come
  // from the content types and relationships, not from its bytes.
  Members members{{"[Content_Types].xml", typesXml},
                  {"_rels/.rels", kToDocument},
                  {"word/document.xml", "<w:document/>"},
                  {"word/_rels/document.xml.rels", documentRels},
                  {member, "content"}};
  // Extra members come after the five fixed ones, so a case-differing twin always follows the
  // first spelling in the archive.
  members.insert(members.end(), more.begin(), more.end());
  return make_zip(members);
}

// Part names compare without regard to ASCII case and with percent-encoding decoded; relative
// targets are resolved against the source's folder, and a part is what its Override, else the
// Default of its extension, and the relationships to it make it.
TEST(OpcPackage, TellsWhatEachMemberIsByItsMap) {
  // Relative targets in these cases resolve against word/, the folder of document.xml, whose
  // relationship part holds them.
  const std::string vbaRel = kMsOfficeRel + "vbaProject";
  // Names only styles.xml, which is no member. In cases that use it, a role can come only from
  // [Content_Types].xml.
  const std::string plainRels = rels(relationship(kOfficeRel + "styles", "styles.xml"));
  struct Case {
    const char* what;
    std::string types;
    std::string documentRels;
    std::string member;
    // The exact bitmask the member must get. A zero means the case is a near-miss that must take
    // no role, e.g. "Override before Default": the dat Default says VBA, but the Override says
    // image/png and wins, so the result is 0.
    uint32_t roles;
  } cases[] = {
      {"Override", types("<Override PartName=\"/word/settings2.dat\" ContentType=\"" + kVba + "\"/>"), plainRels,
       "word/settings2.dat", kOpcVbaProject},
      {"Override in another case", types("<Override PartName=\"/WORD/Settings2.DAT\" ContentType=\"" + kVba + "\"/>"),
       plainRels, "word/settings2.dat", kOpcVbaProject},
      {"Override percent-encoded", types("<Override PartName=\"/word/settings%32.dat\" ContentType=\"" + kVba + "\"/>"),
       plainRels, "word/settings2.dat", kOpcVbaProject},
      {"member percent-encoded", types("<Override PartName=\"/word/settings2.dat\" ContentType=\"" + kVba + "\"/>"),
       plainRels, "word/setting%73%32.dat", kOpcVbaProject},
      {"Default by extension, any case", types("<Default Extension=\"DAT\" ContentType=\"" + kVba + "\"/>"), plainRels,
       "word/settings2.dat", kOpcVbaProject},
      {"type with parameters, in capitals",
       types("<Default Extension=\"dat\" ContentType=\" APPLICATION/VND.MS-OFFICE.VBAPROJECT; v=1\"/>"), plainRels,
       "word/settings2.dat", kOpcVbaProject},
      {"Override before Default", types("<Default Extension=\"dat\" ContentType=\"" + kVba +
                                        "\"/><Override PartName=\"/word/settings2.dat\" ContentType=\"image/png\"/>"),
       plainRels, "word/settings2.dat", 0},
      {"Default of another extension", types("<Default Extension=\"bin\" ContentType=\"" + kVba + "\"/>"), plainRels,
       "word/settings2.dat", 0},
      {"relative target", types(""), rels(relationship(vbaRel, "settings2.dat")), "word/settings2.dat", kOpcVbaProject},
      {"target in another case and encoded", types(""), rels(relationship(vbaRel, "SETTING%53%32.Dat")),
       "word/settings2.dat", kOpcVbaProject},
      {"target with . and ..", types(""), rels(relationship(vbaRel, "./../word/./settings2.dat")), "word/settings2.dat",
       kOpcVbaProject},
      {".. beyond the root stays at the root", types(""), rels(relationship(vbaRel, "../../../../word/settings2.dat")),
       "word/settings2.dat", kOpcVbaProject},
      {"absolute target", types(""), rels(relationship(vbaRel, "/word/settings2.dat")), "word/settings2.dat",
       kOpcVbaProject},
      {"target with a fragment", types(""), rels(relationship(vbaRel, "settings2.dat#x")), "word/settings2.dat",
       kOpcVbaProject},
      {"target written with references", types(""), rels(relationship(vbaRel, "settings&#50;.dat")),
       "word/settings2.dat", kOpcVbaProject},
      {"external target", types(""), rels(relationship(vbaRel, "settings2.dat", " TargetMode=\"External\"")),
       "word/settings2.dat", 0},
      {"target with a scheme", types(""), rels(relationship(vbaRel, "file:///word/settings2.dat")),
       "word/settings2.dat", 0},
      {"%00 is no zero byte", types(""), rels(relationship(vbaRel, "settings2%00.dat")), "word/settings2.dat", 0},
      {"%2F is no separator", types(""), rels(relationship(vbaRel, "..%2Fword%2Fsettings2.dat")), "word/settings2.dat",
       0},
      {"invalid percent-encoding", types(""), rels(relationship(vbaRel, "settings%G2.dat")), "word/settings2.dat", 0},
      {"truncated percent-encoding", types(""), rels(relationship(vbaRel, "settings2.dat%")), "word/settings2.dat", 0},
      {"a type that merely ends alike", types(""), rels(relationship(kMsOfficeRel + "myvbaProject", "settings2.dat")),
       "word/settings2.dat", 0},
      {"signature", types(""), rels(relationship(kMsOfficeRel + "vbaProjectSignatureAgile", "sig.dat")),
       "word/sig.dat", kOpcVbaSignature},
      {"signature V3", types(""),
       rels(relationship("http://schemas.microsoft.com/office/2020/07/relationships/vbaProjectSignatureV3", "sig.dat")),
       "word/sig.dat", kOpcVbaSignature},
      {"macro sheet", types("<Override PartName=\"/xl/worksheets/sheet9.xml\" "
                            "ContentType=\"application/vnd.ms-excel.intlmacrosheet+xml\"/>"),
       plainRels, "xl/worksheets/sheet9.xml", kOpcMacroSheet},
      {"embedded package", types(""), rels(relationship(kOfficeRel + "package", "media/image2.bin")),
       "word/media/image2.bin", kOpcOleObject},
      {"object, strict namespace", types(""),
       rels(relationship("http://purl.oclc.org/ooxml/officeDocument/relationships/oleObject", "media/image2.bin")),
       "word/media/image2.bin", kOpcOleObject},
      {"external link", types("<Override PartName=\"/xl/worksheets/sheet7.xml\" ContentType=\"" + kActive +
                              "spreadsheetml.externalLink+xml\"/>"),
       plainRels, "xl/worksheets/sheet7.xml", kOpcExternalLink},
      {"Word header", types("<Override PartName=\"/word/top.xml\" ContentType=\"" + kActive +
                            "wordprocessingml.header+xml\"/>"),
       plainRels, "word/top.xml", kOpcWordFieldPart},
      {"content types that are no XML", std::string(1, '\0') + "\xff<<Override PartName=\x01", plainRels,
       "word/settings2.dat", 0},
  };
  // Each case builds its own package, so cases cannot leak roles into one another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const OpcPackage map = mapOf(package(c.types, c.documentRels, c.member));
    // Equality, not a bit test: a member that picked up an extra role beside the expected one
    // fails too.
    EXPECT_EQ(map.roles(c.member), c.roles);
    // Also pins any() for an empty mask. When roles is 0, any(0) must be false.
    EXPECT_EQ(map.any(c.roles), c.roles != 0);
    // The main document has an officeDocument relationship but no Override of a document type
    // here. It must stay at 0, so that relationship alone gives it no role.
    EXPECT_EQ(map.roles("word/document.xml"), 0u);
  }
}

// What names no member, or only the map itself, makes nothing active; members whose names differ
// only in case are the same part to the map.
TEST(OpcPackage, OnlyMembersOfThePackageTakeRoles) {
  const std::string vbaRel = kMsOfficeRel + "vbaProject";
  // A Default for .dat, an Override for word/x.bin and a relationship to missing.bin, while the
  // only extra member is word/styles.xml. Declarations that match no member must not make anything
  // active.
  const OpcPackage declaredOnly = mapOf(package(types("<Default Extension=\"dat\" ContentType=\"" + kVba +
                                                      "\"/><Override PartName=\"/word/x.bin\" ContentType=\"" + kVba + "\"/>"),
                                                rels(relationship(vbaRel, "missing.bin")), "word/styles.xml"));
  EXPECT_FALSE(declaredOnly.any(kAnyActive));
  // A relationship to its own part, to another relationship part or to the content types; a
  // Default that would make every relationship part a project.
  const OpcPackage mapParts =
      mapOf(package(types("<Default Extension=\"rels\" ContentType=\"" + kVba + "\"/>"),
                    rels(relationship(vbaRel, "_rels/document.xml.rels") + relationship(vbaRel, "../_rels/.rels") +
                         relationship(vbaRel, "/[Content_Types].xml")),
                    "word/styles.xml"));
  // Even with a Default that types every .rels part as a VBA project, neither the relationship
  // parts nor [Content_Types].xml take a role.
  EXPECT_FALSE(mapParts.any(kAnyActive));
  EXPECT_EQ(mapParts.roles("word/_rels/document.xml.rels"), 0u);
  // Two members whose names differ only in case. Both spellings below must report the role,
  // because the map treats them as one part.
  const OpcPackage twins = mapOf(package(types(""), rels(relationship(vbaRel, "settings2.dat")), "word/settings2.dat",
                                         {{"WORD/SETTINGS2.DAT", "other"}}));
  EXPECT_EQ(twins.roles("word/settings2.dat"), kOpcVbaProject);
  EXPECT_EQ(twins.roles("WORD/SETTINGS2.DAT"), kOpcVbaProject);
  // Bytes that are no zip archive still give a map, one with no roles at all, rather than an error
  // the test would have to catch.
  EXPECT_FALSE(mapOf("not a zip archive").any(kAnyActive | kOpcWordDocument));
  // A tag over the tag limit tells nothing, and says so; the other parts still tell what they
  // hold, and a long comment is no tag.
  const std::string big = package(types("<!--" + std::string(4096, ' ') + "--><Override PartName=\"/word/a.dat\" "
                                        "ContentType=\"" + kVba + "\" Note=\"" + std::string(4096, 'n') + "\"/>"),
                                  rels(relationship(vbaRel, "b.dat")), "word/a.dat", {{"word/b.dat", "x"}});
  // The Override tag carries a 4096-character Note, and a 4096-space comment precedes it. The
  // default limit must exceed this tag, and the comment must not count as a tag at all.
  EXPECT_EQ(mapOf(big).roles("word/a.dat"), kOpcVbaProject);
  EXPECT_FALSE(mapOf(big).overlongTag());
  // With a limit of 2000, the Override tag is too long and is dropped, so a.dat loses its role.
  // b.dat keeps its role, because that comes from the relationship part, which is read separately.
  EXPECT_EQ(mapOf(big, 2000).roles("word/a.dat"), 0u);
  EXPECT_EQ(mapOf(big, 2000).roles("word/b.dat"), kOpcVbaProject);
  EXPECT_TRUE(mapOf(big, 2000).overlongTag());
}

// Every kind of document Office writes, with its styles, settings, theme, media, chart and ActiveX
// control: the map finds a VBA project in the macro-enabled kinds and nothing active elsewhere.
TEST(OpcPackage, CleanDocumentsAsOfficeWritesThemStayClean) {
  // Each kind comes from the fixture and says whether its format carries macros and which folder
  // holds its main part.
  for (const auto& kind : qf::officetest::ooxml_kinds()) {
    SCOPED_TRACE(kind.extension);
    const OpcPackage map = mapOf(qf::officetest::make_ooxml_package(kind.extension));
    EXPECT_EQ(map.any(kOpcVbaProject), kind.macros);
    EXPECT_FALSE(map.any(kOpcVbaSignature | kOpcMacroSheet | kOpcOleObject | kOpcExternalLink));
    // The Word-document role is expected only for kinds whose main part lives in word/.
    EXPECT_EQ(map.any(kOpcWordDocument), std::string(kind.folder) == "word");
  }
  const std::string w = kActive + "wordprocessingml.";
  qf::officetest::OpcSpec spec;
  // The .bin Default is the ActiveX type, so activeX1.bin, reached by an activeXControlBinary
  // relationship, must not count as an OLE object or a project.
  spec.defaults = {{"rels", "application/vnd.openxmlformats-package.relationships+xml"},
                   {"xml", "application/xml"},
                   {"png", "image/png"},
                   {"bin", "application/vnd.ms-office.activeX"}};
  // Only document.xml has the main-document type. Styles, settings, theme, chart and control get
  // their ordinary Office types.
  spec.overrides = {{"/word/document.xml", w + "document.main+xml"},
                    {"/word/styles.xml", w + "styles+xml"},
                    {"/word/settings.xml", w + "settings+xml"},
                    {"/word/theme/theme1.xml", kActive + "theme+xml"},
                    {"/word/charts/chart1.xml", kActive + "drawingml.chart+xml"},
                    {"/word/activeX/activeX1.xml", "application/vnd.ms-office.activeX+xml"}};
  // The hyperlink points to a URL outside the package, so it can name no member.
  spec.relationships = {{"_rels/.rels", {{kOfficeRel + "officeDocument", "word/document.xml"}}},
                        {"word/_rels/document.xml.rels",
                         {{kOfficeRel + "styles", "styles.xml"},
                          {kOfficeRel + "settings", "settings.xml"},
                          {kOfficeRel + "theme", "theme/theme1.xml"},
                          {kOfficeRel + "image", "media/image1.png"},
                          {kOfficeRel + "chart", "charts/chart1.xml"},
                          {kOfficeRel + "control", "activeX/activeX1.xml"},
                          {kOfficeRel + "hyperlink", "https://example.com/", true}}},
                        {"word/activeX/_rels/activeX1.xml.rels",
                         {{"http://schemas.microsoft.com/office/2006/relationships/activeXControlBinary", "activeX1.bin"}}}};
  spec.parts = {{"word/document.xml", "<w:document/>"}, {"word/styles.xml", "<w:styles/>"},
                {"word/settings.xml", "<w:settings/>"}, {"word/theme/theme1.xml", "<a:theme/>"},
                {"word/media/image1.png", "\x89PNG"},   {"word/charts/chart1.xml", "<c:chartSpace/>"},
                {"word/activeX/activeX1.xml", "<ax:ocx/>"}, {"word/activeX/activeX1.bin", "ocx"}};
  // None of the five active roles may appear, even with an ActiveX control and its binary in the
  // package.
  EXPECT_FALSE(mapOf(qf::officetest::make_opc(spec)).any(kAnyActive));
}

// The verdict of the active-content check on a macro-enabled Word document: the finding's name,
// or the result as a number.
std::string verdict(const std::string& zip) {
  VSA_SCANINFO* info = static_cast<VSA_SCANINFO*>(std::calloc(1, sizeof(VSA_SCANINFO)));
  info->StructSize = VSA_SCANINFO_SIZE;
  VsaScanOptions options{};
  options.maxSizeKb = -1;
  const int r = VsaCheckActiveContent(1, reinterpret_cast<const uint8_t*>(zip.data()), zip.size(), "report.docm", info,
                                      0, &options, ".docm", "application/vnd.ms-word.document.macroEnabled.12",
                                      "Microsoft Word 2007+");
  // Only the result -3 with exactly one infection yields the finding's name; anything else becomes
  // the number as text. Clean cases therefore expect "0", the text of a result of 0.
  std::string found = r == -3 && info->uiInfections == 1 ? info->p_virusinfo[0].pszVirusName : std::to_string(r);
  // Takes the address of `info`, so the free routine gets the pointer itself rather than a copy.
  VsaFreeScanInfo(&info);
  return found;
}

// Hostile maps end in a verdict from the map or from the member names, never in a crash, a read
// past a buffer or a hang (the sanitizer build and the fuzz target watch the first two).
TEST(OpcPackage, HostileMapsGiveVerdicts) {
  const std::string macro = "Active content found (Macro)";
  const std::string vbaRel = kMsOfficeRel + "vbaProject";
  // Not XML at all, so the content types give nothing. The verdict then rests on relationships or
  // on member names: "vbaProject.bin" is found, a renamed "settings2.dat" only when a relationship
  // names it.
  const std::string noXml = std::string(1, '\0') + "\xff<Types <Default Extension=\x01";
  std::string overrides, relationships;
  // 100,000 Overrides to members that do not exist and 100,000 relationships to missing files. The
  // real declaration comes after all of them, so a reader that stops early misses it.
  for (int i = 0; i < 100000; ++i) {
    overrides += "<Override PartName=\"/word/p" + std::to_string(i) + ".xml\" ContentType=\"application/xml\"/>";
    relationships += relationship(vbaRel, "../missing" + std::to_string(i) + ".bin");
  }
  Members many;
  // 10,000 image members that are built once and copied into the case that needs them.
  for (int i = 0; i < 10000; ++i) many.emplace_back("word/media/image" + std::to_string(i) + ".png", "png");
  struct Case {
    const char* what;
    std::string zip;
    std::string expected;
  } cases[] = {
      {"[Content_Types].xml of 20 MB",
       package(types("<!--" + std::string(20 << 20, '-') + "--><Default Extension=\"dat\" ContentType=\"" + kVba + "\"/>"),
               rels(""), "word/settings2.dat"),
       macro},
      {"100,000 Overrides",
       package(types(overrides + "<Override PartName=\"/word/settings2.dat\" ContentType=\"" + kVba + "\"/>"), rels(""),
               "word/settings2.dat"),
       macro},
      {"content types no XML, usual name", package(noXml, rels(""), "word/vbaProject.bin"), macro},
      {"content types no XML, renamed", package(noXml, rels(""), "word/settings2.dat"), "0"},
      {"content types no XML, renamed, related", package(noXml, rels(relationship(vbaRel, "settings2.dat")),
                                                         "word/settings2.dat"),
       macro},
      {"100,000 relationships", package(types(""), rels(relationships + relationship(vbaRel, "settings2.dat")),
                                        "word/settings2.dat"),
       macro},
      {".. beyond the root", package(types(""), rels(relationship(vbaRel, "../../../word/settings2.dat")),
                                     "word/settings2.dat"),
       macro},
      {"absolute target", package(types(""), rels(relationship(vbaRel, "/word/settings2.dat")), "word/settings2.dat"),
       macro},
      {"%00 in the target", package(types(""), rels(relationship(vbaRel, "settings2.dat%00")), "word/settings2.dat"),
       "0"},
      {"invalid percent-encoding", package(types(""), rels(relationship(vbaRel, "%%32settings2.dat")),
                                           "word/settings2.dat"),
       "0"},
      {"target naming its .rels part", package(types(""), rels(relationship(vbaRel, "_rels/document.xml.rels")),
                                               "word/settings2.dat"),
       "0"},
      {"members differing in case", package(types(""), rels(relationship(vbaRel, "SETTINGS2.DAT")), "word/settings2.dat",
                                            {{"Word/Settings2.Dat", "twin"}}),
       macro},
      {"clean members differing in case", package(types(""), rels(""), "word/header1.xml", {{"WORD/HEADER1.XML", "x"}}),
       "0"},
      {"10,000 members", package(types(""), rels(relationship(vbaRel, "settings2.dat")), "word/a.xml", [&] {
         // A copy, so `many` stays unchanged. The project goes last among 10,000 members.
         Members m = many;
         m.emplace_back("word/settings2.dat", "vba");
         return m;
       }()),
       macro},
      {"no map at all, renamed", make_zip({{"word/document.xml", "<w:document/>"}, {"word/settings2.dat", "vba"}}), "0"},
      {"no map at all, usual name", make_zip({{"word/document.xml", "<w:document/>"}, {"word/vbaProject.bin", "vba"}}),
       macro},
  };
  // Each case is scanned through the full active-content check, not through OpcPackage alone, so
  // the fallback to member names is tested too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(verdict(c.zip), c.expected);
  }
}

// Large maps and many members stay linear: each hostile package is read at its full size and at a
// quarter of it, and the work of the two is compared in processor time over several runs
// (MedianThreadSeconds): linear work grows about four times, a quadratic one sixteen. The renamed
// project declared at the very end is still found, and hasDDE, which reads the same map, stays
// linear too. The packages stay small enough that memory serves both sizes alike on a busy
// machine: a larger map falls out of the processor's cache when other programs share it, which
// costs more per byte without any fault of the reader. The 20 MB map is read once beside the
// table, for its verdict.
TEST(OpcPackage, StaysLinearOnHostileMaps) {
  // n spaces of comment before the only Default. The relationship part is empty, so settings2.dat
  // is a project through that Default alone.
  const auto longComment = [](int n) {
    return package(types("<!--" + std::string(static_cast<size_t>(n), ' ') +
                         "--><Default Extension=\"dat\" ContentType=\"" + kVba + "\"/>"),
                   rels(""), "word/settings2.dat");
  };
  {
    // 20 << 20 is 20 MB. It is read once here, outside the timing, for its verdict only.
    const std::string twenty = longComment(20 << 20);
    const OpcPackage map = mapOf(twenty);
    EXPECT_EQ(map.roles("word/settings2.dat"), kOpcVbaProject) << "[Content_Types].xml of 20 MB";
  }
  struct Case {
    const char* what;
    // A null `make` selects longComment in the loop below. `full` is the size argument for the
    // full package; a quarter of it is used for the smaller one.
    std::string (*make)(int n);
    int full;
  } cases[] = {
      {"[Content_Types].xml of 256 KB", nullptr, 256 << 10},
      {"10,000 Overrides",
       [](int n) {
         std::string overrides;
         for (int i = 0; i < n; ++i) {
           // n Overrides, each naming a part that does not exist and giving it a Word header type.
           // The project's Override comes last.
           overrides += "<Override PartName=\"/word/PART" + std::to_string(i) + ".xml\" ContentType=\"" + kActive +
                        "wordprocessingml.header+xml\"/>";
         }
         return package(types(overrides + "<Override PartName=\"/word/settings2.dat\" ContentType=\"" + kVba + "\"/>"),
                        rels(""), "word/settings2.dat");
       },
       10000},
      {"10,000 relationships",
       [](int n) {
         std::string list;
         for (int i = 0; i < n; ++i) {
           // i % 7 adds zero to six x's before the "..", e.g. i = 3 gives
           // "../../xxx/../missing3.bin". With i % 7 == 0 the target holds an empty segment. Every
           // target resolves to a missing file.
           list += relationship(kMsOfficeRel + "vbaProject", "../../" + std::string(static_cast<size_t>(i % 7), 'x') +
                                                                 "/../missing" + std::to_string(i) + ".bin");
         }
         return package(types(""), rels(list + relationship(kMsOfficeRel + "vbaProject", "settings2.dat")),
                        "word/settings2.dat");
       },
       10000},
      {"10,000 members",
       [](int n) {
         Members members;
         std::string list;
         for (int i = 0; i < n; ++i) {
           const std::string name = "word/media/image" + std::to_string(i) + ".png";
           members.emplace_back(name, "png");
           // Each image gets its own relationship part, whose image relationship resolves against
           // word/media back to that same image. A full run has 5000 images, 5000 relationship
           // parts and the fixed members.
           members.emplace_back("word/media/_rels/image" + std::to_string(i) + ".png.rels",
                                rels(relationship(kOfficeRel + "image", "image" + std::to_string(i) + ".png")));
         }
         members.emplace_back("word/header1.xml", "<w:hdr/>");
         // The header gets a Word header type, so hasDDE has a field part to read beside the
         // thousands of members.
         return package(types("<Override PartName=\"/word/header1.xml\" ContentType=\"" + kActive +
                              "wordprocessingml.header+xml\"/>"),
                        rels(relationship(kMsOfficeRel + "vbaProject", "settings2.dat")), "word/settings2.dat",
                        members);
       },
       5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto make = [&](int n) { return c.make != nullptr ? c.make(n) : longComment(n); };
    // Built before timing starts, so building the packages never counts as work. For 10,000
    // Overrides the quarter holds 2500.
    const std::string quarter = make(c.full / 4);
    const std::string full = make(c.full);
    // Seven runs of each size. The median processor time of the calling thread damps the noise of
    // a shared machine.
    const auto [quarterSeconds, fullSeconds] =
        qf::testing::MedianThreadSeconds(quarter, full, 7, [](const std::string& zip) {
          const OpcPackage map = mapOf(zip);
          // Checked on every timed run, so a reader that is fast because it gives a wrong answer
          // cannot pass.
          EXPECT_EQ(map.roles("word/settings2.dat"), kOpcVbaProject);
          // hasDDE receives the map already built and must report no DDE on each hostile package.
          EXPECT_EQ(hasDDE(reinterpret_cast<const uint8_t*>(zip.data()), zip.size(), VSA_XML_TAG_LIMIT, &map), 0);
        });
    // A bound of 10 lies between 4 for linear work and 16 for quadratic work. For example, 0.01 s
    // for the quarter and 0.04 s for the full package passes, while 0.16 s fails.
    EXPECT_LT(fullSeconds, 10 * quarterSeconds) << "four times the map cost " << fullSeconds / quarterSeconds
                                                << " times the work (" << fullSeconds << " s)";
  }
}

}  // namespace
