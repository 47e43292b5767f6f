// MIME detection as a scan sees it: real libmagic with the shipped database, the exception rules,
// the shipped translation table and the XML test, on files made here by real writers (libgsf for
// compound documents, minizip for OOXML and ZIP containers, the SAPCAR test writer) and on the
// files of clamav-testfiles; and the shipped extension map against all of them, in both MIME modes.
#include <gsf/gsf.h>
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <dirent.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "buffer_details.h"
#include "content/mime_exceptions.h"
#include "content/mime_policy.h"
#include "content/mime_tables.h"
#include "content_scan_fixture.h"
#include "core_fixture.h"
#include "core_state.h"
#include "magic_lib.h"
#include "office_fixture.h"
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
      // An Office package is of the kind whose folder holds its main part: a Word document embedded
      // in a presentation or a workbook, or a name that merely contains "word", does not decide.
      {{{"[Content_Types].xml", "x"},
        {"_rels/.rels", "x"},
        {"ppt/presentation.xml", "x"},
        {"ppt/embeddings/Microsoft_Word_Document1.docx", "x"},
        {"docProps/app.xml", "x"}},
       "application/zip", "Zip archive data", -1, "application/vnd.ms-powerpoint"},
      {{{"xl/workbook.xml", "x"}, {"xl/embeddings/Microsoft_Word_Document1.docx", "x"}, {"docProps/core.xml", "x"}},
       "application/vnd.ms-excel", "Microsoft Excel 2007+", -1, "application/vnd.ms-excel"},
      {{{"docProps/app.xml", "x"}, {"media/keywords.txt", "x"}, {"custom/sword.xml", "x"}}, "application/zip",
       "Zip archive data", 0, "application/zip"},
      {{{"docProps/app.xml", "x"}, {"wordpad/document.xml", "x"}}, "application/zip", "Zip archive data", 0,
       "application/zip"},
      // docProps counts only as a first component too.
      {{{"backup/docProps/app.xml", "x"}, {"word/document.xml", "x"}}, "application/zip", "Zip archive data", 0,
       "application/zip"},
      // Names compare with A-Z folded, as the other member searches do.
      {{{"Word/document.xml", "x"}, {"DOCPROPS/app.xml", "x"}}, "application/zip", "Zip archive data", -1,
       "application/vnd.ms-word"},
      {{{"XL/workbook.xml", "x"}, {"docProps/app.xml", "x"}}, "application/zip", "Zip archive data", -1,
       "application/vnd.ms-excel"},
      // Members named only "word" or "ppt", without a folder, and no properties: not an Office package.
      {{{"word", "x"}, {"ppt", "x"}, {"word", "y"}}, "application/zip", "Zip archive data", 0, "application/zip"},
      // Names of 64 KB, the longest a ZIP directory holds, are read whole.
      {{{"docProps/app.xml", "x"}, {std::string(65535, 'w'), "x"}, {"ppt/" + std::string(65530, 'p'), "x"}},
       "application/zip", "Zip archive data", -1, "application/vnd.ms-powerpoint"},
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
    // Archives whose member names the Office package rule reads: folder names without a "/",
    // names of 64 KB with and without one, folders in other case.
    const std::string packages[] = {
        zip_of(base_ + "/bare.zip", {{"docProps", "x"}, {"word", "x"}, {"ppt", "x"}}),
        zip_of(base_ + "/long.zip", {{std::string(65535, 'd'), "x"}, {"docProps/" + std::string(65526, 'x'), "x"},
                                     {"xl/" + std::string(65532, '/'), "x"}}),
        zip_of(base_ + "/case.zip", {{"DocProps/app.xml", "x"}, {"Ppt/presentation.xml", "x"}, {"wORD/", ""}}),
    };
    for (const std::string& zip : packages) {
      for (const char* name : {"p.pptx", "p.zip", "p.bin"}) EXPECT_EQ(detect(name, zip).rc, 0) << name;
    }
  }
}

// ---- Genuine documents and images in both MIME modes -------------------------------------------

using qf::officetest::le16;
using qf::officetest::le32;
using qf::officetest::make_cfb_streams;
using qf::officetest::summary_stream;

