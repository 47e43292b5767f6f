// Single-file compression formats between open files: gzip (RFC 1952) through zlib's inflate, and
// the .Z format of the Unix compress program. Each call reports through its own result; nothing
// here writes to the standard streams or ends the process, because vsa-core runs inside the SAP
// host's processes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// gzip member header. Owned by the caller, released with GzipFreeHeader (texts included).
struct GzipHeader {
  uint8_t method;
  uint8_t flags;
  uint32_t mtime;
  uint8_t extraFlags;
  uint8_t os;
  uint16_t extraLength;  // with FEXTRA (0x04)
  uint8_t* extra;
  char* name;            // with FNAME (0x08)
  char* comment;         // with FCOMMENT (0x10)
  uint16_t headerCrc;    // with FHCRC (0x02)
};

inline constexpr uint8_t GZIP_FHCRC = 0x02;
inline constexpr uint8_t GZIP_FEXTRA = 0x04;
inline constexpr uint8_t GZIP_FNAME = 0x08;
inline constexpr uint8_t GZIP_FCOMMENT = 0x10;

// Reads the header at the file's position: none when the magic bytes are not 0x1F 0x8B or any
// read comes up short.
GzipHeader* GzipReadHeader(FILE* in);
void GzipFreeHeader(GzipHeader* header);

enum GzipResult : int {
  GZIP_OK = 0,
  GZIP_INIT_FAILED = 1,
  GZIP_READ_ERROR = 2,
  GZIP_CORRUPT = 3,    // also: a preset dictionary required, memory or stream errors
  GZIP_WRITE_ERROR = 4,
  GZIP_TRUNCATED = 5,  // the input ended before the end of the gzip stream
};

// Inflates the gzip data at the input's position into `out`.
int GzipDecompress(FILE* in, FILE* out);

enum CompressResult : int {
  COMPRESS_OK = 0,
  COMPRESS_NOT_COMPRESSED = 1,  // no .Z magic (an empty input is this too, without a message)
  COMPRESS_CORRUPT = 2,         // a code the dictionary cannot have
  COMPRESS_READ_ERROR = 3,
  COMPRESS_TOO_MANY_BITS = 4,   // more than 16-bit codes
  COMPRESS_WRITE_ERROR = 5,
};

// Decompresses .Z data from `inFd` to `outFd`. The texts the compress program would print go to
// `messages` (and the trace), with `inName` and `outName` ("stdin" and "stdout" when NULL).
int CompressDecompress(int inFd, int outFd, const char* inName, const char* outName, std::string* messages);

// Prints num / den as a percentage with two decimals ("1.00%" for 1 and 100; "100.00%" when den
// is 0 or less).
void CompressPrintRatio(FILE* stream, int64_t num, int64_t den);
