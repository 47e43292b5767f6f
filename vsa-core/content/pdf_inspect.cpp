// PDF inspection on the raw bytes: objects are found by their "obj" and "endobj" keywords and
// only the first dictionary of each is read, so content streams (page text) never count. Object
// streams are the exception: since PDF 1.5 the catalog and the actions often live only there, so
// they are decoded as a reader decodes them, and decrypted when every reader opens the document
// without asking for a password.
#include "content/pdf_inspect.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "content/pdf_crypt.h"
#include "content/pdf_filters.h"
#include "content/pdf_objects.h"
#include "runtime/log.h"
#include "runtime/strings.h"

namespace {

constexpr uint64_t kNone = UINT64_MAX;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using CBuffer = std::unique_ptr<char, FreeDeleter>;

// The characters that may follow a name: PDF white space and delimiters, and "\\" and ":".
bool isKeyDelimiter(unsigned char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\f': case '\r': case '\0':
    case '(': case ')': case '<': case '>': case '[': case ']': case '{': case '}':
    case '/': case '%': case '\\': case ':':
      return true;
    default:
      return false;
  }
}

bool isPdfSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\0';
}

uint64_t find(const uint8_t* data, uint64_t length, uint64_t from, std::string_view what) {
  if (from >= length || length - from < what.size()) return kNone;
  const void* hit = memmem(data + from, length - from, what.data(), what.size());
  return hit != nullptr ? static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - data) : kNone;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Every occurrence of the key (any case) in text is tried: one followed by a delimiter or the
// end of the text counts.
bool hasKey(const char* text, size_t length, const char* key) {
  const size_t kl = std::strlen(key);
  if (kl == 0 || kl > length) return false;
  const char first = lower(key[0]);
  for (size_t i = 0; i + kl <= length; ++i) {
    if (lower(text[i]) != first || qf::strncasecmp(text + i, key, kl) != 0) continue;
    if (i + kl == length || isKeyDelimiter(static_cast<unsigned char>(text[i + kl]))) return true;
  }
  return false;
}

// The same, but case-sensitive: the structural names of a document.
bool hasName(const char* text, size_t length, std::string_view name) {
  for (size_t i = 0; i + name.size() <= length; ++i) {
    if (std::memcmp(text + i, name.data(), name.size()) != 0) continue;
    if (i + name.size() == length || isKeyDelimiter(static_cast<unsigned char>(text[i + name.size()]))) return true;
  }
  return false;
}

// The non-negative integer that follows the name in the dictionary; -1 when there is none or
// when it is an indirect reference ("5 0 R").
int64_t directInteger(const char* dict, std::string_view name) {
  const size_t dl = std::strlen(dict);
  for (size_t i = 0; i + name.size() <= dl; ++i) {
    if (std::memcmp(dict + i, name.data(), name.size()) != 0) continue;
    size_t p = i + name.size();
    if (p < dl && !isKeyDelimiter(static_cast<unsigned char>(dict[p]))) continue;
    while (p < dl && isPdfSpace(static_cast<unsigned char>(dict[p]))) ++p;
    int64_t v = 0;
    size_t digits = 0;
    while (p < dl && dict[p] >= '0' && dict[p] <= '9' && digits < 18) v = v * 10 + (dict[p++] - '0'), ++digits;
    if (digits == 0) return -1;
    // "5 0 R" is a reference, not a number.
    size_t q = p;
    while (q < dl && isPdfSpace(static_cast<unsigned char>(dict[q]))) ++q;
    while (q < dl && dict[q] >= '0' && dict[q] <= '9') ++q;
    while (q < dl && isPdfSpace(static_cast<unsigned char>(dict[q]))) ++q;
    if (q < dl && dict[q] == 'R' && q > p) return -1;
    return v;
  }
  return -1;
}