std::string be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
std::string be32(uint32_t v) { return be16(static_cast<uint16_t>(v >> 16)) + be16(static_cast<uint16_t>(v & 0xFFFF)); }

std::string utf16le(const std::string& text) {
  std::string out;
  for (char c : text) out += std::string{c, '\0'};
  return out;
}

// Bytes that look like cipher text: no signature, no text, the same on every run.
std::string scrambled(size_t n) {
  std::string out(n, '\0');
  uint32_t x = 0x9E3779B9;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// A Word 97-2003 document as Word writes it: the WordDocument stream opening with the FIB (its
// magic number and version), the table stream, the compound-object stream naming the class, and
// the two summary streams.
std::string word97_document() {
  std::string fib = le16(0xA5EC) + le16(0x00C1) + le16(0) + le16(0x0409) + le16(0) + le16(0x0200);
  fib.resize(4096, '\0');
  const std::string compObj = le16(1) + le16(0xFFFE) + le32(0x0A03) + le32(0xFFFFFFFF) +
                              std::string("\x06\x09\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16) +
                              le32(32) + "Microsoft Word 97-2003 Document" + '\0' + le32(10) + "MSWordDoc" + '\0' +
                              le32(16) + "Word.Document.8" + '\0' + le32(0x71B239F4);
  return make_cfb_streams({{"WordDocument", fib},
                           {"1Table", std::string(4096, '\0')},
                           {std::string("\x01") + "CompObj", compObj},
                           {"\x05SummaryInformation", summary_stream("Microsoft Office Word")},
                           {"\x05DocumentSummaryInformation", summary_stream("")}});
}

// An Outlook message as Outlook writes it: the message's property stream, the subject as a string
// property, a recipient's storage and the named-property storage.
std::string outlook_message() {
  return make_cfb_streams({{"__properties_version1.0", std::string(32, '\0') + le32(0x0037001F) + le32(6)},
                           {"__substg1.0_0037001F", utf16le("Quarterly figures")},
                           {"__recip_version1.0_#00000000/__properties_version1.0", std::string(8, '\0')},
                           {"__recip_version1.0_#00000000/__substg1.0_3001001F", utf16le("Controlling")},
                           {"__nameid_version1.0/__substg1.0_00020102", std::string(16, '\0')}});
}

// An Office Open XML document encrypted with a password, as Office writes it: a compound document
// with the data-space storage that names the encryption transform, the EncryptionInfo stream
// (agile encryption: version 4.4, then its XML descriptor) and the EncryptedPackage stream (the
// package's size, then the cipher text).
std::string encrypted_ooxml() {
  const std::string info =
      le16(4) + le16(4) + le32(0x40) +
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
      "<encryption xmlns=\"http://schemas.microsoft.com/office/2006/encryption\">"
      "<keyData saltSize=\"16\" blockSize=\"16\" keyBits=\"256\" hashSize=\"64\" cipherAlgorithm=\"AES\" "
      "cipherChaining=\"ChainingModeCBC\" hashAlgorithm=\"SHA512\" saltValue=\"mKIYGWMAN3bq3B3Q6cR5Vw==\"/>"
      "</encryption>";
  const uint32_t packageSize = 9000;
  const std::string package = le32(packageSize) + le32(0) + scrambled((packageSize + 15) / 16 * 16);
  const std::string version = le32(60) + utf16le("Microsoft.Container.DataSpaces") + le16(1) + le16(0) + le16(1) +
                              le16(0) + le16(1) + le16(0);
  const std::string spaces = std::string("\x06") + "DataSpaces/";
  return make_cfb_streams(
      {{spaces + "Version", version},
       {spaces + "DataSpaceMap", le32(8) + le32(1) + le32(104) + le32(1) + le32(0) + le32(0x20) +
                                     utf16le("EncryptedPackage") + le32(0x32) + utf16le("StrongEncryptionDataSpace") +
                                     le16(0)},
       {spaces + "DataSpaceInfo/StrongEncryptionDataSpace",
        le32(8) + le32(1) + le32(0x32) + utf16le("StrongEncryptionTransform") + le16(0)},
       {spaces + "TransformInfo/StrongEncryptionTransform/" + "\x06" + "Primary", std::string(200, '\0')},
       {"EncryptionInfo", info},
       {"EncryptedPackage", package}});
}

// An OpenDocument package as office suites write it: the mimetype member first and stored, then
// the manifest, the content and the styles.
std::string opendocument(const std::string& type) {
  const std::string manifest =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
      "manifest:version=\"1.3\">\n <manifest:file-entry manifest:full-path=\"/\" manifest:media-type=\"" +
      type +
      "\"/>\n <manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>\n"
      "</manifest:manifest>\n";
  const std::string content =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-content "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" office:version=\"1.3\">"
      "<office:body/></office:document-content>\n";
  const std::string styles = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-styles/>\n";
  return qf::officetest::make_zip(
      {{"mimetype", type}, {"META-INF/manifest.xml", manifest}, {"content.xml", content}, {"styles.xml", styles}},
      {"mimetype"});
}

// A one-pixel greyscale TIFF as image libraries write it: the header in the file's byte order,
// the first IFD right after it with the baseline tags in ascending order, then the pixel.
std::string tiff(bool bigEndian) {
  auto u16 = [&](uint16_t v) { return bigEndian ? be16(v) : le16(v); };
  auto u32 = [&](uint32_t v) { return bigEndian ? be32(v) : le32(v); };
  struct Tag {
    uint16_t id;
    uint16_t type;  // 3 SHORT, 4 LONG
    uint32_t value;
  };
  // Width, length, bits per sample, compression, photometric interpretation, strip offset (filled in
  // below), samples per pixel, rows per strip, strip byte count.
  const Tag tags[] = {{256, 3, 1}, {257, 3, 1}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1},
                      {273, 4, 0}, {277, 3, 1}, {278, 3, 1}, {279, 4, 1}};
  const uint32_t pixel = 8 + 2 + static_cast<uint32_t>(std::size(tags)) * 12 + 4;
  std::string out =
      std::string(bigEndian ? "MM" : "II") + u16(42) + u32(8) + u16(static_cast<uint16_t>(std::size(tags)));
  for (const Tag& t : tags) {
    const uint32_t value = t.id == 273 ? pixel : t.value;
    // A SHORT value sits in the first two bytes of the entry's value field.
    out += u16(t.id) + u16(t.type) + u32(1) + (t.type == 3 ? u16(static_cast<uint16_t>(value)) + u16(0) : u32(value));
  }
  return out + u32(0) + "\x80";
}

std::string png_chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return be32(static_cast<uint32_t>(data.size())) + body + be32(static_cast<uint32_t>(crc));
}

