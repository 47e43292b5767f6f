// The markup scanner shared by the script, event-handler and data-URL checks: a tag-by-tag walk
// over HTML, SVG or XML that never parses the document, the test for a keyword that stands apart
// from its neighbours, removal of double-quoted values and decoding of character references.
#pragma once

#include <cstddef>
#include <cstdint>

// Blank, tab, line feed, form feed, carriage return and "/". The zero byte is not a delimiter.
bool VsaIsMarkupDelimiter(unsigned char c);

// Reads the next complete tag from text[*position] on into *tag (a malloc'ed buffer of at least
// `capacity` bytes that the scanner may grow with realloc; it always holds a terminated string).
// 1 a tag is in the buffer (*count holds its length) and *position is on its ">"; 0 the end of
// the text was reached (a tag begun but not finished is dropped); -1 a missing buffer or a failed
// resize. Line ends inside a tag become one blank; a control byte discards the partial tag.
int getNextTag(const char* text, uint64_t length, uint64_t* position, char** tag, uint64_t* count,
               uint64_t capacity);

// 1 when the keyword of `keywordLength` bytes at `position` of text (textLength bytes) stands
// apart: before it the start, a delimiter, "'", a double quote or "="; after it the end, a
// delimiter, "=", a double quote, ":" or "'".
int VsaIsIsolatedKeyword(const char* text, size_t textLength, size_t position, size_t keywordLength);

// Copies text without the contents of its double-quoted values (the quotes stay) into output,
// which has room for length + 1 bytes; a quote at position 0 opens nothing. The output is
// terminated; returns the number of bytes written.
size_t removeQuotedText(const char* text, size_t length, char* output);

// Decodes the character references of the terminated string `source` into text (in place when
// source is NULL) and returns the decoded length, which is never larger than the source's.
// Numeric references follow the C conversion rules of a 32-bit unsigned long; a reference that
// would decode to a zero byte or above U+10FFFF stays as text. Names are case-sensitive.
size_t DecodeHtmlEntities(char* text, const char* source);