// Walks the objects of a document: calls visit(start, endobj) for each, where start is the
// line break before the line holding "obj" (or the search position when there is none on the
// way back) and endobj the offset of the first "endobj" after it. visit returns true to stop.
// Every "endobj" search goes forward only, so the walk is linear in the document.
template <typename F>
void forEachObject(const uint8_t* doc, uint64_t length, F visit) {
  uint64_t pos = 0;
  uint64_t nextEnd = 0;  // the first "endobj" at or after lastEndFrom
  uint64_t lastEndFrom = kNone;
  while (pos + 2 < length) {
    const uint64_t obj = find(doc, length, pos, "obj");
    if (obj == kNone) return;
    uint64_t start = pos;
    for (uint64_t i = obj; i > pos + 1; --i) {
      if (doc[i - 1] == '\r' || doc[i - 1] == '\n') {
        start = i - 1;
        break;
      }
    }
    if (lastEndFrom == kNone || start < lastEndFrom || (nextEnd != kNone && nextEnd < start)) {
      nextEnd = find(doc, length, start, "endobj");
      lastEndFrom = start;
    }
    if (nextEnd == kNone) {
      QFTrcLog(QF_TRC_DEBUG, "PDFscan(): No corresponding closing tag found");
      return;
    }
    if (visit(start, nextEnd)) return;
    pos = nextEnd + 5;
  }
}

// Removes the NUL bytes of text[0, length) in place and terminates it; returns the new length.
size_t dropNuls(char* text, size_t length) {
  size_t w = 0;
  for (size_t r = 0; r < length; ++r) {
    if (text[r] != '\0') text[w++] = text[r];
  }
  text[w] = '\0';
  return w;
}

// The first dictionary of an object text, canonicalised; empty when there is none. false when
// memory runs out.
bool objectDictionary(const char* text, CBuffer* out) {
  out->reset(PDFExtractDictionary(text));
  if (!*out) return true;
  QFTrcLog(QF_TRC_DEBUG, "PDFscanExamineObject(): Analyzing dictionary");
  if (std::strchr(out->get(), '#') != nullptr) {
    QFTrcLog(QF_TRC_DEBUG, "PDFscanExamineObject(): Possible encoded dictionary entry found");
    if (PDFCanonicalizeName(out->get()) != 0) {
      QFTrcLog(QF_TRC_ERROR, "PDFscanExamineObject(): failed to canonicalize dictionary");
      return false;
    }
  }
  return true;
}

int keyIndex(const char* dict, const char* const* keys) {
  const size_t dl = std::strlen(dict);
  for (int i = 0; keys[i] != nullptr; ++i) {
    if (hasKey(dict, dl, keys[i])) {
      QFTrcLog(QF_TRC_DEBUG, "PDFscanExamineObject(): \"%s\" found in %s", keys[i], dict);
      return i;
    }
  }
  return -1;
}

// What the document's encryption allows: read once, at its first object stream.
struct Encryption {
  bool checked = false;
  bool encrypted = false;
  qf::pdf::Security security;
};

// The top-level objects of a document by number, for the references that the dictionaries of
// object streams and the trailer hold. Built at the first lookup in one forward pass over the
// labels ("12 0 obj"); the last label of a number counts, as an incremental update replaces the
// objects before it. An object is read from its label up to the next label, each time it is
// named, and all these reads together take at most as many bytes as the document has, however
// often one object is named (past that, references are not followed, as decoding stops at its
// budget). Objects packed into object streams are not indexed: the values of stream dictionaries
// are top-level objects.
class ObjectIndex {
 public:
  ObjectIndex(const uint8_t* doc, uint64_t length) : doc_(doc), length_(length), allowance_(length) {}

  // The object "number generation", or Kind::kNone when the document has no such top-level
  // object or the reads have used up their allowance.
  qf::pdf::Object find(int64_t number, int64_t generation) {
    if (!built_) build();
    if (number < 0 || number > UINT32_MAX || generation < 0 || generation > UINT32_MAX) return {};
    const auto at = std::lower_bound(labels_.begin(), labels_.end(), static_cast<uint32_t>(number),
                                     [](const Label& l, uint32_t n) { return l.number < n; });
    if (at == labels_.end() || at->number != number || at->generation != generation) return {};
    const uint64_t window = at->end - at->body;
    const uint64_t limit = std::min(window, allowance_);
    size_t pos = 0;
    qf::pdf::Object found =
        qf::pdf::parseObject(std::string_view(reinterpret_cast<const char*>(doc_) + at->body, limit), &pos);
    allowance_ -= std::min<uint64_t>(allowance_, pos);
    if (limit < window && (limit == 0 || pos >= limit)) {
      QFTrcLog(QF_TRC_DEBUG, "PDFscan(): references read as much as the document holds - %lld %lld R not followed",
               static_cast<long long>(number), static_cast<long long>(generation));
      return {};
    }
    return found;
  }

