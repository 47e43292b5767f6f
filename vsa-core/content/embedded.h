// Objects carried inside others in encoded form (a base64 file, a uuencoded block, data URLs in
// markup): decoded and scanned as objects of their own through the buffer scan. A nested block
// leaves its reason in the scan options' blocking reason.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "content/markup.h"
#include "content/text_encoding.h"
#include "vsa/scan_buffer.h"

// The nested scan's result: 0 clean, -6, -3 or -2 blocked, or an error code; 14 when decoding
// yields no byte; 1 when memory runs out.
int scan_base64(int slot, const uint8_t* data, uint64_t length, VsaScanOptions* options, const char* mimeType,
                const char* description);
// The same for a uuencoded block; 14 when it cannot be decoded.
int scan_uuencoded(int slot, const uint8_t* data, uint64_t length, VsaScanOptions* options, const char* mimeType,
                   const char* description);
// 0 nothing blocked; the first nested result that is neither 0 nor 14; 1 on a scanner error; -1
// when the tag buffer cannot be allocated; 14 when the walk ended at the scan's limit of nested
// objects. The page's tags are walked once per reading (as HTML, as XML, or both ways), and so are
// those of `otherTexts`, the page in the other encodings a browser may read it in (see
// VsaOtherPageReadings); a tag is scanned once however many walks find it, and every data URL
// gets its nested scan.
int findDataURL(int slot, const uint8_t* data, uint64_t length, VsaScanOptions* options,
                VsaMarkupReading reading = VsaMarkupReading::kHtml, std::span<const VsaMarkupText> otherTexts = {});

#include <string>
#include <string_view>
#include <vector>

// Decodes the uuencoded block at the start of `text` (`size` bytes) into `output`, which has room
// for `size` bytes: no line, however large its count character, writes past it. Returns the
// number of bytes decoded, or -1 when the block has no "begin <mode>" line or a line is longer
// than 127 bytes. `fileName` receives the name of the "begin" line (empty without one).
int64_t uudecode(const char* text, uint8_t* output, std::string* fileName, uint64_t size);

// Percent-decodes a data URL's data part as browsers do: "%" and two hexadecimal digits become that
// byte (a zero byte too: UTF-16 text is half zero bytes); any other "%" stays as written, and so
// does the byte after it.
std::string DataUrlPercentDecode(const char* text, size_t length);

// Whether a data URL's media-type part (between "data:" and the first ",") marks its data as
// base64: it ends with ";", any number of blanks and "base64" in any case, blanks after it allowed.
// Without the mark the percent-decoded data are the object as they stand.
bool DataUrlMarkedBase64(std::string_view mediaType);

// The data URLs in the attribute values of one tag (as the tag scanner stores it), read as
// browsers read them: each value in double quotes, single quotes or unquoted, its character
// references decoded, tabs and line ends removed. A URL begins at the start of a value or at a
// "data:" that follows a byte no scheme holds; it ends at the end of the value, at the next data
// URL, or at the quote that opened it inside the value. A value that begins with a data URL of a
// page (a markup media type) is that one URL to its end: to a browser the others are bytes of its
// page, which the page's own scan reads.
std::vector<std::string> DataUrlsOfTag(const std::string& tag);

// Decodes base64 the way the payload scans do: characters outside the alphabet, "=" included,
// are skipped wherever they stand. Returns the number of bytes written to `output`, which needs
// room for `length` bytes.
uint64_t EmbeddedBase64Decode(const char* text, uint64_t length, uint8_t* output);

// Every data URL of one tag, decoded and scanned: the data percent-decoded, then base64-decoded
// when the media type says so, then read in the encoding its charset parameter names when no
// byte-order mark says otherwise, the same for both forms. A URL whose media type is markup is
// scanned as a document of that type. Every payload gets the nested scan, the engine's included,
// whatever its first bytes; data that decode to no byte are scanned as an empty object. 14 when the
// tag holds no usable data URL, or when the scan's limit of nested objects ends the walk; else the
// first nested result that is neither 0 nor 14, or 0; 1 when memory runs out.
int HTML_data(int slot, const std::string& tag, VsaScanOptions* options);

// The scan every nested object shares (base64 objects, uuencoded blocks, data URLs, srcdoc
// documents): the bytes scanned through the buffer scan under `objectName`, with a scan
// information of their own whose first content entry says what kind of payload they were, and the
// host's MIME and active-content requests of `options` (VsaNestedActionFlags). `extensionName`,
// when given, names the file the extension comes from, for the content checks alone with
// `extensionForContentOnly` (see VsaScanBuffer); `charset`, when given, the label of the encoding
// a container names for the bytes (see VsaScanBuffer). On -6 and -2 the nested detection's name
// becomes the blocking reason of `options`. Returns the nested result, or 1 when memory runs out;
// 14 without a scan when the scan running on this thread has already looked into
// VSA_NESTED_OBJECT_LIMIT nested objects (VsaNestedObjectLimitReached then tells its walks to end).
int VsaScanEmbedded(int slot, VsaScanOptions* options, const char* objectName, const char* contentText,
                    const char* mimeType, const uint8_t* data, uint64_t length, const char* extensionName = nullptr,
                    bool extensionForContentOnly = false, const char* charset = nullptr);

// What a uudecoded object's name carries behind the file name of its "begin" line, in reports
// and traces only: its extension is the file name's.
inline constexpr char kUudecodedSuffix[] = "(uudecoded)";
