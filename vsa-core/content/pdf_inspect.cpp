// PDF inspection. The active-content check reads a document as its readers do: every object the
// file labels "N G obj" is read with the PDF tokenizer (comments are white space, nothing inside a
// string ends a dictionary or an object), and so is every object packed into an object stream,
// whichever way the document names those streams; the keys are looked for among the names of
// these objects, never in the text of strings, and never in the data of other streams (page text).
// Object streams are decoded through their standard filters and decrypted when every reader opens
// the document without asking for a password. Whatever a limit keeps from being read (the decoding
// budget, the reading allowance, the nesting of object streams) makes the document one whose
// active content cannot be excluded; it never lets the document pass.
#include "content/pdf_inspect.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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

// Removes the NUL bytes of text[0, length) in place and terminates it; returns the new length.
size_t dropNuls(char* text, size_t length) {
  size_t w = 0;
  for (size_t r = 0; r < length; ++r) {
    if (text[r] != '\0') text[w++] = text[r];
  }
  text[w] = '\0';
  return w;
}

using qf::pdf::Object;
using Kind = qf::pdf::Object::Kind;

// The keys of the list among the names an object holds: a key counts where a name (with its "/")
// holds it, in any case, followed by the end of the name or a delimiter, as the search of the
// dictionary text always took it. String text never reaches this search.
class KeySearch : public qf::pdf::NameSink {
 public:
  explicit KeySearch(const char* const* keys) : keys_(keys) {}

  void name(std::string_view text, bool atEnd) override {
    if (found_ >= 0 || (atEnd && cut_)) return;
    name_.assign("/");
    name_.append(text);
    for (int i = 0; keys_[i] != nullptr && (pending_ < 0 || i < pending_); ++i) {
      if (!hasKey(name_.data(), name_.size(), keys_[i])) continue;
      char where[160];
      switch (place_) {
        case Place::kObject:
          std::snprintf(where, sizeof where, "the name %.80s of object %u %u at offset 0x%llx", name_.c_str(), number_,
                        generation_, static_cast<unsigned long long>(offset_));
          break;
        case Place::kMember:
          std::snprintf(where, sizeof where, "the name %.80s of object %u in the object stream at offset 0x%llx",
                        name_.c_str(), number_, static_cast<unsigned long long>(offset_));
          break;
        case Place::kTrailer:
          std::snprintf(where, sizeof where, "the name %.80s of the trailer at offset 0x%llx", name_.c_str(),
                        static_cast<unsigned long long>(offset_));
          break;
        case Place::kText:
          std::snprintf(where, sizeof where, "the name %.80s", name_.c_str());
          break;
      }
      QFTrcLog(QF_TRC_DEBUG, "PDFscanExamineObject(): \"%s\" found in %s", keys_[i], where);
      pending_ = i;
      return;
    }
  }
  // Where the names that follow stand, for the trace of a finding.
  enum class Place { kText, kObject, kMember, kTrailer };
  void at(Place place, uint32_t number, uint32_t generation, uint64_t offset) {
    place_ = place;
    number_ = number;
    generation_ = generation;
    offset_ = offset;
  }
  // The end of one object: of the keys its names hold, the first of the list counts.
  void endObject() {
    if (found_ < 0) found_ = pending_;
  }
  int found() const { return found_; }
  // While the data read may be cut short, a name that runs up to its end is not judged.
  void dataCut(bool cut) { cut_ = cut; }

 private:
  const char* const* keys_;
  std::string name_;
  Place place_ = Place::kText;
  uint32_t number_ = 0;
  uint32_t generation_ = 0;
  uint64_t offset_ = 0;
  int found_ = -1;
  int pending_ = -1;
  bool cut_ = false;
};

// Reads spent on objects may take this many times the document and its decoded streams, plus
// the slack: every object is read about once, the dictionaries of object streams twice; only
// objects that overlap one another again and again come near it.
constexpr uint64_t kReadFactor = 16;
constexpr uint64_t kReadSlack = 1u << 20;
// Object streams whose reading needs another (a value held in it) nest at most this deep.
constexpr int kMaxStreamNesting = 32;
// The first window decoded of an object stream; it doubles while an object runs past its end.
constexpr uint64_t kFirstWindow = 1u << 20;
// Values kept for the references read again; past it they are read again from the document.
constexpr size_t kMemoNodes = 1u << 18;

size_t nodesOf(const Object& o) {
  size_t n = 1;
  for (const Object& i : o.items) n += nodesOf(i);
  for (const Object& v : o.values) n += nodesOf(v);
  return n;
}

class PdfReader {
 public:
  PdfReader(const uint8_t* doc, uint64_t length, const char* const* keys, uint64_t budget)
      : doc_(doc), length_(length), text_(reinterpret_cast<const char*>(doc), length), keys_(keys),
        budget0_(budget), budget_(budget) {}

  // 1 a key was found (*foundIndex), 0 none, VSA_PDF_UNREAD a limit stopped the reading, -1
  // memory ran out.
  int scan(int* foundIndex) {
    guarded([this] {
      findLabels();
      readTopLevel();
      if (!stopped()) readTrailers();
      if (!stopped()) readCrossReferences();
      if (!stopped()) openEncryption();
      for (size_t i = 0; i < streams_.size() && !stopped(); ++i) readStream(i);
    });
    if (keys_.found() >= 0) {
      *foundIndex = keys_.found();
      return 1;
    }
    if (failed_) return -1;
    return limited_ ? VSA_PDF_UNREAD : 0;
  }

  // The data of the streams whose objects begin before `window`, found as the scan finds them (by
  // the walk over the file and by the offsets of the cross-reference sections), in file order.
  // false when a limit or memory stopped the reading first.
  bool streamSpans(uint64_t window, std::vector<std::pair<uint64_t, uint64_t>>* spans) {
    visitBefore_ = window;
    guarded([&] {
      findLabels();
      readTrailers();
      if (!stopped()) readCrossReferences();
      for (size_t i = 0; i < labels_.size() && !stopped(); ++i) {
        if (labels_[i].at < window) readLabel(i);
      }
      for (size_t i = 0; i < labels_.size() && !stopped(); ++i) {
        const size_t si = streamOfLabel_[i];
        if (labels_[i].at >= window || si == kNoStream) continue;
        const Object dict = streamDictionary(streams_[si]);
        const std::string_view data = streamData(streams_[si], dict);
        const auto start = static_cast<uint64_t>(data.data() - text_.data());
        spans->emplace_back(start, start + data.size());
      }
    });
    std::sort(spans->begin(), spans->end());
    return !limited_;
  }

  // 1 the trailer dictionary that readers use names an encryption dictionary, 0 not,
  // VSA_PDF_UNREAD a limit kept the file's objects from being read, -1 memory ran out.
  int encrypted() {
    Section section;
    bool found = false;
    guarded([&] {
      findLabels();
      readTopLevel();
      if (!stopped()) readTrailers();
      if (!stopped()) found = readerTrailer(&section);
    });
    if (failed_) return -1;
    if (limited_) return VSA_PDF_UNREAD;
    return found && section.hasEncrypt && !section.encrypt.is(Kind::kNull) ? 1 : 0;
  }

 private:
  // Runs a reading step; a filter that cannot run and memory that runs out stop the reading, and
  // the reading fails: what is left unread is never taken for a document without it, and a scan
  // that could not be made is no verdict on the document.
  template <typename F>
  void guarded(F step) {
    try {
      step();
    } catch (const std::bad_alloc&) {
      QFTrcLog(QF_TRC_ERROR, "PDFscan(): Failed to allocate memory for tag");
      failed_ = true;
      limit("memory ran out", 0);
    } catch (const qf::pdf::FilterFailure& e) {
      failed_ = true;
      limit(e.what(), 0);
    }
  }

