// The MIME tables: the two line formats (the map skips the byte after the arrow), comments and
// lines without an arrow, file order deciding, and the load results the initialisation acts on.
#include "content/mime_tables.h"

#include <gtest/gtest.h>

#include <string>

#include "core_fixture.h"

namespace qf::coretest {
namespace {

class MimeTables : public BaseDirFixture {
 protected:
  void TearDown() override {
    free_mime_list(&gMimeTranslation);
    free_mime_list(&map_);
    BaseDirFixture::TearDown();
  }
  MimeList* map_ = nullptr;
};

TEST_F(MimeTables, TranslationLinesKeepWhatFollowsTheArrow) {
  const std::string path = base_ + "/translation";
  write_file(path,
             "# comment -> not a rule\n"
             "no arrow here\n"
             "application/x-zip-compressed->application/zip\n"
             "text/x-c  -> text/plain   \r\n"
             "application/x-zip* -> never/used\n"
             "#image/x-ms-bmp->image/bmp\n");
  ASSERT_EQ(load_mime_translation(path.c_str(), &gMimeTranslation), 0);
  ASSERT_EQ(gMimeTranslation->size(), 3u);
  EXPECT_STREQ(MimeTranslate("APPLICATION/X-ZIP-COMPRESSED"), "application/zip");  // first match wins
  EXPECT_STREQ(MimeTranslate("text/x-c"), " text/plain");                          // the blank after the arrow is kept
  EXPECT_EQ(MimeTranslate("image/x-ms-bmp"), nullptr);
}

TEST_F(MimeTables, MapLinesSkipOneByteAfterTheArrow) {
  const std::string path = base_ + "/map";
  write_file(path, ".pdf -> application/pdf\n.txt ->text/*\n.x* -> *\n");
  ASSERT_EQ(load_mime_mapping(path.c_str(), &map_), 0);
  EXPECT_EQ(validate_mime(".PDF", "application/pdf", map_), 0);
  EXPECT_EQ(validate_mime(".pdf", "text/html", map_), 11);
  EXPECT_EQ(validate_mime(".txt", "text/plain", map_), 11);  // "ext/*" after the skipped byte
  EXPECT_EQ(validate_mime(".txt", "ext/plain", map_), 0);
  EXPECT_EQ(validate_mime(".xyz", "anything/at-all", map_), 0);
  EXPECT_EQ(validate_mime(".doc", "application/msword", map_), 11);

  write_file(path, "");
  ASSERT_EQ(load_mime_mapping(path.c_str(), &map_), 0);
  EXPECT_EQ(validate_mime(".pdf", "application/pdf", map_), 11);  // an empty map passes nothing
}

TEST_F(MimeTables, LoadResults) {
  EXPECT_EQ(load_mime_mapping((base_ + "/missing").c_str(), &map_), 13);
  EXPECT_EQ(map_, nullptr);
  EXPECT_EQ(load_mime_mapping("", &map_), 3);
  const std::string shipped = std::string(QF_VSA_CORE_DATA_DIR) + "/mime_ext_map";
  ASSERT_EQ(load_mime_mapping(shipped.c_str(), &map_), 0);
  EXPECT_EQ(validate_mime(".pdf", "application/pdf", map_), 0);
}

TEST_F(MimeTables, LineEndsAndLongLines) {
  const std::string path = base_ + "/map";
  // CR LF line ends, a line split into 1023-byte pieces, and a last line that ends in the arrow
  // without a line end: the byte after the arrow is its terminator, and nothing past it is read.
  const std::string longLine = std::string(1030, 'x') + " -> a/b\n";
  write_file(path, ".pdf -> application/pdf\r\n" + longLine + ".ends ->");
  ASSERT_EQ(load_mime_mapping(path.c_str(), &map_), 0);
  ASSERT_EQ(map_->size(), 3u);
  EXPECT_EQ(validate_mime(".pdf", "application/pdf", map_), 0);
  EXPECT_EQ((*map_)[1].left, "xxxxxxx");  // the tail of the long line as a line of its own
  EXPECT_EQ((*map_)[2].left, ".ends");
  EXPECT_EQ((*map_)[2].right, "");
  write_file(path, ".ends -> ");
  ASSERT_EQ(load_mime_mapping(path.c_str(), &map_), 0);
  EXPECT_EQ((*map_)[0].right, "");
}

TEST_F(MimeTables, AMissingTableFailsTheInitialisation) {
  write_config("[INIT]\nINITENGINES=DUMMY\n");
  struct Case {
    const char* file;
    const char* error;
  };
  const Case cases[] = {{"mime_ext_map", "Unable to open MIME-to-extension map"},
                        {"mime-translation.tbl", "Failed to load MIME translation table. "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = base_ + "/" + c.file;
    const std::string saved = read_file(path);
    std::filesystem::remove(path);
    CoreLibrary core;
    VSA_INIT* init = nullptr;
    EXPECT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_E_LOAD_FAILED);
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(std::string(init->pszErrorText).rfind(c.error, 0), 0u) << init->pszErrorText;
    EXPECT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
    write_file(path, saved);
  }
}

}  // namespace
}  // namespace qf::coretest
