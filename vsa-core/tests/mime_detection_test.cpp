// MIME detection as a scan sees it: real libmagic with the shipped database, the exception rules,
// the shipped translation table and the XML test, on files made here by real writers (libgsf for
// compound documents, minizip for OOXML and ZIP containers, the SAPCAR test writer) and on the
// files of clamav-testfiles; and the shipped extension map against all of them.
#include <gsf/gsf.h>
#include <gtest/gtest.h>
#include <minizip/zip.h>

#include <dirent.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "buffer_details.h"
#include "content/mime_exceptions.h"
#include "content/mime_policy.h"
#include "content/mime_tables.h"
#include "core_fixture.h"
#include "core_state.h"
#include "magic_lib.h"
#include "runtime/environment.h"
#include "runtime/log.h"
#include "settings.h"
#include "support/sapcar_writer.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define QF_LEAK_CHECK() __lsan_do_recoverable_leak_check()
#else
#define QF_LEAK_CHECK() 0
#endif

namespace qf::coretest {
namespace {

constexpr char kClamavFiles[] = "/usr/share/clamav-testfiles";

// A compound document with a summary-information stream naming the creating application, and a
// stream of the given name (as the application would write it).
std::string compound_document(const char* application, const char* stream) {
  GsfOutput* memory = gsf_output_memory_new();
  GsfOutfile* ole = gsf_outfile_msole_new(memory);
  GsfDocMetaData* meta = gsf_doc_meta_data_new();
  GValue* value = g_new0(GValue, 1);  // the metadata takes the name and the value
  g_value_init(value, G_TYPE_STRING);
  g_value_set_string(value, application);
  gsf_doc_meta_data_insert(meta, g_strdup(GSF_META_NAME_GENERATOR), value);
  GsfOutput* summary = gsf_outfile_new_child(ole, "\005SummaryInformation", FALSE);
  gsf_doc_meta_data_write_to_msole(meta, summary, FALSE);
  gsf_output_close(summary);
  g_object_unref(summary);
  GsfOutput* body = gsf_outfile_new_child(ole, stream, FALSE);
  const std::string text(4096, 'w');
  gsf_output_write(body, text.size(), reinterpret_cast<const guint8*>(text.data()));
  gsf_output_close(body);
  g_object_unref(body);
  gsf_output_close(GSF_OUTPUT(ole));
  g_object_unref(ole);
  g_object_unref(meta);
  const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(memory));
  std::string result(reinterpret_cast<const char*>(bytes), static_cast<size_t>(gsf_output_size(memory)));
  g_object_unref(memory);
  return result;
}

// A ZIP archive written by minizip with the given members in this order.
std::string zip_of(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  EXPECT_NE(zip, nullptr);
  for (const auto& [name, text] : members) {
    EXPECT_EQ(zipOpenNewFileInZip64(zip, name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                    Z_DEFAULT_COMPRESSION, 0),
              ZIP_OK);
    zipWriteInFileInZip(zip, text.data(), static_cast<unsigned>(text.size()));
    zipCloseFileInZip(zip);
  }
  zipClose(zip, nullptr);
  return read_file(path);
}

std::string ooxml(const std::string& path, const char* part, bool contentTypesFirst) {
  std::vector<std::pair<std::string, std::string>> members = {
      {"_rels/.rels", "<Relationships/>"},
      {"docProps/app.xml", "<Properties/>"},
      {std::string(part) + "/document.xml", "<document>text</document>"},
  };
  const std::pair<std::string, std::string> types{"[Content_Types].xml", "<Types/>"};
  members.insert(contentTypesFirst ? members.begin() : members.end(), types);
  return zip_of(path, members);
}

class MimeDetection : public BaseDirFixture {
 protected:
  void SetUp() override {
    BaseDirFixture::SetUp();
    write_config("");
    QFTrcInit(nullptr, QF_TRC_SUFFIX_CORE);
    std::snprintf(gBaseDir, sizeof gBaseDir, "%s", base_.c_str());
    VsaSetDefaults();
    std::string error;
    {
      std::lock_guard lock(gMagicCS);
      ASSERT_EQ(VsaLoadLib_libmagic(&error), 0) << error;
      ASSERT_EQ(VsaOpenSlotMagic(VsaSlotAt(1), 0, (base_ + "/magic.mgc").c_str(), &error), 0) << error;
    }
    ASSERT_EQ(load_mime_mapping((base_ + "/mime_ext_map").c_str(), &gMimeExtMap), 0);
    ASSERT_EQ(load_mime_translation((base_ + "/mime-translation.tbl").c_str(), &gMimeTranslation), 0);
  }
  void TearDown() override {
    free_mime_list(&gMimeExtMap);
    free_mime_list(&gMimeTranslation);
    {
      std::lock_guard lock(gMagicCS);
      VsaCloseSlotMagic(VsaSlotAt(1));
      VsaUnloadLib_libmagic();
    }
    QFTrcCloseTrace();
    BaseDirFixture::TearDown();
  }