  struct Label {
    uint32_t number;
    uint32_t generation;
    uint64_t at;    // the first byte of the number (its sign or first digit)
    uint64_t body;  // just past "obj"
    bool read = false;
  };
  struct Stream {
    size_t label;
    uint64_t dataStart;  // past "stream" and its line end
    // What its dictionary says at first sight, so that most streams are never read again: /Type
    // (a reference counts as any), integer /N and /First (or references), /W.
    bool typeXref = false;
    bool typeObjStm = false;
    bool typeUnknown = false;
    bool counts = false;
    bool widths = false;
    enum class State { kUnread, kReading, kRead, kNone } state = State::kUnread;
    bool xref = false;
    std::string plain;   // an object stream's decoded data
    uint64_t first = 0;  // where its objects begin
    std::vector<std::pair<uint32_t, uint64_t>> members;  // object number, offset from `first`
  };
  struct XrefEntry {
    uint8_t type;
    uint32_t holder;  // type 2: the object stream
    uint32_t index;   // type 2: the place in it
  };
  // What a trailer or a cross-reference stream says about encryption and further sections.
  struct Section {
    bool hasEncrypt = false;
    Object encrypt;
    Object id;
    int64_t prev = -1;
    int64_t xrefStm = -1;
    uint64_t at = 0;         // its "trailer" keyword, or its cross-reference stream's label
    bool lineFirst = false;  // a "trailer" that is the first token of its line
  };
  enum class Encryption { kUnknown, kPlain, kPending, kOpen, kLocked };

  bool stopped() const { return keys_.found() >= 0 || limited_; }

  void limit(const char* what, uint64_t offset) {
    if (!limited_) {
      QFTrcLog(QF_TRC_INFO, "PDFscan(): %s (offset 0x%llx) - active content could not be excluded", what,
               static_cast<unsigned long long>(offset));
    }
    limited_ = true;
  }

  // Counts bytes read; false (and the document limited) once the reads pass their allowance.
  bool spend(uint64_t n, uint64_t offset) {
    work_ += n;
    const uint64_t allowance = kReadFactor * (length_ + (budget0_ - budget_)) + kReadSlack;
    if (work_ <= allowance) return true;
    limit("reading the objects passed its allowance", offset);
    return false;
  }

  // --- Labels ---------------------------------------------------------------------------------

  static bool isEol(uint8_t c) { return c == '\r' || c == '\n'; }
  // White space within a line: blank, tab, form feed and NUL.
  static bool isBlank(uint8_t c) { return isPdfSpace(c) && !isEol(c); }
  // The bytes a number token may hold after its first: digits, points, signs and exponent letters.
  static bool isNumberByte(uint8_t c) {
    return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
  }

  // The value of a number as a label holds it: whole, of at most 32 bits and not negative ("-0" is
  // zero); readers find no object under a negative number or generation.
  static bool labelValue(const qf::pdf::Number& n, uint32_t* value) {
    if (!n.valid || !n.whole || n.integer < 0 || n.integer > UINT32_MAX) return false;
    *value = static_cast<uint32_t>(n.integer);
    return true;
  }

  // The number token that ends at `end` (exclusive), read forward as the lexer reads it from where
  // it starts: after white space, a delimiter or the start of the file. A token may run over line
  // breaks after its sign ("-\n0"), and a sign or point alone reads as 0; where a line ends in a
  // sign alone, the lexer has read the line breaks after it too. Sets *start and *value; false
  // when no token that the lexer reads as a label's number ends there.
  bool numberBefore(uint64_t end, uint64_t* start, uint32_t* value) const {
    uint64_t p = end;
    while (p > 0 && isNumberByte(doc_[p - 1])) --p;
    if (p == end) return false;
    auto boundary = [this](uint64_t at) {
      return at == 0 || isPdfSpace(doc_[at - 1]) || qf::pdf::isPdfDelimiter(doc_[at - 1]);
    };
    auto endsAt = [&](uint64_t from) {
      if (!qf::pdf::startsNumber(doc_[from])) return false;
      const qf::pdf::Number n = qf::pdf::readNumber(text_, static_cast<size_t>(from));
      if (n.end < end) return false;
      for (uint64_t k = end; k < n.end; ++k) {
        if (!isEol(doc_[k])) return false;
      }
      return labelValue(n, value);
    };
    // A sign on a line above, with nothing but line breaks between: one token with the digits.
    if (p > 0 && isEol(doc_[p - 1])) {
      uint64_t q = p;
      while (q > 0 && isEol(doc_[q - 1])) --q;
      if (q > 0 && (doc_[q - 1] == '-' || doc_[q - 1] == '+')) {
        uint64_t sign = q - 1;
        if (doc_[sign] == '-' && sign > 0 && doc_[sign - 1] == '-') --sign;
        if (boundary(sign) && endsAt(sign)) {
          *start = sign;
          return true;
        }
      }
    }
    if (!boundary(p) || !endsAt(p)) return false;
    *start = p;
    return true;
  }

  // Offers `take` the number tokens that a reader may meet right before position q with nothing but
  // PDF white space and comments between, nearest first, until it accepts one. On q's own line only
  // white space can stand between (a comment there would run over q). Above it, a line whose first
  // token is a comment is white space as a whole, and on any line a number followed by blanks and a
  // comment, or by the end of the line, may be the token. Each line is looked at by one walk only
  // (the one that starts from the first token below it), so that all walks together stay linear.
  template <typename F>
  bool numbersBefore(uint64_t q, F take) const {
    uint64_t p = q;
    while (p > 0 && isBlank(doc_[p - 1])) --p;
    uint64_t start = 0;
    uint32_t value = 0;
    if (p > 0 && !isEol(doc_[p - 1])) return numberBefore(p, &start, &value) && take(start, value);
    for (;;) {
      while (p > 0 && isPdfSpace(doc_[p - 1])) --p;
      if (p == 0) return false;
      const uint64_t end = p;  // just past the line's last byte that is no white space
      uint64_t lineStart = end;
      while (lineStart > 0 && !isEol(doc_[lineStart - 1])) --lineStart;
      if (numberBefore(end, &start, &value) && take(start, value)) return true;
      for (uint64_t c = end; c-- > lineStart;) {
        if (doc_[c] != '%') continue;
        uint64_t e = c;
        while (e > lineStart && isBlank(doc_[e - 1])) --e;
        if (e > lineStart && numberBefore(e, &start, &value) && take(start, value)) return true;
      }
      uint64_t first = lineStart;
      while (first < end && isBlank(doc_[first])) ++first;
      if (doc_[first] != '%') return false;
      p = lineStart;
    }
  }

  // The next "obj" at or after `from`: a search for its "j", the rarest of the three letters.
  uint64_t nextObj(uint64_t from) const {
    while (from + 3 <= length_) {
      const void* j = std::memchr(doc_ + from + 2, 'j', length_ - from - 2);
      if (j == nullptr) return kNone;
      const uint64_t at = static_cast<uint64_t>(static_cast<const uint8_t*>(j) - doc_) - 2;
      if (doc_[at] == 'o' && doc_[at + 1] == 'b') return at;
      from = at + 1;
    }
    return kNone;
  }

