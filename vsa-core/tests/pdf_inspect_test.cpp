// PDF inspection: keys in object dictionaries (also inside object streams) and encryption.
#include "content/pdf_inspect.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "pdf_fixture.h"

namespace {

using qf::pdftest::make_pdf;
using qf::pdftest::simple_pdf;

const char* const kAllKeys[] = {"/AcroForm", "/AA",        "/JavaScript", "/JS",   "/Launch",
                                "/OpenAction", "/RichMedia", "<?php",       "perl", nullptr};
const char* const kScriptKeys[] = {"/JavaScript", "/JS", nullptr};
const char* const kNoJsKeys[] = {"/AcroForm", "/AA", "/JavaScript", "/Launch", "/OpenAction", "/RichMedia",
                                 "<?php", "perl", nullptr};

// The key found, or "" when none.
std::string scan(const std::string& doc, const char* const* keys = kAllKeys, uint64_t limit = VSA_PDF_INFLATE_DEFAULT) {
  int index = -1;
  const int r = PDFscan(reinterpret_cast<const uint8_t*>(doc.data()), doc.size(), keys, &index, limit);
  EXPECT_EQ(r, index >= 0 ? 1 : 0);
  return index >= 0 ? keys[index] : "";
}

TEST(PDFscan, FindsKeysInObjectDictionaries) {
  struct Case {
    std::string doc;
    std::string expected;
  } cases[] = {
      {"1 0 obj\n<< /S /JavaScript /JS (app.alert(1)) >>\nendobj\n", "/JavaScript"},
      {"1 0 obj\n<< /S /J#61vaScript >>\nendobj\n", "/JavaScript"},
      {"1 0 obj\n<< /A << /B 1 >> /J#61vaScript 1 >>\nendobj\n", "/JavaScript"},  // after a nested one
      {"1 0 obj\n<< /AA<< /O 2 0 R >> >>\nendobj\n", "/AA"},            // "<" ends a name in PDF
      {"1 0 obj\n<< /AA << /O 2 0 R >> >>\nendobj\n", "/AA"},
      {"1 0 obj\n<< /OpenAction\t3 0 R >>\nendobj\n", "/OpenAction"},
      {"1 0 obj\n<< /JSON 1 /JS (x) >>\nendobj\n", "/JS"},              // every occurrence counts
      {"1 0 obj\n<< /Title (perl) >>\nendobj\n", "perl"},
      {"1 0 obj\n<< /Title (properly) >>\nendobj\n", ""},
      {"1 0 obj\n<< /BaseFont /AAAAAA+Roboto >>\nendobj\n", ""},
      {"1 0 obj\n<< /Length 9 >>\nstream\n/JS (x)\nendstream\nendobj\n", ""},  // only in a stream
      {"1 0 obj\n<< /A 1 >> << /JS (x) >>\nendobj\n", ""},               // only a second dictionary
      {"1 0 obj\n<< /A 1 >>\n2 0 obj\n<< /JS (x) >>\nendobj\n", ""},     // combined with the next
      {"1 0 obj\n<< /JS (x) >>\n", ""},                                  // no endobj at all
      {"1 0 obj << /A 1 >> endobj 2 0 obj << /Launch 1 >> endobj", "/Launch"},  // one line
      {"1 0 obj\n<< /Foo#00 /OpenAction 2 0 R >>\nendobj\n", "/OpenAction"},
      {std::string("1 0 obj\n<< /Open") + std::string(1, '\0') + "Action 2 0 R >>\nendobj\n", "/OpenAction"},
  };
  for (const Case& c : cases) EXPECT_EQ(scan(c.doc), c.expected) << c.doc;
}

TEST(PDFscan, JsOnlyWhenTheSwitchAsksForIt) {
  const std::string doc = "1 0 obj\n<< /S /Foo /JS (x) >>\nendobj\n";
  EXPECT_EQ(scan(doc), "/JS");
  EXPECT_EQ(scan(doc, kNoJsKeys), "");
}

TEST(PDFscan, ReadsCompressedObjectStreams) {
  if (!qf::pdftest::have_qpdf()) GTEST_SKIP() << "qpdf not installed";
  const std::string active = simple_pdf("/OpenAction 5 0 R", {"<< /S /JavaScript /JS (app.alert(1)) >>"});
  const std::string packed = qf::pdftest::qpdf(active, {"--object-streams=generate"});
  ASSERT_FALSE(packed.empty());
  // The actions are only inside the compressed stream: a raw scan could not see them.
  ASSERT_EQ(packed.find("/OpenAction"), std::string::npos);
  ASSERT_NE(packed.find("/ObjStm"), std::string::npos);
  EXPECT_EQ(scan(active), "/OpenAction");
  EXPECT_EQ(scan(packed), "/OpenAction");
  EXPECT_EQ(scan(packed, kScriptKeys), "/JavaScript");
  // A limit of a few bytes lets nothing of the stream be read.
  EXPECT_EQ(scan(packed, kAllKeys, 1), "");

  const std::string clean = qf::pdftest::qpdf(simple_pdf(""), {"--object-streams=generate"});
  ASSERT_NE(clean.find("/ObjStm"), std::string::npos);
  EXPECT_EQ(scan(clean), "");
}

// An object stream holding one object (number 6) with the given dictionary.
std::string objectStream(const std::string& dict, const std::string& filter) {
  const std::string inner = "6 0 " + dict;
  std::string data = inner;
  if (filter == "/FlateDecode") {
    uLongf n = compressBound(inner.size());
    data.assign(n, '\0');
    compress(reinterpret_cast<Bytef*>(data.data()), &n, reinterpret_cast<const Bytef*>(inner.data()), inner.size());
    data.resize(n);
  }
  return "%PDF-1.5\n5 0 obj\n<< /Type /ObjStm /N 1 /First 4 " + (filter.empty() ? "" : "/Filter " + filter + " ") +
         "/DecodeParms << >> /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream\nendobj\n";
}

TEST(PDFscan, ReadsObjectStreamsWrittenByHand) {
  EXPECT_EQ(scan(objectStream("<< /OpenAction 7 0 R >>", "/FlateDecode")), "/OpenAction");
  EXPECT_EQ(scan(objectStream("<< /OpenAction 7 0 R >>", "")), "/OpenAction");  // no filter at all
  EXPECT_EQ(scan(objectStream("<< /Type /Catalog >>", "/FlateDecode")), "");
  // Data that does not inflate is skipped.
  std::string broken = objectStream("<< /OpenAction 7 0 R >>", "/FlateDecode");
  broken[broken.find("stream\n") + 7] ^= 0x55;
  EXPECT_EQ(scan(broken), "");
}

TEST(PDFscan, StaysLinearOnHostileInput) {
  std::string objs;
  while (objs.size() < (4u << 20)) objs += "obj";
  EXPECT_EQ(scan(objs), "");
  std::string lines;
  while (lines.size() < (4u << 20)) lines += "\n1 0 obj <<";
  EXPECT_EQ(scan(lines), "");
  std::string many;
  while (many.size() < (4u << 20)) many += "1 0 obj << /A 1 >> endobj\n";
  EXPECT_EQ(scan(many), "");
}

TEST(PDF_IsEncrypted, ReadsTheTrailerAndCrossReferenceStreams) {
  auto enc = [](const std::string& d) { return PDF_IsEncrypted(reinterpret_cast<const uint8_t*>(d.data()), d.size()); };
  EXPECT_EQ(enc("%PDF-1.4\ntrailer\n<< /Size 3 /Encrypt 5 0 R >>\n"), 1);
  EXPECT_EQ(enc(simple_pdf("")), 0);
  EXPECT_EQ(enc("short"), 0);
  // An incremental update whose last trailer has no /Encrypt.
  EXPECT_EQ(enc("1 0 obj <</Encrypt 1>> endobj trailer << /Size 3 >>\n"), 0);
  EXPECT_EQ(enc("1 0 obj\n<< /Type /XRef /Encrypt 5 0 R /W [1 2 1] >>\nstream\nendstream\nendobj\n"), 1);
  EXPECT_EQ(enc("1 0 obj\n<< /Type /XRef /W [1 2 1] >>\nstream\nendstream\nendobj\n"), 0);

  if (!qf::pdftest::have_qpdf()) GTEST_SKIP() << "qpdf not installed";
  const std::string plain = simple_pdf("");
  const std::string classic = qf::pdftest::qpdf(plain, {"--encrypt", "user", "owner", "256", "--"});
  const std::string streamed =
      qf::pdftest::qpdf(plain, {"--object-streams=generate", "--encrypt", "user", "owner", "256", "--"});
  ASSERT_FALSE(classic.empty());
  ASSERT_FALSE(streamed.empty());
  ASSERT_EQ(streamed.find("trailer"), std::string::npos);
  EXPECT_EQ(enc(classic), 1);
  EXPECT_EQ(enc(streamed), 1);
  EXPECT_EQ(enc(qf::pdftest::qpdf(plain, {"--object-streams=generate"})), 0);
}

TEST(PDF_IsPasswordProtected, FollowsTheReference) {
  const std::string doc = "5 0 obj\n<< /Filter /Standard /V 2 >>\nendobj\ntrailer\n<< /Encrypt 5 0 R >>\n";
  EXPECT_EQ(PDF_IsPasswordProtected(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()), 1);
  const std::string missing = "%PDF-1.4\ntrailer\n<< /Encrypt 7 0 R >>\n";
  EXPECT_EQ(PDF_IsPasswordProtected(reinterpret_cast<const uint8_t*>(missing.data()), missing.size()), -1);
  const std::string none = "%PDF-1.4\ntrailer\n<< /Size 1 >>\n";
  EXPECT_EQ(PDF_IsPasswordProtected(reinterpret_cast<const uint8_t*>(none.data()), none.size()), 0);
}

}  // namespace
