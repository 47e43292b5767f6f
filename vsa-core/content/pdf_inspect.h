// PDF documents read as PDF readers read them: whether the names of any object (at the top level
// or inside an object stream) hold one of a list of keys (actions, scripts, forms, rich media,
// embedded scripts), and whether the document refers to an encryption dictionary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// Bound of the bytes decoded from the object streams of one document when no size limit is set.
inline constexpr uint64_t VSA_PDF_INFLATE_DEFAULT = 64ull << 20;

// PDFscan's answer when a limit kept part of the document that readers read from being read: the
// decoding budget stopped an object stream, the objects overlap one another beyond the reading
// allowance, or object streams need one another too deep. Its active content cannot be excluded.
inline constexpr int VSA_PDF_UNREAD = 2;

// Looks for the keys of `keys` (a list ending with NULL) among the names of every object: every
// labelled object of the file and every object of an object stream, keys and name values at any
// depth, never the text of strings. 1 a key was found (*foundIndex holds its index), 0 none,
// VSA_PDF_UNREAD a limit stopped the reading (see above), -1 memory ran out (no verdict). The
// caller sets *foundIndex to -1.
// Object streams are decoded through their standard filters (and decrypted, when the document
// opens with the empty user password) up to `inflateLimit` bytes in all.
int PDFscan(const uint8_t* document, uint64_t length, const char* const* keys, int* foundIndex,
            uint64_t inflateLimit = VSA_PDF_INFLATE_DEFAULT);
// The index of the first key of the list found among the names of the objects of the text
// (`length` bytes), or -1.
int PDFscanExamineObject(char* text, const char* const* keys, uint64_t length);
// A new malloc'ed copy of the first "<<" ... ">>" of text (nested dictionaries included), or NULL.
char* PDFExtractDictionary(const char* text);
// Decodes the #xx escapes of names inside the dictionary text in place. 0, or -1 without memory.
int PDFCanonicalizeName(char* dictionary);
// The data of the streams whose objects begin before `window`, from the line end after "stream"
// to the end of the data, as PDFscan finds them (by the walk over the file and at the offsets the
// cross-reference sections give), as [start, end) offsets in file order. false when a limit or
// memory stopped the reading, so that streams may be missing.
bool PDFStreamDataSpans(const uint8_t* document, uint64_t length, uint64_t window,
                        std::vector<std::pair<uint64_t, uint64_t>>* spans);
// 1 the trailer that readers use names an encryption dictionary, 0 not, VSA_PDF_UNREAD the file's
// objects could not be read within the reading allowance (an object of its own bytes outran it),
// -1 memory ran out.
int PDF_IsEncrypted(const uint8_t* document, uint64_t length);
// 1 the encryption dictionary the trailer refers to was found, 0 no "/Encrypt" after the last
// "trailer", -1 otherwise.
int PDF_IsPasswordProtected(const uint8_t* document, uint64_t length);
