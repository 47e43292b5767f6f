// Compound documents are read with libgsf's MS-OLE reader over the object in memory, their
// workbook and presentation streams with the record walks of office_records; OOXML packages through
// the archive walks of zip_members, every archive a reader may open in the object.
#include "content/office_check.h"

#include <dlfcn.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-utils.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "content/office_records.h"
#include "content/opc_package.h"
#include "content/word_fields.h"
#include "content/xml_namespaces.h"
#include "content/xml_stream.h"
#include "content/zip_members.h"
#include "runtime/log.h"
#include "runtime/strings.h"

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
// `name` of storage `dir` holds what `kind` looks for, VSA_OLE_UNREAD when part of it lies beyond
// the record walk's bounds and nothing was found in the rest.
int streamFinds(GsfInfile* dir, const char* name, GsfInput* stream, int kind) {
  const bool workbook = std::strcmp(name, "Workbook") == 0 || std::strcmp(name, "Book") == 0;
  if (workbook) return VsaBiffFinds(gsfStream(stream), kind);
  if (std::strcmp(name, "PowerPoint Document") != 0) return 0;
  const VsaOleStream document = gsfStream(stream);
  const int records = VsaPptFinds(document, kind);
  if (records == 1 || kind != VSA_OLE_ENCRYPTED) return records;
  GUnref<GsfInput> user(gsf_infile_child_by_name(dir, "Current User"));
  return user.p != nullptr && VsaPptCryptSession(document, gsfStream(user.p)) == 1 ? 1 : records;
}

// Depth first, in listing order. Each directory entry takes 128 bytes of the document, so a walk
// that opens more storages than the document has entries meets some twice (a directory that refers
// back to itself, or a storage listed under two parents): it stops there, as it does at a nesting
// deeper than VSA_OLE_MAX_DEPTH, and reports the rest unread rather than searched. Storages that
// share a name are separate entries and each is walked.
// Word writes an "ObjectPool" storage into many documents whether or not they hold an object, and
// keeps each embedded object in a storage of its own inside it: the pool is an object only when it
// holds a storage. `objectPool` says that `dir` is such a pool; it is read one level only (its
// first storage ends the walk), so reading it nests no deeper, whatever depth it lies at.
struct WalkBound {
  uint64_t storagesLeft;
  bool unread = false;
};
Walk walkStorage(GsfInfile* dir, const std::string& path, int depth, int kind, const char* const* words,
                 WalkBound* bound, bool objectPool = false) {
  if (depth > VSA_OLE_MAX_DEPTH && !objectPool) {
    QFTrcLog(QF_TRC_ERROR, "VsaSearchOleStorage(): storages nest deeper than %d levels at %s - not read",
             VSA_OLE_MAX_DEPTH, path.c_str());
    bound->unread = true;
    return Walk::kNotFound;
  }
  const int n = gsf_infile_num_children(dir);
  for (int i = 0; i < n; ++i) {
    const char* name = gsf_infile_name_by_index(dir, i);
    if (name == nullptr) continue;
    const bool named = nameHas(name, words);
    if (named && kind != VSA_OLE_OBJECTPOOL) return Walk::kFound;
    GUnref<GsfInput> child(gsf_infile_child_by_index(dir, i));
    // A pool that cannot be opened may hold anything.
    if (child.p == nullptr) {
      if (named) return Walk::kFound;
      continue;
    }
    if (!GSF_IS_INFILE(child.p) || gsf_infile_num_children(GSF_INFILE(child.p)) < 0) {
      if (named) return Walk::kFound;
      const int r = streamFinds(dir, name, child.p, kind);
      if (r == 1) return Walk::kFound;
      bound->unread = bound->unread || r == VSA_OLE_UNREAD;
      continue;
    }
    if (objectPool) return Walk::kFound;
    if (kind == VSA_OLE_OBJECTPOOL && isExcelObjectStorage(name)) return Walk::kFound;
    std::string childPath = path + name + "/";
    if (bound->storagesLeft == 0) {
      QFTrcLog(QF_TRC_ERROR, "VsaSearchOleStorage(): more storages than directory entries at %s - walk ended",
               childPath.c_str());
      bound->unread = true;
      return Walk::kStopped;
    }
    --bound->storagesLeft;
    const Walk r = walkStorage(GSF_INFILE(child.p), childPath, depth + 1, kind, words, bound, named);
    if (r != Walk::kNotFound) return r;
  }
  return Walk::kNotFound;
}