  struct Details {
    int rc = -99;
    std::string mime, description, encoding, extension;
  };
  Details detect(const std::string& name, const std::string& data) {
    Details d;
    char extension[VSA_EXTENSION_SIZE], description[VSA_DETAILS_SIZE] = "", mime[VSA_DETAILS_SIZE] = "",
                                        encoding[VSA_DETAILS_SIZE] = "", text[VSA_DETAILS_SIZE] = "";
    // An exact-size copy: a read past the object shows under ASan.
    std::vector<uint8_t> bytes(data.begin(), data.end());
    d.rc = GetBufferDetails(1, bytes.data(), bytes.size(), name.c_str(), extension, description, mime, encoding, text,
                            nullptr);
    d.mime = mime;
    d.description = description;
    d.encoding = encoding;
    d.extension = extension;
    return d;
  }

  // The files every MIME test knows, each with a name its content should carry.
  std::map<std::string, std::string> fixtures() {
    std::map<std::string, std::string> f;
    f["letter.txt"] = "Dear customer,\nthank you for your order.\n";
    f["prices.csv"] = "item;price;currency\napple;1.20;EUR\npear;0.90;EUR\n";
    f["table.tsv"] = "item\tprice\tcurrency\napple\t1.20\tEUR\n";
    f["report.pdf"] = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
    f["late.pdf"] = std::string(500, '#') + "\n%PDF-1.4\n1 0 obj << >> endobj\n%%EOF\n";
    f["page.html"] = "<!DOCTYPE html>\n<html><head><title>t</title></head><body><p>x</p></body></html>\n";
    // XHTML as documentation generators write it: an XML declaration first.
    f["manual.html"] =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
        "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n"
        "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"en\" lang=\"en\">\n<head>\n"
        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\" />\n"
        "<title>Package index</title>\n<link rel=\"stylesheet\" type=\"text/css\" href=\"style.css\" />\n"
        "</head>\n<body>\n<h1>Package index</h1>\n<p>The classes of this package.</p>\n</body>\n</html>\n";
    // A spreadsheet program's export with its separator line first.
    f["export.csv"] = "sep=;\r\nitem;price;currency\r\napple;1,20;EUR\r\npear;0,90;EUR\r\n";
    f["data.xml"] = "<?xml version=\"1.0\"?>\n<order><item>1</item></order>\n";
    f["sheet2003.xls"] =
        "<?xml version=\"1.0\"?>\n<Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\"></Workbook>\n";
    f["letter2003.doc"] = "<?xml version=\"1.0\"?>\n<w:wordDocument xmlns:w=\"urn:schemas-microsoft-com:office:word\"/>\n";
    f["image.svg"] = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" height=\"1\"></svg>\n";
    f["data.json"] = "{\"order\": [1, 2, 3]}\n";
    f["statement.sta"] = ":20:REF\r\n:25:12345678\r\n:28C:1/1\r\n:60F:C261212EUR1,00\r\n:62F:C261213EUR2,00\r\n";
    f["statement.txt"] =
        std::string("\xFF\xFE", 2) +
        [] {
          std::string w;
          for (char c : std::string(":20:REF\r\n:25:12345678\r\n:28C:1/1\r\n:62F:C261213EUR2,00\r\n")) {
            w.push_back(c);
            w.push_back('\0');
          }
          return w;
        }();
    f["releve.cfo"] = "0130002    00000EUR2 12345678901  261212\n0430002    LINE\n0730002    00000EUR2 END\n";
    f["lockbox.bai"] = "01,BANK,CUST,261212,0800,1,,,2/\n02,CUST,BANK,1,261212,,EUR,2/\n03,123,EUR/\n"
                       "16,195,100,,,/\n49,100,2/\n98,100,1,4/\n99,100,1,6/\n";
    std::string mha(120, '\0');
    mha.replace(76, 4, "BM6l");
    f["marking.mha"] = mha;
    f["transport.sar"] = [] {
      sapcar_test::Entry e;
      e.name = "readme.txt";
      e.blocks = {sapcar_test::Stored("hello from SAP\n", true)};
      const sapcar_test::Bytes b = sapcar_test::WriteArchive({e}, "CAR 2.01");
      return std::string(b.begin(), b.end());
    }();
    f["contract.docx"] = ooxml(base_ + "/w.zip", "word", true);
    f["macros.docm"] = ooxml(base_ + "/m.zip", "word", true);
    f["book.xlsx"] = ooxml(base_ + "/x.zip", "xl", true);
    f["book.xlsm"] = ooxml(base_ + "/xm.zip", "xl", true);
    f["template.xltm"] = ooxml(base_ + "/xt.zip", "xl", true);
    // A binary workbook keeps its parts as BIFF12 records, in the package layout Excel writes.
    f["book.xlsb"] = zip_of(base_ + "/xb.zip", {{"[Content_Types].xml", "<Types/>"},
                                                {"_rels/.rels", "<Relationships/>"},
                                                {"xl/_rels/workbook.bin.rels", "<Relationships/>"},
                                                {"xl/workbook.bin", std::string("\x83\x01\x00", 3)},
                                                {"xl/worksheets/sheet1.bin", std::string("\x81\x01\x00", 3)},
                                                {"docProps/app.xml", "<Properties/>"}});
    f["slides.pptx"] = ooxml(base_ + "/p.zip", "ppt", true);
    f["loose.docx"] = ooxml(base_ + "/l.zip", "word", false);
    f["bundle.zip"] = zip_of(base_ + "/z.zip", {{"a.txt", "alpha"}, {"b.txt", "beta"}});
    f["app.jar"] = zip_of(base_ + "/j.zip", {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}, {"a/B.class", "x"}});
    f["old.doc"] = compound_document("Microsoft Word 8.0", "WordDocument");
    f["old.xls"] = compound_document("Microsoft Excel", "Workbook");
    f["tutor.sim"] = "iTut\x01\x02 tutorial";
    f["show.kep"] = "anything at all";
    f["font.otf"] = "plain text in a font file";
    f["script.js"] = "function f() { return 1; }\n";
    // Raw binary data that no magic names: a zero-filled image and a block of mixed bytes.
    f["image.bin"] = std::string(4096, '\0');
    f["table.dat"] = [] {
      std::string d;
      for (unsigned i = 0; i < 4096; ++i) d.push_back(static_cast<char>((i * 2654435761u) >> 13));
      return d;
    }();
    return f;
  }
};