  // Every "N G obj" of the file, wherever it stands: a reader that follows the cross-reference
  // data may be sent to any of them. A label is three tokens, the number, the generation and
  // "obj", with any white space and comments between them ("obj" may follow the digits at once);
  // every "obj" keyword is looked at once, and the tokens before it are found by a walk back.
  void findLabels() {
    for (uint64_t at = nextObj(0); at != kNone; at = nextObj(at + 3)) {
      const uint64_t body = at + 3;
      if (body < length_ && !isKeyDelimiter(doc_[body])) continue;  // "objx"
      Label label{};
      const bool found = numbersBefore(at, [&](uint64_t generationAt, uint32_t generation) {
        return numbersBefore(generationAt, [&](uint64_t numberAt, uint32_t number) {
          label = Label{number, generation, numberAt, body};
          return true;
        });
      });
      if (found) labels_.push_back(label);
    }
    // A walk back over comment lines may start a label before that of an "obj" before it.
    const auto byOffset = [](const Label& a, const Label& b) { return a.at < b.at; };
    if (!std::is_sorted(labels_.begin(), labels_.end(), byOffset)) {
      std::stable_sort(labels_.begin(), labels_.end(), byOffset);
    }
    std::vector<Label> found;
    found.swap(labels_);
    for (const Label& l : found) addLabel(l);
  }

  // Takes a label into the lists, once per offset; its index, or that of the label already there.
  size_t addLabel(const Label& label) {
    const auto [at, added] = labelAt_.emplace(label.at, labels_.size());
    if (!added) return at->second;
    labels_.push_back(label);
    streamOfLabel_.push_back(kNoStream);
    // By number, the last label in the file: an incremental update replaces the objects before it.
    const auto [last, first] = lastByNumber_.emplace(label.number, at->second);
    if (!first && labels_[last->second].at < label.at) last->second = at->second;
    return at->second;
  }

  const Label* lastLabel(uint32_t number) const {
    const auto at = lastByNumber_.find(number);
    return at != lastByNumber_.end() ? &labels_[at->second] : nullptr;
  }

  // A number token at data[*p] as a label holds one (see labelValue), read by the lexer. Moves *p
  // past it; false when there is none.
  bool labelNumberAt(uint64_t* p, uint32_t* value) {
    if (*p >= length_ || !qf::pdf::startsNumber(doc_[*p])) return false;
    const qf::pdf::Number n = qf::pdf::readNumber(text_, static_cast<size_t>(*p));
    spend(n.end - *p, *p);
    if (!labelValue(n, value)) return false;
    *p = n.end;
    return true;
  }

  // The label of the object a cross-reference section places at `offset`, read there as a reader
  // reads it, as tokens, whatever stands before it on its line ("%%EOF1 0 obj", a binary comment
  // glued to it): white space and comments, the number, the generation and "obj". Its index (the
  // label is taken into the lists and its object read, once per offset), or kNoLabel.
  size_t labelAtOffset(uint64_t offset) {
    if (offset >= length_) return kNoLabel;
    if (const auto known = labelAt_.find(offset); known != labelAt_.end()) {
      readLabel(known->second);
      return known->second;
    }
    size_t p = static_cast<size_t>(offset);
    qf::pdf::skipWhiteSpace(text_, &p);
    spend(p - offset, offset);
    Label label{};
    label.at = p;
    uint64_t q = p;
    if (!labelNumberAt(&q, &label.number)) return kNoLabel;
    if (q < length_ && !isPdfSpace(doc_[q]) && doc_[q] != '%') return kNoLabel;  // "1/", "1(": no label
    size_t r = static_cast<size_t>(q);
    qf::pdf::skipWhiteSpace(text_, &r);
    spend(r - q, q);
    q = r;
    if (!labelNumberAt(&q, &label.generation)) return kNoLabel;
    r = static_cast<size_t>(q);
    qf::pdf::skipWhiteSpace(text_, &r);
    spend(r - q, q);
    if (!qf::pdf::keywordAt(text_, r, "obj")) return kNoLabel;
    label.body = r + 3;
    const size_t known = labelAt_.size();
    const size_t index = addLabel(label);
    if (index == known) {
      QFTrcLog(QF_TRC_DEBUG, "PDFscan(): object %u %u at offset 0x%llx found by the cross-reference data", label.number,
               label.generation, static_cast<unsigned long long>(label.at));
    }
    readLabel(index);
    return index;
  }

  // --- Objects of the file ----------------------------------------------------------------------

  // Every labelled object the walk found is read whole, however far it runs.
  void readTopLevel() {
    for (size_t i = 0; i < labels_.size() && !stopped(); ++i) readLabel(i);
  }

  // Reads labelled object i once: its names are searched, and a stream's dictionary marks where
  // its data begins (the data itself is not read here).
  void readLabel(size_t i) {
    if (labels_[i].read || stopped()) return;
    labels_[i].read = true;
    const Label& l = labels_[i];
    size_t pos = l.body;
    keys_.at(KeySearch::Place::kObject, l.number, l.generation, l.at);
    // A dictionary is kept for a look at its entries (it may be a stream's); nothing else is.
    size_t start = pos;
    qf::pdf::skipWhiteSpace(text_, &start);
    Object dict;
    if (text_.compare(start, 2, "<<") == 0) {
      dict = qf::pdf::parseObject(text_, &pos, &keys_);
    } else {
      qf::pdf::skipObject(text_, &pos, &keys_);
    }
    keys_.endObject();
    size_t after = pos;
    qf::pdf::skipWhiteSpace(text_, &after);
    QFTrcLog(QF_TRC_DEBUG, "PDFscan(): object from offset 0x%llx to offset 0x%llx", static_cast<unsigned long long>(l.at),
             static_cast<unsigned long long>(qf::pdf::keywordAt(text_, after, "endobj") ? after + 5 : pos - (pos > 0)));
    if (!spend(after - l.body, l.at) || keys_.found() >= 0) return;
    if (!dict.is(Kind::kDict) || !qf::pdf::keywordAt(text_, after, "stream")) return;
    uint64_t data = after + 6;
    while (data < length_ && (doc_[data] == ' ' || doc_[data] == '\t')) ++data;
    if (data < length_ && doc_[data] == '\r') ++data;
    if (data < length_ && doc_[data] == '\n') ++data;
    streamOfLabel_[i] = streams_.size();
    Stream s;
    s.label = i;
    s.dataStart = data;
    const Object* type = dict.get("Type");
    s.typeXref = type != nullptr && type->isName("XRef");
    s.typeObjStm = type != nullptr && type->isName("ObjStm");
    // A dictionary cut short at the limits of what is kept may hide its type: read again below.
    s.typeUnknown = (type != nullptr && type->is(Kind::kRef)) || dict.truncated;
    auto integerOrReference = [](const Object* v) {
      return v != nullptr && (v->asInteger(-1) >= 0 || v->is(Kind::kRef));
    };
    s.counts = integerOrReference(dict.get("N")) && integerOrReference(dict.get("First"));
    s.widths = dict.get("W") != nullptr;
    streams_.push_back(std::move(s));
  }

  // A stream's dictionary, read again from the file.
  Object streamDictionary(const Stream& s) {
    const Label& l = labels_[s.label];
    size_t pos = l.body;
    Object dict = qf::pdf::parseObject(text_, &pos);
    spend(pos - l.body, l.at);
    return dict;
  }

  // The first "endstream" at or after `from`. A run of searches that goes forward reuses the last
  // answer, so that streams without their keyword cost one pass, not one each.
  uint64_t nextEndstream(uint64_t from) {
    if (endstreamFrom_ != kNone && from >= endstreamFrom_ && (endstreamAt_ == kNone || from <= endstreamAt_)) {
      return endstreamAt_;
    }
    const uint64_t at = find(doc_, length_, from, "endstream");
    spend((at == kNone ? length_ : at) - from, from);
    endstreamFrom_ = from;
    endstreamAt_ = at;
    return at;
  }

