// Compound documents are read with libgsf's MS-OLE reader over the object in memory, their
// workbook and presentation streams with the record walks of office_records; OOXML packages with
// minizip through the runtime's memory file functions.
#include "content/office_check.h"

#include <dlfcn.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-utils.h>
#include <re2/re2.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "content/office_records.h"
#include "content/opc_package.h"
#include "content/word_fields.h"
#include "runtime/log.h"
#include "runtime/strings.h"
#include "runtime/zip.h"

namespace {

constexpr const char* kMacroNames[] = {"Macros", "_VBA_PROJECT_CUR", "_VBA_PROJECT", nullptr};
constexpr const char* kObjectPoolNames[] = {"ObjectPool", nullptr};
constexpr const char* kEncryptedNames[] = {"EncryptedSummary", nullptr};

void initGsf() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The GObject types libgsf registers stay registered in GLib when vsa-core, and libgsf with it,
    // is unloaded; a libgsf loaded again would register them anew and crash the host. It is kept
    // loaded for the life of the process instead.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&gsf_init), &info) != 0 && info.dli_fname) {
      dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
    gsf_init();
  });
}

template <typename T>
struct GUnref {
  T* p;
  explicit GUnref(T* object) : p(object) {}
  ~GUnref() {
    if (p != nullptr) g_object_unref(p);
  }
  GUnref(const GUnref&) = delete;
  GUnref& operator=(const GUnref&) = delete;
};

enum class Walk { kNotFound, kFound, kStopped };

bool nameHas(const char* name, const char* const* words) {
  for (const char* const* w = words; *w != nullptr; ++w) {
    if (std::strstr(name, *w) != nullptr) return true;
  }
  return false;
}

// Excel names the storage of each embedded object "MBD" and eight hex digits.
bool isExcelObjectStorage(const char* name) {
  if (std::strncmp(name, "MBD", 3) != 0 || std::strlen(name) != 11) return false;
  for (const char* c = name + 3; *c != '\0'; ++c) {
    if (std::isxdigit(static_cast<unsigned char>(*c)) == 0) return false;
  }
  return true;
}

// A stream of the document read through libgsf, a piece at a time.
VsaOleStream gsfStream(GsfInput* input) {
  VsaOleStream s;
  const gsf_off_t size = gsf_input_size(input);
  s.size = size > 0 ? static_cast<uint64_t>(size) : 0;
  s.read = [input](uint64_t offset, size_t n, uint8_t* out) {
    // gsf_input_seek reports failure as TRUE.
    if (gsf_input_seek(input, static_cast<gsf_off_t>(offset), G_SEEK_SET)) return false;
    return gsf_input_read(input, n, out) != nullptr;
  };
  return s;
}

// The streams in which Excel and PowerPoint keep macros, objects and encryption; 1 when the stream
// `name` of storage `dir` holds what `kind` looks for.
int streamFinds(GsfInfile* dir, const char* name, GsfInput* stream, int kind) {
  const bool workbook = std::strcmp(name, "Workbook") == 0 || std::strcmp(name, "Book") == 0;
  if (workbook) return VsaBiffFinds(gsfStream(stream), kind);
  if (std::strcmp(name, "PowerPoint Document") != 0) return 0;
  const VsaOleStream document = gsfStream(stream);
  if (VsaPptFinds(document, kind) == 1) return 1;
  if (kind != VSA_OLE_ENCRYPTED) return 0;
  GUnref<GsfInput> user(gsf_infile_child_by_name(dir, "Current User"));
  return user.p != nullptr && VsaPptCryptSession(document, gsfStream(user.p)) == 1 ? 1 : 0;
}