  // Whether the document has a top-level object "number generation".
  bool has(int64_t number, int64_t generation) {
    if (!built_) build();
    const auto at = std::lower_bound(labels_.begin(), labels_.end(), number,
                                     [](const Label& l, int64_t n) { return l.number < n; });
    return at != labels_.end() && at->number == number && at->generation == generation;
  }

  // The object a reference names. A reference to a missing object or to another reference (a
  // chain, or an object that names itself) gives Kind::kNone.
  qf::pdf::Object resolve(const qf::pdf::Object& ref) {
    qf::pdf::Object target = find(ref.integer, ref.generation);
    if (target.is(qf::pdf::Object::Kind::kNone) || target.is(qf::pdf::Object::Kind::kRef)) {
      QFTrcLog(QF_TRC_DEBUG, "PDFscan(): reference %lld %lld R leads to no object",
               static_cast<long long>(ref.integer), static_cast<long long>(ref.generation));
      return {};
    }
    return target;
  }

 private:
  struct Label {
    uint32_t number;
    uint32_t generation;
    uint64_t body;  // just past "obj"
    uint64_t end;   // the next label, or the end of the document
  };

  // The unsigned integer of at most 9 digits that ends at doc_[*p] (exclusive), moving *p to its
  // first digit; false when there is none or it is longer.
  bool integerBefore(uint64_t floor, uint64_t* p, uint32_t* value) const {
    const uint64_t e = *p;
    while (*p > floor && e - *p <= 9 && doc_[*p - 1] >= '0' && doc_[*p - 1] <= '9') --*p;
    if (*p == e || e - *p > 9 || (*p > floor && doc_[*p - 1] >= '0' && doc_[*p - 1] <= '9')) return false;
    *value = 0;
    for (uint64_t i = *p; i < e; ++i) *value = *value * 10 + static_cast<uint32_t>(doc_[i] - '0');
    return true;
  }

  // Every "obj" keyword is looked at once; the walk back over the number and generation before it
  // stops at the "j" of the keyword before, so the pass stays linear.
  void build() {
    built_ = true;
    uint64_t floor = 0;
    for (uint64_t at = ::find(doc_, length_, 0, "obj"); at != kNone; at = ::find(doc_, length_, at + 3, "obj")) {
      const uint64_t body = at + 3;
      const uint64_t lowest = floor;
      floor = body;
      if (body < length_ && !isKeyDelimiter(doc_[body])) continue;  // "objx"
      uint64_t p = at;
      if (p == lowest || !isPdfSpace(doc_[p - 1])) continue;  // "endobj"
      while (p > lowest && isPdfSpace(doc_[p - 1])) --p;
      uint32_t generation = 0, number = 0;
      if (!integerBefore(lowest, &p, &generation) || p == lowest || !isPdfSpace(doc_[p - 1])) continue;
      while (p > lowest && isPdfSpace(doc_[p - 1])) --p;
      if (!integerBefore(lowest, &p, &number)) continue;
      if (!labels_.empty()) labels_.back().end = p;  // the object before ends where this label starts
      labels_.push_back(Label{number, generation, body, length_});
    }
    // By number; of the labels of one number the last in the document counts.
    std::stable_sort(labels_.begin(), labels_.end(), [](const Label& a, const Label& b) { return a.number < b.number; });
    size_t kept = 0;
    for (size_t i = 0; i < labels_.size(); ++i) {
      if (i + 1 < labels_.size() && labels_[i + 1].number == labels_[i].number) continue;
      labels_[kept++] = labels_[i];
    }
    labels_.resize(kept);
  }

  const uint8_t* doc_;
  uint64_t length_;
  uint64_t allowance_;  // bytes that reads of objects may still take
  bool built_ = false;
  std::vector<Label> labels_;
};

// The object that "number generation obj" starts (the last one so numbered), or Kind::kNone.
qf::pdf::Object indirectObject(ObjectIndex* index, int64_t number, int64_t generation) {
  return index->find(number, generation);
}