  // The data of a stream: /Length bytes when "endstream" follows them, else up to the first
  // "endstream" (its line end left out), as readers correct a wrong length.
  std::string_view streamData(const Stream& s, const Object& dict) {
    const uint64_t start = s.dataStart;
    const int64_t declared = integerOf(dict.get("Length"));
    if (declared >= 0 && static_cast<uint64_t>(declared) <= length_ - std::min(start, length_)) {
      const uint64_t end = start + static_cast<uint64_t>(declared);
      uint64_t q = end;
      while (q < length_ && q - end < 64 && isPdfSpace(doc_[q])) ++q;
      if (qf::pdf::keywordAt(text_, q, "endstream")) return text_.substr(start, end - start);
    }
    uint64_t end = nextEndstream(start);
    if (end == kNone) {
      end = length_;
    } else {
      if (end > start && doc_[end - 1] == '\n') --end;
      if (end > start && doc_[end - 1] == '\r') --end;
    }
    if (declared >= 0) {
      QFTrcLog(QF_TRC_DEBUG, "PDFscan(): stream at offset 0x%llx: /Length %lld corrected to %llu",
               static_cast<unsigned long long>(start), static_cast<long long>(declared),
               static_cast<unsigned long long>(end - start));
    }
    return text_.substr(std::min(start, length_), end - std::min(start, end));
  }

  // --- References -------------------------------------------------------------------------------

  // The object a reference names, wherever it lives: at the top level or in an object stream. A
  // reference to a reference (a chain, or an object that names itself) and a reference met again
  // while it is being resolved give Kind::kNone; *missing is set when the document holds no such
  // object. Anything else is returned as it is.
  Object resolve(const Object& value, bool* missing = nullptr) {
    if (missing != nullptr) *missing = false;
    if (!value.is(Kind::kRef)) return value;
    bool none = false;
    if (value.integer < 0 || value.integer > UINT32_MAX || value.generation < 0 || value.generation > UINT32_MAX) {
      if (missing != nullptr) *missing = true;
      return {};
    }
    const uint64_t key = static_cast<uint64_t>(value.integer) << 32 | static_cast<uint64_t>(value.generation);
    if (const auto hit = memo_.find(key); hit != memo_.end()) {
      // A value used again costs as if read again: many streams naming one large object stay
      // within the allowance, as reading it each time would.
      spend(8 * hit->second.second, 0);
      return hit->second.first;
    }
    if (!resolving_.insert(key).second) return {};
    Object target = locate(static_cast<uint32_t>(value.integer), static_cast<uint32_t>(value.generation), &none);
    resolving_.erase(key);
    if (target.is(Kind::kRef)) target = Object();
    if (none && missing != nullptr) *missing = true;
    // What leads nowhere now (a stream being read, or not yet readable) is not kept.
    if (!none && !stopped() && !target.is(Kind::kNone)) {
      const size_t nodes = nodesOf(target);
      if (memoNodes_ + nodes <= kMemoNodes) {
        memoNodes_ += nodes;
        memo_.emplace(key, std::make_pair(target, nodes));
      }
    }
    if (target.is(Kind::kNone)) {
      QFTrcLog(QF_TRC_DEBUG, "PDFscan(): reference %lld %lld R leads to no object", static_cast<long long>(value.integer),
               static_cast<long long>(value.generation));
    }
    return target;
  }

  Object locate(uint32_t number, uint32_t generation, bool* missing) {
    const auto entry = xref_.find(number);
    if (entry != xref_.end() && entry->second.type == 2) {
      if (generation != 0) {
        *missing = true;
        return {};
      }
      return member(entry->second.holder, number, entry->second.index, missing);
    }
    if (const Label* l = lastLabel(number); l != nullptr) {
      if (l->generation != generation) {
        *missing = true;
        return {};
      }
      size_t pos = l->body;
      Object o = qf::pdf::parseObject(text_, &pos);
      spend(pos - l->body, l->at);
      return o;
    }
    if (generation != 0) {
      *missing = true;
      return {};
    }
    // Named by no cross-reference data and no label: an object stream read so far, or else one
    // still unread, may hold it. (Only at the outer level: a stream read for this reads no more.)
    if (const auto known = memberStream_.find(number); known != memberStream_.end()) {
      return member(labels_[streams_[known->second].label].number, number, UINT32_MAX, missing);
    }
    if (!searching_) {
      searching_ = true;
      for (size_t i = 0; i < streams_.size() && !stopped(); ++i) {
        if (streams_[i].state != Stream::State::kUnread) continue;
        readStream(i);
        if (memberStream_.count(number) != 0) break;
      }
      searching_ = false;
      if (const auto known = memberStream_.find(number); known != memberStream_.end()) {
        return member(labels_[streams_[known->second].label].number, number, UINT32_MAX, missing);
      }
    }
    *missing = true;
    return {};
  }

  // Object `number` of the object stream `holder`, at `index` of its header when that names it.
  Object member(uint32_t holder, uint32_t number, uint32_t index, bool* missing) {
    const Label* l = lastLabel(holder);
    const size_t si = l != nullptr ? streamOfLabel_[static_cast<size_t>(l - labels_.data())] : kNoStream;
    if (si == kNoStream) {
      *missing = true;
      return {};
    }
    readStream(si);
    const Stream& s = streams_[si];
    if (s.state != Stream::State::kRead) return {};
    size_t k = index;
    if (k >= s.members.size() || s.members[k].first != number) {
      k = s.members.size();
      for (size_t j = 0; j < s.members.size(); ++j) {
        if (s.members[j].first == number) {
          k = j;
          break;
        }
      }
    }
    if (k == s.members.size()) {
      *missing = true;
      return {};
    }
    const uint64_t from = s.first + s.members[k].second;
    if (from >= s.plain.size()) return {};
    size_t pos = static_cast<size_t>(from);
    Object o = qf::pdf::parseObject(s.plain, &pos);
    spend(pos - from, labels_[s.label].at);
    return o;
  }

  // A non-negative integer, given in place or by reference; -1 for anything else.
  int64_t integerOf(const Object* value) {
    if (value == nullptr) return -1;
    const int64_t v = resolve(*value).asInteger(-1);
    return v >= 0 ? v : -1;
  }

  // Replaces the references of a stream dictionary's /Filter and /DecodeParms by the objects they
  // name, and so the references among their items and among the values of the parameter
  // dictionaries, as readers do. A /Filter or /DecodeParms that refers to an object the document
  // does not hold is null, as readers take it: the stream has no filter or no parameters. Any other
  // reference that leads to no object stays, and the filter reader refuses it.
  void resolveFilterEntries(Object* streamDict) {
    auto resolveInPlace = [this](Object* value) {
      if (!value->is(Kind::kRef)) return;
      Object target = resolve(*value);
      if (!target.is(Kind::kNone)) *value = std::move(target);
    };
    auto resolveParms = [&](Object* parms) {
      resolveInPlace(parms);
      if (parms->is(Kind::kDict)) {
        for (Object& v : parms->values) resolveInPlace(&v);
      }
    };
    for (size_t i = 0; i < streamDict->keys.size(); ++i) {
      const std::string& key = streamDict->keys[i];
      const bool isFilter = key == "Filter" || key == "F", isParms = key == "DecodeParms" || key == "DP";
      if (!isFilter && !isParms) continue;
      Object& value = streamDict->values[i];
      if (value.is(Kind::kRef)) {
        bool missing = false;
        Object target = resolve(value, &missing);
        if (missing) {
          value = Object();
          value.kind = Kind::kNull;
        } else if (!target.is(Kind::kNone)) {
          value = std::move(target);
        }
      }
      if (isFilter) {
        if (value.is(Kind::kArray)) {
          for (Object& item : value.items) resolveInPlace(&item);
        }
      } else {
        resolveParms(&value);
        if (value.is(Kind::kArray)) {
          for (Object& item : value.items) resolveParms(&item);
        }
      }
    }
  }