// Element text that holds DDE or DDEAUTO followed by a blank, read byte by byte: text after a ">"
// with no "<" before the word, and a "<" after the blank with no ">" before it. This is what the
// patterns ">[^<]*DDE\s[^>]*<" and ">[^<]*DDEAUTO\s[^>]*<" (letters in any case) find, kept as
// a few bytes of state so that a part is searched as it inflates.
class DdeText {
 public:
  void feed(std::string_view text) {
    for (const char c : text) {
      if (c == '<') {
        found_ = found_ || candidate_;
        afterGt_ = candidate_ = false;
        letters_ = 0;
      } else if (c == '>') {
        afterGt_ = true;
        candidate_ = false;
        letters_ = 0;
      } else {
        if (afterGt_ && isPatternBlank(c) && (endsWith("dde") || endsWith("ddeauto"))) candidate_ = true;
        std::memmove(last_, last_ + 1, sizeof last_ - 1);
        last_[sizeof last_ - 1] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (letters_ < sizeof last_) ++letters_;
      }
    }
  }
  bool found() const { return found_; }

 private:
  // The blanks of the patterns' "\s".
  static bool isPatternBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
  bool endsWith(std::string_view word) const {
    return letters_ >= word.size() && std::string_view(last_ + sizeof last_ - word.size(), word.size()) == word;
  }

  char last_[7] = {};    // the last bytes since the last "<" or ">", folded to lower case
  size_t letters_ = 0;   // how many of them there are
  bool afterGt_ = false;    // a ">" came after the last "<"
  bool candidate_ = false;  // DDE and a blank since that ">", and no ">" after them
  bool found_ = false;
};

constexpr std::string_view kSpreadsheetMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kSpreadsheetStrict = "http://purl.oclc.org/ooxml/spreadsheetml/main";

// ddeLink elements, by local name in the SpreadsheetML namespace (transitional or strict): under
// any prefix bound to it by a declaration met so far (XML declares a prefix on the element that
// uses it or before), and without a prefix whatever the default namespace, as they always counted.
class DdeLinks : public VsaXmlHandler {
 public:
  DdeLinks() : namespaces_({kSpreadsheetMain, kSpreadsheetStrict}) {}
  void startTag(std::string_view tag) override {
    if (found_) return;
    namespaces_.read(tag);
    const VsaXmlQualifiedName name = VsaXmlSplitName(VsaXmlTagName(tag));
    found_ = name.local == "ddeLink" && (name.prefix.empty() || namespaces_.bound(name.prefix) != 0);
  }
  bool done() const override { return found_; }

 private:
  VsaXmlNamespaces namespaces_;
  bool found_ = false;
};

// Hands what the stream reads to the links reader and the field reader, as a part asks for them.
class PartReaders : public VsaXmlHandler {
 public:
  PartReaders(DdeLinks* links, VsaWordFields* fields) : links_(links), fields_(fields) {}
  void startTag(std::string_view tag) override {
    if (links_) links_->startTag(tag);
    if (fields_) fields_->startTag(tag);
  }
  void endTag(std::string_view name) override {
    if (fields_) fields_->endTag(name);
  }
  void text(std::string_view chars) override {
    if (fields_) fields_->text(chars);
  }
  bool done() const override { return (links_ && links_->done()) || (fields_ && fields_->done()); }

 private:
  DdeLinks* links_;
  VsaWordFields* fields_;
};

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

// What a part is read for: Word fields, ddeLink elements, and the DDE text of a workbook or
// presentation.
enum PartCheck : unsigned { kFields = 1u, kLinks = 2u, kText = 4u };

enum class PartResult { kClean, kFound, kUnreadable, kOverlongTag };

