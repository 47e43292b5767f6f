// The decoders of the Encoding standard for the legacy encodings a browser reads pages in: the
// single-byte encodings, Shift_JIS, EUC-JP, ISO-2022-JP, EUC-KR, Big5, GBK and gb18030. Each
// decodes as the standard's algorithm does, error handling included: which bytes an error takes,
// an ASCII byte that ends a sequence given back to the text, a sequence cut off by the end of the
// text read as one U+FFFD (everything before and after it kept), ISO-2022-JP's escape states and
// gb18030's four-byte ranges. The tables come from the standard's indexes (generated at build
// time). One pass over the bytes, no allocation per byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Whether `encoding` (one of the standard's names, as VsaEncodingOfLabel gives them) has a
// decoder here. UTF-8, UTF-16, replacement and x-user-defined have none.
bool VsaHasLegacyDecoder(std::string_view encoding);

// The bytes in `encoding` as UTF-8 in *utf8, each error as U+FFFD. False (and *utf8 untouched)
// when the encoding has no decoder here. The output is at most three times the input and three
// bytes.
bool VsaLegacyDecode(std::string_view encoding, std::string_view bytes, std::string* utf8);

// The ASCII bytes of the text that the decoder does not give back as themselves, one bit per byte
// of the text (bit i % 64 of word i / 64): bytes it takes into a character of several bytes or an
// error, the bytes of an ISO-2022-JP escape sequence and those it reads as other characters there.
// Every other ASCII byte reads as itself. True when it marks any; false (and *bits empty) as well
// when the encoding has no decoder here.
bool VsaAsciiNotKept(std::string_view encoding, std::string_view bytes, std::vector<uint64_t>* bits);