  // --- Trailers and cross-reference data --------------------------------------------------------

  Section sectionOf(const Object& dict) {
    Section s;
    if (const Object* e = dict.get("Encrypt"); e != nullptr) {
      s.hasEncrypt = true;
      s.encrypt = *e;
    }
    if (const Object* id = dict.get("ID"); id != nullptr) s.id = *id;
    s.prev = dict.get("Prev") != nullptr ? dict.get("Prev")->asInteger(-1) : -1;
    s.xrefStm = dict.get("XRefStm") != nullptr ? dict.get("XRefStm")->asInteger(-1) : -1;
    return s;
  }

  // The trailers (their names searched too) and the offsets "startxref" names.
  void readTrailers() {
    for (uint64_t at = find(doc_, length_, 0, "trailer"); at != kNone && !stopped();
         at = find(doc_, length_, at + 7, "trailer")) {
      if ((at > 0 && !isPdfSpace(doc_[at - 1]) && !isKeyDelimiter(doc_[at - 1])) ||
          !qf::pdf::keywordAt(text_, at, "trailer")) {
        continue;
      }
      size_t pos = at + 7;
      keys_.at(KeySearch::Place::kTrailer, 0, 0, at);
      const Object dict = qf::pdf::parseObject(text_, &pos, &keys_);
      keys_.endObject();
      if (!spend(pos - at - 7, at)) return;
      if (!dict.is(Kind::kDict)) continue;
      Section section = sectionOf(dict);
      section.at = at;
      uint64_t first = at;
      while (first > 0 && isBlank(doc_[first - 1])) --first;
      section.lineFirst = first == 0 || isEol(doc_[first - 1]);
      trailerAt_.emplace(at, trailers_.size());
      trailers_.push_back(std::move(section));
    }
    for (uint64_t at = find(doc_, length_, 0, "startxref"); at != kNone; at = find(doc_, length_, at + 9, "startxref")) {
      size_t pos = at + 9;
      qf::pdf::skipWhiteSpace(text_, &pos);
      const Object offset = qf::pdf::parseObject(text_.substr(0, std::min<size_t>(length_, pos + 32)), &pos);
      if (offset.asInteger(-1) >= 0) startxrefs_.push_back(static_cast<uint64_t>(offset.integer));
    }
  }

  // The trailer dictionary that readers use: that of the section the last "startxref" names (the
  // trailer after its cross-reference table, or the dictionary of its cross-reference stream,
  // known by its /Type /XRef), or, where that leads nowhere, the last trailer or cross-reference
  // stream dictionary of the file. A "trailer" counts there only as the first token of its line,
  // never inside a comment or a string. false when the file has none.
  bool readerTrailer(Section* out) {
    if (!startxrefs_.empty() && startxrefs_.back() < length_) {
      size_t p = static_cast<size_t>(startxrefs_.back());
      qf::pdf::skipWhiteSpace(text_, &p);
      if (qf::pdf::keywordAt(text_, p, "xref")) {
        const uint64_t trailer = trailerAfterTable(p + 4);
        for (const Section& t : trailers_) {
          if (t.at == trailer) {
            *out = t;
            return true;
          }
        }
      } else if (const size_t si = streamAt(p); si != kNoStream && streams_[si].typeXref) {
        *out = sectionOf(streamDictionary(streams_[si]));
        out->at = labels_[streams_[si].label].at;
        return true;
      }
      QFTrcLog(QF_TRC_DEBUG, "PDFscan(): startxref %llu leads to no cross-reference section",
               static_cast<unsigned long long>(startxrefs_.back()));
    }
    const Section* last = nullptr;
    for (auto t = trailers_.rbegin(); t != trailers_.rend() && last == nullptr; ++t) {
      if (t->lineFirst) last = &*t;
    }
    size_t latest = kNoStream;
    for (size_t i = 0; i < streams_.size(); ++i) {
      const uint64_t at = labels_[streams_[i].label].at;
      if (!streams_[i].typeXref || (last != nullptr && at < last->at)) continue;
      if (latest == kNoStream || labels_[streams_[latest].label].at < at) latest = i;
    }
    if (latest != kNoStream) {
      *out = sectionOf(streamDictionary(streams_[latest]));
      out->at = labels_[streams_[latest].label].at;
      return true;
    }
    if (last == nullptr) return false;
    *out = *last;
    return true;
  }

  // The offset of the "trailer" that ends the cross-reference table whose rows begin at `p`, or
  // kNone when anything else than rows of numbers and the keywords "n" and "f" stands before it.
  // The offsets of the rows in use ("n") go to *offsets when it is given.
  uint64_t trailerAfterTable(size_t p, std::vector<uint64_t>* offsets = nullptr) {
    const size_t from = p;
    // The last two numbers read: a row is offset, generation and keyword.
    uint64_t numbers[2] = {kNone, kNone};
    for (;;) {
      qf::pdf::skipWhiteSpace(text_, &p);
      if (p >= length_) break;
      if (qf::pdf::keywordAt(text_, p, "trailer")) {
        spend(p - from, from);
        return p;
      }
      const auto c = static_cast<uint8_t>(doc_[p]);
      if (qf::pdf::startsNumber(c)) {
        // The numbers of a row or a subsection, as the lexer reads them (a sign, "--0", "-\n0");
        // a negative one, or one with a fraction, names no offset.
        const qf::pdf::Number n = qf::pdf::readNumber(text_, p);
        if (!n.valid) break;
        p = n.end;
        numbers[0] = numbers[1];
        numbers[1] = n.whole && n.integer >= 0 ? static_cast<uint64_t>(n.integer) : kNone;
      } else if ((c == 'n' || c == 'f') && qf::pdf::keywordAt(text_, p, std::string_view(text_.data() + p, 1))) {
        if (c == 'n' && offsets != nullptr && numbers[0] != kNone && numbers[1] != kNone) offsets->push_back(numbers[0]);
        numbers[0] = numbers[1] = kNone;
        ++p;
      } else {
        break;
      }
    }
    spend(p - from, from);
    return kNone;
  }

  // The stream whose label starts at `offset` (white space and comments before it passed over),
  // or kNoStream.
  size_t streamAt(uint64_t offset) {
    const size_t label = labelAtOffset(offset);
    return label != kNoLabel ? streamOfLabel_[label] : kNoStream;
  }

  // Cross-reference sections: those at the offsets that startxref, /Prev and /XRefStm name (the
  // newest first), classic tables and streams alike, then every stream that says /Type /XRef. The
  // entries of the streams tell which objects lie in which object stream (the first entry read for
  // a number, the newest, counts); every object a section places at an offset is read there too,
  // as readers reach it, also where the walk over the file cannot see its label.
  void readCrossReferences() {
    std::vector<uint64_t> pending(startxrefs_.rbegin(), startxrefs_.rend());
    for (auto t = trailers_.rbegin(); t != trailers_.rend(); ++t) {
      if (t->xrefStm >= 0) pending.push_back(static_cast<uint64_t>(t->xrefStm));
      if (t->prev >= 0) pending.push_back(static_cast<uint64_t>(t->prev));
    }
    std::unordered_set<uint64_t> seen;
    readSections(&pending, &seen);
    // The streams typed /Type /XRef that no section named, the newest first; the sections and
    // objects they name may lead to further ones.
    for (size_t from = 0; from < streams_.size() && !stopped();) {
      std::vector<size_t> typed;
      for (; from < streams_.size(); ++from) {
        if (!streams_[from].xref && streams_[from].typeXref) typed.push_back(from);
      }
      std::sort(typed.begin(), typed.end(),
                [this](size_t a, size_t b) { return labels_[streams_[a].label].at > labels_[streams_[b].label].at; });
      for (const size_t si : typed) {
        if (stopped()) break;
        const Object dict = streamDictionary(streams_[si]);
        const Object* type = dict.get("Type");
        if (type != nullptr && type->isName("XRef")) readXrefStream(si, dict, &pending);
      }
      readSections(&pending, &seen);
    }
  }