TEST_F(MimeDetection, ExceptionRulesOnRealFiles) {
  struct Case {
    const char* name;
    const char* mime;       // after exceptions, translation and the XML test
    const char* describes;  // a part of the description, or nullptr
  };
  const Case cases[] = {
      {"late.pdf", "application/pdf", "PDF document"},
      // Office XML saved under the binary formats' names (under .xml it is just XML).
      {"sheet2003.xls", "application/vnd.ms-excel", "Microsoft Office Excel XML"},
      {"letter2003.doc", "application/vnd.ms-word", "Microsoft Office Word XML"},
      {"data.xml", "application/xml", "XML Document"},
      {"statement.sta", "text/x.mt940", "SWIFT MT940 Account Statement"},
      {"statement.txt", "text/x.mt940", "SWIFT MT940 Account Statement"},  // UTF-16 by its description
      {"releve.cfo", "text/x.cfonb", "French CFONB Account Statement"},
      {"lockbox.bai", "text/x.bai", "BAI Statement"},
      {"marking.mha", "application/x-keyence", "KEYENCE Marking Builder .MHA"},
      {"transport.sar", "application/sar", "SAPCAR CAR/SAR archive"},
      {"prices.csv", "text/csv", nullptr},
      {"export.csv", "text/csv", nullptr},
      {"manual.html", "text/xml", "XML 1.0 document"},
      {"table.tsv", "text/tab-separated-values", nullptr},
      {"tutor.sim", "application/x-sim", "SAP Tutor File"},
      {"show.kep", "application/x-kep", "SAP Show file"},
      {"font.otf", "application/x-otf", "Open Type Font"},
      {"script.js", "application/javascript", "Javascript"},
      {"contract.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", nullptr},
      // Not recognised as OOXML by the database (its first member is not the content types): the
      // ZIP rule names it by its members, the description stays.
      {"loose.docx", "application/vnd.ms-word", "Zip archive"},
      {"old.doc", "application/msword", "Composite Document File V2 Document"},  // rule 8 never fires
      {"old.xls", "application/vnd.ms-excel", "Composite Document File V2 Document"},
      {"report.pdf", "application/pdf", "PDF document"},
      {"bundle.zip", "application/zip", "Zip archive"},
      {"letter.txt", "text/plain", nullptr},
  };
  const auto files = fixtures();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Details d = detect(c.name, files.at(c.name));
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.mime, c.mime) << d.description;
    if (c.describes) {
      EXPECT_NE(d.description.find(c.describes), std::string::npos) << d.description;
    }
  }
  // Newer names of the database are translated to the ones the content codes know.
  const Details exe = detect("clam.exe", read_file(std::string(kClamavFiles) + "/clam.exe"));
  EXPECT_EQ(exe.mime, "application/x-dosexec");
  EXPECT_EQ(VsaMimeResultCode(exe.mime.c_str()), 507);
  EXPECT_EQ(detect("a.tgz", read_file(std::string(kClamavFiles) + "/clam.tar.gz")).mime, "application/x-gzip");
  EXPECT_EQ(VsaMimeResultCode(detect("r.pdf", files.at("report.pdf")).mime.c_str()), 505);
  EXPECT_EQ(VsaMimeResultCode(detect("b.zip", files.at("bundle.zip")).mime.c_str()), 602);
}