// Depth first, in listing order. A storage met twice or a nesting deeper than the bound ends the
// whole walk: a crafted directory must not make it endless.
Walk walkStorage(GsfInfile* dir, const std::string& path, int depth, int kind, const char* const* words,
                 std::set<std::string>* visited) {
  if (depth > VSA_OLE_MAX_DEPTH) {
    QFTrcLog(QF_TRC_ERROR, "VsaSearchOleStorage(): storages nest deeper than %d levels at %s - walk ended",
             VSA_OLE_MAX_DEPTH, path.c_str());
    return Walk::kStopped;
  }
  const int n = gsf_infile_num_children(dir);
  for (int i = 0; i < n; ++i) {
    const char* name = gsf_infile_name_by_index(dir, i);
    if (name == nullptr) continue;
    if (nameHas(name, words)) return Walk::kFound;
    GUnref<GsfInput> child(gsf_infile_child_by_index(dir, i));
    if (child.p == nullptr) continue;
    if (!GSF_IS_INFILE(child.p) || gsf_infile_num_children(GSF_INFILE(child.p)) < 0) {
      if (streamFinds(dir, name, child.p, kind) == 1) return Walk::kFound;
      continue;
    }
    if (kind == VSA_OLE_OBJECTPOOL && isExcelObjectStorage(name)) return Walk::kFound;
    std::string childPath = path + name + "/";
    if (!visited->insert(childPath).second) {
      QFTrcLog(QF_TRC_ERROR, "VsaSearchOleStorage(): storage %s met twice - walk ended", childPath.c_str());
      return Walk::kStopped;
    }
    const Walk r = walkStorage(GSF_INFILE(child.p), childPath, depth + 1, kind, words, visited);
    if (r != Walk::kNotFound) return r;
  }
  return Walk::kNotFound;
}

// The patterns of DDE fields and links; in RE2 "\<" and "\>" are the characters themselves.
const RE2* const* ddePatterns() {
  static const RE2 p1(R"(\>[^<]*[Dd][Dd][Ee]\s[^>]*\<)");
  static const RE2 p2(R"(\<\s*ddeLink\s.*\>)");
  static const RE2 p3(R"(\>[^<]*[Dd][Dd][Ee][Aa][Uu][Tt][Oo]\s[^>]*\<)");
  static const RE2* const all[] = {&p1, &p2, &p3, nullptr};
  return all;
}

bool isMainPart(const char* name) {
  return HlpEndsWith(name, "document.xml") || HlpEndsWith(name, "workbook.xml") ||
         HlpEndsWith(name, "presentation.xml");
}

bool startsWithNoCase(const char* name, const char* prefix) {
  return qf::strncasecmp(name, prefix, std::strlen(prefix)) == 0;
}

// The parts besides the document in which Word keeps fields that it updates: headers, footers
// ("word/header1.xml", ...), footnotes, endnotes and comments. Part names of a package compare
// without regard to case.
bool isWordFieldPart(const char* name) {
  if (startsWithNoCase(name, "word/header") || startsWithNoCase(name, "word/footer")) {
    const size_t n = std::strlen(name);
    return n > 4 && qf::strcasecmp(name + n - 4, ".xml") == 0 && std::strchr(name + 5, '/') == nullptr;
  }
  return qf::strcasecmp(name, "word/footnotes.xml") == 0 || qf::strcasecmp(name, "word/endnotes.xml") == 0 ||
         qf::strcasecmp(name, "word/comments.xml") == 0;
}

constexpr char kExternalLinks[] = "xl/externalLinks/";

struct ZipCloser {
  unzFile zip;
  ~ZipCloser() {
    if (zip != nullptr) unzClose(zip);
  }
};