// The dictionary that starts at the first "<<" of doc[from, to), read from the raw bytes.
qf::pdf::Object dictionaryAt(const uint8_t* doc, uint64_t from, uint64_t to) {
  const uint64_t open = find(doc, to, from, "<<");
  if (open == kNone) return {};
  size_t pos = 0;
  return qf::pdf::parseObject(std::string_view(reinterpret_cast<const char*>(doc) + open, to - open), &pos);
}

// The encryption dictionary the document names, from the last trailer or else from a
// cross-reference stream, and the first string of /ID beside it. false when there is none.
bool findEncryption(const uint8_t* doc, uint64_t length, ObjectIndex* index, qf::pdf::Object* encrypt,
                    std::string* id) {
  if (find(doc, length, 0, "/Encrypt") == kNone) return false;
  qf::pdf::Object holder;
  uint64_t trailer = kNone;
  for (uint64_t at = find(doc, length, 0, "trailer"); at != kNone; at = find(doc, length, at + 7, "trailer")) trailer = at;
  if (trailer != kNone) holder = dictionaryAt(doc, trailer + 7, length);
  if (holder.get("Encrypt") == nullptr) {
    holder = qf::pdf::Object();
    forEachObject(doc, length, [&](uint64_t start, uint64_t endobj) {
      if (find(doc, endobj, start, "/XRef") == kNone) return false;
      qf::pdf::Object dict = dictionaryAt(doc, start, endobj);
      const qf::pdf::Object* type = dict.get("Type");
      if (type != nullptr && type->isName("XRef") && dict.get("Encrypt") != nullptr) holder = std::move(dict);
      return false;
    });
  }
  const qf::pdf::Object* value = holder.get("Encrypt");
  if (value == nullptr) return false;
  if (const qf::pdf::Object* ids = holder.get("ID");
      ids != nullptr && ids->is(qf::pdf::Object::Kind::kArray) && !ids->items.empty() &&
      ids->items[0].is(qf::pdf::Object::Kind::kString)) {
    *id = ids->items[0].text;
  }
  // The encryption dictionary itself is never encrypted.
  *encrypt = value->is(qf::pdf::Object::Kind::kRef) ? indirectObject(index, value->integer, value->generation)
                                                    : *value;
  return true;
}

void checkEncryption(const uint8_t* doc, uint64_t length, ObjectIndex* index, Encryption* e) {
  if (e->checked) return;
  e->checked = true;
  qf::pdf::Object encrypt;
  std::string id;
  if (!findEncryption(doc, length, index, &encrypt, &id)) return;
  e->encrypted = true;
  e->security = qf::pdf::openSecurity(encrypt, id);
  if (e->security.readable) {
    QFTrcLog(QF_TRC_DEBUG, "PDFscan(): encrypted document opened with the empty user password");
  } else {
    QFTrcLog(QF_TRC_DEBUG, "PDFscan(): encrypted document (%s): its object streams could not be read",
             e->security.why.c_str());
  }
}

// The object number and generation written before the dictionary that starts at doc[open]
// ("12 0 obj <<"); false when they are not there.
bool objectNumber(const uint8_t* doc, uint64_t from, uint64_t open, int64_t* number, int64_t* generation) {
  uint64_t p = open;
  auto skipBack = [&] {
    while (p > from && isPdfSpace(doc[p - 1])) --p;
  };
  auto integerBack = [&](int64_t* v) {
    uint64_t e = p;
    while (p > from && e - p < 10 && doc[p - 1] >= '0' && doc[p - 1] <= '9') --p;
    if (p == e) return false;
    *v = 0;
    for (uint64_t i = p; i < e; ++i) *v = *v * 10 + (doc[i] - '0');
    return true;
  };
  skipBack();
  if (p < from + 3 || std::memcmp(doc + p - 3, "obj", 3) != 0) return false;
  p -= 3;
  skipBack();
  if (!integerBack(generation)) return false;
  skipBack();
  return integerBack(number);
}