TEST_F(MimeDetection, ZipContainersByTheirMembers) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> members;
    const char* mime;         // as detected
    const char* description;  // as detected
    int rc;
    const char* result;  // MIME type afterwards
  };
  const Case cases[] = {
      {{{"META-INF/MANIFEST.MF", "x"}, {"com/x/Main.class", "x"}}, "application/zip", "Zip archive data", -1,
       "application/x-jar"},
      {{{"lib/inner.JAR", "x"}}, "application/zip", "Zip archive data", -1, "application/x-jar"},
      {{{"sap/comp.sda", "x"}}, "application/zip", "Zip archive data", -1, "application/x-jar"},
      {{{"AppManifest.xaml", "x"}, {"App.dll", "x"}}, "application/zip", "Zip archive data", -1,
       "application/x-silverlight"},
      {{{"AppManifest.xaml", "x"}}, "application/zip", "Zip archive data", 0, "application/zip"},
      {{{"docProps/app.xml", "x"}, {"ppt/slides/slide1.xml", "x"}}, "application/zip", "Zip archive data", -1,
       "application/vnd.ms-powerpoint"},
      {{{"docProps/app.xml", "x"}, {"xl/workbook.xml", "x"}}, "application/octet-stream", "Microsoft OOXML", -1,
       "application/vnd.ms-excel"},
      {{{"docProps/app.xml", "x"}}, "application/zip", "Zip archive data", 0, "application/zip"},
      {{{"word/document.xml", "x"}}, "application/zip", "Zip archive data", 0, "application/zip"},
      // An Outlook message is left as it is, under the misspelt description as under the real one.
      {{{"docProps/app.xml", "x"}, {"word/document.xml", "x"}}, "application/vnd.ms-outlook", "Outlook", 0,
       "application/vnd.ms-outlook"},
      {{{"docProps/app.xml", "x"}, {"word/document.xml", "x"}}, "application/zip", "Mircosoft Outlook Message", 0,
       "application/zip"},
      {{{"docProps/app.xml", "x"}, {"word/document.xml", "x"}}, "application/zip", "Microsoft Outlook Message", 0,
       "application/zip"},
      // Only ZIP-like types are looked into.
      {{{"docProps/app.xml", "x"}, {"word/document.xml", "x"}}, "application/x-7z-compressed", "7-zip", 0,
       "application/x-7z-compressed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::string zip = zip_of(base_ + "/case" + std::to_string(n++) + ".zip", c.members);
    char mime[VSA_DETAILS_SIZE], description[VSA_DETAILS_SIZE];
    std::snprintf(mime, sizeof mime, "%s", c.mime);
    std::snprintf(description, sizeof description, "%s", c.description);
    std::vector<uint8_t> bytes(zip.begin(), zip.end());
    EXPECT_EQ(MimeExBuffer("x", bytes.data(), bytes.size(), ".bin", mime, description, nullptr, 0), c.rc);
    EXPECT_STREQ(mime, c.result);
  }
  // Not a ZIP archive at all: the type that invited the look stays.
  char mime[VSA_DETAILS_SIZE] = "application/vnd.ms-excel", description[VSA_DETAILS_SIZE] = "CDFV2";
  const std::string cfb = compound_document("Microsoft Excel", "Workbook");
  EXPECT_EQ(MimeExBuffer("x", reinterpret_cast<const uint8_t*>(cfb.data()), cfb.size(), ".xls", mime, description,
                         nullptr, 0),
            0);
  EXPECT_STREQ(mime, "application/vnd.ms-excel");
}

