// PDF inspection: keys in object dictionaries (also inside object streams) and encryption.
#include "content/pdf_inspect.h"

#include <gtest/gtest.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "alloc.h"
#include "content/pdf_filters.h"

#include "pdf_fixture.h"
#include "thread_time.h"

namespace {

using qf::pdftest::make_pdf;
using qf::pdftest::simple_pdf;

const char* const kAllKeys[] = {"/AcroForm", "/AA",        "/JavaScript", "/JS",   "/Launch",
                                "/OpenAction", "/RichMedia", "<?php",       "perl", nullptr};
const char* const kScriptKeys[] = {"/JavaScript", "/JS", nullptr};
const char* const kNoJsKeys[] = {"/AcroForm", "/AA", "/JavaScript", "/Launch", "/OpenAction", "/RichMedia",
                                 "<?php", "perl", nullptr};

// What a scan answers for a document that a limit kept from being read whole.
const std::string kLimited = "(beyond the limits)";
// What a scan answers when memory ran out: no verdict.
const std::string kFailed = "(failed)";

// The key found, "" when none, kLimited or kFailed.
std::string scan(const std::string& doc, const char* const* keys = kAllKeys, uint64_t limit = VSA_PDF_INFLATE_DEFAULT) {
  int index = -1;
  const int r = PDFscan(reinterpret_cast<const uint8_t*>(doc.data()), doc.size(), keys, &index, limit);
  if (r == VSA_PDF_UNREAD || r == -1) {
    EXPECT_EQ(index, -1);
    return r == -1 ? kFailed : kLimited;
  }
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
      {"1 0 obj\n<< /Type /perl >>\nendobj\n", "perl"},
      {"1 0 obj\n<< /Title (perl) >>\nendobj\n", ""},                  // string text never counts
      {"1 0 obj\n<< /Title (/JavaScript) /URI (x/js/) >>\nendobj\n", ""},
      {"1 0 obj\n<< /Title (properly) >>\nendobj\n", ""},
      {"1 0 obj\n<< /BaseFont /AAAAAA+Roboto >>\nendobj\n", ""},
      {"1 0 obj\n<< /Length 9 >>\nstream\n/JS (x)\nendstream\nendobj\n", ""},  // only in a stream
      {"1 0 obj\n<< /A 1 >> << /JS (x) >>\nendobj\n", ""},               // only a second dictionary
      {"1 0 obj\n<< /A 1 >>\n2 0 obj\n<< /JS (x) >>\nendobj\n", "/JS"},  // each object read on its own
      {"1 0 obj\n<< /JS (x) >>\n", "/JS"},                               // no endobj at all
      {"1 0 obj\n[<< /A 1 >> << /JS (x) >>]\nendobj\n", "/JS"},         // a second dictionary in an array
      {"1 0 obj\n<< /A << /B [<< /C [/Launch] >>] >> >>\nendobj\n", "/Launch"},  // a name value deep inside
      {"1 0 obj % comment >> /JS\n<< /A (>>) /B <41>>>\nendobj\n", ""},  // a comment, a string, a hex string
      {"1 0 obj\n<< /A (>> endobj) /OpenAction 2 0 R >>\nendobj\n", "/OpenAction"},
      {"1 0 obj\n<< /A <41>/OpenAction 2 0 R >>\nendobj\n", "/OpenAction"},
      {"1 0 obj\n<< /A (\\) /B) /OpenAction 2 0 R >>\nendobj\n", "/OpenAction"},  // an escaped parenthesis
      {"1 0 obj\n<< /A % >>\n /OpenAction 2 0 R >>\nendobj\n", "/OpenAction"},   // a comment holding >>
      {"1 0 obj << /A 1 >> endobj 2 0 obj << /Launch 1 >> endobj", "/Launch"},  // one line
      {"1 0 obj\n<< /Foo#00 /OpenAction 2 0 R >>\nendobj\n", "/OpenAction"},
      // A zero byte is white space: it ends a name, as readers read it.
      {std::string("1 0 obj\n<< /Open") + std::string(1, '\0') + "Action 2 0 R >>\nendobj\n", ""},
      {"1 0 obj\n<<" + std::string(1, '\0') + "/OpenAction" + std::string(1, '\0') + "2 0 R >>\nendobj\n", "/OpenAction"},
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
  // A limit of a few bytes lets nothing of the stream be read: the document cannot pass.
  EXPECT_EQ(scan(packed, kAllKeys, 1), kLimited);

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

// `active` holds its script action only inside an object stream that must be decoded: the scan
// finds it there and nowhere else, and qpdf, a real reader, reads it back out; `clean`, the same
// document without the action, passes.
void expectActionInTheStreamOnly(const std::string& active, const std::string& clean) {
  ASSERT_EQ(scan(active, kAllKeys, 0), kLimited);  // only the decoded stream holds the action
  if (qf::pdftest::have_qpdf()) {
    const std::string unpacked = qf::pdftest::qpdf(active, {"--object-streams=disable"});
    ASSERT_NE(unpacked.find("/OpenAction"), std::string::npos) << "qpdf does not read the fixture";
    ASSERT_NE(unpacked.find("app.alert"), std::string::npos);
  }
  EXPECT_EQ(scan(active), "/OpenAction");
  EXPECT_EQ(scan(active, kScriptKeys), "/JavaScript");
  EXPECT_EQ(scan(clean), "");
}

// The catalog's script in an object stream written with every standard encoding is found, and the
// same document without it passes. qpdf, a real reader, must read each fixture back out.
TEST(PDFscan, DecodesObjectStreamsThroughEveryStandardFilter) {
  using qf::pdftest::objstm_pdf;
  for (const qf::pdftest::FilterVariant& v : qf::pdftest::filter_variants()) {
    SCOPED_TRACE(v.what);
    expectActionInTheStreamOnly(
        objstm_pdf("/OpenAction 5 0 R", {"<< /S /JavaScript /JS (app.alert(1)) >>"}, v.entries, v.encode),
        objstm_pdf("", {"<< /Title (Report) >>"}, v.entries, v.encode));
  }
  // /DecodeParms shorter than /Filter: the filters without parameters take none.
  const std::string shorter = objstm_pdf(
      "/OpenAction 5 0 R", {"<< /S /JavaScript /JS (app.alert(1)) >>"},
      "/Filter [/Fl /AHx] /DecodeParms [<< /Predictor 12 /Columns 4 >>]",
      [](const std::string& s) { return qf::pdftest::deflate(qf::pdftest::png_predict(qf::pdftest::hex_encode(s), 4, 1)); });
  EXPECT_EQ(scan(shorter), "/OpenAction");
}

// An object stream holding object 6, its data `data` as stored, `entries` in its dictionary.
std::string objectStreamWith(const std::string& entries, const std::string& data) {
  return "%PDF-1.5\n5 0 obj\n<< /Type /ObjStm /N 1 /First 4 " + entries + " /Length " + std::to_string(data.size()) +
         " >>\nstream\n" + data + "\nendstream\nendobj\n";
}
const std::string kActiveObject = "6 0 << /OpenAction 7 0 R >>";

// The values of an object stream's dictionary given by reference are resolved as readers do, each
// alone and all together; the same document without the script passes. qpdf reads each fixture.
TEST(PDFscan, ResolvesReferencesInObjectStreamDictionaries) {
  using qf::pdftest::objstm_pdf;
  for (const qf::pdftest::IndirectVariant& v : qf::pdftest::indirect_variants()) {
    SCOPED_TRACE(v.what);
    expectActionInTheStreamOnly(objstm_pdf(v.catalog + "/OpenAction 5 0 R", {"<< /S /JavaScript /JS (app.alert(1)) >>"},
                                           v.entries, v.encode, v.values),
                                objstm_pdf(v.catalog, {"<< /Title (Report) >>"}, v.entries, v.encode, v.values));
  }
}

// References that lead nowhere: to the object itself, to a missing object or one of another
// generation, and to another reference. The stream is skipped as one whose values are unknown,
// or, for /Length, its data runs to "endstream" as before.
TEST(PDFscan, ReferencesThatLeadNowhere) {
  const std::string hexData = qf::pdftest::hex_encode(kActiveObject);
  // Object 5 is the object stream, `rest` the objects after it.
  auto doc = [](const std::string& entries, const std::string& data, const std::string& rest) {
    return "%PDF-1.5\n5 0 obj\n<< /Type /ObjStm " + entries + " >>\nstream\n" + data + "\nendstream\nendobj\n" + rest;
  };
  const std::string hexEntries = "/N 1 /First 4 /Length " + std::to_string(hexData.size()) + " /Filter ";
  const std::string plainEntries = "/Length " + std::to_string(kActiveObject.size()) + " ";
  struct Case {
    const char* what;
    std::string doc;
    std::string expected;
  } const cases[] = {
      {"a filter found", doc(hexEntries + "9 0 R", hexData, "9 0 obj\n/AHx\nendobj\n"), "/OpenAction"},
      {"the last of two objects so numbered",
       doc(hexEntries + "9 0 R", hexData, "9 0 obj\n/Fl\nendobj\n9 0 obj/AHx endobj\n"), "/OpenAction"},
      {"a filter that names itself", doc(hexEntries + "9 0 R", hexData, "9 0 obj\n9 0 R\nendobj\n"), ""},
      // A reference to an object the document does not hold is null, as readers take it: no
      // filter, no parameters.
      {"a missing filter over encoded data", doc(hexEntries + "9 0 R", hexData, ""), ""},
      {"a missing filter over plain data", doc(plainEntries + "/N 1 /First 4 /Filter 9 0 R", kActiveObject, ""),
       "/OpenAction"},
      {"a filter of another generation", doc(hexEntries + "9 1 R", hexData, "9 0 obj\n/AHx\nendobj\n"), ""},
      {"a filter by a reference to a reference",
       doc(hexEntries + "9 0 R", hexData, "9 0 obj\n10 0 R\nendobj\n10 0 obj\n/AHx\nendobj\n"), ""},
      {"a missing item of the filter array", doc(hexEntries + "[9 0 R]", hexData, ""), ""},
      {"missing parameters", doc(hexEntries + "/AHx /DecodeParms 9 0 R", hexData, ""), "/OpenAction"},
      {"a count found", doc(plainEntries + "/N 9 0 R /First 4", kActiveObject, "9 0 obj 1 endobj\n"), "/OpenAction"},
      {"a count that names itself", doc(plainEntries + "/N 9 0 R /First 4", kActiveObject, "9 0 obj 9 0 R endobj\n"), ""},
      {"a missing count", doc(plainEntries + "/N 9 0 R /First 4", kActiveObject, ""), ""},
      {"a first offset by a reference to a reference",
       doc(plainEntries + "/N 1 /First 9 0 R", kActiveObject, "9 0 obj 10 0 R endobj\n10 0 obj 4 endobj\n"), ""},
      {"a first offset that is no number",
       doc(plainEntries + "/N 1 /First 9 0 R", kActiveObject, "9 0 obj /Four endobj\n"), ""},
      {"a missing length", doc("/N 1 /First 4 /Length 9 0 R", kActiveObject, ""), "/OpenAction"},
      {"a length that names itself", doc("/N 1 /First 4 /Length 9 0 R", kActiveObject, "9 0 obj 9 0 R endobj"),
       "/OpenAction"},
  };
  for (const Case& c : cases) EXPECT_EQ(scan(c.doc), c.expected) << c.what;
}

std::string decode(qf::pdf::FilterKind kind, const std::string& parms, const std::string& in, bool* ok,
                   uint64_t limit = 1 << 20) {
  size_t pos = 0;
  const qf::pdf::Object p = qf::pdf::parseObject(parms, &pos);
  std::string out;
  *ok = qf::pdf::decodeFilter(kind, p, in, limit, &out);
  return out;
}

// Bad filter data: what came before the fault is kept (as readers show it), nothing is read past
// the data, and hostile predictor parameters are refused before any row is allocated.
TEST(PDFfilters, KeepWhatPrecedesBadDataAndRefuseHostileParameters) {
  using qf::pdf::FilterKind;
  std::string lzwBeyond;  // clear, 'A', then code 300 while the table ends at 258
  {
    uint32_t acc = 0;
    int held = 0;
    for (int code : {256, 65, 300, 257}) {
      acc = acc << 9 | static_cast<uint32_t>(code);
      held += 9;
      while (held >= 8) lzwBeyond += static_cast<char>(acc >> (held - 8)), held -= 8;
    }
    lzwBeyond += static_cast<char>(acc << (8 - held));
  }
  std::string noise;  // varied bytes: an LZW table that fills up with no clear code
  for (uint32_t x = 1; noise.size() < 200000;) noise += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  const std::string flatePlain = qf::pdftest::deflate(kActiveObject);
  struct Case {
    const char* what;
    FilterKind kind;
    std::string parms, in, out;
    bool ok;
  } cases[] = {
      {"odd hex digits", FilterKind::kAsciiHex, "", "41 42\n4>", "AB@", true},
      {"a character that is not hex", FilterKind::kAsciiHex, "", "4142zz43>", "AB", false},
      {"z inside a group", FilterKind::kAscii85, "", qf::pdftest::a85_encode("abcd").substr(0, 2) + "z!!~>", "", false},
      {"a final group of one byte", FilterKind::kAscii85, "", qf::pdftest::a85_encode("abcd").substr(0, 5) + "F~>",
       "abcd", false},
      {"a group above 2^32", FilterKind::kAscii85, "", "s8W-!uuuuu~>", "\xff\xff\xff\xff", false},
      {"an LZW code beyond the table", FilterKind::kLzw, "", lzwBeyond, "A", false},
      {"an LZW table full without a clear code", FilterKind::kLzw, "", qf::pdftest::lzw_encode(noise), noise, true},
      {"a literal run cut short", FilterKind::kRunLength, "", "\x05" "ab", "ab", false},
      {"a repeat without its byte", FilterKind::kRunLength, "", "\x01" "ab\xfe", "ab", false},
      {"Columns 0", FilterKind::kFlate, "<< /Predictor 12 /Columns 0 >>", flatePlain, "", false},
      {"Columns 2^31", FilterKind::kFlate, "<< /Predictor 12 /Columns 2147483648 >>", flatePlain, "", false},
      {"Colors 0", FilterKind::kFlate, "<< /Predictor 2 /Colors 0 >>", flatePlain, "", false},
      {"Colors 60", FilterKind::kFlate, "<< /Predictor 12 /Colors 60 >>", flatePlain, "", false},
      {"3 bits per component", FilterKind::kLzw, "<< /Predictor 2 /BitsPerComponent 3 >>",
       qf::pdftest::lzw_encode(kActiveObject), "", false},
      {"predictor 7", FilterKind::kFlate, "<< /Predictor 7 >>", flatePlain, "", false},
      {"a PNG row of an unknown type", FilterKind::kFlate, "<< /Predictor 10 /Columns 2 >>",
       qf::pdftest::deflate(std::string("\0ab\x07" "cd", 6)), "ab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool ok = false;
    // Each input in a buffer of exactly its size, so that the sanitizers see any read past it.
    const std::vector<char> exact(c.in.begin(), c.in.end());
    EXPECT_EQ(decode(c.kind, c.parms, std::string(exact.begin(), exact.end()), &ok), c.out);
    EXPECT_EQ(ok, c.ok);
  }
  // TIFF differences with 1, 2, 4 and 16 bits per component, undone per colour within each row.
  bool ok = false;
  EXPECT_EQ(decode(FilterKind::kFlate, "<< /Predictor 2 /BitsPerComponent 16 /Colors 1 /Columns 2 >>",
                   qf::pdftest::deflate(std::string("\x01\x02\x00\x03\x01\x02\xff\xff", 8)), &ok),
            std::string("\x01\x02\x01\x05\x01\x02\x01\x01", 8));
  EXPECT_EQ(decode(FilterKind::kFlate, "<< /Predictor 2 /BitsPerComponent 4 /Colors 1 /Columns 4 >>",
                   qf::pdftest::deflate("\x12\x11"), &ok),
            "\x13\x45");
  EXPECT_EQ(decode(FilterKind::kFlate, "<< /Predictor 2 /BitsPerComponent 1 /Colors 1 /Columns 8 >>",
                   qf::pdftest::deflate("\x80"), &ok),
            "\xff");
  // Output stops at the limit.
  EXPECT_EQ(decode(FilterKind::kRunLength, "", "\x81x\x81y", &ok, 130).size(), 130u);
  EXPECT_EQ(decode(FilterKind::kAsciiHex, "", "414243", &ok, 2), "AB");
}

// A Flate bomb inside Flate: 1 MB of data that inflates to 1 GB, squeezed again to a few KB. The
// whole document's decoding stops at the budget, and the scan goes on past it.
std::string flateBombOf1GB() {
  z_stream zs{};
  deflateInit(&zs, Z_BEST_COMPRESSION);
  const std::string zeros(1 << 20, '\0');
  std::string first, unit;
  for (std::string* out : {&first, &unit}) {
    char chunk[8192];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    zs.avail_in = static_cast<uInt>(zeros.size());
    do {
      zs.next_out = reinterpret_cast<Bytef*>(chunk);
      zs.avail_out = sizeof chunk;
      deflate(&zs, Z_FULL_FLUSH);  // a full flush forgets the history: each MB encodes alike
      out->append(chunk, sizeof chunk - zs.avail_out);
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  std::string bomb = first;
  for (int i = 1; i < 1024; ++i) bomb += unit;
  return bomb;
}

TEST(PDFscan, DecodingStopsAtTheBudget) {
  const std::string inner = flateBombOf1GB();
  const std::string outer = qf::pdftest::deflate(inner);
  ASSERT_LT(outer.size(), 20000u);
  const std::string bomb = objectStreamWith("/Filter [/Fl /Fl]", outer);
  const std::string after = "9 0 obj\n<< /Launch 1 >>\nendobj\n";
  EXPECT_EQ(scan(bomb + after), "/Launch");
  EXPECT_EQ(scan(bomb + bomb + after), "/Launch");
  // Flate in Flate eight times over, within the budget, is read.
  std::string deep = kActiveObject;
  for (int i = 0; i < 8; ++i) deep = qf::pdftest::deflate(deep);
  EXPECT_EQ(scan(objectStreamWith("/Filter [/Fl /Fl /Fl /Fl /Fl /Fl /Fl /Fl]", deep)), "/OpenAction");
  // An LZW stream of 4 KB whose second object lies behind 4 MB: found within the budget, not past it.
  const std::string body = "<< /A 1 >>" + std::string(4 << 20, ' ');
  const std::string header = "6 0 7 " + std::to_string(body.size()) + "\n";
  const std::string data = qf::pdftest::lzw_encode(header + body + "<< /OpenAction 8 0 R >>");
  ASSERT_LT(data.size(), 8000u);
  const std::string lzw = "%PDF-1.5\n5 0 obj\n<< /Type /ObjStm /N 2 /First " + std::to_string(header.size()) +
                          " /Filter /LZW /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
                          "\nendstream\nendobj\n";
  EXPECT_EQ(scan(lzw), "/OpenAction");
  EXPECT_EQ(scan(lzw, kAllKeys, 1 << 20), kLimited);
}

const std::string kPageScript = "/AA << /O 5 0 R >>";
const std::string kScriptAction = "<< /S /JavaScript /JS (app.alert(1)) >>";

// Encrypted documents that every reader opens without asking: the page's action in the encrypted
// object stream is found, and the same page without it passes. A document that needs a password
// cannot be read and keeps its verdict.
TEST(PDFscan, ReadsEncryptedObjectStreamsOfTheEmptyUserPassword) {
  if (!qf::pdftest::have_qpdf()) GTEST_SKIP() << "qpdf not installed";
  using qf::pdftest::page_pdf;
  using qf::pdftest::qpdf;
  for (const qf::pdftest::Encryption& e : qf::pdftest::empty_password_encryptions()) {
    SCOPED_TRACE(e.what);
    const std::string active = qpdf(page_pdf(kPageScript, {kScriptAction}), e.args);
    ASSERT_FALSE(active.empty());
    ASSERT_EQ(active.find("/AA"), std::string::npos);
    ASSERT_EQ(PDF_IsEncrypted(reinterpret_cast<const uint8_t*>(active.data()), active.size()), 1);
    EXPECT_EQ(scan(active), "/AA");
    EXPECT_EQ(scan(active, kScriptKeys), "/JavaScript");
    const std::string clean = qpdf(page_pdf(""), e.args);
    ASSERT_FALSE(clean.empty());
    EXPECT_EQ(scan(clean), "");
    // The catalog's open action (qpdf keeps the catalog itself outside): its script is encrypted.
    const std::string opening = qpdf(simple_pdf("/OpenAction 5 0 R", {kScriptAction}), e.args);
    ASSERT_EQ(opening.find("/JavaScript"), std::string::npos);
    EXPECT_EQ(scan(opening, kScriptKeys), "/JavaScript");
  }
  const std::string locked = qpdf(page_pdf(kPageScript, {kScriptAction}),
                                  {"--object-streams=generate", "--encrypt", "user", "owner", "256", "--"});
  ASSERT_EQ(locked.find("/AA"), std::string::npos);
  EXPECT_EQ(scan(locked), "");
  const std::string lockedRc4 = qpdf(page_pdf(kPageScript, {kScriptAction}),
                                     {"--object-streams=generate", "--allow-weak-crypto", "--encrypt", "user", "owner",
                                      "128", "--use-aes=n", "--"});
  EXPECT_EQ(scan(lockedRc4), "");
}

// Replaces the first `from` in doc by `to`; the test fails when there is none.
std::string replaced(std::string doc, const std::string& from, const std::string& to) {
  const size_t at = doc.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) doc.replace(at, from.size(), to);
  return doc;
}

// The value of `key` in the first dictionary that holds it, up to the next "/" or ">>".
std::string valueOf(const std::string& doc, const std::string& key) {
  const size_t at = doc.find(key);
  if (at == std::string::npos) return "";
  size_t end = at + key.size();
  while (end < doc.size() && doc[end] != '/' && doc.compare(end, 2, ">>") != 0) ++end;
  return doc.substr(at, end - at);
}

// Broken encryption dictionaries and encrypted streams cut short: nothing is read that is not
// there, and a dictionary the standard does not allow opens nothing.
TEST(PDFscan, RefusesBrokenEncryption) {
  if (!qf::pdftest::have_qpdf()) GTEST_SKIP() << "qpdf not installed";
  const std::vector<std::string> aes = {"--object-streams=generate", "--encrypt", "", "owner", "128", "--use-aes=y", "--"};
  const std::vector<std::string> rc4 = {"--object-streams=generate", "--allow-weak-crypto", "--encrypt", "", "owner",
                                        "128", "--use-aes=n", "--"};
  const std::string doc = qf::pdftest::qpdf(qf::pdftest::page_pdf(kPageScript, {kScriptAction}), aes);
  const std::string doc256 =
      qf::pdftest::qpdf(qf::pdftest::page_pdf(kPageScript, {kScriptAction}),
                        {"--object-streams=generate", "--encrypt", "", "owner", "256", "--"});
  const std::string docRc4 = qf::pdftest::qpdf(qf::pdftest::page_pdf(kPageScript, {kScriptAction}), rc4);
  ASSERT_EQ(scan(doc), "/AA");
  ASSERT_EQ(scan(doc256), "/AA");
  ASSERT_EQ(scan(docRc4), "/AA");
  const std::string u = valueOf(doc, "/U <"), o = valueOf(doc, "/O <"), id = valueOf(doc, "/ID [");
  ASSERT_FALSE(u.empty());
  ASSERT_FALSE(id.empty());
  struct Case {
    const char* what;
    std::string doc;
  } cases[] = {
      {"/R 7", replaced(doc, "/R 4", "/R 7")},
      {"/R 7 with version 5", replaced(doc256, "/R 6", "/R 7")},
      {"/Length 0", replaced(docRc4, "/Length 128", "/Length 0")},
      {"/Length 4093", replaced(docRc4, "/Length 128", "/Length 4093")},
      {"/O of 31 bytes", replaced(doc, o, o.substr(0, o.find('>') - 2) + ">")},
      {"/U of 31 bytes", replaced(doc, u, u.substr(0, u.find('>') - 2) + ">")},
      {"/U of 47 bytes (AES-256)", replaced(doc256, valueOf(doc256, "/U <"),
                                            valueOf(doc256, "/U <").substr(0, valueOf(doc256, "/U <").find('>') - 2) + ">")},
      {"/U changed", replaced(doc, u, "/U <" + std::string(64, '0') + ">")},
      {"no /ID", replaced(doc, id, "")},
      {"/ID of length 0", replaced(doc, id, "/ID [<> <>] ")},
      {"/P that is no number", replaced(doc, valueOf(doc, "/P "), "/P /Print ")},
      {"another handler", replaced(doc, "/Filter /Standard", "/Filter /Adobe.PubSec")},
      {"no /Encrypt object", replaced(doc, "/Encrypt ", "/Encrypt 999 0 R /X ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(scan(c.doc), "");
  }
  // Encrypted streams whose /Length falls short of "endstream": readers correct it by finding the
  // keyword, and so does the scan.
  auto shortened = [](const std::string& d, const std::string& length) {
    const size_t stm = d.find("/Type /ObjStm");
    EXPECT_NE(stm, std::string::npos);
    const size_t open = d.rfind("<<", stm);
    const size_t at = d.find("/Length ", open);
    size_t end = at + 8;
    while (end < d.size() && d[end] >= '0' && d[end] <= '9') ++end;
    const long n = std::stol(d.substr(at + 8, end - at - 8));
    std::string out = d;
    out.replace(at, end - at, "/Length " + (length.empty() ? std::to_string(n - 5) : length));
    return out;
  };
  EXPECT_EQ(scan(shortened(doc, "")), "/AA");
  EXPECT_EQ(scan(shortened(doc, "15")), "/AA");
  EXPECT_EQ(scan(shortened(doc, "0")), "/AA");
  EXPECT_EQ(scan(shortened(doc256, "20")), "/AA");
}

std::string repeated(const std::string& part, int n) {
  std::string out = "%PDF-1.5\n";
  for (int i = 0; i < n; ++i) out += part;
  return out;
}

// Bad filter data, hostile parameters, long chains and broken encryption, each at a full size and
// at a quarter of it: linear work grows about four times, a quadratic walk sixteen, in processor
// time over several runs (MedianThreadSeconds), so that neither a busy machine nor the sanitizers
// move the ratio.
TEST(PDFscan, StaysLinearOnHostileFilterData) {
  std::string noise;
  for (uint32_t x = 7; noise.size() < (1u << 20);) noise += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  std::string chain1000 = "/Filter [";
  for (int i = 0; i < 1000; ++i) chain1000 += "/Crypt ";
  chain1000 += "/AHx]";
  std::string deepChain = "/Filter [";
  for (int i = 0; i < 8; ++i) deepChain += "/Fl ";
  deepChain += "]";
  // A clean object: the scan must walk every stream, not stop at a finding.
  const std::string plain = "6 0 << /Type /Annot >>";
  std::string deepData = plain;
  for (int i = 0; i < 8; ++i) deepData = qf::pdftest::deflate(deepData);
  std::string encrypted = "%PDF-1.5\n9 0 obj\n<< /Filter /Standard /V 4 /R 4 /Length 128 /O <00> /U <00> /P 1 >>\nendobj\n";
  struct Case {
    const char* what;
    std::function<std::string(int n)> make;
    int full;
  } cases[] = {
      {"streams of non-hex data", [](int n) { return repeated(objectStreamWith("/Filter /AHx", "4142zz"), n); }, 10000},
      {"one hex stream of blanks and an odd digit",
       [](int n) { return objectStreamWith("/Filter /AHx", qf::pdftest::hex_encode(kActiveObject).substr(0, 20) +
                                                       std::string(static_cast<size_t>(n), ' ') + "4"); },
       1 << 20},
      {"ASCII85 of zero groups ending in a group of one",
       [](int n) { return objectStreamWith("/Filter /A85", std::string(static_cast<size_t>(n), 'z') + "!~>"); }, 1 << 20},
      {"LZW filling its table again and again",
       [&noise](int n) { return objectStreamWith("/Filter /LZW", qf::pdftest::lzw_encode(noise.substr(0, n))); }, 256 << 10},
      {"run lengths cut short",
       [](int n) { return objectStreamWith("/Filter /RL", std::string(static_cast<size_t>(n), '\x02') + "\x7f" "ab"); },
       1 << 20},
      {"PNG rows of one byte",
       [&noise](int n) {
         return objectStreamWith("/Filter /Fl /DecodeParms << /Predictor 14 /Columns 1 >>",
                                 qf::pdftest::deflate(qf::pdftest::png_predict(noise.substr(0, n), 1, 1)));
       },
       256 << 10},
      {"TIFF rows of one bit per component",
       [&noise](int n) {
         return objectStreamWith("/Filter /LZW /DecodeParms << /Predictor 2 /BitsPerComponent 1 /Colors 3 /Columns 5 >>",
                                 qf::pdftest::lzw_encode(noise.substr(0, n)));
       },
       256 << 10},
      {"hostile predictors", [&plain](int n) {
         return repeated(objectStreamWith("/Filter /Fl /DecodeParms << /Predictor 12 /Columns 2147483648 /Colors 60 >>",
                                          qf::pdftest::deflate(plain)), n); }, 5000},
      {"rows far wider than their data", [&plain](int n) {
         return repeated(objectStreamWith("/Filter /Fl /DecodeParms << /Predictor 12 /Columns 4000000 /Colors 4 >>",
                                          qf::pdftest::deflate(plain)), n); }, 5000},
      {"chains of 1000 filters", [&chain1000, &plain](int n) {
         return repeated(objectStreamWith(chain1000, qf::pdftest::hex_encode(plain)), n); }, 120},
      {"one chain of 100,000 filters", [&plain](int n) {
         std::string chain = "/Filter [";
         for (int i = 0; i < n; ++i) chain += "/Fl ";
         return objectStreamWith(chain + "]", plain); }, 100000},
      {"Flate in Flate eight times", [&](int n) { return repeated(objectStreamWith(deepChain, deepData), n); }, 1000},
      {"parameters shorter than the filters", [](int n) {
         return repeated(objectStreamWith("/Filter [/AHx /AHx /AHx] /DecodeParms [null]", "41zz"), n); }, 10000},
      {"streams whose filter is one shared reference", [&plain](int n) {
         return repeated(objectStreamWith("/Filter 9 0 R", qf::pdftest::hex_encode(plain)), n) +
                "9 0 obj\n/AHx\nendobj\n"; }, 10000},
      {"streams whose values are references to missing objects", [&plain](int n) {
         return repeated(objectStreamWith("/Filter 9 0 R /DecodeParms 10 0 R /N 11 0 R /Length 12 0 R",
                                          qf::pdftest::hex_encode(plain)), n); }, 10000},
      {"streams naming one chain of 4000 filters", [&plain](int n) {
         std::string chain = "9 0 obj\n[";
         for (int i = 0; i < 4000; ++i) chain += "/Crypt ";
         return repeated(objectStreamWith("/Filter 9 0 R", qf::pdftest::hex_encode(plain)), n) + chain + "/AHx]\nendobj\n";
       }, 2000},
      {"streams naming unclosed arrays", [&plain](int n) {
         std::string doc = "%PDF-1.5\n";
         for (int i = 10; i < n + 10; ++i) {
           doc += objectStreamWith("/Filter " + std::to_string(i) + " 0 R", qf::pdftest::hex_encode(plain)) +
                  std::to_string(i) + " 0 obj\n[/AHx ";
         }
         return doc; }, 10000},
      {"streams of a document that cannot be opened", [&encrypted, &plain](int n) {
         return encrypted + repeated(objectStreamWith("/Filter /Fl", qf::pdftest::deflate(plain)), n) +
                "trailer\n<< /Encrypt 9 0 R /ID [<01> <01>] >>\n"; }, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string quarter = c.make(c.full / 4);
    const std::string full = c.make(c.full);
    const auto [quarterSeconds, fullSeconds] =
        qf::testing::MedianThreadSeconds(quarter, full, 7, [](const std::string& document) { scan(document); });
    EXPECT_LT(fullSeconds, 10 * quarterSeconds) << "four times the input cost " << fullSeconds / quarterSeconds
                                                << " times the work (" << fullSeconds << " s)";
  }
}

TEST(PDFscan, StaysLinearOnHostileInput) {
  std::string objs;
  while (objs.size() < (4u << 20)) objs += "obj";
  EXPECT_EQ(scan(objs), "");
  // Dictionaries that never close: each object runs to the end of the document, as a reader reads
  // it, and together they pass the reading allowance long before their square.
  std::string lines;
  while (lines.size() < (4u << 20)) lines += "\n1 0 obj <<";
  EXPECT_EQ(scan(lines), kLimited);
  std::string many;
  while (many.size() < (4u << 20)) many += "1 0 obj << /A 1 >> endobj\n";
  EXPECT_EQ(scan(many), "");
}

// The forms a construction is written in: plain, and encrypted with the empty user password by
// RC4 and by AES-256 (the encryption qpdf made, applied to what is written here).
std::vector<std::pair<const char*, std::optional<qf::pdftest::Crypt>>> documentForms() {
  std::vector<std::pair<const char*, std::optional<qf::pdftest::Crypt>>> forms = {{"plain", std::nullopt}};
  for (const bool aes : {false, true}) {
    if (std::optional<qf::pdftest::Crypt> c = qf::pdftest::crypt_from_qpdf(aes)) forms.emplace_back(c->what, c);
  }
  return forms;
}

// Objects written in every way a reader reads them: qpdf, a real reader, shows each script; the
// scan finds it, and the same document without it passes. Clean documents whose strings spell
// keys pass.
TEST(PDFscan, ReadsObjectsAsReadersReadThem) {
  using qf::pdftest::write_pdf;
  const auto forms = documentForms();
  if (forms.size() < 3) GTEST_SKIP() << "qpdf not installed: only the plain forms tried";
  for (const auto& [form, crypt] : forms) {
    SCOPED_TRACE(form);
    const qf::pdftest::Crypt* c = crypt ? &*crypt : nullptr;
    for (const qf::pdftest::Construction& k : qf::pdftest::constructions()) {
      if ((k.plainOnly && c != nullptr) || (k.encryptedOnly && c == nullptr)) continue;
      SCOPED_TRACE(k.what);
      const std::string active = write_pdf(k.make(true), c), clean = write_pdf(k.make(false), c);
      const std::string shown = qf::pdftest::qpdf(active, {"--decrypt", "--object-streams=disable"});
      ASSERT_NE(shown.find(k.readerSees), std::string::npos) << "qpdf does not read the script";
      ASSERT_EQ(qf::pdftest::qpdf(clean, {"--decrypt", "--object-streams=disable"}).find(k.readerSees),
                std::string::npos);
      if (c != nullptr) {
        ASSERT_EQ(active.find(k.readerSees), std::string::npos);
      }
      EXPECT_EQ(scan(active), k.key);
      EXPECT_EQ(scan(clean), "");
    }
    for (const bool packed : {true, false}) {
      if (!packed && c != nullptr) continue;  // a top-level string of an encrypted document is encrypted
      for (const qf::pdftest::SpelledKeys& clean : qf::pdftest::strings_that_spell_keys(packed)) {
        SCOPED_TRACE(std::string(clean.what) + (packed ? " (in an object stream)" : " (at the top level)"));
        const std::string doc = write_pdf(clean.spec, c);
        ASSERT_NE(qf::pdftest::qpdf(doc, {"--decrypt", "--object-streams=disable"}).find(clean.shows), std::string::npos);
        EXPECT_EQ(scan(doc), "");
      }
    }
  }
}

// Where the budget keeps objects from being read, the document cannot pass: an object that lies
// behind more blanks than the budget in its stream (5 MB against 4 MB; the default budget and 65
// MB are tried through the buffer scan), with or without a script, and an object whose own
// dictionary holds the blanks. Blanks after the last object cost nothing.
TEST(PDFscan, TheBudgetNeverLetsADocumentPass) {
  constexpr uint64_t kBudget = 4u << 20;
  const std::string blanks(5u << 20, ' ');
  auto document = [&](const std::string& second, bool blanksInside) {
    qf::pdftest::DocSpec d = qf::pdftest::base_doc("", {});
    qf::pdftest::PackedStream decoy = qf::pdftest::packed_stream(12);
    decoy.entries = "/Type /ObjStm /Filter /FlateDecode";
    const std::string first = blanksInside ? "<< /Type /Decoy /A 1" + blanks + ">>" : "<< /Type /Decoy >>" + blanks;
    decoy.objects = {{7, first}, {8, second}};
    decoy.encode = qf::pdftest::deflate;
    d.packed.insert(d.packed.begin(), decoy);
    return qf::pdftest::write_pdf(d, nullptr);
  };
  const std::string behind = document(kScriptAction, false);
  ASSERT_LT(behind.size(), 20000u);
  EXPECT_EQ(scan(behind, kAllKeys, kBudget), kLimited);
  EXPECT_EQ(scan(document("<< /Title (Report) >>", false), kAllKeys, kBudget), kLimited);
  EXPECT_EQ(scan(document("<< /Title (Report) >>", true), kAllKeys, kBudget), kLimited);
  // The whole stream fits a larger budget: read, and the script found.
  EXPECT_EQ(scan(behind, kAllKeys, 2 * kBudget), "/JavaScript");
  // A stream dictionary with more entries than are kept may say /Type /ObjStm past them.
  std::string entries;
  for (int i = 0; i < 5000; ++i) entries += "/K" + std::to_string(i) + " 1 ";
  EXPECT_EQ(scan("%PDF-1.5\n5 0 obj\n<< " + entries + "/Type /ObjStm /N 1 /First 4 /Length 27 >>\nstream\n" +
                 kActiveObject + "\nendstream\nendobj\n"),
            kLimited);
  // Blanks after the last object: only a first window is decoded.
  qf::pdftest::DocSpec tail = qf::pdftest::opening(true);
  tail.packed[0].suffix = std::string(8u << 20, ' ');
  EXPECT_EQ(scan(qf::pdftest::write_pdf(tail, nullptr), kAllKeys, kBudget), "/OpenAction");
}

// Hostile objects and references: strings and dictionaries that never close, a comment to the end
// of the document, 100,000 nested references and containers, object streams that name themselves
// or one another. No crash; four times the input costs about four times the work, never sixteen.
TEST(PDFscan, BadInputStaysLinear) {
  using qf::pdftest::packed_stream;
  auto repeat = [](const std::string& part, int n) {
    std::string out = "%PDF-1.7\n";
    for (int i = 0; i < n; ++i) out += part;
    return out;
  };
  struct Case {
    const char* what;
    std::function<std::string(int n)> make;
    int full;
  } cases[] = {
      {"unbalanced parentheses", [&](int n) { return repeat("1 0 obj\n<< /A (x ( y\nendobj\n", n); }, 40000},
      {"a comment to the end of the document",
       [&](int n) { return "1 0 obj\n<< /A 1 %" + repeat(" 2 0 obj << /B (", n).substr(9); }, 40000},
      {"100,000 nested references and containers",
       [](int n) {
         std::string doc = "%PDF-1.7\n";
         for (int i = 1; i <= n; ++i) doc += std::to_string(i) + " 0 obj " + std::to_string(i + 1) + " 0 R endobj\n";
         doc += "900000 0 obj\n<< /Type /ObjStm /N 1 0 R /First 1 0 R /Filter 1 0 R /DecodeParms 1 0 R /Length 1 0 R >>"
                "\nstream\n1 0 << /OpenAction 2 0 R >>\nendstream\nendobj\n";
         doc += "900001 0 obj\n" + std::string(static_cast<size_t>(n), '[') + std::string(static_cast<size_t>(n), '<') +
                "\nendobj\n";
         return doc;
       },
       100000},
      {"object streams that name themselves",
       [](int n) {
         qf::pdftest::DocSpec d;
         for (int i = 0; i < n; ++i) {
           qf::pdftest::PackedStream p = packed_stream(10 + 2 * i);
           p.objects = {{11 + 2 * i, "/FlateDecode"}};
           p.entries = "/Type /ObjStm /Filter " + std::to_string(11 + 2 * i) + " 0 R";
           d.packed.push_back(p);
         }
         return qf::pdftest::write_pdf(d, nullptr);
       },
       8000},
      {"object streams that name one another",
       [](int n) {
         qf::pdftest::DocSpec d;
         for (int i = 0; i < n; ++i) {
           const int a = 10 + 4 * i, b = a + 2;
           qf::pdftest::PackedStream first = packed_stream(a), second = packed_stream(b);
           first.objects = {{a + 1, "3"}};
           second.objects = {{b + 1, "5"}};
           first.counts = second.counts = false;
           first.entries = "/Type /ObjStm /N " + std::to_string(b + 1) + " 0 R /First 4";
           second.entries = "/Type /ObjStm /N " + std::to_string(a + 1) + " 0 R /First 4";
           d.packed.push_back(first);
           d.packed.push_back(second);
         }
         return qf::pdftest::write_pdf(d, nullptr);
       },
       1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string quarter = c.make(c.full / 4);
    const std::string full = c.make(c.full);
    const auto [quarterSeconds, fullSeconds] =
        qf::testing::MedianThreadSeconds(quarter, full, 7, [](const std::string& document) { scan(document); });
    EXPECT_LT(fullSeconds, 10 * quarterSeconds) << "four times the input cost " << fullSeconds / quarterSeconds
                                                << " times the work (" << fullSeconds << " s)";
  }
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

// Labels, white space and stream entries written as readers tokenize them: the script is found,
// and the twin whose key names are renamed passes. qpdf, a real reader, reads back the scripts of
// those it reads; the rest only readers that take numbers as doubles and /F and /DP read.
TEST(PDFscan, ReadsLabelsAndWhiteSpaceAsReadersTokenizeThem) {
  for (const qf::pdftest::TokenConstruction& k : qf::pdftest::token_constructions()) {
    SCOPED_TRACE(k.what);
    const std::string active = qf::pdftest::write_pdf(k.make(), nullptr);
    const std::string twin = qf::pdftest::write_pdf(qf::pdftest::renamed(k.make()), nullptr);
    if (k.qpdfReads && qf::pdftest::have_qpdf()) {
      ASSERT_NE(qf::pdftest::qpdf(active, {"--object-streams=disable"}).find("app.alert"), std::string::npos)
          << "qpdf does not read the script";
      ASSERT_EQ(qf::pdftest::qpdf(twin, {"--object-streams=disable"}).find("/JavaScript"), std::string::npos);
    }
    const bool form = std::string(k.finding).find("AcroForm") != std::string::npos;
    EXPECT_EQ(scan(active), form ? "/AcroForm" : "/OpenAction");
    EXPECT_EQ(scan(active, kScriptKeys), "/JavaScript");
    EXPECT_EQ(scan(twin), "");
  }
  const std::string nul(1, '\0');
  const std::string action = "<< /OpenAction 2 0 R >>\nendobj\n";
  struct Case {
    const char* what;
    std::string doc;
    std::string expected;
  } const cases[] = {
      {"a comment between generation and obj", "1 0 % note\nobj\n" + action, "/OpenAction"},
      {"comments between every token", "1 % a\n% b\r0 %c\r\n % d\nobj " + action, "/OpenAction"},
      {"a number of ten digits", "0000000001 0 obj " + action, "/OpenAction"},
      {"obj right after the digits", "1 0obj" + action, "/OpenAction"},
      {"NULs between the tokens", "1" + nul + "0" + nul + "obj" + nul + action, "/OpenAction"},
      {"a whole real as the number", "1.0 0 obj " + action, "/OpenAction"},
      {"a string holding % before the label", "(%) 1 0 % c\nobj " + action, "/OpenAction"},
      {"a comment holding a number after the generation", "1 0 % c 5 % d\nobj " + action, "/OpenAction"},
      {"a label inside a comment line", "%1 0 % x\nobj " + action, "/OpenAction"},
      {"a comment line holding obj between the tokens", "1 0 %obj\nobj " + action, "/OpenAction"},
      {"obj inside the comment", "1 0 % obj " + action, ""},
      {"a number glued to a word", "x1 0 obj " + action, ""},
      {"a real with a fraction", "1.5 0 obj " + action, ""},
      {"a word between the tokens", "1 0 x\nobj " + action, ""},
      {"a comment on the line of obj", "1 0\n% c obj " + action, ""},
      {"a NUL inside a name", "1 0 obj << /Open" + nul + "Action 2 0 R >> endobj", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(scan("%PDF-1.7\n" + c.doc), c.expected) << c.what;
  // A label of 100,000 digits, all but the last zeros, and 100,000 comments in one label.
  EXPECT_EQ(scan(std::string(100000, '0') + "1 0 obj " + action), "/OpenAction");
  std::string comments = "1 0";
  for (int i = 0; i < 100000; ++i) comments += " %\n";
  EXPECT_EQ(scan(comments + "obj " + action), "/OpenAction");
}

// Objects that readers reach only through the offsets the cross-reference sections give (their
// labels glued to the end of a comment line, which the walk over the file takes for comment): qpdf
// reads each document without repairing it and shows the script; the scan finds it, and the twin
// passes.
TEST(PDFscan, ReadsObjectsAtTheOffsetsOfCrossReferenceSections) {
  for (const qf::pdftest::PlacedConstruction& k : qf::pdftest::placed_constructions()) {
    SCOPED_TRACE(k.what);
    const std::string active = k.make(true), twin = k.make(false);
    const char* shows = std::string(k.key) == "/AcroForm" ? "/AcroForm" : "app.alert";
    if (qf::pdftest::have_qpdf()) {
      ASSERT_TRUE(qf::pdftest::qpdf_reads_unrepaired(active)) << "the offsets are not those of the objects";
      ASSERT_TRUE(qf::pdftest::qpdf_reads_unrepaired(twin));
      ASSERT_NE(qf::pdftest::qpdf(active, {"--object-streams=disable"}).find(shows), std::string::npos)
          << "qpdf does not read the script";
      ASSERT_EQ(qf::pdftest::qpdf(twin, {"--object-streams=disable"}).find(shows), std::string::npos);
    }
    EXPECT_EQ(scan(active), k.key);
    EXPECT_EQ(scan(active, kScriptKeys), std::string(k.key) == "/AcroForm" ? "" : "/JavaScript");
    EXPECT_EQ(scan(twin), "");
  }
}

// Numbers written with a sign (labels, references, object stream headers and counts, the
// cross-reference data): qpdf reads those it reads without repair and shows the script; the scan
// finds it, and the twin passes. A negative number, generation or offset names no object.
TEST(PDFscan, ReadsNumbersWithASign) {
  for (const qf::pdftest::SignedConstruction& k : qf::pdftest::signed_constructions()) {
    SCOPED_TRACE(k.what);
    const std::string active = k.make(true), twin = k.make(false);
    if (k.qpdfReads && qf::pdftest::have_qpdf()) {
      ASSERT_TRUE(qf::pdftest::qpdf_reads_unrepaired(active)) << "qpdf does not read the numbers";
      ASSERT_TRUE(qf::pdftest::qpdf_reads_unrepaired(twin));
      ASSERT_NE(qf::pdftest::qpdf(active, {"--object-streams=disable"}).find("app.alert"), std::string::npos)
          << "qpdf does not read the script";
    }
    EXPECT_EQ(scan(active), k.key);
    EXPECT_EQ(scan(active, kScriptKeys), "/JavaScript");
    EXPECT_EQ(scan(twin), "");
  }
  const std::string head = "%PDF-1.7\n", action = "<< /OpenAction 2 0 R >>\nendobj\n";
  // A table giving `offset` for object 1, the object glued to a comment so that only the table
  // reaches it; `row` writes the offset.
  auto reachedByRow = [&](const std::function<std::string(size_t)>& row) {
    std::string doc = "%PDF-1.7\n%x";
    const size_t at = doc.size();
    doc += "1 0 obj " + action;
    const size_t xref = doc.size();
    return doc + "xref\n0 2\n0000000000 65535 f \n" + row(at) + " 00000 n \ntrailer\n<< /Size 2 >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
  };
  struct Case {
    const char* what;
    std::string doc;
    std::string expected;
  } const cases[] = {
      {"N +0 obj", head + "1 +0 obj " + action, "/OpenAction"},
      {"N -0 obj", head + "1 -0 obj " + action, "/OpenAction"},
      {"+N 0 obj", head + "+1 0 obj " + action, "/OpenAction"},
      {"-0 0 obj", head + "-0 0 obj " + action, "/OpenAction"},
      {"a sign before a whole real", head + "+1.0 -0.0 obj " + action, "/OpenAction"},
      {"a sign after a delimiter", head + "[]+1 0 obj " + action, "/OpenAction"},
      {"a negative number", head + "-1 0 obj " + action, ""},
      {"a negative generation", head + "1 -5 obj " + action, ""},
      {"two signs", head + "1 +-0 obj " + action, ""},
      {"a sign glued to a word", head + "x+1 0 obj " + action, ""},
      {"a lone sign", head + "1 + obj " + action, "/OpenAction"},
      {"a lone sign before a form feed", head + "1 -\f obj " + action, ""},
      {"a lone sign before a delimiter", head + "1 -/X 0 obj " + action, ""},
      {"a row with a sign", reachedByRow([](size_t at) { return "+" + std::to_string(at); }), "/OpenAction"},
      {"a row of -0 names offset 0", reachedByRow([](size_t) { return std::string("-0"); }), ""},
      {"a negative row", reachedByRow([](size_t at) { return "-" + std::to_string(at); }), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(scan(c.doc), c.expected) << c.what;
}

// One lexer reads every number: the spellings of a widely used reader's lexer, its ends and the
// values it holds, and what is no number at all.
TEST(PDFnumbers, AreReadAsTheLexerReadsThem) {
  struct Case {
    const char* text;
    bool valid;
    bool whole;
    int64_t value;
    size_t end;  // where the token ends
  } const cases[] = {
      {"0", true, true, 0, 1},          {"0000000017", true, true, 17, 10}, {"+5", true, true, 5, 2},
      {"-5", true, true, -5, 2},        {"--5", true, true, -5, 3},         {"--0", true, true, 0, 3},
      {"-\n5", true, true, -5, 3},      {"-\r\n5 ", true, true, -5, 4},    {"+\n\n5", true, true, 5, 4},
      {"0-0", true, true, 0, 3},        {"1-2", true, true, 12, 3},         {"1-", true, true, 1, 2},
      {"-", true, true, 0, 1},          {"+ ", true, true, 0, 1},           {". ", true, true, 0, 1},
      {"-\n\n ", true, true, 0, 3},     {"1.0", true, true, 1, 3},          {"3.000000000000000000000", true, true, 3, 23},
      {".5", true, false, 0, 2},        {"1.2.3", true, false, 1, 3},       {"1e2", true, true, 100, 3},
      {"5E+0", true, true, 5, 4},       {"1.5e1", true, true, 15, 5},       {"1e-1", true, false, 0, 4},
      {"2e", true, true, 2, 1},         {"1 0 R", true, true, 1, 1},        {"12abc", true, true, 12, 2},
      {"99999999999999999999", true, false, 0, 20},                     {"1000000000000000000", true, false, 0, 19},
      {"-/X", false, false, 0, 1},      {"+-1", false, false, 0, 1},        {"-\f", false, false, 0, 1},
      {".-5", false, false, 0, 1},      {"-\n/", false, false, 0, 2},
  };
  for (const Case& c : cases) {
    const qf::pdf::Number n = qf::pdf::readNumber(c.text, 0);
    EXPECT_EQ(n.valid, c.valid) << c.text;
    EXPECT_EQ(n.end, c.end) << c.text;
    if (!c.valid) continue;
    EXPECT_EQ(n.whole, c.whole) << c.text;
    if (c.whole) {
      EXPECT_EQ(n.integer, c.value) << c.text;
    }
  }
  // The same lexer reads references and the values of dictionaries.
  size_t pos = 0;
  const std::string ref = "<< /A 5 --0 R /B 5 - R /C 1-2 0R /D 7 -\n0 R /E -1 0 R >>";
  const qf::pdf::Object dict = qf::pdf::parseObject(ref, &pos);
  for (const char* key : {"A", "B", "C", "D", "E"}) {
    const qf::pdf::Object* v = dict.get(key);
    ASSERT_NE(v, nullptr) << key;
    EXPECT_TRUE(v->is(qf::pdf::Object::Kind::kRef)) << key;
    EXPECT_EQ(v->generation, 0) << key;
  }
  EXPECT_EQ(dict.get("C")->integer, 12);
  EXPECT_EQ(dict.get("E")->integer, -1);
}

// The spellings of that lexer in labels, in a label only the table reaches, in an object
// stream's header and in its label: the catalog's script is found, the twin passes.
TEST(PDFscan, ReadsNumbersAsTheLexerReadsThem) {
  for (const qf::pdftest::SignedConstruction& k : qf::pdftest::lexer_constructions()) {
    SCOPED_TRACE(std::string(k.what) + " " + k.spelling);
    const std::string active = k.make(true), twin = k.make(false);
    EXPECT_EQ(scan(active), k.key);
    EXPECT_EQ(scan(twin), "");
  }
}

// Labels whose dictionaries never close make every object read run to the end of the file: the
// reading passes its allowance. The key search still finds the script before it; whether the
// document is encrypted cannot be told, which is no "not encrypted" and no failure either.
TEST(PDF_IsEncrypted, LabelsThatNeverCloseOutrunTheAllowance) {
  const std::string active = qf::pdftest::unclosed_labels_pdf(true), twin = qf::pdftest::unclosed_labels_pdf(false);
  for (const std::string* doc : {&active, &twin}) {
    EXPECT_EQ(PDF_IsEncrypted(reinterpret_cast<const uint8_t*>(doc->data()), doc->size()), VSA_PDF_UNREAD);
  }
  EXPECT_EQ(scan(active), "/OpenAction");
  EXPECT_EQ(scan(twin), kLimited);
  // A few such lines stay within it.
  const std::string few = qf::pdftest::unclosed_labels_pdf(false, 20);
  EXPECT_EQ(PDF_IsEncrypted(reinterpret_cast<const uint8_t*>(few.data()), few.size()), 0);
  EXPECT_EQ(scan(few), "");
}

// Offsets that lead to no label are passed over, whatever they point at; the objects the walk
// finds are still read, and a label reached by an offset is one whatever stands before it.
TEST(PDFscan, OffsetsThatLeadNowhereArePassedOver) {
  const std::string action = "<< /OpenAction 2 0 R >>";
  // A classic table naming `offsets` (relative to the start of the body) for objects 1, 2, ...
  auto withTable = [](const std::string& body, const std::vector<int64_t>& offsets) {
    std::string doc = "%PDF-1.7\n" + body;
    const size_t xref = doc.size();
    doc += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (const int64_t o : offsets) {
      char row[48];
      std::snprintf(row, sizeof row, "%010lld 00000 n \n", static_cast<long long>(o < 0 ? o : o + 9));
      doc += row;
    }
    return doc + "trailer\n<< /Size 9 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  };
  const std::string glued = "%%EOF1 0 obj " + action + " endobj\n";
  struct Case {
    const char* what;
    std::string doc;
    std::string expected;
  } const cases[] = {
      {"the label glued to %%EOF", withTable(glued, {5}), "/OpenAction"},
      {"the offset one byte early", withTable(glued, {4}), ""},
      {"the offset on the blank after the number", withTable(glued, {6}), ""},
      {"white space and a comment between offset and label",
       withTable("%x \n % c\n 1 0 obj " + action + " endobj\n", {2}), "/OpenAction"},
      {"offsets past the end, at the end and repeated", withTable(glued, {5, 5, 99999999, 4000000000, 9999999999}),
       "/OpenAction"},
      {"an offset naming a number without obj", withTable("%x1 0 R " + action + "\n", {2}), ""},
      {"an offset naming a label in a string", withTable("(%x1 0 obj " + action + ")\n", {3}), "/OpenAction"},
      {"an offset into the digits of a label", withTable("%x51 0 obj " + action + " endobj\n", {3}), "/OpenAction"},
      {"an offset naming a label of more than 32 bits", withTable("%x4294967296 0 obj " + action + "\n", {2}), ""},
      {"an offset naming a number glued to a name", withTable("%x1/A 0 obj " + action + "\n", {2}), ""},
      {"a label on its own line, named too", withTable("1 0 obj " + action + " endobj\n", {0}), "/OpenAction"},
  };
  for (const Case& c : cases) EXPECT_EQ(scan(c.doc), c.expected) << c.what;
}

// The data of streams in the first KiB, as the scan finds them: by the walk and at the offsets the
// cross-reference sections give, /Length or the first "endstream" ending it as readers take it.
TEST(PDFStreamDataSpans, FindsTheStreamsThatBeginInTheWindow) {
  using Spans = std::vector<std::pair<uint64_t, uint64_t>>;
  auto spans = [](const std::string& doc, uint64_t window = 1024) {
    Spans out;
    EXPECT_TRUE(PDFStreamDataSpans(reinterpret_cast<const uint8_t*>(doc.data()), doc.size(), window, &out));
    return out;
  };
  const std::string data = "\x01\x02<a>\x03" + std::string(50, '\xee');
  for (const bool glued : {false, true}) {
    SCOPED_TRACE(glued ? "glued to the binary comment" : "on its own line");
    const std::string doc = qf::pdftest::image_first_pdf("/Filter /DCTDecode", data, glued);
    const uint64_t at = doc.find(data);
    const Spans found = spans(doc);
    ASSERT_EQ(found.size(), 2u);  // the image and the page content
    EXPECT_EQ(found[0], std::make_pair(at, at + data.size()));
    EXPECT_LT(found[1].first, 1024u);
    EXPECT_EQ(doc.compare(found[1].first, found[1].second - found[1].first, "q 160 0 0 160 20 20 cm /Im1 Do Q"), 0);
    // A window that ends before the page content's label leaves it out.
    EXPECT_EQ(spans(doc, found[1].first - 40).size(), 1u);
  }
  // A /Length too short is corrected to the first "endstream", as readers do.
  const std::string wrong = "%PDF-1.7\n1 0 obj\n<< /Length 3 >>\nstream\nabcdefgh\nendstream\nendobj\n";
  EXPECT_EQ(spans(wrong), (Spans{{wrong.find("abc"), wrong.find("abc") + 8}}));
  EXPECT_EQ(spans("%PDF-1.7\n<html><body><script>"), Spans{});
}

// Hostile labels and trailers: a label of many digits, a label of many comments, labels whose
// tokens stand on comment lines again and again, a file of NULs, and a trailer whose /Encrypt
// names an object the document does not hold over many object streams. No crash; four times the
// input costs about four times the work, for the scan and for the encryption test alike.
TEST(PDFscan, LabelsAndTrailersStayLinear) {
  struct Case {
    const char* what;
    std::function<std::string(int n)> make;
    int full;
  } cases[] = {
      {"a label of many digits",
       [](int n) { return "%PDF-1.7\n" + std::string(static_cast<size_t>(n), '0') + "1 0 obj << /A 1 >> endobj\n"; },
       400000},
      {"a label of many comments",
       [](int n) {
         std::string doc = "%PDF-1.7\n1 0";
         for (int i = 0; i < n; ++i) doc += " %c\n";
         return doc + "obj << /A 1 >> endobj\n";
       },
       100000},
      {"numbers on comment lines before every obj",
       [](int n) {
         std::string doc = "%PDF-1.7\n";
         for (int i = 0; i < n; ++i) doc += "1 %a 2 % 3 %b\n%obj 4\n %c\nobj\n";
         return doc;
       },
       10000},
      {"a file of NULs", [](int n) { return std::string(static_cast<size_t>(n), '\0'); }, 1 << 20},
      {"/Encrypt naming a missing object over many object streams",
       [](int n) {
         qf::pdftest::DocSpec d;
         for (int i = 0; i < n; ++i) {
           qf::pdftest::PackedStream p = qf::pdftest::packed_stream(10 + 2 * i);
           p.objects = {{11 + 2 * i, "<< /Type /Annot >>"}};
           d.packed.push_back(p);
         }
         d.trailer = "/Encrypt 9999999 0 R";
         return qf::pdftest::write_pdf(d, nullptr);
       },
       4000},
  };
  const auto both = [](const std::string& document) {
    scan(document);
    PDF_IsEncrypted(reinterpret_cast<const uint8_t*>(document.data()), document.size());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string quarter = c.make(c.full / 4);
    const std::string full = c.make(c.full);
    const auto [quarterSeconds, fullSeconds] = qf::testing::MedianThreadSeconds(quarter, full, 7, both);
    EXPECT_LT(fullSeconds, 10 * quarterSeconds) << "four times the input cost " << fullSeconds / quarterSeconds
                                                << " times the work (" << fullSeconds << " s)";
  }
}

// Hostile cross-reference data: rows that give offsets into one long run of blanks or of digits
// (each such offset would walk to the run's end), a /Prev chain of many sections, many objects
// glued to comments that only offsets reach, and cross-reference streams that name one another
// only by their entries. No crash; four times the input costs about four times the work, for the
// scan, the encryption test and the stream-data probe alike.
TEST(PDFscan, CrossReferenceOffsetsStayLinear) {
  // A classic table of `rows` rows giving `offset(i)`, after `body`.
  auto table = [](const std::string& body, int rows, const std::function<size_t(int)>& offset) {
    std::string doc = body;
    const size_t xref = doc.size();
    doc += "xref\n0 " + std::to_string(rows) + "\n";
    char row[32];
    for (int i = 0; i < rows; ++i) {
      std::snprintf(row, sizeof row, "%010zu 00000 n \n", offset(i));
      doc += row;
    }
    return doc + "trailer\n<< /Size " + std::to_string(rows) + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  };
  struct Case {
    const char* what;
    std::function<std::string(int n)> make;
    int full;
  } cases[] = {
      {"rows giving offsets into a run of blanks",
       [&](int n) {
         const std::string body = "%PDF-1.7\n%x" + std::string(static_cast<size_t>(n) * 16, ' ') + "1 0 obj << >> endobj\n";
         return table(body, n, [](int i) { return static_cast<size_t>(11 + 16 * i); });
       },
       40000},
      {"rows giving offsets into a run of digits",
       [&](int n) {
         const std::string body = "%PDF-1.7\n%x" + std::string(static_cast<size_t>(n) * 16, '0') + "1 0 obj << >> endobj\n";
         return table(body, n, [](int i) { return static_cast<size_t>(11 + 16 * i); });
       },
       40000},
      {"a /Prev chain of many sections",
       [](int n) {
         std::string doc = "%PDF-1.7\n%x1 0 obj << >> endobj\n";
         size_t prev = 0;
         for (int i = 0; i < n; ++i) {
           const size_t xref = doc.size();
           doc += "xref\n1 1\n0000000011 00000 n \ntrailer\n<< /Size 2" +
                  (i > 0 ? " /Prev " + std::to_string(prev) : std::string()) + " >>\n";
           prev = xref;
         }
         return doc + "startxref\n" + std::to_string(prev) + "\n%%EOF\n";
       },
       20000},
      {"objects glued to comments",
       [&](int n) {
         std::string body = "%PDF-1.7\n";
         std::vector<size_t> offsets;
         for (int i = 0; i < n; ++i) {
           body += "%c";
           offsets.push_back(body.size());
           // The last one holds an action: the scan reads every object to it.
           body += std::to_string(i + 1) + " 0 obj << /Type /Annot /Rect [0 0 1 1]" + (i + 1 == n ? " /AA << >>" : "") +
                   " >> endobj\n";
         }
         return table(body, n, [&offsets](int i) { return offsets[static_cast<size_t>(i)]; });
       },
       20000},
      {"cross-reference streams named only by one another's entries",
       [](int n) {
         std::string doc = "%PDF-1.7\n";
         std::vector<size_t> offsets;
         for (int i = 0; i < n; ++i) {
           // Each stream names the next by an entry; the next one's label is glued to a comment.
           const std::string rows = std::string("\x01", 1) + std::string(3, '\0') + "@" + std::string(2, '\0');
           doc += "%c";
           offsets.push_back(doc.size());
           doc += std::to_string(i + 1) + " 0 obj << /Type /XRef /W [1 4 2] /Index [" + std::to_string(i + 2) +
                  " 1] /Length 7 >>\nstream\n" + rows + "\nendstream\nendobj\n";
         }
         // Patch the entries: stream i names the offset of stream i + 1.
         for (int i = 0; i + 1 < n; ++i) {
           const size_t at = doc.find("stream\n", offsets[static_cast<size_t>(i)]) + 7;
           const uint32_t next = static_cast<uint32_t>(offsets[static_cast<size_t>(i) + 1]);
           for (int k = 0; k < 4; ++k) doc[at + 1 + static_cast<size_t>(k)] = static_cast<char>(next >> (8 * (3 - k)));
         }
         return doc + "startxref\n" + std::to_string(offsets[0]) + "\n%%EOF\n";
       },
       4000},
  };
  const auto all = [](const std::string& document) {
    scan(document);
    const auto* d = reinterpret_cast<const uint8_t*>(document.data());
    PDF_IsEncrypted(d, document.size());
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    PDFStreamDataSpans(d, document.size(), 1024, &spans);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string quarter = c.make(c.full / 4);
    const std::string full = c.make(c.full);
    const auto [quarterSeconds, fullSeconds] = qf::testing::MedianThreadSeconds(quarter, full, 7, all);
    EXPECT_LT(fullSeconds, 10 * quarterSeconds) << "four times the input cost " << fullSeconds / quarterSeconds
                                                << " times the work (" << fullSeconds << " s)";
  }
  // The glued objects are read to the last, whose action is found; the runs pass the allowance.
  EXPECT_EQ(scan(cases[3].make(cases[3].full)), "/AA");
  EXPECT_EQ(scan(cases[1].make(cases[1].full)), kLimited);
}

// Where the decoder of a stream that must be read cannot start, or runs out of memory, the scan
// could not be made: it fails, never passes the document with the stream unread, and gives no
// verdict of its own on it.
TEST(PDFscan, AFilterThatCannotStartFailsTheScan) {
  const std::string doc = qf::pdftest::write_pdf(qf::pdftest::opening(false), nullptr);
  ASSERT_EQ(scan(doc), "");
  VsaFailAllocationAfter(0);  // zlib's first allocation: its state, in inflateInit
  const std::string verdict = scan(doc);
  VsaFailAllocationAfter(-1);
  EXPECT_EQ(verdict, kFailed);
}

// Encryption as readers find it: from the tokens of the trailer that the startxref chain reaches,
// or of the cross-reference stream known by its decoded /Type, never from a comment or a string.
TEST(PDF_IsEncrypted, ReadsTheTrailerReadersUse) {
  auto enc = [](const std::string& d) { return PDF_IsEncrypted(reinterpret_cast<const uint8_t*>(d.data()), d.size()); };
  const std::string plain = simple_pdf("");
  const size_t xref = plain.rfind("\nxref\n") + 1;
  const std::string table = plain.substr(xref, plain.find("trailer", xref) - xref);
  struct Case {
    const char* what;
    std::string doc;
    int expected;
  } const cases[] = {
      {"/Encrypt in the trailer", qf::pdftest::replace_last(plain, "/Root 1 0 R", "/Root 1 0 R /Encrypt 3 0 R"), 1},
      {"/Encrypt in a string and a comment of the trailer",
       qf::pdftest::replace_last(plain, "/Root 1 0 R", "/Root 1 0 R /A (/Encrypt 3 0 R) %/Encrypt 3 0 R\n"), 0},
      {"/Encrypt null", qf::pdftest::replace_last(plain, "/Root 1 0 R", "/Root 1 0 R /Encrypt null"), 0},
      {"/Encrypt naming no object", qf::pdftest::replace_last(plain, "/Root 1 0 R", "/Root 1 0 R /Encrypt 99 0 R"), 1},
      // An update whose trailer the chain reaches, without /Encrypt, over one with it; and the reverse.
      {"an update without /Encrypt",
       qf::pdftest::replace_last(plain, "/Root 1 0 R", "/Root 1 0 R /Encrypt 3 0 R") + table +
           "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(plain.size()) + "\n%%EOF\n",
       0},
      {"an update with /Encrypt",
       plain + table + "trailer\n<< /Size 5 /Root 1 0 R /Encrypt 3 0 R >>\nstartxref\n" + std::to_string(plain.size()) +
           "\n%%EOF\n",
       1},
      // A chain that leads nowhere: the last trailer of the file counts, if it is a token of its own.
      {"a broken chain, /Encrypt in the last trailer",
       qf::pdftest::replace_last(qf::pdftest::replace_last(plain, "/Root 1 0 R", "/Root 1 0 R /Encrypt 3 0 R"),
                                 "startxref\n", "startxref\n9"),
       1},
      {"a broken chain, a trailer in a comment after it",
       qf::pdftest::replace_last(plain, "startxref\n", "startxref\n9") + "% trailer << /Encrypt 3 0 R >>\n", 0},
      {"no trailer at all", "%PDF-1.4\n1 0 obj << /Encrypt 3 0 R >> endobj\n", 0},
      {"a cross-reference stream with /Encrypt",
       "1 0 obj\n<< /Type /XRef /Encrypt 5 0 R /W [1 2 1] >>\nstream\nendstream\nendobj\n", 1},
      {"a cross-reference stream typed /X#52ef",
       "1 0 % x\nobj\n<< /Type /X#52ef /#45ncrypt 5 0 R /W [1 2 1] >>\nstream\nendstream\nendobj\n", 1},
      {"another stream with /Encrypt", "1 0 obj\n<< /Type /XRefs /Encrypt 5 0 R >>\nstream\nendstream\nendobj\n", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(enc(c.doc), c.expected) << c.what;
  if (!qf::pdftest::have_qpdf()) GTEST_SKIP() << "qpdf not installed";
  const auto spellings = qf::pdftest::encryption_spellings();
  ASSERT_EQ(spellings.size(), 4u);
  for (const qf::pdftest::EncryptionSpelling& e : spellings) {
    SCOPED_TRACE(e.what);
    ASSERT_TRUE(qf::pdftest::qpdf_is_encrypted(e.encrypted)) << "qpdf does not take it for encrypted";
    ASSERT_FALSE(qf::pdftest::qpdf_is_encrypted(e.plain));
    EXPECT_EQ(enc(e.encrypted), 1);
    EXPECT_EQ(enc(e.plain), 0);
  }
  // The locked document's script lies in its Identity object stream: a reader with the password
  // reads it, and so does the scan.
  const qf::pdftest::EncryptionSpelling& locked = spellings.back();
  ASSERT_NE(qf::pdftest::qpdf(locked.encrypted, {"--password=user", "--decrypt", "--object-streams=disable"}).find("app.alert"),
            std::string::npos);
  EXPECT_EQ(scan(locked.encrypted), "/OpenAction");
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
