// The MIME sniffer of secure MIME mode: the web's rules for identifying a resource of unknown type
// (with scripting allowed), run over the first 1024 bytes against five signature tables in a fixed
// order: the web's four, then the document formats the web has no row for. It keeps no state and
// allocates nothing; every result is a constant text.
#include "content/mime_sniff.h"

#include <cstddef>

namespace {

constexpr size_t kHeaderMax = 1024;

enum : unsigned { kSkipWhitespace = 1u, kTagTerminated = 2u };

struct Signature {
  const char* pattern;  // bytes, not a C string: `length` of them
  const char* mask;     // NULL: compared byte for byte
  const char* type;
  size_t length;
  unsigned flags;
};

bool is_whitespace(uint8_t b) { return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20; }
// Here any whitespace byte ends a tag, not only the blank.
bool is_tag_terminator(uint8_t b) { return is_whitespace(b) || b == '>'; }
bool is_binary(uint8_t b) { return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F); }

// Upper-case letters are masked with 0xDF, so that their lower-case forms match too.
constexpr char kM2[] = "\xFF\xDF";
constexpr char kHtmlMask5[] = "\xFF\xDF\xDF\xDF\xDF";
constexpr char kHtmlMask6[] = "\xFF\xDF\xDF\xDF\xDF\xDF";
constexpr char kHtmlMask7[] = "\xFF\xDF\xDF\xDF\xDF\xDF\xDF";
constexpr char kDoctypeMask[] = "\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF";
constexpr char kH1Mask[] = "\xFF\xDF\xFF";

constexpr unsigned kHtml = kSkipWhitespace | kTagTerminated;

constexpr Signature kScriptable[] = {
    {"<!DOCTYPE HTML", kDoctypeMask, "text/html", 14, kHtml},
    {"<HTML", kHtmlMask5, "text/html", 5, kHtml},
    {"<HEAD", kHtmlMask5, "text/html", 5, kHtml},
    {"<SCRIPT", kHtmlMask7, "text/html", 7, kHtml},
    {"<IFRAME", kHtmlMask7, "text/html", 7, kHtml},
    {"<H1", kH1Mask, "text/html", 3, kHtml},
    {"<DIV", kHtmlMask5, "text/html", 4, kHtml},
    {"<FONT", kHtmlMask5, "text/html", 5, kHtml},
    {"<TABLE", kHtmlMask6, "text/html", 6, kHtml},
    {"<A", kM2, "text/html", 2, kHtml},
    {"<STYLE", kHtmlMask6, "text/html", 6, kHtml},
    {"<TITLE", kHtmlMask6, "text/html", 6, kHtml},
    {"<B", kM2, "text/html", 2, kHtml},
    {"<BODY", kHtmlMask5, "text/html", 5, kHtml},
    {"<BR", kHtmlMask5, "text/html", 3, kHtml},
    {"<P", kM2, "text/html", 2, kHtml},
    {"<!--", nullptr, "text/html", 4, kHtml},
    {"<?xml", nullptr, "text/xml", 5, kSkipWhitespace},
    {"%PDF-", nullptr, "application/pdf", 5, 0},
};

constexpr Signature kByteOrderMarks[] = {
    {"\xFE\xFF", nullptr, "text/plain", 2, 0},
    {"\xFF\xFE", nullptr, "text/plain", 2, 0},
    {"\xEF\xBB\xBF", nullptr, "text/plain", 3, 0},
};

constexpr char kRiffMask[] = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF";

constexpr Signature kContainers[] = {
    {"%!PS-Adobe-", nullptr, "application/postscript", 11, 0},
    {"OggS\x00", nullptr, "application/ogg", 5, 0},
    {"RIFF\x00\x00\x00\x00WAVE", kRiffMask, "audio/x-wave", 12, 0},
    {"\x1A\x45\xDF\xA3", nullptr, "video/webm", 4, 0},
    {"Rar!\x1A\x07\x00", nullptr, "application/x-rar-compressed", 7, 0},
    {"PK\x03\x04", nullptr, "application/zip", 4, 0},
    {"\x1F\x8B\x08", nullptr, "application/x-gzip", 3, 0},
};

constexpr Signature kImages[] = {
    {"RIFF\x00\x00\x00\x00WEBPVP", kRiffMask, "image/webp", 14, 0},
    {"GIF87a", nullptr, "image/gif", 6, 0},
    {"GIF89a", nullptr, "image/gif", 6, 0},
    {"\x89PNG\x0D\x0A\x1A\x0A", nullptr, "image/png", 8, 0},
    {"\xFF\xD8\xFF", nullptr, "image/jpeg", 3, 0},
    {"BM", nullptr, "image/bmp", 2, 0},
    {"\x00\x00\x01\x00", nullptr, "image/vnd.microsoft.icon", 4, 0},
};

// Formats the web's tables leave out but SAP landscapes exchange every day: compound documents
// (Office 97-2003 files, Outlook messages, encrypted Office Open XML packages), TIFF in both byte
// orders and RTF. Searched after every other table, so no type named above changes; RTF is text,
// so its row must come before the text-or-binary decision.
constexpr Signature kDocuments[] = {
    {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", nullptr, "application/x-ole-storage", 8, 0},
    {"II*\x00", nullptr, "image/tiff", 4, 0},
    {"MM\x00*", nullptr, "image/tiff", 4, 0},
    {"{\\rtf", nullptr, "text/rtf", 5, 0},
};

bool matches(const Signature& s, const uint8_t* header, size_t length) {
  size_t at = 0;
  if (s.flags & kSkipWhitespace) {
    while (at < length && is_whitespace(header[at])) ++at;
  }
  if (length - at < s.length) return false;
  for (size_t i = 0; i < s.length; ++i) {
    const uint8_t b = s.mask ? static_cast<uint8_t>(header[at + i] & static_cast<uint8_t>(s.mask[i])) : header[at + i];
    if (b != static_cast<uint8_t>(s.pattern[i])) return false;
  }
  if (s.flags & kTagTerminated) {
    const size_t next = at + s.length;
    if (next >= length || !is_tag_terminator(header[next])) return false;
  }
  return true;
}

template <size_t N>
const char* first_match(const Signature (&table)[N], const uint8_t* header, size_t length) {
  for (const Signature& s : table) {
    if (matches(s, header, length)) return s.type;
  }
  return nullptr;
}

}  // namespace

const char* MimeSniff(const uint8_t* data, uint64_t length) {
  const size_t n = data ? static_cast<size_t>(length < kHeaderMax ? length : kHeaderMax) : 0;
  if (const char* type = first_match(kScriptable, data, n)) return type;
  if (const char* type = first_match(kByteOrderMarks, data, n)) return type;
  if (const char* type = first_match(kContainers, data, n)) return type;
  if (const char* type = first_match(kImages, data, n)) return type;
  if (const char* type = first_match(kDocuments, data, n)) return type;
  for (size_t i = 0; i < n; ++i) {
    if (is_binary(data[i])) return "application/octet-stream";
  }
  return "text/plain";
}