// Replaces the references of a stream dictionary's /Filter and /DecodeParms by the objects they
// name, and so the references among their items and among the values of the parameter
// dictionaries, as readers do. A /Filter or /DecodeParms that refers to an object the document
// does not hold is null, as readers take it: the stream has no filter or no parameters. Any other
// reference that leads to no object stays, and the filter reader refuses it.
void resolveFilterEntries(qf::pdf::Object* streamDict, ObjectIndex* index) {
  using Kind = qf::pdf::Object::Kind;
  auto resolveInPlace = [index](qf::pdf::Object* value) {
    if (!value->is(Kind::kRef)) return;
    qf::pdf::Object target = index->resolve(*value);
    if (!target.is(Kind::kNone)) *value = std::move(target);
  };
  auto missingIsNull = [index](qf::pdf::Object* value) {
    if (value->is(Kind::kRef) && !index->has(value->integer, value->generation)) {
      *value = qf::pdf::Object();
      value->kind = Kind::kNull;
    }
  };
  auto resolveParms = [&](qf::pdf::Object* parms) {
    resolveInPlace(parms);
    if (parms->is(Kind::kDict)) {
      for (qf::pdf::Object& v : parms->values) resolveInPlace(&v);
    }
  };
  for (size_t i = 0; i < streamDict->keys.size(); ++i) {
    const std::string& key = streamDict->keys[i];
    if (key != "Filter" && key != "DecodeParms") continue;
    qf::pdf::Object& value = streamDict->values[i];
    missingIsNull(&value);
    if (key == "Filter") {
      resolveInPlace(&value);
      if (value.is(Kind::kArray)) {
        for (qf::pdf::Object& item : value.items) resolveInPlace(&item);
      }
    } else {
      resolveParms(&value);
      if (value.is(Kind::kArray)) {
        for (qf::pdf::Object& item : value.items) resolveParms(&item);
      }
    }
  }
}

// The non-negative integer of a stream dictionary entry: written in place (read from the
// dictionary text as always), or else by a reference to a top-level object; -1 when neither.
int64_t streamInteger(const char* dict, std::string_view name, const qf::pdf::Object& streamDict,
                      ObjectIndex* index) {
  const int64_t direct = directInteger(dict, name);
  if (direct >= 0) return direct;
  const qf::pdf::Object* value = streamDict.get(name.substr(1));
  if (value == nullptr || !value->is(qf::pdf::Object::Kind::kRef)) return -1;
  const int64_t resolved = index->resolve(*value).asInteger(-1);
  return resolved >= 0 ? resolved : -1;
}

