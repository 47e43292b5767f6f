// Macros, objects and encryption in compound documents, where Word, Excel and PowerPoint keep
// them; DDE in Office Open XML parts.
#include "content/office_check.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "content/office_records.h"
#include "office_fixture.h"

namespace {

using qf::officetest::biff;
using qf::officetest::biff_workbook;
using qf::officetest::make_cfb;
using qf::officetest::make_cfb_streams;
using qf::officetest::make_ppt;
using qf::officetest::make_xls;
using qf::officetest::make_zip;
using qf::officetest::Presentation;
using qf::officetest::Sheet;

int ole(const std::string& d, int kind) {
  return VsaSearchOleStorage(reinterpret_cast<const uint8_t*>(d.data()), d.size(), kind);
}
int dde(const std::string& d, uint64_t limit = VSA_DDE_READ_DEFAULT) {
  return hasDDE(reinterpret_cast<const uint8_t*>(d.data()), d.size(), limit);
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
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(ole(loop, VSA_OLE_MACROS), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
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
  EXPECT_EQ(ppt(deep, VSA_OLE_OBJECTPOOL), 0);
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

TEST(HasDDE, FindsFieldsAndLinksInTheMainPart) {
  struct Case {
    std::string name;
    std::string content;
    int expected;
  } cases[] = {
      {"word/document.xml", wordXml("<w:instrText> DDEAUTO c:\\\\windows\\\\system32\\\\cmd.exe \"/k calc\"</w:instrText>"), 1},
      {"word/document.xml", wordXml("<w:instrText>dde cmd \"/c calc\"</w:instrText>"), 1},
      {"xl/workbook.xml", "<workbook><ddeLink xmlns=\"x\" ddeService=\"cmd\"></ddeLink></workbook>", 1},
      {"ppt/presentation.xml", "<p:presentation><p:sldIdLst/></p:presentation>", 0},
      {"custom/mydocument.xml", wordXml("<w:instrText>DDEAUTO cmd</w:instrText>"), 1},  // any prefix
      {"word/document.xml", "", 0},
      {"word/document.xml", wordXml("<w:t>a hidden text</w:t>"), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dde(make_zip({{"[Content_Types].xml", "<Types/>"}, {c.name, c.content}})), c.expected) << c.content;
  }
}

TEST(HasDDE, ExaminesOnlyTheFirstMainPart) {
  const std::string two = make_zip({{"word/document.xml", wordXml("clean")},
                                    {"word/glossary/document.xml", wordXml("<w:instrText>DDEAUTO x</w:instrText>")}});
  EXPECT_EQ(dde(two), 0);
  EXPECT_EQ(dde(make_zip({{"word/styles.xml", wordXml("<w:instrText>DDEAUTO x</w:instrText>")}})), 0);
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
  // A link part that declares 4 GB is not read, and does not hide a link in another.
  std::string huge = make_zip({{"xl/workbook.xml", workbook}, {"xl/externalLinks/externalLink1.xml", fileLink}});
  qf::officetest::declare_size(&huge, 0xFFFFFFF0u);
  EXPECT_EQ(dde(huge), -1);
  std::string hidden = book(link);
  qf::officetest::declare_size(&hidden, 0xFFFFFFF0u, "xl/externalLinks/externalLink1.xml");
  EXPECT_EQ(dde(hidden), 1);
}

TEST(HasDDE, RefusesWhatItCannotRead) {
  EXPECT_EQ(dde("not a zip archive"), -1);
  const std::string big = make_zip({{"word/document.xml", wordXml(std::string(4096, 'x') + "<w:instrText>DDEAUTO x</w:instrText>")}});
  EXPECT_EQ(dde(big), 1);
  EXPECT_EQ(dde(big, 1000), -1);  // larger than the limit: not read
  std::string huge = big;
  qf::officetest::declare_size(&huge, 0xFFFFFFF0u);  // a part that claims 4 GB
  EXPECT_EQ(dde(huge), -1);
}

}  // namespace
