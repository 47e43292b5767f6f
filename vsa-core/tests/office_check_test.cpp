// Macros, objects and encryption in compound documents, where Word, Excel and PowerPoint keep
// them; DDE in Office Open XML parts.
#include "content/office_check.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "content/active_content.h"
#include "content/office_records.h"
#include "content_scan_fixture.h"
#include "office_fixture.h"
#include "pdf_fixture.h"
#include "settings.h"
#include "thread_time.h"

namespace {

using qf::officetest::biff;
using qf::officetest::biff_workbook;
using qf::officetest::make_cfb;
using qf::officetest::make_cfb_streams;
using qf::officetest::make_docx;
using qf::officetest::make_ppt;
using qf::officetest::make_xls;
using qf::officetest::make_zip;
using qf::officetest::Members;
using qf::officetest::Presentation;
using qf::officetest::Sheet;
using qf::officetest::word_comments_part;
using qf::officetest::word_document;
using qf::officetest::word_field;
using qf::officetest::word_header_part;
using qf::officetest::word_instr;
using qf::officetest::word_notes_part;
using qf::officetest::word_paragraph;
using qf::officetest::word_part_kind;
using qf::officetest::word_run;
using qf::officetest::word_simple_field;

int ole(const std::string& d, int kind) {
  return VsaSearchOleStorage(reinterpret_cast<const uint8_t*>(d.data()), d.size(), kind);
}
int dde(const std::string& d, size_t tagLimit = VSA_XML_TAG_LIMIT) {
  return hasDDE(reinterpret_cast<const uint8_t*>(d.data()), d.size(), tagLimit);
}

std::string wordXml(const std::string& body) {
  return "<?xml version=\"1.0\"?><w:document><w:body><w:p>" + body + "</w:p></w:body></w:document>";
}

TEST(VsaSearchOleStorage, FindsMacroStoragesAndObjectPools) {
  const std::string word = make_cfb({"WordDocument", "Macros/VBA/dir", "ObjectPool/_1/Ole"});
  EXPECT_EQ(ole(word, VSA_OLE_MACROS), 1);
  EXPECT_EQ(ole(word, VSA_OLE_OBJECTPOOL), 1);
  EXPECT_EQ(ole(make_cfb({"Workbook", "_VBA_PROJECT_CUR/VBA/dir"}), VSA_OLE_MACROS), 1);
  EXPECT_EQ(ole(make_cfb({"PowerPoint Document", "Data/_VBA_PROJECT"}), VSA_OLE_MACROS), 1);  // nested
  const std::string clean = make_cfb({"WordDocument", "1Table", "\x05SummaryInformation"});
  EXPECT_EQ(ole(clean, VSA_OLE_MACROS), 0);
  EXPECT_EQ(ole(clean, VSA_OLE_OBJECTPOOL), 0);
  EXPECT_EQ(ole("not a compound document", VSA_OLE_MACROS), -1);
  EXPECT_EQ(ole(make_zip({{"word/document.xml", wordXml("")}}), VSA_OLE_MACROS), -1);
}

TEST(VsaSearchOleStorage, EndsOnADirectoryThatRefersBackToItself) {
  std::string loop = make_cfb({"WordDocument", "A/x"});
  ASSERT_TRUE(qf::officetest::make_storage_loop(&loop, "A"));
  EXPECT_NE(ole(loop, VSA_OLE_MACROS), 1);
}

// What each of the three searches finds in one document: {macros, objects, encryption}.
std::array<int, 3> allKinds(const std::string& d) {
  return {ole(d, VSA_OLE_MACROS), ole(d, VSA_OLE_OBJECTPOOL), ole(d, VSA_OLE_ENCRYPTED)};
}
using Kinds = std::array<int, 3>;

TEST(VsaSearchOleStorage, FindsWhatExcelKeepsInItsWorkbookStream) {
  const std::vector<Sheet> plain{{"Sheet1", 0}, {"Chart1", 2}};
  const std::string rc4 = qf::officetest::biff_filepass_rc4();
  // An encrypted workbook whose BOUNDSHEET body decrypts to anything: its type byte is noise.
  std::string noisy = biff_workbook({{"Sheet1", 0}}, rc4);
  noisy[noisy.find(std::string("\x85\x00", 2)) + 9] = 1;
  std::string lateFilepass = biff_workbook(plain);
  lateFilepass.insert(lateFilepass.size() - 4, qf::officetest::biff_filepass_xor());  // inside the last sheet
  struct Case {
    const char* what;
    std::string file;
    Kinds expected;
  } cases[] = {
      {"clean workbook", make_xls(biff_workbook(plain)), {0, 0, 0}},
      {"Excel 4.0 macro sheet", make_xls(biff_workbook({{"Sheet1", 0}, {"Macro1", 1}})), {1, 0, 0}},
      {"Excel 5 VBA module in a Book stream",
       make_cfb_streams({{"Book", biff_workbook({{"Sheet1", 0}, {"Module1", 6}})}}), {1, 0, 0}},
      {"XOR obfuscation", make_xls(biff_workbook(plain, qf::officetest::biff_filepass_xor())), {0, 0, 1}},
      {"RC4 encryption", make_xls(biff_workbook(plain, rc4)), {0, 0, 1}},
      {"encrypted sheet type", make_xls(noisy), {0, 0, 1}},
      {"FILEPASS after the globals", make_xls(lateFilepass), {0, 0, 0}},
      {"embedded object", make_xls(biff_workbook(plain), {{"MBD0004A1C2/\x01Ole10Native", "native data"},
                                                          {"MBD0004A1C2/\x01CompObj", "compobj"}}),
       {0, 1, 0}},
      {"storage named like one", make_xls(biff_workbook(plain), {{"MBD04A1C2/x", "x"}, {"MBD0004A1CX/x", "x"}}),
       {0, 0, 0}},
      {"macro workbook embedded in Word",
       make_cfb_streams({{"WordDocument", "w"}, {"ObjectPool/_1/Workbook", biff_workbook({{"Macro1", 1}})}}), {1, 1, 0}},
      {"no BIFF in the stream", make_cfb_streams({{"Workbook", std::string(64, '\x01')}}), {0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(allKinds(c.file), c.expected) << c.what;
}

// Objects Word embeds, each in a storage of the document's "ObjectPool", as Word lays them out.
const std::string kPackageClass("\x0C\x00\x03\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16);
const std::string kAcrobatClass("\x65\xCA\x01\xB8\xFC\xA1\xD0\x11\x85\xAD\x44\x45\x53\x54\x00\x00", 16);
const std::string kExcelClass("\x20\x08\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16);

qf::officetest::Streams packageObject() {
  return qf::officetest::word_pool_object(
      {"1279313719", kPackageClass, "Package", "Package", "Package",
       {{"\x01Ole10Native", qf::officetest::ole10native_package("minutes.txt", "Minutes of the board meeting.\r\n")}}});
}
qf::officetest::Streams pdfObject() {
  return qf::officetest::word_pool_object(
      {"1757423604", kAcrobatClass, "Adobe Acrobat Document", "Acrobat Document", "AcroExch.Document.DC",
       {{"CONTENTS", qf::pdftest::simple_pdf("")}}});
}
qf::officetest::Streams workbookObject() {
  return qf::officetest::word_pool_object(
      {"1757423977", kExcelClass, "Microsoft Excel 97-2003 Worksheet", "Biff8", "Excel.Sheet.8",
       {{"Workbook", biff_workbook({{"Sheet1", 0}})},
        {"\x05SummaryInformation", qf::officetest::summary_stream("Microsoft Excel")}}});
}

// A document with the streams of each list.
std::string doc(std::initializer_list<qf::officetest::Streams> parts) {
  qf::officetest::Streams streams;
  for (const auto& part : parts) streams.insert(streams.end(), part.begin(), part.end());
  return qf::officetest::make_doc(streams);
}

// An "ObjectPool" storage is an object only when it holds a storage, as each object Word embeds
// is; Word writes an empty pool into many documents. The other searches read through a pool as
// through any storage.
TEST(VsaSearchOleStorage, AnObjectPoolHoldsAnObjectOnlyInAStorage) {
  const qf::officetest::Streams emptyPool{{"ObjectPool/", ""}};
  // The deepest storage the walk lists, and one level below it.
  std::string deepest, below;
  for (int i = 0; i < VSA_OLE_MAX_DEPTH; ++i) deepest += "Nested/";
  below = deepest + "Nested/";
  struct Case {
    const char* what;
    std::string file;
    Kinds expected;
  } cases[] = {
      {"package object", doc({emptyPool, packageObject()}), {0, 1, 0}},
      {"object storage with nothing in it", doc({{{"ObjectPool/_1757424019/", ""}}}), {0, 1, 0}},
      {"streams, then an object", doc({{{"ObjectPool/\x03ObjInfo", "x"}}, pdfObject()}), {0, 1, 0}},
      {"pool in a storage of its own", doc({{{"Objects/ObjectPool/_1/\x01Ole", "x"}}}), {0, 1, 0}},
      {"stream named ObjectPool", doc({{{"ObjectPool", "x"}}}), {0, 1, 0}},
      // The pool's own level is read for objects; for the other searches it lies beyond the bound.
      {"object in a pool in the deepest storage", doc({{{deepest + "ObjectPool/_1/\x01Ole", "x"}}}),
       {VSA_OLE_UNREAD, 1, VSA_OLE_UNREAD}},
      {"object in a pool below it", doc({{{below + "ObjectPool/_1/\x01Ole", "x"}}}),
       {VSA_OLE_UNREAD, VSA_OLE_UNREAD, VSA_OLE_UNREAD}},
      {"a project beside storages nested too deep", doc({{{below + "x", "x"}, {"Macros/VBA/dir", "x"}}}),
       {1, VSA_OLE_UNREAD, VSA_OLE_UNREAD}},
      {"empty pool", doc({emptyPool}), {0, 0, 0}},
      {"pool holding only streams", doc({{{"ObjectPool/\x01Ole", "x"}, {"ObjectPool/\x03ObjInfo", "x"}}}), {0, 0, 0}},
      {"empty pool in a storage of its own", doc({{{"Objects/ObjectPool/", ""}}}), {0, 0, 0}},
      {"empty pool and a macro project", doc({emptyPool, {{"Macros/VBA/dir", "x"}}}), {1, 0, 0}},
      {"macro sheet in a pool's stream", doc({{{"ObjectPool/Workbook", biff_workbook({{"Macro1", 1}})}}}), {1, 0, 0}},
      {"encrypted workbook in a pool's stream",
       doc({{{"ObjectPool/Workbook", biff_workbook({{"Sheet1", 0}}, qf::officetest::biff_filepass_xor())}}}), {0, 0, 1}},
  };
  ASSERT_EQ(allKinds(cases[0].file), cases[0].expected);
  for (const Case& c : cases) EXPECT_EQ(allKinds(c.file), c.expected) << c.what;
}

// The same documents through the buffer scan, with active content and encrypted documents blocked
// and OLE objects counting as active content.
class LegacyOfficeScan : public qf::coretest::ContentScan {
 protected:
  void SetUp() override {
    ContentScan::SetUp();
    gSettings.blockEncrypted = 1;
    gSettings.msofficeOle = 1;
  }
};

TEST_F(LegacyOfficeScan, AWordDocumentWithAnEmptyObjectPoolPasses) {
  constexpr char kObject[] = "Active content found (OLE embedded object)";
  const qf::officetest::Streams emptyPool{{"ObjectPool/", ""}};
  const std::string package = doc({emptyPool, packageObject()});
  expectConstructions({
      {"package object", "letter.doc", package, -3, kObject},
      {"PDF object", "letter.doc", doc({emptyPool, pdfObject()}), -3, kObject},
      {"worksheet object", "letter.doc", doc({emptyPool, workbookObject()}), -3, kObject},
      {"empty pool and a macro project", "letter.doc", doc({emptyPool, {{"Macros/VBA/dir", "x"}}}), -3,
       "Active content found (Macro)"},
      {"empty pool", "letter.doc", doc({emptyPool}), 0, nullptr},
      {"pool holding only streams", "letter.doc", doc({{{"ObjectPool/\x03ObjInfo", "x"}}}), 0, nullptr},
      {"no pool", "letter.doc", doc({}), 0, nullptr},
  });
  gSettings.blockActiveContent = 1;
  gSettings.msofficeOle = 0;
  EXPECT_EQ(scan("letter.doc", package), 0) << message_;
}

// Storages nested deeper than the walk reads are a limit of the checks: the document is refused by
// policy, whichever search met it, unless a check finds something; never a failed scan.
TEST_F(LegacyOfficeScan, StoragesBeyondTheWalksBoundRefuseTheDocument) {
  std::string below;
  for (int i = 0; i <= VSA_OLE_MAX_DEPTH; ++i) below += "Nested/";
  const std::string hidden = doc({{{below + "Macros/VBA/dir", "x"}}});
  struct Case {
    const char* what;
    std::string file;
    int rc;
    const char* finding;
  } cases[] = {
      {"a project beside them", doc({{{below + "x", "x"}, {"Macros/VBA/dir", "x"}}}), -3,
       "Active content found (Macro)"},
      {"a project below them", hidden, -6, VSA_OFFICE_UNREAD_TEXT},
      {"nothing but storages", doc({{{below + "x", "x"}}}), -6, VSA_OFFICE_UNREAD_TEXT},
      {"as deep as the walk reads", doc({{{below.substr(7) + "x", "x"}}}), 0, nullptr},
  };
  gSettings.blockActiveContent = 1;
  for (const Case& c : cases) {
    ASSERT_EQ(scan("letter.doc", c.file), c.rc) << c.what << ": " << message_;
    if (c.finding == nullptr) continue;
    ASSERT_EQ(si_->uiInfections, 1u) << c.what;
    EXPECT_EQ(std::string(si_->p_virusinfo[0].pszVirusName).rfind(c.finding, 0), 0u) << c.what;
  }
  // The encryption search alone meets the same bound; it is no failed scan for FAIL_OPEN to pass.
  gSettings.blockActiveContent = 0;
  gSettings.msofficeOle = 0;
  EXPECT_EQ(scan("letter.doc", hidden), -6) << message_;
  EXPECT_NE(reply_.rc, SEA_RC_OK);
  gSettings.blockEncrypted = 0;
  EXPECT_EQ(scan("letter.doc", hidden), 0) << message_;
}

TEST(VsaSearchOleStorage, FindsWhatPowerPointKeepsInItsDocumentStream) {
  struct Case {
    const char* what;
    std::string file;
    Kinds expected;
  } cases[] = {
      {"plain presentation", make_ppt({}), {0, 0, 0}},
      {"VBAInfoAtom saying no macros", make_ppt({.hasMacros = 0}), {0, 0, 0}},
      {"VBA project", make_ppt({.hasMacros = 1}), {1, 0, 0}},
      {"embedded object", make_ppt({.object = 0x0FCC}), {0, 1, 0}},
      {"linked object", make_ppt({.object = 0x0FCE}), {0, 1, 0}},
      {"ActiveX control", make_ppt({.object = 0x0FEE}), {0, 1, 0}},
      // Encrypted records hide macros and objects; the session and the summary stream show.
      {"encrypted", make_ppt({.hasMacros = 1, .encrypted = true}), {0, 0, 1}},
      {"encrypted with its summary", make_ppt({.encrypted = true}, true), {0, 0, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(allKinds(c.file), c.expected) << c.what;
  // EncryptedSummary alone is enough.
  EXPECT_EQ(ole(make_cfb({"PowerPoint Document", "EncryptedSummary"}), VSA_OLE_ENCRYPTED), 1);
}

// The record walks over hostile streams: each ends, reads nothing past its stream, and finds
// nothing in what it cannot walk.
TEST(OfficeRecords, EndMalformedStreamsAsNotFound) {
  using qf::officetest::ppt_container;
  using qf::officetest::ppt_record;
  auto ppt = [](const std::string& d, int kind) {
    return VsaPptFinds(VsaOleStreamOf(reinterpret_cast<const uint8_t*>(d.data()), d.size()), kind);
  };
  auto xls = [](const std::string& d, int kind) {
    return VsaBiffFinds(VsaOleStreamOf(reinterpret_cast<const uint8_t*>(d.data()), d.size()), kind);
  };
  const std::string macros = qf::officetest::ppt_presentation({.hasMacros = 1}).first;
  ASSERT_EQ(ppt(macros, VSA_OLE_MACROS), 1);
  // Cut anywhere, the DocumentContainer around the atom overruns the stream: nothing is found.
  const size_t documentEnd = 8 + (static_cast<uint8_t>(macros[4]) | static_cast<uint8_t>(macros[5]) << 8);
  for (size_t cut = 0; cut < macros.size(); ++cut) {
    EXPECT_EQ(ppt(macros.substr(0, cut), VSA_OLE_MACROS), cut >= documentEnd ? 1 : 0) << cut;
  }
  // A VBAInfoAtom outside a VBAInfoContainer is no VBA project.
  EXPECT_EQ(ppt(ppt_container(0x03E8, ppt_record(0x0400, qf::officetest::le32(2) + qf::officetest::le32(1) +
                                                          qf::officetest::le32(2), 2, 2)),
                VSA_OLE_MACROS),
            0);
  // A container whose length overruns its parent ends the walk before the object after it.
  const std::string embed = ppt_container(0x0FCC, ppt_record(0x0FCD, std::string(8, '\0')));
  std::string overrun = ppt_container(0x03E8, ppt_container(0x0409, std::string(16, '\0')) + embed);
  overrun[8 + 4] = 0x40;  // the ExObjList claims 64 bytes, more than the DocumentContainer holds
  EXPECT_EQ(ppt(ppt_container(0x03E8, ppt_container(0x0409, std::string(16, '\0')) + embed), VSA_OLE_OBJECTPOOL), 1);
  EXPECT_EQ(ppt(overrun, VSA_OLE_OBJECTPOOL), 0);
  // Lengths near 4 GB must not wrap.
  EXPECT_EQ(ppt(ppt_record(0x03E8, "") .substr(0, 4) + std::string("\xF8\xFF\xFF\xFF", 4) + embed, VSA_OLE_OBJECTPOOL), 0);
  // Containers nested far deeper than any presentation nests them.
  std::string shallow = embed, deep = embed;
  for (int i = 0; i < 10; ++i) shallow = ppt_container(0x03E8, shallow);
  for (int i = 0; i < 1000; ++i) deep = ppt_container(0x03E8, deep);
  EXPECT_EQ(ppt(shallow, VSA_OLE_OBJECTPOOL), 1);
  // What lies too deep is not read, and the stream is not passed as searched; an object after the
  // over-deep container is still found.
  EXPECT_EQ(ppt(deep, VSA_OLE_OBJECTPOOL), VSA_OLE_UNREAD);
  EXPECT_EQ(ppt(ppt_container(0x03E8, deep + embed), VSA_OLE_OBJECTPOOL), 1);
  // A session container is stepped over, not read as records.
  const std::string session = ppt_container(0x2F14, std::string("\x04\x00\x02\x00\x04\x00\x00\x00", 8) +
                                                         std::string(120, '\x11'));
  EXPECT_EQ(ppt(session + embed, VSA_OLE_OBJECTPOOL), 1);
  EXPECT_EQ(ppt(session + embed, VSA_OLE_ENCRYPTED), 1);
  // 100,000 records before the one that counts, and a nesting of empty containers: each found once.
  std::string many;
  for (int i = 0; i < 100000; ++i) many += ppt_record(0x0FBA, "ab");
  EXPECT_EQ(ppt(ppt_container(0x03E8, many + embed), VSA_OLE_OBJECTPOOL), 1);

  // BIFF: a BOUNDSHEET whose length runs past the stream, cut headers, and 100,000 records.
  const std::string workbook = biff_workbook({{"Sheet1", 0}, {"Macro1", 1}});
  ASSERT_EQ(xls(workbook, VSA_OLE_MACROS), 1);
  const size_t sheet = workbook.rfind(std::string("\x85\x00", 2));
  EXPECT_EQ(xls(workbook.substr(0, sheet + 10), VSA_OLE_MACROS), 0);
  for (size_t cut = 0; cut < sheet + 10; ++cut) EXPECT_EQ(xls(workbook.substr(0, cut), VSA_OLE_MACROS), 0) << cut;
  std::string longSheet = workbook.substr(0, sheet) + biff(0x0085, std::string(6, '\1')).substr(0, 2) +
                          std::string("\xFF\xFF", 2) + std::string(6, '\1');
  EXPECT_EQ(xls(longSheet, VSA_OLE_MACROS), 0);
  std::string records = qf::officetest::biff_bof(5);
  for (int i = 0; i < 100000; ++i) records += biff(0x0042, qf::officetest::le16(0x04B0));
  EXPECT_EQ(xls(records + qf::officetest::biff_boundsheet(0, 1, "M") + qf::officetest::biff_eof(), VSA_OLE_MACROS), 1);
  EXPECT_EQ(xls(records + qf::officetest::biff_filepass_xor(), VSA_OLE_ENCRYPTED), 1);
}

TEST(OfficeRecords, FollowsTheEditChainOfAnEncryptedPresentationWithoutLooping) {
  using qf::officetest::le32;
  auto session = [](const std::string& doc, const std::string& user) {
    return VsaPptCryptSession(VsaOleStreamOf(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()),
                              VsaOleStreamOf(reinterpret_cast<const uint8_t*>(user.data()), user.size()));
  };
  const auto [doc, user] = qf::officetest::ppt_presentation({.encrypted = true});
  ASSERT_EQ(session(doc, user), 1);
  EXPECT_EQ(session(qf::officetest::ppt_presentation({}).first, qf::officetest::ppt_presentation({}).second), 0);
  const size_t edit = doc.rfind(std::string("\x00\x00\xF5\x0F", 4));
  ASSERT_NE(edit, std::string::npos);
  // The session reference names a persist object the directory does not list; the edit's
  // offsetLastEdit points at the edit itself, then at a directory inside the stream that lists
  // everything: each edit and directory is read once.
  std::string loop = doc;
  loop.replace(edit + 8 + 28, 4, le32(7));
  loop.replace(edit + 8 + 8, 4, le32(static_cast<uint32_t>(edit)));
  EXPECT_EQ(session(loop, user), 0);
  loop.replace(edit + 8 + 12, 4, le32(static_cast<uint32_t>(edit)));  // the directory is the edit
  EXPECT_EQ(session(loop, user), 0);
  for (size_t cut = 0; cut < doc.size(); ++cut) EXPECT_NE(session(doc.substr(0, cut), user), 1) << cut;
  for (size_t cut = 0; cut < 20; ++cut) EXPECT_EQ(session(doc, user.substr(0, cut)), 0) << cut;  // no offsetToCurrentEdit
}

// A Word document whose body is one paragraph of these runs.
std::string docx(const std::string& runs, const Members& parts = {}) {
  return make_docx(word_document(word_paragraph(runs)), parts);
}

const std::string kCalc = " DDEAUTO c:\\\\windows\\\\system32\\\\cmd.exe \"/k calc.exe\" ";

TEST(HasDDE, FindsFieldsAndLinksInTheMainPart) {
  struct Case {
    std::string name;
    std::string content;
    int expected;
  } cases[] = {
      {"word/document.xml", word_document(word_paragraph(word_field(word_instr(kCalc)))), 1},
      {"word/document.xml", word_document(word_paragraph(word_field(word_instr("dde cmd \"/c calc\"")))), 1},
      {"xl/workbook.xml", "<workbook><ddeLink xmlns=\"x\" ddeService=\"cmd\"></ddeLink></workbook>", 1},
      {"ppt/presentation.xml", "<p:presentation><p:sldIdLst/></p:presentation>", 0},
      {"custom/mydocument.xml", word_document(word_paragraph(word_field(word_instr("DDEAUTO cmd")))), 1},  // any prefix
      {"word/document.xml", "", 0},
      {"word/document.xml", wordXml("<w:t>a hidden text</w:t>"), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dde(make_zip({{"[Content_Types].xml", "<Types/>"}, {c.name, c.content}})), c.expected) << c.content;
  }
}

// Member names of any length are read whole: a name longer than any fixed buffer neither runs past
// one nor hides the main part behind it.
TEST(HasDDE, ReadsMemberNamesOfAnyLength) {
  const std::string field = word_document(word_paragraph(word_field(word_instr("DDEAUTO x"))));
  for (const size_t n : {255u, 256u, 300u, 4000u}) {
    SCOPED_TRACE(n);
    const std::string longName = "word/media/" + std::string(n, 'a') + ".png";
    EXPECT_EQ(dde(make_zip({{longName, "png"}, {"word/document.xml", field}})), 1);
    EXPECT_EQ(dde(make_zip({{longName, "png"}, {"word/document.xml", wordXml("clean")}})), 0);
    EXPECT_EQ(dde(make_zip({{"word/" + std::string(n, 'b') + "document.xml", field}})), 1);
  }
}

TEST(HasDDE, ExaminesOnlyTheFirstMainPart) {
  const std::string field = word_document(word_paragraph(word_field(word_instr("DDEAUTO x"))));
  const std::string two = make_zip({{"word/document.xml", wordXml("clean")}, {"word/glossary/document.xml", field}});
  EXPECT_EQ(dde(two), 0);
  EXPECT_EQ(dde(make_zip({{"word/styles.xml", field}})), 0);
}

// In a Word document only what Word would run counts: the first word of each field's instruction,
// however the instruction is split or encoded. Prose about the pesticide and its metabolite DDE
// is no field.
TEST(HasDDE, ReadsFieldInstructionsAsWordDoes) {
  const std::string prose = word_run("Soil samples held p,p'-DDE and DDE residues; DDE ") +
                            word_run("persists. DDEAUTO is named here only as a word. DDE") + word_run(" again.");
  struct Case {
    const char* what;
    std::string runs;
    int expected;
  } cases[] = {
      {"instruction split over two runs",
       word_field(word_instr(" DD") + word_instr("EAUTO c:\\\\windows\\\\system32\\\\cmd.exe \"/k calc.exe\" ")), 1},
      {"first word split letter by letter",
       word_field(word_instr(" d") + word_instr("D") + word_instr("e") + word_instr(" x")), 1},
      {"simple field", word_simple_field(" DDE Excel \"C:\\\\Data\\\\book.xlsx\" R1C1 ", "1"), 1},
      {"simple field, references", word_simple_field("&#68;&#x44;&#x45;AUTO cmd &quot;/c calc&quot;"), 1},
      {"references in the runs", word_field(word_instr("&#x20;&#68;D") + word_instr("&#69;&#32;cmd")), 1},
      {"no blank after the name", word_field(word_instr(" DDEAUTO\"c:\\\\windows\\\\system32\\\\cmd.exe\"")), 1},
      {"non-breaking space first", word_field(word_instr("&#160;DDE cmd")), 1},
      {"nested inside an IF", word_field(word_instr(" IF 1 = 1 \"") + word_field(word_instr(kCalc)) + word_instr("\" ")), 1},
      {"nested field among its own runs",
       word_field(word_instr(" DDE") + word_field(word_instr(" PAGE ")) + word_instr("AUTO c ")), 1},
      {"field in the result of another", "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>" + word_instr(" REF Note1 ") +
                                             "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>" +
                                             word_field(word_instr(kCalc)) + "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>", 1},
      {"prose naming DDE", prose, 0},
      {"prose and other fields", prose + word_field(word_instr(" PAGE \\* MERGEFORMAT "), "3") +
                                     word_simple_field(" NUMPAGES ", "12"), 0},
      {"DDE not the first word", word_field(word_instr(" REF DDE_results \\h "), "DDE") +
                                     word_field(word_instr(" HYPERLINK \"https://example.org/DDE AUTO\" ")), 0},
      {"DDE quoted", word_field(word_instr(" QUOTE \"DDEAUTO c\" ")), 0},
      {"a longer name", word_field(word_instr(" DDEAUTOMATIC x ")) + word_field(word_instr(" DDEX x ")), 0},
      {"blank inside the name", word_field(word_instr(" DD") + word_instr(" E x ")), 0},
      {"DDE in the shown result", word_field(word_instr(" DOCPROPERTY Title "), "DDE c:\\\\cmd.exe"), 0},
      {"deleted instruction", "<w:del w:id=\"1\" w:author=\"A\" w:date=\"2024-01-01T00:00:00Z\">"
                              "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>"
                              "<w:r><w:delInstrText xml:space=\"preserve\"> DDEAUTO cmd "
                              "</w:delInstrText></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:del>", 0},
      {"instruction text outside a field", word_instr(kCalc), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(dde(docx(c.runs)), c.expected) << c.what;
}

// What an XML reader takes as the same text: another prefix, a CDATA section, a comment between
// the letters, a field that the part leaves open.
TEST(HasDDE, ReadsInstructionsInEveryFormXmlAllows) {
  const std::string other = "<?xml version=\"1.0\"?><x:document xmlns:x=\"http://schemas.openxmlformats.org/"
                            "wordprocessingml/2006/main\"><x:body><x:p><x:r><x:fldChar x:fldCharType=\"begin\"/></x:r>"
                            "<x:r><x:instrText>DDE cmd</x:instrText></x:r><x:r><x:fldChar x:fldCharType='end'/></x:r>"
                            "</x:p></x:body></x:document>";
  EXPECT_EQ(dde(make_zip({{"word/document.xml", other}})), 1);
  const std::string begin = "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>";
  EXPECT_EQ(dde(docx(begin + "<w:r><w:instrText><![CDATA[ DDEAUTO c]]></w:instrText></w:r>")), 1);
  EXPECT_EQ(dde(docx(begin + "<w:r><w:instrText> D<!-- x -->DE c</w:instrText></w:r>")), 1);
  EXPECT_EQ(dde(docx(begin + "<w:r><w:fldChar w:fldCharType=\"&#98;egin\"/></w:r>" + word_instr(" DDE c"))), 1);
  EXPECT_EQ(dde(make_zip({{"word/document.xml", "<w:p>" + begin + word_instr(" DDEAUTO")}})), 1);  // left open
  EXPECT_EQ(dde(docx(begin + "<w:r><w:instrText><![CDATA[ PAGE ]]>DDE</w:instrText></w:r>")), 0);
}

// Word runs the fields of headers, footers, notes and comments too.
TEST(HasDDE, ReadsThePartsWhereWordKeepsFields) {
  const std::string field = word_paragraph(word_field(word_instr(" DD") + word_instr("EAUTO c:\\\\x.exe ")));
  const std::string clean = word_paragraph(word_run("Page ") + word_field(word_instr(" PAGE "), "1"));
  struct Case {
    std::string name;
    std::string (*part)(const std::string&);
  } cases[] = {
      {"word/header1.xml", [](const std::string& p) { return word_header_part("hdr", p); }},
      {"word/footer2.xml", [](const std::string& p) { return word_header_part("ftr", p); }},
      {"word/footnotes.xml", [](const std::string& p) { return word_notes_part("footnote", p); }},
      {"word/endnotes.xml", [](const std::string& p) { return word_notes_part("endnote", p); }},
      {"word/comments.xml", [](const std::string& p) { return word_comments_part(p); }},
  };
  const std::string body = word_paragraph(word_run("The report names DDE "));
  for (const Case& c : cases) {
    const std::vector<std::string> refs{word_part_kind(c.name)};
    const bool referenced = refs[0] == "header" || refs[0] == "footer";
    const std::string document = word_document(body, referenced ? refs : std::vector<std::string>{});
    EXPECT_EQ(dde(make_docx(document, {{c.name, c.part(field)}})), 1) << c.name;
    EXPECT_EQ(dde(make_docx(document, {{c.name, c.part(clean)}})), 0) << c.name;
  }
  // Listed before the document, too; not where Word keeps no fields it runs.
  const std::string header = word_header_part("hdr", field);
  EXPECT_EQ(dde(make_zip({{"word/header1.xml", header}, {"word/document.xml", word_document(body)}})), 1);
  EXPECT_EQ(dde(make_zip({{"WORD/HEADER1.XML", header}, {"word/document.xml", word_document(body)}})), 1);
  EXPECT_EQ(dde(make_docx(word_document(body), {{"word/glossary/document.xml", word_document(field)}})), 0);
  EXPECT_EQ(dde(make_docx(word_document(body), {{"word/commentsExtended.xml", header}})), 0);
  // The workbook's rules do not change: element text is searched there, not field instructions.
  EXPECT_EQ(dde(make_zip({{"xl/workbook.xml", "<workbook><x>DDE something</x></workbook>"}, {"word/header1.xml", header}})), 1);
  EXPECT_EQ(dde(make_zip({{"xl/workbook.xml", "<workbook/>"}, {"word/header1.xml", header}})), 0);
}

// Word reads the parts its package's map names: a main part, header, footer, notes or comments
// part under another name is read by its content type; the same part declared as styles is not.
TEST(HasDDE, ReadsWordPartsByTheirContentTypes) {
  using qf::officetest::kOfficeRel;
  const std::string w = "application/vnd.openxmlformats-officedocument.wordprocessingml.";
  const std::string field = word_paragraph(word_field(word_instr(kCalc)));
  const auto package = [&](const std::string& mainType, const std::string& main, const std::string& partType,
                           const std::string& part) {
    qf::officetest::OpcSpec spec;
    spec.defaults = {{"rels", "application/vnd.openxmlformats-package.relationships+xml"}, {"xml", "application/xml"}};
    spec.overrides = {{"/word/main.xml", mainType}, {"/word/top.xml", partType}};
    spec.relationships = {{"_rels/.rels", {{kOfficeRel + "officeDocument", "word/main.xml"}}},
                          {"word/_rels/main.xml.rels", {{kOfficeRel + "header", "top.xml"}}}};
    spec.parts = {{"word/main.xml", main}, {"word/top.xml", part}};
    return qf::officetest::make_opc(spec);
  };
  const std::string body = word_document(word_paragraph(word_run("The report names DDE ")), {"header"});
  const std::string header = word_header_part("hdr", field);
  for (const char* main : {"document.main+xml", "template.main+xml"}) {
    EXPECT_EQ(dde(package(w + main, word_document(field), w + "styles+xml", "<w:styles/>")), 1) << main;
    EXPECT_EQ(dde(package(w + main, body, w + "header+xml", header)), 1) << main;
  }
  for (const char* main : {"application/vnd.ms-word.document.macroEnabled.main+xml",
                           "application/vnd.ms-word.template.macroEnabledTemplate.main+xml"}) {
    EXPECT_EQ(dde(package(main, word_document(field), w + "styles+xml", "<w:styles/>")), 1) << main;
  }
  for (const char* kind : {"footer+xml", "footnotes+xml", "endnotes+xml", "comments+xml"}) {
    EXPECT_EQ(dde(package(w + "document.main+xml", body, w + kind, header)), 1) << kind;
  }
  EXPECT_EQ(dde(package(w + "document.main+xml", body, w + "styles+xml", header)), 0);
  EXPECT_EQ(dde(package(w + "styles+xml", word_document(field), w + "settings+xml", header)), 0);
}

TEST(HasDDE, FindsLinksWhereExcelWritesThem) {
  const std::string workbook =
      "<workbook><sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets>"
      "<externalReferences><externalReference r:id=\"rId4\"/></externalReferences></workbook>";
  const std::string link =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<externalLink "
      "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><ddeLink ddeService=\"cmd\" "
      "ddeTopic=\"/c calc.exe\"><ddeItems><ddeItem name=\"_xlbgnm.A1\" advise=\"1\"/></ddeItems></ddeLink></externalLink>";
  const std::string fileLink =
      "<externalLink xmlns=\"x\"><externalBook r:id=\"rId1\"><sheetNames><sheetName val=\"Data\"/></sheetNames>"
      "</externalBook></externalLink>";
  auto book = [&](const std::string& links) {
    return make_zip({{"[Content_Types].xml", "<Types/>"},
                     {"xl/workbook.xml", workbook},
                     {"xl/externalLinks/externalLink1.xml", fileLink},
                     {"xl/externalLinks/externalLink2.xml", links},
                     {"xl/externalLinks/_rels/externalLink1.xml.rels", "<Relationships/>"}});
  };
  EXPECT_EQ(dde(book(link)), 1);
  EXPECT_EQ(dde(book(fileLink)), 0);  // a link to another workbook is no DDE
  // Links listed before the workbook part are found too, and other parts are not searched.
  EXPECT_EQ(dde(make_zip({{"xl/externalLinks/externalLink1.xml", link}, {"xl/workbook.xml", workbook}})), 1);
  EXPECT_EQ(dde(make_zip({{"xl/workbook.xml", workbook}, {"xl/worksheets/sheet1.xml", link}})), 0);
  // A link part is read for what it holds whatever size it declares. One holding a tag over the
  // tag limit is not read past it and does not hide a link in another; with nothing found, in a
  // package the package is unread, outside one the answer is left open.
  std::string huge = make_zip({{"xl/workbook.xml", workbook}, {"xl/externalLinks/externalLink1.xml", fileLink}});
  qf::officetest::declare_size(&huge, 0xFFFFFFF0u);
  EXPECT_EQ(dde(huge), 0);
  EXPECT_EQ(dde(huge, 1 << 20), 0);
  std::string hidden = book(link);
  qf::officetest::declare_size(&hidden, 0xFFFFFFF0u, "xl/externalLinks/externalLink1.xml");
  EXPECT_EQ(dde(hidden), 1);
  const std::string longTag = "<externalLink xmlns=\"x\" note=\"" + std::string(4096, 'n') + "\"/>";
  EXPECT_EQ(dde(book(longTag), 1000), VSA_DDE_UNREAD);
  EXPECT_EQ(dde(book(longTag)), 0);
  EXPECT_EQ(dde(make_zip({{"xl/workbook.xml", workbook}, {"xl/externalLinks/externalLink1.xml", link},
                          {"xl/externalLinks/externalLink2.xml", longTag}}), 1000), 1);
  EXPECT_EQ(dde(make_zip({{"xl/workbook.xml", workbook}, {"xl/externalLinks/externalLink1.xml", longTag}}), 1000), -1);
}

// A Word part with a tag over the tag limit is not read past it and hides no field in another
// part; with nothing found the package is unread. Parts are read for what they hold whatever size
// they declare.
TEST(HasDDE, PartsItCannotReadDoNotHideFields) {
  const std::string field = word_paragraph(word_field(word_instr(kCalc)));
  const std::string document = word_document(word_paragraph(word_run("Text")), {"header"});
  const std::string longTag = "<w:p w:rsidR=\"" + std::string(4096, '0') + "\"/>";
  const Members notes{{"word/header1.xml", word_header_part("hdr", longTag + word_paragraph(word_run("Draft")))},
                      {"word/footnotes.xml", word_notes_part("footnote", field)}};
  const std::string both = make_docx(document, notes);
  EXPECT_EQ(dde(both), 1);
  EXPECT_EQ(dde(both, 1000), 1);
  const std::string alone = make_docx(document, {notes[0]});
  EXPECT_EQ(dde(alone), 0);
  EXPECT_EQ(dde(alone, 1000), VSA_DDE_UNREAD);
  std::string hugeDocument = make_docx(word_document(field), {notes[1]});
  qf::officetest::declare_size(&hugeDocument, 0xFFFFFFF0u, "word/document.xml");
  EXPECT_EQ(dde(hugeDocument), 1);
  EXPECT_EQ(dde(hugeDocument, 1000), 1);
}

// Many fields, one enormous instruction and deep nesting stay linear: each field keeps a few bytes
// of state, and an instruction is followed only up to its first word. Each hostile part is judged
// at its full size and at a quarter of it, and the work of the two is compared in processor time
// over several runs (MedianThreadSeconds): linear work grows about four times, a quadratic walk
// sixteen. The parts are a few hundred KB, which memory serves alike at both sizes however busy
// the machine is; only the nesting goes deeper, so that a walk over the open fields at each new
// one shows above the rest.
TEST(HasDDE, StaysLinearOnHostileWordParts) {
  struct Case {
    const char* what;
    std::string (*runs)(int n);  // the body of a part of size n
    int full;
    int expected;
    bool fieldAfter;  // also check that a DDE field after the full part is found
  } cases[] = {
      {"many fields",
       [](int n) {
         std::string many;
         for (int i = 0; i < n; ++i) many += word_field(word_instr(" PAGE "), "1");
         return many;
       },
       2000, 0, true},
      {"an instruction of 1000-byte runs",  // 400 KB at full size
       [](int n) {
         std::string runs;
         for (int i = 0; i < n; ++i) runs += word_instr(" " + std::string(1000, 'x'));
         return word_field(word_instr(" HYPERLINK") + runs);
       },
       400, 0, false},
      {"blank runs before DDEAUTO, long runs after",
       [](int n) {
         std::string blanks, runs;
         for (int i = 0; i < n; ++i) blanks += word_instr(std::string(1000, ' '));
         for (int i = 0; i < n; ++i) runs += word_instr(" " + std::string(1000, 'x'));
         return word_field(blanks + word_instr("DDEAUTO c ") + runs);
       },
       200, 1, false},
      {"fields nested ever deeper",
       [](int n) {
         std::string nested;
         for (int i = 0; i < n; ++i) nested += "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>" + word_instr(" IF ");
         return nested;
       },
       20000, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string quarter = docx(c.runs(c.full / 4));
    const std::string runs = c.runs(c.full);
    const std::string full = docx(runs);
    const auto [quarterSeconds, fullSeconds] = qf::testing::MedianThreadSeconds(
        quarter, full, 7, [&](const std::string& document) { EXPECT_EQ(dde(document), c.expected); });
    EXPECT_LT(fullSeconds, 10 * quarterSeconds) << "four times the part cost " << fullSeconds / quarterSeconds
                                                << " times the work (" << fullSeconds << " s)";
    if (c.fieldAfter) {
      EXPECT_EQ(dde(docx(runs + word_field(word_instr(kCalc)))), 1);
    }
  }
}

TEST(HasDDE, RefusesWhatItCannotRead) {
  EXPECT_EQ(dde("not a zip archive"), -1);
  // A long part is read whole, however small the tag limit: text is no tag.
  const std::string big = docx(word_run(std::string(4096, 'x')) + word_field(word_instr("DDEAUTO x")));
  EXPECT_EQ(dde(big), 1);
  EXPECT_EQ(dde(big, 1000), 1);
  std::string huge = big;
  qf::officetest::declare_size(&huge, 0xFFFFFFF0u);  // a part that claims 4 GB is read for the bytes it holds
  EXPECT_EQ(dde(huge), 1);
  // One tag over the limit: not read, and said so; outside a package it only leaves the answer open.
  const std::string longTag = "<w:p w:rsidR=\"" + std::string(4096, '0') + "\"/>";
  EXPECT_EQ(dde(docx(word_run("Text") + longTag), 1000), VSA_DDE_UNREAD);
  EXPECT_EQ(dde(docx(word_run("Text") + longTag)), 0);
  const std::string loose = make_zip({{"word/document.xml", word_document(longTag)}});
  EXPECT_EQ(dde(loose, 1000), -1);
}

}  // namespace