// A one-pixel greyscale PNG: signature, header, the zlib-compressed scan line, end.
std::string png() {
  const Bytef line[] = {0, 0x80};  // filter type 0, the pixel
  Bytef packed[64];
  uLongf packedSize = sizeof packed;
  EXPECT_EQ(compress(packed, &packedSize, line, sizeof line), Z_OK);
  return std::string("\x89PNG\r\n\x1A\n", 8) +
         png_chunk("IHDR", be32(1) + be32(1) + std::string("\x08\x00\x00\x00\x00", 5)) +
         png_chunk("IDAT", std::string(reinterpret_cast<const char*>(packed), packedSize)) + png_chunk("IEND", "");
}

// A one-pixel 24-bit Windows bitmap: the file header, the info header, the padded pixel row.
std::string bmp() {
  return "BM" + le32(58) + le32(0) + le32(54) + le32(40) + le32(1) + le32(1) + le16(1) + le16(24) + le32(0) +
         le32(4) + le32(2835) + le32(2835) + le32(0) + le32(0) + std::string("\x20\x40\x80\x00", 4);
}

// A one-pixel 32-bit icon: the directory with one entry, then the bitmap (its height counts the
// AND mask too), the pixel and the mask row.
std::string ico() {
  const std::string dib = le32(40) + le32(1) + le32(2) + le16(1) + le16(32) + le32(0) + le32(8) + le32(0) + le32(0) +
                          le32(0) + le32(0) + std::string("\x20\x40\x80\xFF", 4) + le32(0);
  return le16(0) + le16(1) + le16(1) + std::string("\x01\x01\x00\x00", 4) + le16(1) + le16(32) +
         le32(static_cast<uint32_t>(dib.size())) + le32(22) + dib;
}