TEST_F(MimeDetection, LongOfficeTypes) {
  gSettings.longMimeTypes = 1;
  const auto files = fixtures();
  EXPECT_EQ(detect("old.doc", files.at("old.doc")).mime, "application/vnd.ms-word");
  EXPECT_EQ(detect("old.xls", files.at("old.xls")).mime, "application/vnd.ms-excel");
  EXPECT_EQ(detect("contract.docx", files.at("contract.docx")).mime, "application/vnd.ms-word");
  EXPECT_EQ(detect("clam.ppt", read_file(std::string(kClamavFiles) + "/clam.ppt")).mime,
            "application/vnd.ms-powerpoint");
  EXPECT_EQ(detect("letter.txt", files.at("letter.txt")).mime, "text/plain");
}

TEST_F(MimeDetection, SecureModeSniffsAndReportsNoEncoding) {
  gSettings.mimeMode = VSA_MIME_SECURE;
  const auto files = fixtures();
  struct Case {
    const char* name;
    const char* mime;
  };
  const Case cases[] = {
      {"report.pdf", "application/pdf"},  {"page.html", "text/html"},        {"bundle.zip", "application/zip"},
      {"letter.txt", "text/plain"},       {"transport.sar", "application/sar"}, {"data.xml", "application/xml"},
      {"prices.csv", "text/csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Details d = detect(c.name, files.at(c.name));
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.mime, c.mime);
    EXPECT_EQ(d.encoding, "n/a");
  }
  EXPECT_EQ(detect("clam.exe", read_file(std::string(kClamavFiles) + "/clam.exe")).mime, "application/octet-stream");
}

// A first line "sep=" and one byte names the separator, as spreadsheet programs write it: the
// object is delimited text when its next two lines hold the same number of that separator.
TEST_F(MimeDetection, SeparatorLineMakesDelimitedText) {
  struct Case {
    const char* text;
    const char* mime;
  };
  const Case cases[] = {
      {"sep=;\r\nitem;price\r\napple;1,20\r\n", "text/csv"},
      {"sep=|\nitem|price|unit\napple|1.20|kg\n", "text/csv"},
      {"sep=,\nitem,price\napple,1.20\n", "text/csv"},
      {"sep=|\nitem;price;unit\napple;1.20;kg\n", "text/plain"},   // the named separator is absent
      {"sep=;\nitem;price;unit\napple;1,20\n", "text/plain"},      // the counts differ
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detect("export.txt", c.text).mime, c.mime);
  }
}

// Every fixture and every file of clamav-testfiles, under its own name, matches the shipped map;
// renamed, it does not.
TEST_F(MimeDetection, ShippedMapAgreesWithTheShippedDatabase) {
  std::map<std::string, std::string> files = fixtures();
  std::vector<std::string> clamav;
  if (DIR* dir = opendir(kClamavFiles)) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') clamav.push_back(e->d_name);
    }
    closedir(dir);
  }
  ASSERT_GE(clamav.size(), 44u);
  for (const std::string& name : clamav) files["clamav/" + name] = read_file(std::string(kClamavFiles) + "/" + name);
  for (const int longTypes : {0, 1}) {
    gSettings.longMimeTypes = longTypes;
    for (const auto& [name, data] : files) {
      SCOPED_TRACE(name + (longTypes ? " (long types)" : ""));
      const Details d = detect(name, data);
      ASSERT_EQ(d.rc, 0);
      EXPECT_EQ(validate_mime(d.extension.c_str(), d.mime.c_str(), gMimeExtMap), 0)
          << d.extension << " " << d.mime << " (" << d.description << ")";
    }
  }
  gSettings.longMimeTypes = 0;
  const std::pair<const char*, const char*> renamed[] = {
      {"report.docx", "report.pdf"},         {"invoice.pdf", "clamav/clam.exe"}, {"notes.txt", "clamav/clam.exe"},
      {"archive.sar", "bundle.zip"},         {"photo.jpg", "letter.txt"},        {"contract.docx", "old.doc"},
      {"setup.exe", "clamav/clam.zip"},      {"scan.pdf", "transport.sar"},      {"manual.pdf", "manual.html"},
      {"setup.bin", "clamav/clam.exe"},     {"notes.dat", "letter.txt"},
  };
  for (const auto& [name, source] : renamed) {
    SCOPED_TRACE(std::string(name) + " holding " + source);
    const Details d = detect(name, files.at(source));
    EXPECT_EQ(validate_mime(d.extension.c_str(), d.mime.c_str(), gMimeExtMap), 11) << d.mime;
  }
}