  // Reads the sections at the offsets of `pending` not yet `seen` (a table, or a stream that its
  // dictionary makes a cross-reference stream), each adding the offsets of the sections it names,
  // then the objects they place.
  void readSections(std::vector<uint64_t>* pending, std::unordered_set<uint64_t>* seen) {
    for (size_t i = 0; i < pending->size() && !stopped(); ++i) {
      const uint64_t offset = (*pending)[i];
      if (offset >= length_ || !seen->insert(offset).second) continue;
      size_t p = static_cast<size_t>(offset);
      qf::pdf::skipWhiteSpace(text_, &p);
      spend(p - offset, offset);
      if (qf::pdf::keywordAt(text_, p, "xref")) {
        const uint64_t trailer = trailerAfterTable(p + 4, &placed_);
        if (const auto t = trailerAt_.find(trailer); t != trailerAt_.end()) {
          const Section& section = trailers_[t->second];
          if (section.xrefStm >= 0) pending->push_back(static_cast<uint64_t>(section.xrefStm));
          if (section.prev >= 0) pending->push_back(static_cast<uint64_t>(section.prev));
        }
        continue;
      }
      const size_t si = streamAt(offset);
      if (si == kNoStream || streams_[si].xref || !streams_[si].widths) continue;
      const Object dict = streamDictionary(streams_[si]);
      const Object* type = dict.get("Type");
      if (dict.get("W") == nullptr || (type != nullptr && !type->isName("XRef"))) continue;
      readXrefStream(si, dict, pending);
    }
    pending->clear();
    readPlacedObjects();
  }

  // Reads the objects at the offsets the cross-reference sections gave since the last call; an
  // offset is read once, and offsets outside the document are passed over.
  void readPlacedObjects() {
    std::vector<uint64_t> offsets;
    offsets.swap(placed_);
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    for (const uint64_t offset : offsets) {
      if (stopped() || offset >= visitBefore_) break;
      if (unlabelled_.count(offset) != 0) continue;
      if (labelAtOffset(offset) == kNoLabel) unlabelled_.insert(offset);
    }
  }

  void readXrefStream(size_t si, const Object& dict, std::vector<uint64_t>* pending) {
    Stream& s = streams_[si];
    s.xref = true;
    s.state = Stream::State::kNone;  // never read as an object stream
    const Section section = sectionOf(dict);
    if (section.prev >= 0) pending->push_back(static_cast<uint64_t>(section.prev));
    if (section.xrefStm >= 0) pending->push_back(static_cast<uint64_t>(section.xrefStm));
    const Object* w = dict.get("W");
    if (w == nullptr || !w->is(Kind::kArray) || w->items.size() < 3) return;
    uint64_t widths[3];
    for (int k = 0; k < 3; ++k) {
      const int64_t v = w->items[static_cast<size_t>(k)].asInteger(-1);
      if (v < 0 || v > 8) return;
      widths[k] = static_cast<uint64_t>(v);
    }
    const uint64_t row = widths[0] + widths[1] + widths[2];
    if (row == 0) return;
    Object streamDict = dict;
    resolveFilterEntries(&streamDict);
    std::vector<qf::pdf::Filter> chain;
    std::string refused;
    if (!qf::pdf::filterChain(streamDict, &chain, &refused)) {
      QFTrcLog(QF_TRC_DEBUG, "PDFscan(): cross-reference stream with the filter %s skipped", refused.c_str());
      return;
    }
    std::string plain;
    if (!decodeWhole(s, streamData(s, streamDict), chain, &plain)) return;
    // The subsections: /Index pairs of first number and count, or all of /Size from 0.
    std::vector<std::pair<uint64_t, uint64_t>> subsections;
    if (const Object* index = dict.get("Index"); index != nullptr && index->is(Kind::kArray)) {
      for (size_t k = 0; k + 1 < index->items.size(); k += 2) {
        const int64_t start = index->items[k].asInteger(-1), count = index->items[k + 1].asInteger(-1);
        if (start >= 0 && count >= 0) subsections.emplace_back(start, count);
      }
    } else {
      const int64_t size = dict.get("Size") != nullptr ? dict.get("Size")->asInteger(-1) : -1;
      subsections.emplace_back(0, size >= 0 ? static_cast<uint64_t>(size) : plain.size() / row);
    }
    uint64_t p = 0;
    auto field = [&](uint64_t width, uint64_t fallback) {
      if (width == 0) return fallback;
      uint64_t v = 0;
      for (uint64_t k = 0; k < width; ++k) v = v << 8 | static_cast<uint8_t>(plain[p++]);
      return v;
    };
    for (const auto& [start, count] : subsections) {
      for (uint64_t k = 0; k < count && p + row <= plain.size(); ++k) {
        const uint64_t type = field(widths[0], 1), second = field(widths[1], 0), third = field(widths[2], 0);
        const uint64_t number = start + k;
        if (number > UINT32_MAX || (type != 1 && type != 2)) continue;
        if (type == 1) placed_.push_back(second);
        if (type == 2 && second <= UINT32_MAX) holders_.insert(static_cast<uint32_t>(second));
        xref_.emplace(static_cast<uint32_t>(number),
                      XrefEntry{static_cast<uint8_t>(type), static_cast<uint32_t>(std::min<uint64_t>(second, UINT32_MAX)),
                                static_cast<uint32_t>(std::min<uint64_t>(third, UINT32_MAX))});
      }
    }
  }

  // Decodes a stream whole within the budget (a cross-reference stream); false when it gives
  // nothing, also when the budget stopped it (the document is then limited).
  bool decodeWhole(const Stream& s, std::string_view data, const std::vector<qf::pdf::Filter>& chain,
                   std::string* plain) {
    std::string storage;
    std::string_view staged;
    bool stoppedByBudget = false, cut = false;
    const uint64_t offset = labels_[s.label].at;
    if (!qf::pdf::decodeAllButLast(data, chain, &budget_, &storage, &staged, &stoppedByBudget) || stoppedByBudget) {
      if (stoppedByBudget) limit("the decoding budget stopped a cross-reference stream", offset);
      return false;
    }
    const bool ok = qf::pdf::decodeLast(staged, chain, budget_, plain, &cut);
    budget_ -= std::min<uint64_t>(budget_, plain->size());
    if (cut) {
      limit("the decoding budget stopped a cross-reference stream", offset);
      return false;
    }
    return ok;
  }

  // --- Encryption -------------------------------------------------------------------------------

