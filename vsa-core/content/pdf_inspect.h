// PDF documents read as text: whether an object dictionary holds one of a list of keys (actions,
// scripts, forms, rich media, embedded scripts), including the objects packed into compressed
// object streams, and whether the document refers to an encryption dictionary.
#pragma once

#include <cstddef>
#include <cstdint>

// Bound of the bytes decoded from the object streams of one document when no size limit is set.
inline constexpr uint64_t VSA_PDF_INFLATE_DEFAULT = 64ull << 20;

// Looks for the keys of `keys` (a list ending with NULL) in every object dictionary. 1 a key was
// found (*foundIndex holds its index), 0 none, -1 memory for an object copy could not be had. The
// caller sets *foundIndex to -1. Object streams are decoded through their standard filters (and
// decrypted, when the document opens with the empty user password) up to `inflateLimit` bytes in all.
int PDFscan(const uint8_t* document, uint64_t length, const char* const* keys, int* foundIndex,
            uint64_t inflateLimit = VSA_PDF_INFLATE_DEFAULT);
// The index of the first key of the list found in the first dictionary of the object text
// (modifiable, `length` bytes plus a terminator), or -1.
int PDFscanExamineObject(char* text, const char* const* keys, uint64_t length);
// A new malloc'ed copy of the first "<<" ... ">>" of text (nested dictionaries included), or NULL.
char* PDFExtractDictionary(const char* text);
// Decodes the #xx escapes of names inside the dictionary text in place. 0, or -1 without memory.
int PDFCanonicalizeName(char* dictionary);
// 1 when the last "trailer" is followed by "/Encrypt" or a cross-reference stream dictionary
// holds "/Encrypt", else 0.
int PDF_IsEncrypted(const uint8_t* document, uint64_t length);
// 1 the encryption dictionary the trailer refers to was found, 0 no "/Encrypt" after the last
// "trailer", -1 otherwise.
int PDF_IsPasswordProtected(const uint8_t* document, uint64_t length);
