// The markup scanner shared by the script, event-handler and data-URL checks: a tag-by-tag walk
// over HTML, SVG or XML that never parses the document, the test for a keyword that stands apart
// from its neighbours, removal of double-quoted values and decoding of character references.
#pragma once

#include <cstddef>
#include <cstdint>

// Blank, tab, line feed, form feed, carriage return and "/". The zero byte is not a delimiter.
bool VsaIsMarkupDelimiter(unsigned char c);

// What the tag scanner carries from one call to the next over the same text. A walk starts from
// a value-initialised object; only tagsInRawText and xmlDocument are the caller's to set.
struct MarkupWalk {
  // Read the tags inside raw-text elements as everywhere else (for checks that look for
  // payloads wherever they stand).
  bool tagsInRawText = false;
  // The text is an XML document by its type or name (XHTML, SVG, other XML): a "<" before a byte
  // of 0x80 or above opens a tag, as an XML name may begin with a letter beyond ASCII, and no
  // element holds raw text.
  bool xmlDocument = false;
  // Kept by the scanner: the svg and math elements open, and whether the text declared itself
  // XML ("<?xml ...?>"), which knows no raw-text elements.
  uint32_t foreign = 0;
  bool xml = false;
};

// Reads the next complete tag from text[*position] on into *tag (a malloc'ed buffer of at least
// `capacity` bytes that the scanner may grow with realloc; it always holds a terminated string).
// 1 a tag is in the buffer (*count holds its length) and *position is on its ">"; 0 the end of
// the text was reached (a tag begun but not finished is dropped); -1 a missing buffer or a failed
// resize. Line ends inside a tag become one blank, except inside a value in double or single
// quotes (opened after "="), where they are part of the value and kept as written; a zero byte and
// a second "<" outside quotes are not stored. Every other byte, control bytes, DEL and bytes of
// 0x80 and above included, is kept in the name or value it falls in, as browsers keep it: no byte
// discards a tag.
//
// A "<" opens a tag only where a browser's tokenizer opens one: before an ASCII letter (a start
// tag), "/" (an end tag), "!" or "?", and in an XML document (walk->xmlDocument) also before a
// byte of 0x80 or above. Any other "<" (before a blank, a digit, "=", a quote, a control byte, a
// byte of 0x80 or above in HTML, or the end of the text) is text: the walk goes on with the next
// byte, so a quote after it opens no value.
//
// Tokenizing follows browsers where a difference would hide markup: "<!" not followed by "--",
// "<?" and "</" followed by no letter open a bogus comment that ends at its first ">" (quotes
// mean nothing there); "<!--" opens a comment only at the start of a tag; a double quote opens a
// value only where a value begins (after "=", blanks allowed); and the text of the raw-text
// elements of HTML (script, style, textarea, title, xmp, iframe, noembed, noframes, noscript)
// holds no tags: after such a start tag *position moves to the element's end tag (or to the end
// of the text). Inside svg and math, in a text that declared itself XML and in an XML document
// (walk->xmlDocument), these names are ordinary elements whose content is markup, and their tags
// are read as all others (so too when walk->tagsInRawText is set). Inside svg and math,
// "<![CDATA[" opens a section of text that ends at its first "]]>" (elsewhere it is a bogus
// comment). Without `walk` each call stands alone and reads HTML.
int getNextTag(const char* text, uint64_t length, uint64_t* position, char** tag, uint64_t* count,
               uint64_t capacity, MarkupWalk* walk = nullptr);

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
// would decode to a zero byte or above U+10FFFF stays as text. Named references are those browsers
// know, written with their ";" (content/html_entities.h); names are case-sensitive.
size_t DecodeHtmlEntities(char* text, const char* source);

// Decodes the character references of a whole tag in place for the checks that read its
// double-quoted values afterwards: as DecodeHtmlEntities, except that a reference to a double
// quote becomes "'". A browser finds where a value ends before it decodes the value, so a
// "&quot;" never ends one, and a decoded quote must not end or open one here either.
size_t DecodeTagReferences(char* tag);