// Reads the current member whole. The part is read whole, so its declared size is bounded before
// anything is allocated; false (traced) when it is larger than `readLimit` or cannot be read.
bool readMember(unzFile zip, const char* member, const unz_file_info& info, uint64_t readLimit, std::string* part) {
  if (info.uncompressed_size > readLimit) {
    QFTrcLog(QF_TRC_ERROR, "%s(): %s declares %lu bytes, more than the %llu that are read - not checked", "hasDDE", member,
             static_cast<unsigned long>(info.uncompressed_size), static_cast<unsigned long long>(readLimit));
    return false;
  }
  part->resize(info.uncompressed_size);
  int got = -1;
  if (unzOpenCurrentFile(zip) == UNZ_OK) {
    got = part->empty() ? 0 : unzReadCurrentFile(zip, part->data(), static_cast<unsigned>(part->size()));
    if (unzCloseCurrentFile(zip) != UNZ_OK) got = -1;
  }
  if (got < 0 || static_cast<uLong>(got) != info.uncompressed_size) {
    QFTrcLog(QF_TRC_ERROR, "%s(): Could not unzip %s", "hasDDE", member);
    return false;
  }
  return true;
}

// The current member's information and its whole name, however long.
bool currentMember(unzFile zip, unz_file_info* info, std::string* name) {
  if (unzGetCurrentFileInfo(zip, info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
  std::vector<char> buffer(info->size_filename + 1, '\0');
  if (unzGetCurrentFileInfo(zip, info, buffer.data(), buffer.size(), nullptr, 0, nullptr, 0) != UNZ_OK) return false;
  name->assign(buffer.data());
  return true;
}

// 1 one of the patterns (a null-ended list) matches the part, 0 none, -1 a pattern cannot be
// evaluated.
int matchDde(const std::string& part, const RE2* const* patterns) {
  const re2::StringPiece text(part.data(), part.size());
  for (const RE2* const* p = patterns; *p != nullptr; ++p) {
    if (!(*p)->ok()) {
      QFTrcLog(QF_TRC_ERROR, "%s(): Error matching regex", "hasDDE");
      return -1;
    }
    if (RE2::PartialMatch(text, **p)) {
      QFTrcLog(QF_TRC_DEBUG, "%s(): match found for simpledde", "hasDDE");
      return 1;
    }
    QFTrcLog(QF_TRC_DEBUG, "%s(): no match", "hasDDE");
  }
  return 0;
}

// 1 a field of the Word part runs DDE, else 0.
int wordFields(const char* member, const std::string& part) {
  if (hasDDEField(part.data(), part.size()) != 1) return 0;
  QFTrcLog(QF_TRC_DEBUG, "%s(): DDE field in %s", "hasDDE", member);
  return 1;
}

}  // namespace

int VsaSearchOleStorage(const uint8_t* data, uint64_t length, int kind) {
  const char* const* words = kind == VSA_OLE_MACROS       ? kMacroNames
                             : kind == VSA_OLE_OBJECTPOOL ? kObjectPoolNames
                             : kind == VSA_OLE_ENCRYPTED  ? kEncryptedNames
                                                          : nullptr;
  if (data == nullptr || words == nullptr) return 0;
  initGsf();
  GUnref<GsfInput> input(gsf_input_memory_new(data, static_cast<gsf_off_t>(length), FALSE));
  if (input.p == nullptr) return 0;
  GError* error = nullptr;
  GUnref<GsfInfile> ole(gsf_infile_msole_new(input.p, &error));
  if (error != nullptr) g_error_free(error);
  if (ole.p == nullptr) return -1;
  std::set<std::string> visited;
  return walkStorage(ole.p, "/", 0, kind, words, &visited) == Walk::kFound ? 1 : 0;
}

int hasDDE(const uint8_t* data, uint64_t length, uint64_t readLimit, const OpcPackage* package) {
  QFTrcLog(QF_TRC_DEBUG, "%s(): checking for DDE", "hasDDE");
  char name[QF_MEMZIPNAME_SIZE];
  zlib_filefunc_def files;
  fill_memory_filefunc(&files);
  ZipCloser archive{nullptr};
  if (data != nullptr && MemZipName(name, sizeof name, data, static_cast<size_t>(length)) == 0) {
    archive.zip = unzOpen2(name, &files);
  }
  if (archive.zip == nullptr) {
    QFTrcLog(QF_TRC_DEBUG, "%s(): Failed to open as ZIP", "hasDDE");
    return -1;
  }
  unz_global_info global;
  if (unzGetGlobalInfo(archive.zip, &global) != UNZ_OK || unzGoToFirstFile(archive.zip) != UNZ_OK) return -1;
  OpcPackage own;
  if (package == nullptr) {
    own = OpcPackage::Read(data, length, readLimit);
    package = &own;
  }
  // The main part: the first member with one of the three names. A workbook or presentation is
  // searched with all three patterns; in a Word document only field instructions count, since
  // prose may name DDE (a pesticide's metabolite) where no field runs it.
  bool word = false;
  bool unreadable = false;
  uint64_t wordMain = UINT64_MAX;  // the position of a Word main part read in this pass
  std::string member;
  for (uint64_t index = 0;; ++index) {
    unz_file_info info;
    if (!currentMember(archive.zip, &info, &member)) return -1;
    if (isMainPart(member.c_str())) {
      QFTrcLog(QF_TRC_DEBUG, "%s(): found %s", "hasDDE", member.c_str());
      std::string part;
      if (HlpEndsWith(member.c_str(), "document.xml")) {
        word = true;
        wordMain = index;
        const int r =
            readMember(archive.zip, member.c_str(), info, readLimit, &part) ? wordFields(member.c_str(), part) : -1;
        if (r == 1) return 1;
        unreadable = r < 0;
        break;
      }
      if (!readMember(archive.zip, member.c_str(), info, readLimit, &part)) return -1;
      const int r = matchDde(part, ddePatterns());
      if (r != 0) return r;
      break;
    }
    const int next = unzGoToNextFile(archive.zip);
    if (next == UNZ_END_OF_LIST_OF_FILE) break;
    if (next != UNZ_OK) {
      QFTrcLog(QF_TRC_ERROR, "%s(): Error going to next file in archive. Possible corruption in ZIP file.", "hasDDE");
      return -1;
    }
  }
  // Word finds its main part through the package's relationships and content types, whatever its
  // name: a part of a Word main content type makes the package a Word document too.
  word = word || package->any(kOpcWordDocument);
  // Excel keeps a workbook's DDE links in parts of their own, never in workbook.xml: every member
  // under xl/externalLinks/ or of the external link content type is searched for a ddeLink
  // element. Word runs the fields of headers, footers, notes and comments as well as the
  // document's. A part that cannot be read does not hide DDE in another.
  static const RE2* const kLinkOnly[] = {ddePatterns()[1], nullptr};
  if (unzGoToFirstFile(archive.zip) != UNZ_OK) return -1;
  for (uint64_t index = 0;; ++index) {
    unz_file_info info;
    if (!currentMember(archive.zip, &info, &member)) return -1;
    const uint32_t roles = package->roles(member);
    const bool link = qf::strncasecmp(member.c_str(), kExternalLinks, sizeof kExternalLinks - 1) == 0 ||
                      (roles & kOpcExternalLink) != 0;
    const bool wordPart = index != wordMain && ((word && isWordFieldPart(member.c_str())) ||
                                                (roles & (kOpcWordDocument | kOpcWordFieldPart)) != 0);
    if (link || wordPart) {
      QFTrcLog(QF_TRC_DEBUG, "%s(): found %s", "hasDDE", member.c_str());
      std::string part;
      int r = -1;
      if (readMember(archive.zip, member.c_str(), info, readLimit, &part)) {
        r = link ? matchDde(part, kLinkOnly) : wordFields(member.c_str(), part);
        if (r == 0 && link && wordPart) r = wordFields(member.c_str(), part);
      }
      if (r == 1) return 1;
      unreadable = unreadable || r < 0;
    }
    const int next = unzGoToNextFile(archive.zip);
    if (next == UNZ_END_OF_LIST_OF_FILE) return unreadable ? -1 : 0;
    if (next != UNZ_OK) {
      QFTrcLog(QF_TRC_ERROR, "%s(): Error going to next file in archive. Possible corruption in ZIP file.", "hasDDE");
      return -1;
    }
  }
}