TEST_F(MimeDetection, BadInputNeverCrashesNorReadsPastTheObject) {
  const std::string utf16Text("\xFF\xFEh\0e\0l\0l\0o\0", 12);
  std::string garbage(3000, '\0');
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 131 + 7) % 251);
  const std::string names[] = {"noextension", "file.txt\"", "x." + std::string(4000, 'a'), std::string(4000, 'n'),
                               ".profile"};
  // A block list that names every type: whatever detection made of the object, it is blocked,
  // except the shortest objects when SHORT_FILE_MIME_MODE is DISABLED.
  VsaScanOptions blockAll{};
  blockAll.mimeBlockList = 1;
  blockAll.mimeBlock = "*";
  for (const int mode : {VSA_MIME_MAGIC, VSA_MIME_SECURE}) {
    gSettings.mimeMode = mode;
    for (const int shortMode : {VSA_SHORT_MAGIC, VSA_SHORT_DISABLED}) {
      gSettings.shortFileMimeMode = shortMode;
      for (size_t n = 0; n <= 4; ++n) {
        for (const std::string& name : names) {
          SCOPED_TRACE(std::to_string(n) + " bytes, mode " + std::to_string(mode) + "/" + std::to_string(shortMode));
          const Details d = detect(name, std::string("%PDF-", n));
          EXPECT_EQ(d.rc, 0);
          ASSERT_FALSE(d.mime.empty());
          char text[MIME_FILTER_TEXT_SIZE] = "";
          EXPECT_EQ(MimeFilter(nullptr, &blockAll, n, d.extension.c_str(), d.mime.c_str(), text),
                    shortMode == VSA_SHORT_DISABLED && n < 4 ? 0 : -6);
        }
      }
    }
    gSettings.shortFileMimeMode = VSA_SHORT_MAGIC;
    EXPECT_EQ(detect("garbage.bin", garbage).rc, 0);
    EXPECT_EQ(detect("hello.txt", utf16Text).rc, 0);
    // Lines that end where the object ends, a separator header and nothing more.
    for (const char* text : {"sep=;", "sep=;\r", "a,b\r", "a,b\ra,b", "a\tb\n", "sep=\x80\n1,2\n"}) {
      EXPECT_EQ(detect("t.txt", text).rc, 0) << text;
    }
  }
}

// The library as the adapter loads it: the tables it loads at each first initialisation are
// released at each last end, so End/Init cycles in one loaded library leak nothing. The DUMMY
// engine keeps the cycles free of a control service.
class MimeTablesLifetime : public BaseDirFixture {};

TEST_F(MimeTablesLifetime, FreedAtTheLastEnd) {
  // The shipped configuration names the McAfee engine, whose control service this base directory
  // lacks; the DUMMY engine initialises without one and loads the same tables.
  write_file(base_ + "/" + qf::names::kConfigFile,
             read_file(QF_DEFAULT_CONFIG) + "\n[INIT]\nINITENGINES=DUMMY\n[TRACE]\nTRACEFILE=" + base_ +
                 "/trace\nTRACELEVEL=7\n");
  setenv("TMPDIR", temp_.c_str(), 1);
  {
    CoreLibrary core;
    for (int cycle = 0; cycle < 3; ++cycle) {
      VSA_INIT* init = nullptr;
      ASSERT_EQ(core.init(nullptr, nullptr, &init, &globals_), VSA_OK);
      ASSERT_EQ(core.end(&init, nullptr, &globals_), VSA_OK);
    }
    EXPECT_EQ(QF_LEAK_CHECK(), 0);
  }
  unsetenv("TMPDIR");
  EXPECT_EQ(count_lines_with(trace(), "VsaDoShutdown(): Freeing MIME type validation table"), 3);
}

}  // namespace
}  // namespace qf::coretest
