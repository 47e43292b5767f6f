// Text helpers shared by the whole system: ASCII-only case folding, the wildcard matcher behind
// the MIME and extension lists, header-field and quoted-text extraction, a strided byte search
// for the format recognisers, and conversions of paths into names. All of them are reentrant.
// Strings are 8-bit; "case" means the letters A to Z only, whatever the process locale says.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// The C library exports functions of the same names with locale-dependent folding. Ours live in
// namespace qf so that neither copy interposes the other (both host libraries are loaded into a
// process that also uses the C library's), and a caller says which one it means.
namespace qf {

// 0 when equal after folding A-Z, else the difference of the first differing folded bytes taken
// as signed characters.
int strcasecmp(const char* a, const char* b);
// The same over at most n bytes, stopping after a terminating NUL.
int strncasecmp(const char* a, const char* b, size_t n);
// First occurrence of needle in haystack without regard to case; the haystack for an empty needle.
const char* strcasestr(const char* haystack, const char* needle);
char* strcasestr(char* haystack, const char* needle);

// A new malloc'ed copy of the first n bytes of s (fewer when s ends earlier), terminated; NULL
// when memory runs out. Free with free().
char* strndup(const char* s, size_t n);
// Formats into a new malloc'ed string stored in *out; the length, or -1 (nothing stored).
int asprintf(char** out, const char* format, ...) __attribute__((format(printf, 2, 3)));
int vasprintf(char** out, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

}  // namespace qf

// 1 when s ends with suffix (case-sensitive), else 0.
int HlpEndsWith(const char* s, const char* suffix);

// '*' matches any run of characters, '?' one character; without caseSensitive A-Z are folded.
// The character `stop` ends text and pattern like a NUL. A '*' or '?' in the text is an ordinary
// character of the text.
bool WildcardMatch(const char* text, const char* pattern, int caseSensitive, char stop);

// Finds pattern in buffer comparing every (stride + 1)-th byte (stride 0: a plain search,
// stride 1: every second byte, as in 16-bit text). Returns a non-NULL pointer for the first
// match and NULL when there is none; callers test only for NULL. An empty pattern or a negative
// stride finds nothing.
const uint8_t* _FindBinaryPattern(const uint8_t* buffer, size_t length, const uint8_t* pattern,
                                  size_t patternLength, int stride);

// Skips leading and cuts trailing white space in place; returns the first non-blank character.
char* HlpTrim(char* s);

// Longest field name HlpGetHeaderValue / HlpGetHeaderIntValue search for, ": " included.
inline constexpr size_t QF_HEADER_NAME_MAX = 111;

// Finds the first "<name>: " in text and copies the run of printable characters after it into
// out, at most outSize - 1 of them, always terminated (header values come from remote servers).
// Returns the position in text after the whole run; when the field is missing (or the name is
// too long) out becomes empty and out is returned.
const char* HlpGetHeaderValue(const char* text, const char* name, char* out, size_t outSize);
// The run of decimal digits after "<name>: " as a number (no sign; an empty run gives 0; a value
// beyond INT_MAX gives INT_MAX); defaultValue when the field is missing.
int HlpGetHeaderIntValue(const char* text, const char* name, int defaultValue);

// Copies the first double-quoted text within the first length - 1 characters of text into out
// (which must hold length bytes) and returns its length plus one, or 0 when there is none.
// *end (when end is not NULL) is left after the last character examined. A quote at position 0
// never opens, and a quote preceded by a backslash does not close. text must be terminated.
size_t HlpGetQuotedText(const char* text, size_t length, char* out, char** end);

// 1 when every byte is a printable ASCII character (1 for length 0), else 0.
int HlpIsPrintable(const uint8_t* data, size_t length);

// Size of the buffer HlpPathToName needs.
inline constexpr size_t QF_PATH_TO_NAME_OUT = 261;
// Copies path with every '\\', ':' and '/' replaced by '_' (at most 258 characters when the path
// has 260 or more), followed by two NULs; returns the end of the copy. The result is a single
// file name, so it can name a file inside another directory.
char* HlpPathToName(const char* path, char* out);
// Copies s with every '\\' doubled (out must hold 2 * strlen(s) + 1 bytes); returns the NUL.
char* HlpEscapeBackslashes(const char* s, char* out);
// Copies at most n - 1 units of a terminated 16-bit string: units below 128 as themselves, any
// other unit as '?', a surrogate pair as one '?'. Terminated; returns the characters written
// minus one (-1 for n == 0, when nothing is written).
int HlpWideToAscii(const uint16_t* source, char* out, size_t n);

// Reply type word of the scan and control replies: jobId + 0x8002, modulo 2^32.
uint32_t SeaReplyType(uint32_t jobId);