// A Photoshop image: the header (version 1, one channel, 1 x 1, 8 bits, greyscale), the three
// empty sections and the raw pixel.
std::string psd() {
  return "8BPS" + be16(1) + std::string(6, '\0') + be16(1) + be32(1) + be32(1) + be16(8) + be16(1) + be32(0) +
         be32(0) + be32(0) + be16(0) + "\x80";
}

// Each kind of document and image under every extension of the shipped map that names it,
// through the buffer scan with the MIME check on, in both MIME modes; and an executable under
// each of those names, which neither mode lets pass.
class MimeCheckScan : public ContentScan {
 protected:
  void SetUp() override {
    ContentScan::SetUp();
    gSettings.checkMimeType = 1;
  }

  struct Kind {
    const char* what;
    std::string data;
    std::vector<const char*> extensions;
    const char* magicType;   // the type the scan reports in magic mode, or nullptr: not asserted
    const char* secureType;  // the type in secure mode; nullptr: the sniffer does not name the kind
  };

  std::vector<Kind> kinds() {
    using namespace qf::officetest;
    const std::vector<Sheet> sheets{{"Sheet1", 0}};
    const std::vector<const char*> ooxmlNames = {".docx", ".docm", ".dotx", ".dotm", ".xlsx", ".xlsm",
                                                 ".xltx", ".xltm", ".xlsb", ".xlam", ".pptx", ".pptm",
                                                 ".ppsx", ".ppsm", ".potx", ".potm", ".ppam"};
    const auto [slides, currentUser] = ppt_presentation({});
    std::vector<Kind> table = {
        {"Word 97-2003 document", word97_document(), {".doc", ".dot"}, "application/msword",
         "application/x-ole-storage"},
        {"Excel 97-2003 workbook", make_xls(biff_workbook(sheets)), {".xls", ".xlt", ".xla"},
         "application/vnd.ms-excel", "application/x-ole-storage"},
        // Compound-document names compare without regard to case, so to a reader of the format this
        // is the workbook stream; libmagic looks for the exact "Workbook" and, without summary
        // information, cannot tell the kind.
        {"workbook whose stream name is in capitals", make_cfb_streams({{"WORKBOOK", biff_workbook(sheets)}}),
         {".xls", ".xlt", ".xla"}, "application/x-ole-storage", "application/x-ole-storage"},
        {"PowerPoint 97-2003 presentation", make_ppt({}), {".ppt", ".pps", ".pot"}, "application/vnd.ms-powerpoint",
         "application/x-ole-storage"},
        // Without summary information libmagic looks for a stream named exactly "PowerPoint".
        {"presentation without summary information",
         make_cfb_streams({{"PowerPoint Document", slides}, {"Current User", currentUser}}), {".ppt", ".pps", ".pot"},
         "application/x-ole-storage", "application/x-ole-storage"},
        {"Outlook message", outlook_message(), {".msg"}, "application/vnd.ms-outlook", "application/x-ole-storage"},
        {"encrypted Office Open XML document", encrypted_ooxml(), ooxmlNames, "application/encrypted",
         "application/x-ole-storage"},
        {"Word document", ooxml(temp_ + "/w.zip", "word", true), {".docx", ".docm", ".dotx"}, nullptr,
         "application/vnd.ms-word"},
        {"Excel workbook", ooxml(temp_ + "/x.zip", "xl", true), {".xlsx", ".xlsm", ".xltx", ".xltm", ".xlsb"}, nullptr,
         "application/vnd.ms-excel"},
        {"PowerPoint presentation", ooxml(temp_ + "/p.zip", "ppt", true), {".pptx", ".pptm", ".ppsx", ".potx"},
         nullptr, "application/vnd.ms-powerpoint"},
        {"OpenDocument text", opendocument("application/vnd.oasis.opendocument.text"), {".odt"},
         "application/vnd.oasis.opendocument.text", "application/zip"},
        {"OpenDocument spreadsheet", opendocument("application/vnd.oasis.opendocument.spreadsheet"), {".ods"},
         "application/vnd.oasis.opendocument.spreadsheet", "application/zip"},
        {"OpenDocument presentation", opendocument("application/vnd.oasis.opendocument.presentation"), {".odp"},
         "application/vnd.oasis.opendocument.presentation", "application/zip"},
        {"RTF document",
         "{\\rtf1\\ansi\\ansicpg1252\\deff0\\nouicompat{\\fonttbl{\\f0\\fnil\\fcharset0 Calibri;}}\r\n"
         "\\viewkind4\\uc1\\pard\\sa200\\sl276\\slmult1\\f0\\fs22\\lang7 Quarterly figures\\par\r\n}\r\n",
         {".rtf"}, "text/rtf", "text/rtf"},
        {"PDF document", "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n",
         {".pdf"}, "application/pdf", "application/pdf"},
        {"PostScript document", "%!PS-Adobe-3.0\n%%Creator: dvips\n%%Pages: 1\n%%EndComments\nshowpage\n%%EOF\n",
         {".ps"}, "application/postscript", "application/postscript"},
        {"encapsulated PostScript",
         "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n%%EndComments\nnewpath\n%%EOF\n", {".eps"},
         "application/postscript", "application/postscript"},
        {"little-endian TIFF", tiff(false), {".tif", ".tiff"}, "image/tiff", "image/tiff"},
        {"big-endian TIFF", tiff(true), {".tif", ".tiff"}, "image/tiff", "image/tiff"},
        {"JPEG image",
         std::string("\xFF\xD8\xFF\xE0", 4) + be16(16) + std::string("JFIF\0\x01\x01\x00", 8) + be16(72) + be16(72) +
             std::string("\x00\x00\xFF\xD9", 4),
         {".jpg", ".jpeg", ".jpe"}, "image/jpeg", "image/jpeg"},
        {"PNG image", png(), {".png"}, "image/png", "image/png"},
        {"GIF image",
         std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xFF\xFF\xFF\x00\x00\x00!\xF9\x04\x01\x00\x00\x00\x00"
                     ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                     43),
         {".gif"}, "image/gif", "image/gif"},
        {"Windows bitmap", bmp(), {".bmp"}, "image/bmp", "image/bmp"},
        {"WebP image",
         "RIFF" + le32(26) + "WEBPVP8L" + le32(13) +
             std::string("\x2F\x00\x00\x00\x10\x07\x10\x11\x11\x88\x88\xFE\x07", 13) + std::string(1, '\0'),
         {".webp"}, "image/webp", "image/webp"},
        {"icon", ico(), {".ico"}, "image/vnd.microsoft.icon", "image/vnd.microsoft.icon"},
        {"SVG image",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" "
         "height=\"10\"><rect width=\"10\" height=\"10\" fill=\"#369\"/></svg>\n",
         {".svg"}, "image/svg+xml", "image/svg+xml"},
        {"Photoshop image", psd(), {".psd"}, "image/x-photoshop", nullptr},
        // A presentation whose properties are encrypted with it is "CDFV2 Encrypted" to libmagic.
        {"encrypted PowerPoint 97-2003 presentation", make_encrypted_ppt(), {".ppt", ".pps", ".pot"},
         "application/encrypted", "application/x-ole-storage"},
    };
    // Every kind of Office Open XML package as Office writes it, under its own extension; and
    // presentations and a workbook that carry a Word document as an embedded object, which leaves
    // them what they are.
    struct Application {
      const char* folder;
      const char* magicType;
      const char* secureType;
    };
    static const Application kApplications[] = {
        {"word", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "application/vnd.ms-word"},
        {"xl", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "application/vnd.ms-excel"},
        {"ppt", "application/vnd.openxmlformats-officedocument.presentationml.presentation",
         "application/vnd.ms-powerpoint"},
    };
    auto application = [](const char* extension) {
      for (const OoxmlKind& k : ooxml_kinds()) {
        if (std::strcmp(k.extension, extension) != 0) continue;
        for (const Application& a : kApplications) {
          if (std::strcmp(a.folder, k.folder) == 0) return a;
        }
      }
      ADD_FAILURE() << "no Office Open XML kind " << extension;
      return Application{"", nullptr, nullptr};
    };
    for (const OoxmlKind& k : ooxml_kinds()) {
      const Application a = application(k.extension);
      table.push_back({"Office Open XML package", make_ooxml_package(k.extension), {k.extension}, a.magicType,
                       a.secureType});
    }
    for (const char* extension : {".pptx", ".pptm", ".xlsm"}) {
      const Application a = application(extension);
      table.push_back({"package with an embedded Word document", make_ooxml_package(extension, true), {extension},
                       a.magicType, a.secureType});
    }
    return table;
  }

  // The MIME type the scan reported for its object.
  std::string reported() const { return si_ && si_->uiScanned ? si_->p_contentinfo[0].pszMimeType : "(none)"; }
};

