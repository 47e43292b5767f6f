// Macro storages and object pools in compound documents; DDE in Office Open XML parts.
#include "content/office_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "office_fixture.h"

namespace {

using qf::officetest::make_cfb;
using qf::officetest::make_zip;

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
