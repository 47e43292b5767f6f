// Active content and encryption: the checks that pick scripts, macros, embedded objects, Java,
// Flash, executables and formula injection out of an object by its MIME type and description,
// and the test for encrypted or password-protected content.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "content/markup.h"
#include "content/text_encoding.h"
#include "vsa/nwvsi.h"
#include "vsa/scan_buffer.h"

// The virus name and message of a PDF refused because its limits keep it from being read whole.
inline constexpr char VSA_PDF_UNREAD_TEXT[] = "PDF beyond the reading limits: active content could not be excluded";

// The virus name and message of an Office package refused because a part the Office checks read
// holds one tag longer than they hold in memory (VSA_XML_TAG_LIMIT): what follows the tag in that
// part is not read.
inline constexpr char VSA_OFFICE_UNREAD_TEXT[] =
    "Office document beyond the reading limits: active content could not be excluded";

// 0 nothing found; -3 a finding was recorded as a virus entry of the scan information; -6 a PDF
// or an Office package that its limits keep from being read whole was refused by policy (recorded
// the same way, its virus name being the message); 1 the entry could not be recorded or the PDF
// scan failed. (The buffer scan also knows 13.)
// `markupText`, when given, is the object as the markup checks read it (a UTF-16 page converted to
// UTF-8); `otherTexts` are the page in the other encodings a browser may read it in
// (VsaOtherPageReadings), which the script and event-handler checks read as well: a finding in
// any text counts. Every other check reads the bytes as they stand.
int VsaCheckActiveContent(int slot, const uint8_t* data, uint64_t length, const char* objectName,
                          VSA_SCANINFO* scanInfo, int32_t contentCode, VsaScanOptions* options, const char* extension,
                          const char* mimeType, const char* description, const std::string* markupText = nullptr,
                          std::span<const VsaMarkupText> otherTexts = {});

// Whether an object's name makes it markup whatever libmagic made of its bytes: a bare ".html"
// holding one tag is "text/plain" or "application/xml" to it, and a browser runs it all the same.
// ".xml" counts while XML_JAVASCRIPT is on.
bool VsaHasMarkupName(const char* extension);

// Whether a browser may read an object as a page: markup by its name, or a type of HTML, XML, SVG
// or text. Only such an object is read in the encodings a browser's detector may guess for it
// (VsaOtherPageReadings): a guess copies the whole object, which binary objects (archives, images,
// executables) would pay for with nothing a browser shows.
bool VsaMayReadAsPage(const char* mimeType, const char* extension);

// An XML document by its type or its name: XHTML, SVG or other XML, whose element names may begin
// with a letter beyond ASCII.
bool VsaIsXmlDocument(const char* mimeType, const char* extension);

// How the markup checks read an object: an XML document by its name (.xhtml, .xht, .svg, .xml) as
// the XML a browser reads, one that is XML by its type alone as XML and as HTML (a page that begins
// with "<?xml" and is named .html is HTML to a browser), every other object as HTML.
VsaMarkupReading VsaMarkupReadingOf(const char* mimeType, const char* extension);

// QFCheckEncrypted's answer for a PDF whose objects outrun the reading allowance before its trailer
// is known, or a compound document part of which lies beyond the storage walk's bounds: whether it
// is encrypted cannot be told, and the buffer scan refuses it by policy unless another check finds
// something.
inline constexpr int VSA_ENCRYPTED_UNREAD = 2;

// 1 encrypted or password-protected, 0 not, VSA_ENCRYPTED_UNREAD a PDF or compound document that
// could not be read within its limits, negative when the PDF check could not be made (memory ran out).
int QFCheckEncrypted(const uint8_t* data, uint64_t length, const char* mimeType, const char* description);

// The first occurrence of the pattern in data, or NULL (also when either length is 0 or the
// pattern is longer than the data).
const uint8_t* VsaFindBytes(const uint8_t* data, uint64_t length, const uint8_t* pattern, uint64_t patternLength);