TEST_F(MimeCheckScan, BothModesAcceptGenuineDocumentsAndRefuseExecutablesUnderTheirNames) {
  const std::pair<const char*, std::string> executables[] = {
      {"ELF program", read_file("/bin/true")},
      {"Windows program", read_file(std::string(kClamavFiles) + "/clam.exe")},
  };
  for (const auto& [what, data] : executables) ASSERT_FALSE(data.empty()) << what;
  const std::vector<Kind> table = kinds();
  for (const int mode : {VSA_MIME_MAGIC, VSA_MIME_SECURE}) {
    gSettings.mimeMode = mode;
    for (const int longTypes : {0, 1}) {
      gSettings.longMimeTypes = longTypes;
      for (const Kind& k : table) {
        if (mode == VSA_MIME_SECURE && !k.secureType) continue;
        const char* expected = mode == VSA_MIME_MAGIC ? k.magicType : k.secureType;
        for (const char* extension : k.extensions) {
          const std::string name = std::string("upload") + extension;
          SCOPED_TRACE(std::string(k.what) + " as " + name + (mode == VSA_MIME_SECURE ? ", secure" : ", magic") +
                       (longTypes ? ", long types" : ""));
          EXPECT_EQ(scan(name.c_str(), k.data), 0) << message_ << " (" << reported() << ")";
          if (expected && !longTypes) {
            EXPECT_EQ(reported(), expected);
          }
        }
      }
    }
    gSettings.longMimeTypes = 0;
    std::set<std::string> names;
    for (const Kind& k : table) names.insert(k.extensions.begin(), k.extensions.end());
    for (const std::string& extension : names) {
      for (const auto& [what, data] : executables) {
        const std::string name = "tool" + extension;
        SCOPED_TRACE(std::string(what) + " as " + name + (mode == VSA_MIME_SECURE ? ", secure" : ", magic"));
        ASSERT_EQ(scan(name.c_str(), data), -6);
        EXPECT_EQ(message_.rfind("Extension \"" + extension + "\" does not match content \"", 0), 0u) << message_;
      }
    }
  }
}