// The objects packed into an object stream whose dictionary is `dict` and whose object text
// lies at doc[start, end): the index of a key found in one of their dictionaries, or -1. The
// stream's data is taken from the document itself (the object copy has lost its NUL bytes).
int examineObjectStream(const uint8_t* doc, uint64_t start, uint64_t end, const char* dict, const char* const* keys,
                        uint64_t* budget, Encryption* encryption, uint64_t documentLength, ObjectIndex* index) {
  // The stream keyword follows the object's dictionary.
  uint64_t p = find(doc, end, start, "<<");
  if (p == kNone) return -1;
  const uint64_t open = p;
  // Its filters, read from the raw bytes: every standard one that can carry objects is decoded.
  qf::pdf::Object streamDict = dictionaryAt(doc, start, end);
  resolveFilterEntries(&streamDict, index);
  std::vector<qf::pdf::Filter> chain;
  std::string refused;
  if (!qf::pdf::filterChain(streamDict, &chain, &refused)) {
    QFTrcLog(QF_TRC_DEBUG, "PDFscan(): object stream with the filter %s skipped", refused.c_str());
    return -1;
  }
  int depth = 0;
  for (; p + 1 < end; ++p) {
    if (doc[p] == '<' && doc[p + 1] == '<') {
      ++depth;
      ++p;
    } else if (doc[p] == '>' && doc[p + 1] == '>') {
      ++p;
      if (--depth == 0) break;
    }
  }
  if (depth != 0) return -1;
  ++p;
  while (p < end && isPdfSpace(doc[p])) ++p;
  if (end - p < 6 || std::memcmp(doc + p, "stream", 6) != 0) return -1;
  p += 6;
  if (p < end && doc[p] == '\r') ++p;
  if (p < end && doc[p] == '\n') ++p;
  uint64_t dataEnd = find(doc, end, p, "endstream");
  const int64_t declared = streamInteger(dict, "/Length", streamDict, index);
  if (declared >= 0 && p + static_cast<uint64_t>(declared) <= end) dataEnd = p + static_cast<uint64_t>(declared);
  if (dataEnd == kNone) dataEnd = end;
  std::string_view data(reinterpret_cast<const char*>(doc) + p, dataEnd - p);

  // An encrypted document: the stream is decrypted first, with the document's method for streams
  // or the one its own /Crypt filter names.
  checkEncryption(doc, documentLength, index, encryption);
  std::string decrypted;
  if (encryption->encrypted) {
    if (!encryption->security.readable) {
      QFTrcLog(QF_TRC_DEBUG, "PDFscan(): object stream at offset 0x%llx of an encrypted document could not be read",
               static_cast<unsigned long long>(start));
      return -1;
    }
    qf::pdf::CryptMethod method = encryption->security.streams;
    if (!chain.empty() && chain.front().kind == qf::pdf::FilterKind::kCrypt) {
      const qf::pdf::Object* name = chain.front().parms.get("Name");
      method = qf::pdf::CryptMethod::kIdentity;
      if (name != nullptr && !name->isName("Identity")) {
        const auto& filters = encryption->security.filters;
        const auto named = std::find_if(filters.begin(), filters.end(), [&](const auto& f) { return f.first == name->text; });
        if (named == filters.end()) {
          QFTrcLog(QF_TRC_DEBUG, "PDFscan(): object stream with the unknown crypt filter /%s skipped", name->text.c_str());
          return -1;
        }
        method = named->second;
      }
      chain.erase(chain.begin());
    }
    int64_t number = 0, generation = 0;
    if (method != qf::pdf::CryptMethod::kIdentity) {
      if (!objectNumber(doc, start, open, &number, &generation) ||
          !qf::pdf::decryptStream(encryption->security, method, number, generation, data, *budget, &decrypted)) {
        QFTrcLog(QF_TRC_DEBUG, "PDFscan(): object stream at offset 0x%llx does not decrypt - skipped",
                 static_cast<unsigned long long>(start));
        return -1;
      }
      *budget -= std::min<uint64_t>(*budget, decrypted.size());
      data = decrypted;
    }
  }
  std::string plain;
  if (*budget == 0 || !qf::pdf::decodeChain(data, chain, budget, &plain)) {
    QFTrcLog(QF_TRC_DEBUG, "PDFscan(): object stream at offset 0x%llx does not inflate - skipped",
             static_cast<unsigned long long>(start));
    return -1;
  }
  const int64_t count = streamInteger(dict, "/N", streamDict, index);
  const int64_t first = streamInteger(dict, "/First", streamDict, index);
  if (count <= 0 || first < 0 || static_cast<uint64_t>(first) > plain.size()) return -1;
  // The header: count pairs of object number and offset (relative to /First).
  std::vector<uint64_t> offsets;
  size_t h = 0;
  const auto headerEnd = static_cast<size_t>(first);
  for (int64_t i = 0; i < count; ++i) {
    uint64_t pair[2] = {0, 0};
    bool ok = true;
    for (auto& v : pair) {
      while (h < headerEnd && isPdfSpace(static_cast<unsigned char>(plain[h]))) ++h;
      size_t digits = 0;
      while (h < headerEnd && plain[h] >= '0' && plain[h] <= '9' && digits < 18) v = v * 10 + (plain[h++] - '0'), ++digits;
      if (digits == 0) ok = false;
    }
    if (!ok) break;
    if (pair[1] < plain.size() - headerEnd) offsets.push_back(pair[1]);
  }
  // Each object runs to the next larger offset: sorting keeps the copies linear in the stream.
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  QFTrcLog(QF_TRC_DEBUG, "PDFscan(): object stream at offset 0x%llx holds %zu objects",
           static_cast<unsigned long long>(start), offsets.size());
  for (size_t i = 0; i < offsets.size(); ++i) {
    const size_t from = headerEnd + offsets[i];
    const size_t to = i + 1 < offsets.size() ? headerEnd + offsets[i + 1] : plain.size();
    std::string text(plain, from, to - from);
    const int index = PDFscanExamineObject(text.data(), keys, text.size());
    if (index >= 0) return index;
  }
  return -1;
}

}  // namespace

