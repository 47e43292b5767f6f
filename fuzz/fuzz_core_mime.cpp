// MIME handling of outside bytes: the sniffer, the exception rules (with a few detected types and
// descriptions that steer the rules) and the XML test, on an exact-size copy of the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "content/mime_exceptions.h"
#include "content/mime_sniff.h"
#include "content/xml_validate.h"

namespace {

struct Detected {
  const char* extension;
  const char* mime;
  const char* description;
};

constexpr Detected kDetected[] = {
    {".txt", "text/plain", "ASCII text"},
    {".txt", "text/plain", "Unicode text, UTF-16, little-endian text"},
    {".csv", "text/plain", "CSV text"},
    {".xml", "text/xml", "XML 1.0 document"},
    {".docx", "application/zip", "Microsoft OOXML"},
    {".zip", "application/zip", "Zip archive data"},
    {".msg", "application/vnd.ms-outlook", "CDFV2 Microsoft Outlook Message"},
    {".bin", "application/octet-stream", "data"},
    {".mhl", "application/octet-stream", "Microsoft a.out"},
    {".sar", "application/vnd.sar", "SAPCAR archive data"},
    {"", "", ""},
    {".sap", "text/plain", "Microsoft Powerpoint"},
    // The Office package rule reads member names' first path components from here.
    {".pptx", "application/vnd.ms-powerpoint", "Microsoft PowerPoint 2007+"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size == 0) return 0;
  const Detected& d = kDetected[input[0] % (sizeof kDetected / sizeof kDetected[0])];
  const int longTypes = input[0] & 0x80 ? 1 : 0;
  std::vector<uint8_t> data(input + 1, input + size);
  const uint8_t* bytes = data.empty() ? nullptr : data.data();

  volatile const char* sniffed = MimeSniff(bytes, data.size());
  (void)sniffed;

  char mime[1024], description[1024];
  std::snprintf(mime, sizeof mime, "%s", d.mime);
  std::snprintf(description, sizeof description, "%s", d.description);
  MimeExBuffer("fuzz", bytes, data.size(), d.extension, mime, description, nullptr, longTypes);
  QFValidateXMLBuffer(bytes, data.size(), mime, description);
  return 0;
}