  // The encryption dictionary that the trailer readers use names, its values given in place or by
  // reference, wherever the objects they name live. One that names no object, or no dictionary,
  // leaves the document unencrypted, as readers take it.
  void openEncryption() {
    Section section;
    if (!readerTrailer(&section) || !section.hasEncrypt || section.encrypt.is(Kind::kNull)) {
      encryption_ = Encryption::kPlain;
      return;
    }
    // The encryption dictionary and its values are never encrypted; an object stream that
    // resolving them would read (which would need them) is left for later.
    encryption_ = Encryption::kPending;
    bool missing = false;
    Object encrypt = resolve(section.encrypt, &missing);
    if (missing || (!encrypt.is(Kind::kDict) && !encrypt.is(Kind::kNone))) {
      QFTrcLog(QF_TRC_DEBUG, "PDFscan(): /Encrypt names no encryption dictionary: the document is read as not encrypted");
      encryption_ = Encryption::kPlain;
      return;
    }
    resolveValues(&encrypt, 3);
    std::string id;
    if (const Object ids = resolve(section.id); ids.is(Kind::kArray) && !ids.items.empty()) {
      const Object first = resolve(ids.items[0]);
      if (first.is(Kind::kString)) id = first.text;
    }
    security_ = qf::pdf::openSecurity(encrypt, id);
    encryption_ = security_.readable ? Encryption::kOpen : Encryption::kLocked;
    if (security_.readable) {
      QFTrcLog(QF_TRC_DEBUG, "PDFscan(): encrypted document opened with the empty user password");
    } else {
      QFTrcLog(QF_TRC_DEBUG, "PDFscan(): encrypted document (%s): its object streams could not be read",
               security_.why.c_str());
    }
  }

  // The values of a dictionary given by reference, and those of the dictionaries among them, down
  // to `levels` (the crypt filters of /CF are two below the encryption dictionary).
  void resolveValues(Object* dict, int levels) {
    if (levels == 0 || !dict->is(Kind::kDict)) return;
    for (Object& v : dict->values) {
      if (v.is(Kind::kRef)) v = resolve(v);
      resolveValues(&v, levels - 1);
    }
  }

  // --- Object streams ---------------------------------------------------------------------------

  // Reads stream `si` as an object stream when it is one, once: its objects' names are searched
  // and its data kept for the references into it.
  void readStream(size_t si) {
    Stream& s = streams_[si];
    // Until the encryption is known, no object stream is read: it may need decrypting.
    if (s.state != Stream::State::kUnread || stopped() || encryption_ == Encryption::kUnknown ||
        encryption_ == Encryption::kPending) {
      return;
    }
    if (nesting_ >= kMaxStreamNesting) {
      limit("object streams that need one another nest too deep", labels_[s.label].at);
      return;
    }
    s.state = Stream::State::kReading;
    ++nesting_;
    const bool read = readObjectStream(si);
    --nesting_;
    streams_[si].state = read ? Stream::State::kRead : Stream::State::kNone;
    if (read) {
      for (const auto& m : streams_[si].members) memberStream_.emplace(m.first, si);
    }
  }

  bool readObjectStream(size_t si) {
    const Label label = labels_[streams_[si].label];
    {
      const Stream& s = streams_[si];
      const bool maybe = holders_.count(label.number) != 0 || s.typeObjStm || s.typeUnknown || s.counts;
      if (s.typeXref || !maybe) return false;
    }
    Object dict = streamDictionary(streams_[si]);
    if (!dict.is(Kind::kDict)) return false;
    // Entries or filters past what is kept could make it an object stream: it cannot be excluded.
    const Object* filters = dict.get("Filter");
    if (dict.truncated || (filters != nullptr && filters->truncated)) {
      limit("a stream dictionary or filter chain longer than is kept", label.at);
      return false;
    }
    const Object type = dict.get("Type") != nullptr ? resolve(*dict.get("Type")) : Object();
    if (type.isName("XRef")) return false;
    // An object stream as readers find one: the cross-reference data names it as the holder of
    // objects, or it says /Type /ObjStm, or it has the integers /N and /First and its header
    // turns out to be a list of object numbers and offsets.
    const bool named = holders_.count(label.number) != 0;
    const bool typed = type.isName("ObjStm");
    const int64_t count = integerOf(dict.get("N"));
    const int64_t first = integerOf(dict.get("First"));
    if (!named && !typed && (count < 0 || first < 0)) return false;
    const bool verify = !named && !typed;
    if (count <= 0 || first < 0) {
      QFTrcLog(QF_TRC_DEBUG, "PDFscan(): object stream at offset 0x%llx without /N and /First skipped",
               static_cast<unsigned long long>(label.at));
      return false;
    }
    resolveFilterEntries(&dict);
    std::vector<qf::pdf::Filter> chain;
    std::string refused;
    if (!qf::pdf::filterChain(dict, &chain, &refused)) {
      QFTrcLog(QF_TRC_DEBUG, "PDFscan(): object stream with the filter %s skipped", refused.c_str());
      return false;
    }
    std::string_view data = streamData(streams_[si], dict);
    if (stopped()) return false;

    // An encrypted document: the stream is decrypted first, with the document's method for streams
    // or the one its own /Crypt filter names.
    std::string decrypted;
    if (encryption_ == Encryption::kLocked) {
      // Only a stream whose own crypt filter is the Identity filter is stored unencrypted.
      const Object* name = !chain.empty() && chain.front().kind == qf::pdf::FilterKind::kCrypt
                               ? chain.front().parms.get("Name") : nullptr;
      if (chain.empty() || chain.front().kind != qf::pdf::FilterKind::kCrypt || (name != nullptr && !name->isName("Identity"))) {
        QFTrcLog(QF_TRC_DEBUG, "PDFscan(): object stream at offset 0x%llx of an encrypted document could not be read",
                 static_cast<unsigned long long>(label.at));
        return false;
      }
      chain.erase(chain.begin());
    }
    if (encryption_ == Encryption::kOpen) {
      qf::pdf::CryptMethod method = security_.streams;
      if (!chain.empty() && chain.front().kind == qf::pdf::FilterKind::kCrypt) {
        const Object* name = chain.front().parms.get("Name");
        method = qf::pdf::CryptMethod::kIdentity;
        if (name != nullptr && !name->isName("Identity")) {
          const auto& filters = security_.filters;
          const auto named = std::find_if(filters.begin(), filters.end(), [&](const auto& f) { return f.first == name->text; });
          if (named == filters.end()) {
            QFTrcLog(QF_TRC_DEBUG, "PDFscan(): object stream with the unknown crypt filter /%s skipped", name->text.c_str());
            return false;
          }
          method = named->second;
        }
        chain.erase(chain.begin());
      }
      if (method != qf::pdf::CryptMethod::kIdentity) {
        const uint64_t room = budget_;
        if (!qf::pdf::decryptStream(security_, method, label.number, label.generation, data, room, &decrypted)) {
          QFTrcLog(QF_TRC_DEBUG, "PDFscan(): object stream at offset 0x%llx does not decrypt - skipped",
                   static_cast<unsigned long long>(label.at));
          return false;
        }
        budget_ -= std::min<uint64_t>(budget_, decrypted.size());
        if (data.size() > room + 32) {
          limit("the decoding budget stopped an object stream", label.at);
          return false;
        }
        data = decrypted;
      }
    }

    // The filters before the last are decoded whole; the last one in a window that doubles while
    // an object runs past its end, so that what follows the last object (blanks, say) costs
    // nothing. Whatever the budget keeps from being read makes the document limited.
    std::string storage;
    std::string_view staged;
    bool stoppedByBudget = false;
    if (!qf::pdf::decodeAllButLast(data, chain, &budget_, &storage, &staged, &stoppedByBudget) || stoppedByBudget) {
      if (stoppedByBudget) {
        limit("the decoding budget stopped an object stream", label.at);
      } else {
        QFTrcLog(QF_TRC_DEBUG, "PDFscan(): object stream at offset 0x%llx does not inflate - skipped",
                 static_cast<unsigned long long>(label.at));
      }
      return false;
    }
    uint64_t window = std::min(budget_, kFirstWindow);
    for (;;) {
      if (window == 0) {
        limit("the decoding budget stopped an object stream", label.at);
        return false;
      }
      std::string plain;
      bool cut = false;
      if (!qf::pdf::decodeLast(staged, chain, window, &plain, &cut)) {
        QFTrcLog(QF_TRC_DEBUG, "PDFscan(): object stream at offset 0x%llx does not inflate - skipped",
                 static_cast<unsigned long long>(label.at));
        return false;
      }
      Stream& s = streams_[si];
      const int complete = readMembers(&s, plain, cut, count, static_cast<uint64_t>(first), verify);
      if (complete < 0 || stopped()) return false;
      if (complete > 0) {
        budget_ -= std::min<uint64_t>(budget_, plain.size());
        s.plain = std::move(plain);
        s.first = static_cast<uint64_t>(first);
        QFTrcLog(QF_TRC_DEBUG, "PDFscan(): object stream at offset 0x%llx holds %zu objects",
                 static_cast<unsigned long long>(label.at), s.members.size());
        return true;
      }
      if (window >= budget_) {
        limit("the decoding budget stopped an object stream", label.at);
        return false;
      }
      window = std::min(window * 2, budget_);
    }
  }