// An encrypted document passes the extension check in both modes; whether it passes the scan is
// BLOCKENCRYPTED's to decide.
TEST_F(MimeCheckScan, EncryptedDocumentsAreBlockEncryptedsToDecide) {
  using namespace qf::officetest;
  const std::vector<Sheet> sheets{{"Sheet1", 0}};
  const std::pair<const char*, std::string> documents[] = {
      {"book.xlsx", encrypted_ooxml()},
      {"letter.docx", encrypted_ooxml()},
      {"addin.ppam", encrypted_ooxml()},
      {"old.xls", make_xls(biff_workbook(sheets, biff_filepass_rc4()))},
      {"slides.ppt", make_encrypted_ppt()},
      {"show.pps", make_encrypted_ppt()},
      {"template.pot", make_encrypted_ppt()},
  };
  const std::string plain = make_xls(biff_workbook(sheets));
  for (const int mode : {VSA_MIME_MAGIC, VSA_MIME_SECURE}) {
    gSettings.mimeMode = mode;
    for (const auto& [name, data] : documents) {
      SCOPED_TRACE(std::string(name) + (mode == VSA_MIME_SECURE ? ", secure" : ", magic"));
      gSettings.blockEncrypted = 0;
      EXPECT_EQ(scan(name, data), 0) << message_;
      gSettings.blockEncrypted = 1;
      EXPECT_EQ(scan(name, data), -6);
      EXPECT_EQ(message_, "Content encrypted or password-protected");
    }
    // The same workbook without a password passes also when encrypted content is blocked.
    EXPECT_EQ(scan("old.xls", plain), 0) << message_;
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
