// The XML parse that tells XML, HTML and SVG apart in objects that libmagic calls something else.
#pragma once

#include <cstdint>

// 0 XML, 2 HTML, 3 SVG (the 1024-byte buffers are rewritten for each), 1 not recognised (buffers
// unchanged), -1 the parse could not be tried.
int QFValidateXMLBuffer(const uint8_t* data, uint64_t length, char* mimeType, char* description);