char* PDFExtractDictionary(const char* text) {
  std::string out;
  int depth = 0;
  for (size_t i = 0; text[i] != '\0'; ++i) {
    if (text[i] == '<' && text[i + 1] == '<') ++depth;
    if (depth > 0) out.push_back(text[i]);
    if (depth > 0 && text[i] == '>' && text[i + 1] == '>') {
      if (depth == 1) {
        out.push_back('>');
        QFTrcLog(QF_TRC_DEBUG, "PDFExtractDictionary(): Dictionary: %s", out.c_str());
        return qf::strndup(out.data(), out.size());
      }
      --depth;
    }
  }
  QFTrcLog(QF_TRC_DEBUG, "PDFExtractDictionary(): No dictionary found");
  return nullptr;
}

int PDFCanonicalizeName(char* dictionary) {
  const size_t length = std::strlen(dictionary);
  std::string before;
  std::string out;
  out.reserve(length);
  int depth = 0;  // nesting, so that the rest of an outer dictionary stays inside after a nested one
  bool decoded = false;
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const size_t walk = length >= 2 ? length - 2 : 0;
  size_t i = 0;
  for (; i < walk; ++i) {
    const char c = dictionary[i];
    if (c == '<' && dictionary[i + 1] == '<') ++depth;
    if (c == '>' && dictionary[i + 1] == '>' && depth > 0) --depth;
    if (c != '#' || depth == 0) {
      out.push_back(c);
      continue;
    }
    const int hi = hex(dictionary[i + 1]);
    const int lo = hi >= 0 ? hex(dictionary[i + 2]) : -1;
    if (hi < 0 || lo < 0) continue;  // a lone "#" is dropped
    const char value = static_cast<char>(hi * 16 + lo);
    if (value == '\0') {
      // "#00" is no valid name byte; a zero would hide the rest of the dictionary from the search.
      out.append(dictionary + i, 3);
    } else {
      QFTrcLog(QF_TRC_DEBUG, "PDFCanonicalizeName(): Found hex encoded character");
      out.push_back(value);
      decoded = true;
    }
    i += 2;
  }
  if (i < length) out.append(dictionary + i, length - i);
  if (decoded) {
    before.assign(dictionary, length);
    QFTrcLog(QF_TRC_DEBUG, "PDFCanonicalizeName(): \r\nIn:  %s\r\nOut: %s", before.c_str(), out.c_str());
    std::memcpy(dictionary, out.c_str(), out.size() + 1);
  }
  return 0;
}

int PDFscanExamineObject(char* text, const char* const* keys, uint64_t length) {
  dropNuls(text, static_cast<size_t>(length));
  CBuffer dict;
  if (!objectDictionary(text, &dict)) return -1;
  if (!dict) return -1;
  return keyIndex(dict.get(), keys);
}

int PDFscan(const uint8_t* document, uint64_t length, const char* const* keys, int* foundIndex,
            uint64_t inflateLimit) {
  if (document == nullptr || keys == nullptr || foundIndex == nullptr) return 0;
  uint64_t budget = inflateLimit;
  Encryption encryption;
  ObjectIndex objects(document, length);
  bool failed = false;
  forEachObject(document, length, [&](uint64_t start, uint64_t endobj) {
    const uint64_t last = endobj + 5;
    QFTrcLog(QF_TRC_DEBUG, "PDFscan(): object from offset 0x%llx to offset 0x%llx",
             static_cast<unsigned long long>(start), static_cast<unsigned long long>(last));
    const uint64_t n = last - start;
    CBuffer copy(static_cast<char*>(std::calloc(n + 1, 1)));
    if (!copy) {
      QFTrcLog(QF_TRC_ERROR, "PDFscan(): Failed to allocate memory for tag");
      failed = true;
      return true;
    }
    std::memcpy(copy.get(), document + start, n);
    dropNuls(copy.get(), n);
    CBuffer dict;
    if (!objectDictionary(copy.get(), &dict)) return false;
    if (!dict) return false;
    int index = keyIndex(dict.get(), keys);
    if (index < 0 && hasName(dict.get(), std::strlen(dict.get()), "/ObjStm")) {
      index = examineObjectStream(document, start, endobj, dict.get(), keys, &budget, &encryption, length, &objects);
    }
    if (index >= 0) {
      *foundIndex = index;
      return true;
    }
    return false;
  });
  if (failed) return -1;
  return *foundIndex != -1 ? 1 : 0;
}