// Reads one part as it inflates, as UTF-8 or UTF-16 as the part says, until what it is read for
// is found, whatever its size. A part holding a tag longer than `tagLimit` is not read past it;
// one that cannot be inflated is unreadable.
PartResult checkPart(const ZipMemberInfo& info, const ZipMemberReader& reader, unsigned checks, size_t tagLimit) {
  const char* member = info.name.c_str();
  DdeText text;
  DdeLinks links;
  VsaWordFields fields;
  PartReaders readers((checks & kLinks) ? &links : nullptr, (checks & kFields) ? &fields : nullptr);
  VsaXmlStream stream(&readers, tagLimit);
  VsaXmlPartDecoder decoder;
  const auto found = [&] { return text.found() || readers.done(); };
  const auto read = [&](std::string_view chars) {
    if (checks & kText) text.feed(chars);
    stream.feed(chars);
  };
  const int r = reader.stream(UINT64_MAX, [&](std::string_view piece) {
    decoder.feed(piece, read);
    return !found();
  });
  if (!found()) {
    decoder.finish(read);
    stream.finish();
  }
  if (found() || fields.finish()) {
    if (checks & kFields && fields.done()) {
      QFTrcLog(QF_TRC_DEBUG, "%s(): DDE field in %s", "hasDDE", member);
    } else {
      QFTrcLog(QF_TRC_DEBUG, "%s(): match found for simpledde", "hasDDE");
    }
    return PartResult::kFound;
  }
  if (r != 0) {
    QFTrcLog(QF_TRC_ERROR, "%s(): Could not unzip %s", "hasDDE", member);
    return PartResult::kUnreadable;
  }
  if (stream.overlong()) {
    QFTrcLog(QF_TRC_ERROR, "%s(): %s holds a tag of more than %zu bytes - not checked", "hasDDE", member, tagLimit);
    return PartResult::kOverlongTag;
  }
  QFTrcLog(QF_TRC_DEBUG, "%s(): no match", "hasDDE");
  return PartResult::kClean;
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
  WalkBound bound{length / 128};
  if (walkStorage(ole.p, "/", 0, kind, words, &bound) == Walk::kFound) return 1;
  return bound.unread ? VSA_OLE_UNREAD : 0;
}