  // The header (count pairs of object number and offset before `first`) and the objects of an
  // object stream's decoded data, their names searched. 1 every object was read to its end; 0
  // the data was cut short before an object ended (more must be decoded); -1 no object stream
  // (a header that `verify` finds no list of numbers and offsets).
  int readMembers(Stream* s, std::string_view plain, bool cut, int64_t count, uint64_t first, bool verify) {
    if (first > plain.size()) return cut ? 0 : -1;
    const std::string_view header = plain.substr(0, static_cast<size_t>(first));
    s->members.clear();
    size_t h = 0;
    for (int64_t i = 0; i < count && h < header.size(); ++i) {
      size_t at = h;
      const Object number = qf::pdf::parseObject(header, &at);
      const Object offset = qf::pdf::parseObject(header, &at);
      h = at;
      if (number.asInteger(-1) < 0 || offset.asInteger(-1) < 0 || number.integer > UINT32_MAX) break;
      s->members.emplace_back(static_cast<uint32_t>(number.integer), static_cast<uint64_t>(offset.integer));
    }
    spend(h, labels_[s->label].at);
    if (verify && s->members.size() != static_cast<size_t>(count)) {
      QFTrcLog(QF_TRC_DEBUG, "PDFscan(): stream at offset 0x%llx has /N and /First but no object header",
               static_cast<unsigned long long>(labels_[s->label].at));
      return -1;
    }
    keys_.dataCut(cut);
    bool complete = true;
    for (const auto& m : s->members) {
      const uint64_t from = first + m.second;
      keys_.at(KeySearch::Place::kMember, m.first, 0, labels_[s->label].at);
      if (from >= plain.size()) {
        complete = complete && !cut;
        continue;
      }
      size_t pos = static_cast<size_t>(from);
      qf::pdf::skipObject(plain, &pos, &keys_);
      keys_.endObject();
      if (pos >= plain.size()) complete = complete && !cut;
      if (!spend(pos - from, labels_[s->label].at) || keys_.found() >= 0) break;
    }
    keys_.dataCut(false);
    return complete ? 1 : 0;
  }

  static constexpr size_t kNoStream = SIZE_MAX;
  static constexpr size_t kNoLabel = SIZE_MAX;

  const uint8_t* doc_;
  uint64_t length_;
  std::string_view text_;
  KeySearch keys_;
  uint64_t budget0_;
  uint64_t budget_;  // bytes that decoding may still write
  uint64_t work_ = 0;
  bool limited_ = false;
  bool failed_ = false;  // memory ran out: the reading could not be made
  // The labels the walk found, in file order, then those found at the offsets that the
  // cross-reference sections give, as they are found.
  std::vector<Label> labels_;
  std::unordered_map<uint64_t, size_t> labelAt_;        // by the offset of the number
  std::unordered_map<uint32_t, size_t> lastByNumber_;   // the last in the file of each number
  std::vector<Stream> streams_;  // in the order their objects were read
  std::vector<size_t> streamOfLabel_;
  std::vector<uint64_t> placed_;  // offsets of objects the sections give, not yet read
  std::unordered_set<uint64_t> unlabelled_;  // offsets given where no label stands
  uint64_t visitBefore_ = kNone;  // the placed objects read are those before it
  std::vector<Section> trailers_;
  std::unordered_map<uint64_t, size_t> trailerAt_;  // by the offset of "trailer"
  std::vector<uint64_t> startxrefs_;
  std::unordered_map<uint32_t, XrefEntry> xref_;
  std::unordered_set<uint32_t> holders_;
  std::unordered_map<uint32_t, size_t> memberStream_;  // objects of the streams read, by number
  std::unordered_map<uint64_t, std::pair<Object, size_t>> memo_;  // value, its nodes
  size_t memoNodes_ = 0;
  std::unordered_set<uint64_t> resolving_;
  Encryption encryption_ = Encryption::kUnknown;
  qf::pdf::Security security_;
  int nesting_ = 0;
  bool searching_ = false;
  uint64_t endstreamFrom_ = kNone;
  uint64_t endstreamAt_ = kNone;
};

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
  KeySearch search(keys);
  const std::string_view data(text, static_cast<size_t>(length));
  try {
    for (size_t pos = 0; pos < data.size() && search.found() < 0;) qf::pdf::skipObject(data, &pos, &search);
  } catch (const std::bad_alloc&) {
    QFTrcLog(QF_TRC_ERROR, "PDFscan(): Failed to allocate memory for tag");
  }
  search.endObject();
  return search.found();
}

int PDFscan(const uint8_t* document, uint64_t length, const char* const* keys, int* foundIndex,
            uint64_t inflateLimit) {
  if (document == nullptr || keys == nullptr || foundIndex == nullptr) return 0;
  PdfReader reader(document, length, keys, inflateLimit);
  return reader.scan(foundIndex);
}

bool PDFStreamDataSpans(const uint8_t* document, uint64_t length, uint64_t window,
                        std::vector<std::pair<uint64_t, uint64_t>>* spans) {
  if (document == nullptr || spans == nullptr) return false;
  static const char* const kNoKeys[] = {nullptr};
  try {
    PdfReader reader(document, length, kNoKeys, VSA_PDF_INFLATE_DEFAULT);
    return reader.streamSpans(window, spans);
  } catch (const std::bad_alloc&) {
    QFTrcLog(QF_TRC_ERROR, "PDFscan(): Failed to allocate memory for tag");
    return false;
  }
}

int PDF_IsEncrypted(const uint8_t* document, uint64_t length) {
  if (document == nullptr || length < 7) {
    QFTrcLog(QF_TRC_DEBUG, "PDF_IsEncrypted(): Invalid Parameter: in: 0x%p, len: %d", static_cast<const void*>(document),
             static_cast<int>(length));
    return 0;
  }
  // The trailer is read as readers read it: its names decoded, never in a comment or a string.
  static const char* const kNoKeys[] = {nullptr};
  PdfReader reader(document, length, kNoKeys, 0);
  const int encrypted = reader.encrypted();
  if (encrypted == 1) QFTrcLog(QF_TRC_DEBUG, "PDF_IsEncrypted(): Found \"/Encrypt\"");
  if (encrypted == VSA_PDF_UNREAD) QFTrcLog(QF_TRC_INFO, "PDF_IsEncrypted(): the trailer could not be read within the limits");
  if (encrypted < 0) QFTrcLog(QF_TRC_ERROR, "PDF_IsEncrypted(): out of memory");
  return encrypted;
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