int PDF_IsEncrypted(const uint8_t* document, uint64_t length) {
  if (document == nullptr || length < 7) {
    QFTrcLog(QF_TRC_DEBUG, "PDF_IsEncrypted(): Invalid Parameter: in: 0x%p, len: %d", static_cast<const void*>(document),
             static_cast<int>(length));
    return 0;
  }
  bool trailer = false;
  for (uint64_t i = length - 7; i >= 1; --i) {
    if (std::memcmp(document + i, "trailer", 7) != 0) continue;
    trailer = true;
    for (uint64_t j = i + 7; j + 8 < length; ++j) {
      if (std::memcmp(document + j, "/Encrypt", 8) == 0) {
        QFTrcLog(QF_TRC_DEBUG, "PDF_IsEncrypted(): Found \"/Encrypt\"");
        return 1;
      }
    }
    break;
  }
  if (!trailer) QFTrcLog(QF_TRC_DEBUG, "PDF_IsEncrypted(): trailer not found.");
  // A document whose cross-reference is a stream has no trailer keyword: the stream's own
  // dictionary (/Type /XRef) carries /Encrypt.
  int found = 0;
  forEachObject(document, length, [&](uint64_t start, uint64_t endobj) {
    std::string text(reinterpret_cast<const char*>(document) + start, endobj + 5 - start);
    const size_t n = dropNuls(text.data(), text.size());
    text.resize(n);
    if (text.find("/XRef") == std::string::npos) return false;
    CBuffer dict;
    if (!objectDictionary(text.c_str(), &dict) || !dict) return false;
    const size_t dl = std::strlen(dict.get());
    if (hasName(dict.get(), dl, "/XRef") && hasName(dict.get(), dl, "/Encrypt")) {
      QFTrcLog(QF_TRC_DEBUG, "PDF_IsEncrypted(): Found \"/Encrypt\" in a cross-reference stream");
      found = 1;
      return true;
    }
    return false;
  });
  return found;
}

int PDF_IsPasswordProtected(const uint8_t* document, uint64_t length) {
  if (document == nullptr || length < 7) return 0;
  uint64_t encrypt = kNone;
  for (uint64_t i = length - 7; i >= 1 && encrypt == kNone; --i) {
    if (std::memcmp(document + i, "trailer", 7) != 0) continue;
    for (uint64_t j = i + 7; j + 8 < length; ++j) {
      if (std::memcmp(document + j, "/Encrypt", 8) == 0) {
        encrypt = j;
        break;
      }
    }
    break;
  }
  if (encrypt == kNone) return 0;
  uint64_t stop = encrypt + 1;
  while (stop < length && document[stop] != '\r' && document[stop] != '\n' && document[stop] != '/' &&
         document[stop] != 'R') {
    ++stop;
  }
  if (stop >= length) return -1;
  std::string reference(reinterpret_cast<const char*>(document) + encrypt + 8, stop - encrypt - 8);
  CBuffer trimmed(qf::strndup(reference.c_str(), reference.size()));
  if (!trimmed) {
    QFTrcLog(QF_TRC_ERROR, "PDF_IsPasswordProtected(): could not allocate buffer for line");
    return -1;
  }
  const std::string objectLine = std::string(HlpTrim(trimmed.get())) + " obj";
  QFTrcLog(QF_TRC_DEBUG, "PDF_IsPasswordProtected(): Looking for object: \"%s\"", objectLine.c_str());
  const uint64_t at = find(document, length - 1, 0, objectLine);
  if (at == kNone) {
    QFTrcLog(QF_TRC_ERROR, "PDF_IsPasswordProtected(): object not found");
    return -1;
  }
  QFTrcLog(QF_TRC_DEBUG, "PDF_IsPasswordProtected(): object found at offset 0x%llx", static_cast<unsigned long long>(at));
  std::string rest(reinterpret_cast<const char*>(document) + at, length - at);
  rest.resize(dropNuls(rest.data(), rest.size()));
  CBuffer dict(PDFExtractDictionary(rest.c_str()));
  if (!dict) {
    QFTrcLog(QF_TRC_ERROR, "PDF_IsPasswordProtected(): dictionary not found");
    return -1;
  }
  QFTrcLog(QF_TRC_DEBUG, "PDF_IsPasswordProtected(): Found Dictionary: %s", dict.get());
  return 1;
}