namespace {

// The parts hasDDE reads in one of the object's archives, and what for.
struct DdePlan {
  struct Part {
    uint64_t data = UINT64_MAX;  // where its data lies: the key it is read by
    unsigned checks = 0;
  };
  bool haveMain = false;
  Part main;                // the main part: the first member with one of the three names
  bool document = false;    // it is a Word document's
  std::vector<Part> parts;  // the parts read after it
};

// The parts of archive `archive`, each noted in `reads` for what it is read for.
DdePlan planArchive(const ZipArchives& archives, size_t archive, const OpcPackage* package,
                    ZipReadOnce<PartResult>* reads) {
  DdePlan plan;
  // The main part. A workbook or presentation is searched for DDE text and ddeLink elements; in a
  // Word document only field instructions count, since prose may name DDE (a pesticide's
  // metabolite) where no field runs it.
  uint64_t wordMain = UINT64_MAX;  // the position of the Word main part
  uint64_t index = 0;
  archives.walk(archive, [&](const ZipMemberInfo& info) {
    const uint64_t at = index++;
    if (!isMainPart(info.name.c_str())) return ZipWalk::kGoOn;
    plan.haveMain = true;
    plan.document = HlpEndsWith(info.name.c_str(), "document.xml");
    plan.main = {info.dataOffset, plan.document ? kFields : kText | kLinks};
    if (plan.document) wordMain = at;
    reads->want(info, plan.main.checks);
    return ZipWalk::kStop;
  });
  // Word finds its main part through the package's relationships and content types, whatever its
  // name: a part of a Word main content type makes the package a Word document too.
  const bool word = plan.document || package->any(kOpcWordDocument);
  // Excel keeps a workbook's DDE links in parts of their own, never in workbook.xml: every member
  // under xl/externalLinks/ or of the external link content type is searched for a ddeLink
  // element. Word runs the fields of headers, footers, notes and comments as well as the
  // document's.
  index = 0;
  archives.walk(archive, [&](const ZipMemberInfo& info) {
    const uint64_t at = index++;
    const char* member = info.name.c_str();
    const uint32_t roles = package->roles(archive, info.name);
    const bool link = qf::strncasecmp(member, kExternalLinks, sizeof kExternalLinks - 1) == 0 ||
                      (roles & kOpcExternalLink) != 0;
    const bool wordPart = at != wordMain && ((word && isWordFieldPart(member)) ||
                                             (roles & (kOpcWordDocument | kOpcWordFieldPart)) != 0);
    if (!link && !wordPart) return ZipWalk::kGoOn;
    plan.parts.push_back({info.dataOffset, (link ? kLinks : 0u) | (wordPart ? kFields : 0u)});
    reads->want(info, plan.parts.back().checks);
    return ZipWalk::kGoOn;
  });
  return plan;
}

// hasDDE over one of the object's archives: 1, 0, -1 or VSA_DDE_UNREAD as hasDDE answers.
int ddeInArchive(const DdePlan& plan, const OpcPackage* package, ZipReadOnce<PartResult>* reads) {
  // A part with a tag over the limit is the package's verdict; outside a package nothing runs it,
  // and it is only a part that could not be read.
  const bool inPackage = package->isPackage();
  bool unreadable = false;
  // The map is a part the check reads too: a Word part it would have named may be hiding.
  bool overlong = package->overlongTag();
  const auto note = [&](PartResult r) {
    if (r == PartResult::kUnreadable || (r == PartResult::kOverlongTag && !inPackage)) unreadable = true;
    if (r == PartResult::kOverlongTag && inPackage) overlong = true;
  };
  if (plan.haveMain) {
    QFTrcLog(QF_TRC_DEBUG, "%s(): found %s", "hasDDE", reads->member(plan.main.data).name.c_str());
    const PartResult r = reads->get(plan.main.data);
    if (r == PartResult::kFound) return 1;
    // A workbook or presentation that cannot be read ends the check.
    if (!plan.document && (r == PartResult::kUnreadable || (r == PartResult::kOverlongTag && !inPackage))) return -1;
    note(r);
  }
  // A part that cannot be read does not hide DDE in another.
  for (const DdePlan::Part& part : plan.parts) {
    QFTrcLog(QF_TRC_DEBUG, "%s(): found %s", "hasDDE", reads->member(part.data).name.c_str());
    const PartResult r = reads->get(part.data);
    if (r == PartResult::kFound) return 1;
    note(r);
  }
  if (overlong) return VSA_DDE_UNREAD;
  return unreadable ? -1 : 0;
}

}  // namespace

int hasDDE(const uint8_t* data, uint64_t length, size_t tagLimit, const OpcPackage* package) {
  QFTrcLog(QF_TRC_DEBUG, "%s(): checking for DDE", "hasDDE");
  const ZipArchives archives(data, length);
  if (!archives.any()) {
    QFTrcLog(QF_TRC_DEBUG, "%s(): Failed to open as ZIP", "hasDDE");
    return -1;
  }
  OpcPackage own;
  if (package == nullptr) {
    own = OpcPackage::Read(data, length, tagLimit);
    package = &own;
  }
  // Each archive a reader may open is checked; DDE in any is found, and one that cannot be read
  // whole is told after the others found nothing.
  // A part that several directory entries or archives name is read once, for all they read it for.
  ZipReadOnce<PartResult> reads(archives, [tagLimit](const ZipMemberInfo& info, const ZipMemberReader& reader,
                                                     unsigned checks) {
    return checkPart(info, reader, checks, tagLimit);
  });
  std::vector<DdePlan> plans;
  for (size_t i = 0; i < archives.count(); ++i) plans.push_back(planArchive(archives, i, package, &reads));
  int result = 0;
  for (size_t i = 0; i < archives.count(); ++i) {
    const int r = ddeInArchive(plans[i], package, &reads);
    if (r == 1) return 1;
    if (r == VSA_DDE_UNREAD || (r == -1 && result == 0)) result = r;
  }
  return result;
}
