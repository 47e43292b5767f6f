// The archive MIME types whose engine requests get the longer archive time-out.
#include <iterator>

#include "content/mime_policy.h"
#include "runtime/strings.h"

namespace {

// Compared as case-insensitive substrings of the MIME type, in this order.
constexpr const char* kArchiveMimeTypes[] = {
    "application/zip",
    "application/x-gzip",
    "application/x-bzip2",
    "application/x-lzip",
    "application/x-lzma",
    "application/x-lzop",
    "application/x-xz",
    "application/x-compress",
    "application/x-7z-compressed",
    "application/x-ace-compressed",
    "application/x-astrotite-afa",
    "application/x-alz-compressed",
    "application/vnd.android.package-archive",
    "application/x-arj",
    "application/vnd.ms-cab-compressed",
    "application/x-cfs-compressed",
    "application/x-dar",
    "application/x-dgc-compressed",
    "application/x-apple-diskimage",
    "application/x-gca-compressed",
    "application/x-lzh",
    "application/x-lzx",
    "application/x-rar-compressed",
    "application/x-rar",
    "application/x-stuffit",
    "application/x-stuffitx",
    "application/x-gtar",
    "application/zip",
    "application/x-zoo",
    "application/x-par2",
    "application/sar",
    "application/x-jar",
    "application/vnd.ms-word",
    "application/vnd.ms-excel",
    "application/vnd.ms-powerpoint",
    "application/java-archive",
};
// The count pins the table's size, so adding or removing a type means changing this number too.
static_assert(std::size(kArchiveMimeTypes) == 36);

}  // namespace

// Substring matching lets a type carrying extra text still match, so "Application/Zip;
// charset=binary" hits the "application/zip" entry; it also makes "application/x-rar" match any
// type that contains it.
bool VsaIsArchiveMimeType(const char* mimeType) {
  // A missing type is never an archive, so the caller keeps its normal engine time-out.
  if (!mimeType) return false;
  for (const char* type : kArchiveMimeTypes) {
    // The first entry found returns true; the order changes only how many comparisons run, not the
    // result.
    if (qf::strcasestr(mimeType, type)) return true;
  }
  return false;
}
