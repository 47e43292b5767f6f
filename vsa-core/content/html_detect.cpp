// Tag-word probe, script detection and event-handler detection over the markup scanner.
#include "content/html_detect.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "content/embedded.h"
#include "content/markup.h"
#include "content/pdf_inspect.h"
#include "content/xml_dtd.h"
#include "content/xml_namespaces.h"
#include "runtime/log.h"
#include "runtime/strings.h"
#include "vsa/scan_buffer.h"

namespace {

constexpr const char* kSafeWords[] = {
    "!DOCTYPE HTML", "?",       "HTML",  "SCRIPT", "TITLE",  "BODY", "HEAD", "PLAINTEXT", "TABLE",
    "IMG",           "PRE",     "TEXT/HTML", "A",  "FRAMESET", "IFRAME", "LINK", "BASE", "STYLE",
    "DIV",           "APPLET",  "META",  "CENTER", "FORM",   "ISINDEX", "H1", "H2", "H3", "H4",
    "H5",            "H6",      "B",     "BR",     "OBJECT", "EMBED",  nullptr};

constexpr const char* kRestrictiveWords[] = {
    "!--", "?", "!DOCTYPE", "a", "abbr", "acronym", "address", "applet", "area", "article", "aside",
    "audio", "base", "basefont", "bdi", "bdo", "big", "blockquote", "body", "br", "button", "canvas",
    "caption", "center", "cite", "code", "col", "colgroup", "command", "datalist", "dd", "del",
    "details", "dfn", "dialog", "dir", "div", "dl", "dt", "em", "embed", "fieldset", "figcaption",
    "figure", "font", "footer", "form", "frame", "frameset", "head", "header", "h1", "h2", "h3", "h4",
    "h5", "h6", "hr", "html", "iframe", "img", "input", "ins", "kbd", "keygen", "label", "legend", "li",
    "link", "map", "mark", "menu", "meta", "meter", "nav", "noframes", "noscript", "object", "ol",
    "optgroup", "option", "output", "param", "pre", "progress", "q", "rp", "rt", "ruby", "samp",
    "script", "section", "select", "small", "source", "span", "strike", "strong", "style", "sub",
    "summary", "sup", "table", "tbody", "td", "textarea", "tfoot", "th", "thead", "time", "title", "tr",
    "track", "tt", "ul", "var", "video", "wbr", nullptr};

constexpr const char* kSvgWords[] = {"svg", nullptr};

constexpr const char* kScriptKeywords[] = {"script", "object", "javascript", "xsl", "applet", "embed"};
constexpr const char* kScriptExceptions[] = {"fontscript"};

// The event-handler content attributes of today's HTML (global, window and document handlers,
// with those that CSS animations and transitions, pointer events, selection, fullscreen and touch
// add), the ones browsers still fire for older pages (IE-mode activation and ready-state events,
// the marquee events, the WebKit-prefixed animation and transition events, onbeforecopy and its
// siblings), and the names of earlier releases of this list ("onanimationand" among them).
constexpr const char* kHtmlHandlers[] = {
    "onabort", "onafterprint", "onanimationand", "onanimationend", "onanimationiteration",
    "onanimationstart", "onbeforeprint", "onbeforeunload", "onblur", "oncanplay", "oncanplaythrough",
    "onchange", "onclick", "oncontextmenu", "oncopy", "oncut", "ondblclick", "ondrag", "ondragend",
    "ondragenter", "ondragleave", "ondragover", "ondragstart", "ondrop", "ondurationchange", "onended",
    "onerror", "onfocus", "onfocusin", "onfocusout", "onfullscreenchange", "onfullscreenerror",
    "onhashchange", "oninput", "oninvalid", "onkeydown", "onkeypress", "onkeyup", "onload",
    "onloadeddata", "onloadedmetadata", "onloadstart", "onmessage", "onmousedown", "onmouseenter",
    "onmouseleave", "onmousemove", "onmouseover", "onmouseout", "onmouseup", "onmousewheel", "onoffline",
    "ononline", "onopen", "onpagehide", "onpageshow", "onpaste", "onpause", "onplay", "onplaying",
    "onpopstate", "onprogress", "onratechange", "onresize", "onreset", "onscroll", "onsearch", "onseeked",
    "onseeking", "onselect", "onshow", "onstalled", "onstorage", "onsubmit", "onsuspend", "ontimeupdate",
    "ontoggle", "ontouchcancel", "ontouchend", "ontouchmove", "ontouchstart", "ontransitionend",
    "onunload", "onvolumechange", "onwaiting", "onwheel",
    // Today's standard beyond the names above.
    "onauxclick", "onbeforeinput", "onbeforematch", "onbeforetoggle", "oncancel", "onclose", "oncommand",
    "oncontextlost", "oncontextrestored", "oncuechange", "onemptied", "onformdata", "onlanguagechange",
    "onmessageerror", "onpagereveal", "onpageswap", "onrejectionhandled", "onscrollend",
    "onsecuritypolicyviolation", "onslotchange", "onunhandledrejection", "onanimationcancel",
    "ontransitioncancel", "ontransitionrun", "ontransitionstart", "onpointercancel", "onpointerdown",
    "onpointerenter", "onpointerleave", "onpointermove", "onpointerout", "onpointerover",
    "onpointerrawupdate", "onpointerup", "ongotpointercapture", "onlostpointercapture", "onselectionchange",
    "onselectstart", "onwebkitanimationend", "onwebkitanimationiteration", "onwebkitanimationstart",
    "onwebkittransitionend",
    // Handlers the browser engines add to the standard's: CSS content visibility and scroll snapping,
    // WebXR selection, WebKit's fullscreen, force-touch, gesture and media presentation events, and
    // the drag event the standard had until lately.
    "oncontentvisibilityautostatechange", "onscrollsnapchange", "onscrollsnapchanging", "onbeforexrselect",
    "onwebkitfullscreenchange", "onwebkitfullscreenerror", "onwebkitmouseforcechanged", "onwebkitmouseforcedown",
    "onwebkitmouseforceup", "onwebkitmouseforcewillbegin", "ongesturestart", "ongesturechange", "ongestureend",
    "onwebkitbeginfullscreen", "onwebkitendfullscreen", "onwebkitpresentationmodechanged",
    "onwebkitplaybacktargetavailabilitychanged", "onwebkitcurrentplaybacktargetiswirelesschanged", "ondragexit",
    // Fired by browsers for older pages.
    "onbeforecopy", "onbeforecut", "onbeforepaste", "onbeforeactivate", "onactivate", "onbeforedeactivate",
    "ondeactivate", "onreadystatechange", "onloadend", "onstart", "onfinish", "onbounce"};
constexpr const char* kSvgHandlers[] = {"onresize", "onscroll", "onzoom",   "onfocusin", "onfocusout",
                                        "onactivate", "onbegin", "onend", "onrepeat"};
// "ev:" is the prefix of XML Events attributes; its colon makes it a case of its own below.
constexpr const char* kXmlEventNames[] = {"listener", "event"};
// The XForms element that runs its handlers (<xf:action>). It counts only as the name of an
// element in the XForms or the XML Events namespace: as an attribute, "action" is where a form
// sends its fields when it is submitted, which runs nothing (a "javascript:" URL there is the
// script check's finding), and elements of other vocabularies share the name as data (XMP's
// stEvt:action, an Android manifest's intent action, a Struts action mapping).
constexpr std::string_view kXmlEventElement = "action";
constexpr std::string_view kXformsNamespaces[] = {"http://www.w3.org/2002/xforms", "http://www.w3.org/2001/xml-events"};
// The prefixes XForms pages use by convention; they count even where the binding is not found.
constexpr std::string_view kXformsPrefixes[] = {"xf", "xforms"};

// The namespaces in which browsers give elements their HTML and SVG meaning: a prefix bound to one
// of them makes <h:script> or <svg:script> a script element in an XML document.
constexpr std::string_view kXhtmlNamespace = "http://www.w3.org/1999/xhtml";
constexpr std::string_view kSvgNamespace = "http://www.w3.org/2000/svg";

// The script keyword that, as the name of an element or attribute, is data in XML: no namespace
// of a browser has an element or attribute of that name.
constexpr std::string_view kJavascriptKeyword = "javascript";

constexpr size_t kDetectWindow = 1024;
// PDF readers look for the header within the first KiB, and libmagic types such objects as PDF.
constexpr size_t kPdfHeaderWindow = 1024;
constexpr uint64_t kScriptTagCapacity = 4095;
constexpr uint64_t kHandlerTagCapacity = 4096;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using CBuffer = std::unique_ptr<char, FreeDeleter>;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The handler check folds each word of a tag into a buffer of kLongestHandler + 1 bytes.
constexpr size_t kLongestHandler = 63;
constexpr bool handlerNamesFit() {
  for (const char* n : kHtmlHandlers) {
    if (std::string_view(n).size() > kLongestHandler) return false;
  }
  return true;
}
static_assert(handlerNamesFit(), "a handler name longer than the folded word");

// The lowest level that lists a handler name: 1 HTML, 2 SVG, 4 XML. An object of the library,
// not a heap block: it goes when vsa-core is unloaded, and a build that runs out of memory frees
// what it had filled (the next scan builds it again).
const std::unordered_map<std::string_view, int>& handlerLevels() {
  static const std::unordered_map<std::string_view, int> table = [] {
    std::unordered_map<std::string_view, int> t;
    for (const char* n : kXmlEventNames) t[n] = 4;
    for (const char* n : kSvgHandlers) t[n] = 2;
    for (const char* n : kHtmlHandlers) t[n] = 1;
    return t;
  }();
  return table;
}

const char* handlerKind(int level) { return level == 1 ? "HTML" : level == 2 ? "SVG" : "XML"; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && qf::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// When the tag's element is named "action" (its local part, after the last ":"), its prefix
// (empty for none) in *prefix; false for any other element.
bool actionElement(std::string_view tag, std::string_view* prefix) {
  const VsaXmlQualifiedName name = VsaXmlSplitName(VsaXmlTagName(tag));
  if (!equalsNoCase(name.local, kXmlEventElement)) return false;
  *prefix = name.prefix;
  return true;
}

bool conventionalXformsPrefix(std::string_view prefix) {
  for (std::string_view p : kXformsPrefixes) {
    if (equalsNoCase(prefix, p)) return true;
  }
  return false;
}

// The namespace declarations of one document that put an element into XForms or XML Events.
VsaXmlNamespaces xformsBindings() { return VsaXmlNamespaces{kXformsNamespaces[0], kXformsNamespaces[1]}; }

// A byte that ends a word for the isolated-keyword test on either side.
bool isWordBoundary(unsigned char c) {
  return VsaIsMarkupDelimiter(c) || c == '\'' || c == '"' || c == '=' || c == ':';
}

// Calls found(start, length) for every maximal run of non-boundary bytes of text.
template <typename F>
int forEachWord(const char* text, size_t length, F found) {
  size_t i = 0;
  while (i < length) {
    while (i < length && isWordBoundary(static_cast<unsigned char>(text[i]))) ++i;
    const size_t start = i;
    while (i < length && !isWordBoundary(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) {
      const int r = found(start, i - start);
      if (r != 0) return r;
    }
  }
  return 0;
}

// The word folded to lower case into out (capacity bytes); false when it does not fit.
bool foldWord(const char* word, size_t length, char* out, size_t capacity) {
  if (length >= capacity) return false;
  for (size_t i = 0; i < length; ++i) out[i] = lower(word[i]);
  out[length] = '\0';
  return true;
}

// A copy of text without tab, carriage return and line feed, which browsers remove from a URL
// before they read its scheme ("jav&#x09;ascript:" runs as "javascript:"). Line ends come from
// references and from quoted values, where the tag scanner keeps them as the page writes them.
std::string withoutUrlWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

// The scheme is looked for anywhere in the value, not only at its start: the C0 control bytes and
// blanks that browsers strip from the start of a URL ("\x01javascript:") cannot hide it.
bool hasJavascriptScheme(std::string_view text) {
  return qf::strcasestr(withoutUrlWhitespace(text).c_str(), "javascript:") != nullptr;
}

// Whether the keyword at `at` of a tag without its "<", ">" and quoted contents stands where a value
// begins (after "=" or a quote) rather than where a name does (at the start, after a blank or "/").
bool standsInValue(const char* inner, size_t at) {
  return at > 0 && (inner[at - 1] == '=' || inner[at - 1] == '"' || inner[at - 1] == '\'');
}

// The tag with its element written without its prefix when a declaration read so far (this tag's
// own included) binds that prefix to the XHTML or SVG namespace. XML binds a prefix on the element
// or one around it, and those come first in the text.
std::string withLocalName(const std::string& tag, const VsaXmlNamespaces& browserSpaces) {
  const std::string_view name = VsaXmlTagName(tag);
  const VsaXmlQualifiedName qualified = VsaXmlSplitName(name);
  if (qualified.prefix.empty() || browserSpaces.bound(qualified.prefix) == 0) return tag;
  const auto at = static_cast<size_t>(name.data() - tag.data());
  return tag.substr(0, at) + std::string(qualified.local) + tag.substr(at + name.size());
}

// What the references to an XML document's entities may add to its attribute values, in all:
// four times the document and a MiB. A document that needs more is one no browser's parser
// reads either (they stop at such amplification); the checks count it as active content rather
// than leave values unexpanded.
uint64_t entityBudget(uint64_t length) { return 4 * length + (uint64_t{1} << 20); }

void traceBudgetSpent(const char* check) {
  QFTrcLog(QF_TRC_INFO, "%s(): entity references expand beyond the limit - counted as active content", check);
}

// The attribute defaults that an XML document's internal subset gives the element of this start
// tag, as a tag of their own ("<name a=\"v\" ...>"), the first time the element is met; empty
// when it has none or was met before. Each element's defaults are checked once, however often it
// occurs, which keeps a subset of many defaults linear.
std::string defaultsTag(const VsaXmlDtd* dtd, std::string_view stored, std::unordered_set<std::string>* met) {
  if (dtd == nullptr || stored.size() < 2 || stored[1] == '/') return {};
  const std::string_view name = VsaXmlTagName(stored);
  const std::string* defaults = dtd->defaults(name);
  if (defaults == nullptr || !met->emplace(name).second) return {};
  std::string tag = "<";
  tag.append(name);
  tag.append(*defaults);
  tag.push_back('>');
  QFTrcLog(QF_TRC_DEBUG, "FindJSTag(): attribute defaults of <%.*s> from the document type: %s",
           static_cast<int>(name.size()), name.data(), tag.c_str());
  return tag;
}

}  // namespace

// ---- Tag-word probe -----------------------------------------------------------------------------

namespace {

bool isPdf(const char* text, uint64_t length) {
  static constexpr char kHeader[] = "%PDF-";
  const uint64_t window = length < kPdfHeaderWindow ? length : kPdfHeaderWindow;
  return memmem(text, static_cast<size_t>(window), kHeader, sizeof kHeader - 1) != nullptr;
}

bool isPdfWhiteSpace(char c) { return c == '\0' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// In a PDF, "<<" followed by optional white space and "/" opens a dictionary ("<</Title (x)",
// "<< /A 12 0 R"), which holds no tag. Returns the position of that "/" when the "<" at `at`
// opens one, else `at`.
uint64_t pastDictionaryOpening(const char* text, uint64_t length, uint64_t at) {
  if (at + 1 >= length || text[at + 1] != '<') return at;
  uint64_t p = at + 2;
  while (p < length && isPdfWhiteSpace(text[p])) ++p;
  return p < length && text[p] == '/' ? p : at;
}

// The entry of `list` that the tag word (every byte up to a delimiter, "<", ">" or the end of the
// object, zero bytes included) names once its character references are decoded; NULL for none.
// Words compare by length and bytes, so a zero byte never ends one early: "head" followed by a
// zero byte is another name to a browser, and to this check.
const char* listedTagWord(std::string_view word, const char* const* list) {
  if (word.empty() || word.find('\0') != std::string_view::npos) return nullptr;
  std::string decoded;
  if (word.find('&') != std::string_view::npos) {
    decoded.assign(word);
    decoded.resize(DecodeHtmlEntities(decoded.data(), nullptr));
    word = decoded;
  }
  for (const char* const* entry = list; *entry != nullptr; ++entry) {
    // The word holds no zero byte, so a comparison over its length sees every byte.
    if (word.size() == std::strlen(*entry) && qf::strncasecmp(word.data(), *entry, word.size()) == 0) return *entry;
  }
  return nullptr;
}

bool isAsciiLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// Whether the tag whose word ends at `p` carries an attribute with a value: blanks or "/" after
// the word, a name that begins with a letter, "=" after it (blanks between allowed), as in
// `<a href=`.
bool carriesAttribute(const char* text, uint64_t length, uint64_t p) {
  if (p >= length || !VsaIsMarkupDelimiter(static_cast<unsigned char>(text[p]))) return false;
  while (p < length && VsaIsMarkupDelimiter(static_cast<unsigned char>(text[p]))) ++p;
  if (p >= length || !isAsciiLetter(static_cast<unsigned char>(text[p]))) return false;
  while (p < length) {
    const auto c = static_cast<unsigned char>(text[p]);
    if (!isAsciiLetter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_' && c != ':' && c != '.') break;
    ++p;
  }
  while (p < length && VsaIsMarkupDelimiter(static_cast<unsigned char>(text[p])) && text[p] != '/') ++p;
  return p < length && text[p] == '=';
}

// The data of a PDF's streams in the first KiB, read once when a tag word needs it: there the
// bytes are binary (compressed, encrypted, font or image data), where "<" followed by one or two
// letters comes by chance.
class PdfStreamData {
 public:
  PdfStreamData(const uint8_t* data, uint64_t length) : data_(data), length_(length) {}

  // Whether the byte at `offset` lies in the data of a stream; false also when the document could
  // not be read far enough to tell.
  bool holds(uint64_t offset) {
    if (!read_) {
      read_ = true;
      readable_ = PDFStreamDataSpans(data_, length_, kDetectWindow, &spans_);
      if (!readable_) QFTrcLog(QF_TRC_DEBUG, "DetectHTML(): the streams of the PDF could not be told apart");
    }
    if (!readable_) return false;
    for (const auto& [start, end] : spans_) {
      if (offset >= start && offset < end) return true;
    }
    return false;
  }

 private:
  const uint8_t* data_;
  uint64_t length_;
  bool read_ = false;
  bool readable_ = false;
  std::vector<std::pair<uint64_t, uint64_t>> spans_;
};

}  // namespace

int DetectHTML(const uint8_t* data, uint64_t length, int mode) {
  const char* const* list = nullptr;
  switch (mode) {
    case 0:
      QFTrcLog(QF_TRC_INFO, "DetectHTML(): HTML-Detection set to lax, skipping analysis");
      return 0;
    case 1:
      list = kSafeWords;
      break;
    case 2:
      list = kRestrictiveWords;
      break;
    case VSA_DETECT_SVG:
      list = kSvgWords;
      break;
    default:
      return 0;
  }
  if (data == nullptr) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  const uint64_t window = length < kDetectWindow ? length : kDetectWindow;
  const bool pdf = isPdf(text, length);
  PdfStreamData streams(data, length);
  for (uint64_t i = 0; i < window; ++i) {
    if (text[i] != '<') continue;
    if (pdf) {
      const uint64_t dictionary = pastDictionaryOpening(text, length, i);
      if (dictionary != i) {
        i = dictionary;
        continue;
      }
    }
    uint64_t p = i + 1;
    while (p < length && (text[p] == '<' || VsaIsMarkupDelimiter(static_cast<unsigned char>(text[p])))) ++p;
    const uint64_t wordStart = p;
    while (p < length) {
      const auto c = static_cast<unsigned char>(text[p]);
      if (VsaIsMarkupDelimiter(c) || c == '<' || c == '>') break;
      ++p;
    }
    if (const char* entry = listedTagWord(std::string_view(text + wordStart, p - wordStart), list)) {
      // In a PDF's stream data a word of one or two characters counts only where it opens a tag
      // with an attribute: a browser runs nothing of "<a>", "<B/" or "<H6", which binary data
      // holds by chance.
      if (pdf && std::strlen(entry) <= 2 && !carriesAttribute(text, length, p) && streams.holds(i)) {
        QFTrcLog(QF_TRC_DEBUG, "DetectHTML(): \"%s\" in the stream data at offset 0x%llx of the PDF is no tag", entry,
                 static_cast<unsigned long long>(i));
      } else {
        QFTrcLog(QF_TRC_INFO, "DetectHTML(): Found %s - Tag within the first 1024 bytes of object", entry);
        return 1;
      }
    }
    // The next "<" may lie inside what was skipped; the outer walk goes on from there.
    if (p > i + 1) i = p - 1;
  }
  return 0;
}

// ---- Scripts --------------------------------------------------------------------------------------

int checkJSexceptions(const char* text, size_t textLength, size_t position, size_t keywordLength) {
  for (const char* exception : kScriptExceptions) {
    const size_t exLength = std::strlen(exception);
    for (size_t k = 0; k + keywordLength <= exLength; ++k) {
      if (qf::strncasecmp(exception + k, text + position, keywordLength) != 0) continue;
      // The keyword is part of the exception at k: the bytes around the match, read without
      // delimiters, must complete it on both sides.
      bool inside = true;
      size_t p = position;
      for (size_t e = k; e > 0 && inside;) {
        while (p > 0 && VsaIsMarkupDelimiter(static_cast<unsigned char>(text[p - 1]))) --p;
        if (p == 0 || lower(text[p - 1]) != exception[e - 1]) inside = false;
        --p;
        --e;
      }
      p = position + keywordLength;
      for (size_t e = k + keywordLength; e < exLength && inside; ++e, ++p) {
        while (p < textLength && VsaIsMarkupDelimiter(static_cast<unsigned char>(text[p]))) ++p;
        if (p >= textLength || lower(text[p]) != exception[e]) inside = false;
      }
      if (inside) {
        QFTrcLog(QF_TRC_DEBUG, "%s(): Looking for \"%s\" in \"%s\"", "checkJSexceptions", exception, text);
        return 0;
      }
    }
  }
  return 1;
}

int HTML_srcdoc(int slot, const char* tag, VsaScanOptions* options) {
  const MarkupTagParts parts = VsaReadTag(tag);
  const MarkupAttribute* srcdoc = nullptr;
  for (const MarkupAttribute& a : parts.attributes) {
    if (equalsNoCase(a.name, "srcdoc")) {
      srcdoc = &a;  // a browser takes the first of two
      break;
    }
  }
  if (srcdoc == nullptr) {
    QFTrcLog(QF_TRC_DEBUG, "HTML_srcdoc():  no srcdoc element");
    return 0;
  }
  QFTrcLog(QF_TRC_DEBUG, "HTML_srcdoc(): Getting quoted content in %s", tag);
  if (srcdoc->value.empty()) {
    QFTrcLog(QF_TRC_DEBUG, "HTML_srcdoc(): zero-length srcdoc");
    return 14;
  }
  // The value is decoded once, as a browser decodes an attribute value before it parses the page;
  // the page decodes its own values when it is scanned.
  CBuffer value(static_cast<char*>(std::malloc(srcdoc->value.size() + 1)));
  if (!value) {
    // Nothing could be scanned: the caller takes the non-zero answer as a finding.
    QFTrcLog(QF_TRC_DEBUG, "HTML_srcdoc(): Memory allocation failed (data_raw)");
    return 1;
  }
  std::memcpy(value.get(), srcdoc->value.data(), srcdoc->value.size());
  value.get()[srcdoc->value.size()] = '\0';
  const size_t decoded = DecodeHtmlEntities(value.get(), nullptr) + 1;
  QFTrcLog(QF_TRC_DEBUG, "HTML_srcdoc():Quoted data is %d bytes long", static_cast<int>(decoded));
  QFTrcLog(QF_TRC_DEBUG, "HTML_srcdoc():Quoted data: %s", value.get());
  if (options == nullptr) {
    // Without the outer scan's options there is no buffer scan to run: nothing was scanned.
    QFTrcLog(QF_TRC_DEBUG, "HTML_srcdoc(): no scan options - srcdoc parameter not scanned");
    return 14;
  }
  // A srcdoc value is a page whatever its first bytes look like: the name tells the content
  // checks so, while the extension lists and the extension match see none.
  const int r = VsaScanEmbedded(slot, options, "srcdoc parameter", "srcdoc parameter", nullptr,
                                reinterpret_cast<const uint8_t*>(value.get()), decoded, "srcdoc parameter.html",
                                true);
  QFTrcLog(QF_TRC_DEBUG, "HTML_srcdoc(): exiting with %d", r);
  return r;
}

int analyseTag(int slot, const char* tag, VsaScanOptions* options, const char* undecodedTag, bool xmlReading) {
  const size_t length = std::strlen(tag);
  CBuffer value(static_cast<char*>(std::malloc(length + 1)));
  CBuffer stripped(static_cast<char*>(std::malloc(length + 1)));
  if (!value || !stripped) return -1;
  QFTrcLog(QF_TRC_DEBUG, "analyseTag(): Analyzing %s", tag);

  // Double-quoted values: a "javascript:" URL in any of them. What remains of the tag is known
  // from its length: measuring it again at every value would walk a tag of many values
  // quadratically.
  const char* rest = tag;
  while (*rest != '\0') {
    char* end = nullptr;
    const size_t n = HlpGetQuotedText(rest, length - static_cast<size_t>(rest - tag) + 1, value.get(), &end);
    if (n == 0) break;
    QFTrcLog(QF_TRC_DEBUG, "%s(): In quotes: %s", "analyseTag", value.get());
    DecodeHtmlEntities(value.get(), nullptr);
    if (hasJavascriptScheme(value.get())) return 1;
    if (end == nullptr || end <= rest) break;
    rest = end;
  }

  if (HTML_srcdoc(slot, undecodedTag != nullptr ? undecodedTag : tag, options) != 0) {
    QFTrcLog(QF_TRC_DEBUG, "analyseTag(): active content in IFRAME srcdoc");
    return 1;
  }

  size_t n = removeQuotedText(tag, length, stripped.get());
  QFTrcLog(QF_TRC_DEBUG, "analyseTag(): _tag without quoted parameters: %s", stripped.get());
  char* inner = stripped.get();
  if (n > 0) {
    ++inner;
    --n;
  }
  if (n > 0) inner[--n] = '\0';
  QFTrcLog(QF_TRC_DEBUG, "analyseTag(): _tag stripped of < >: %s", inner);
  // References are decoded before the search, so the positions tested are those of the text
  // a browser would read.
  n = DecodeHtmlEntities(inner, nullptr);
  if (hasJavascriptScheme(std::string_view(inner, n))) {
    QFTrcLog(QF_TRC_DEBUG, "analyseTag(): found isolated keyword %s in <%s>", "javascript:", inner);
    return 1;
  }
  for (const char* keyword : kScriptKeywords) {
    const size_t kl = std::strlen(keyword);
    for (const char* hit = qf::strcasestr(inner, keyword); hit != nullptr; hit = qf::strcasestr(hit + 1, keyword)) {
      const auto at = static_cast<size_t>(hit - inner);
      if (!VsaIsIsolatedKeyword(inner, n, at, kl)) continue;
      if (xmlReading && keyword == kJavascriptKeyword && !standsInValue(inner, at)) {
        QFTrcLog(QF_TRC_DEBUG, "analyseTag(): \"%s\" names an element or attribute of XML data", keyword);
        continue;
      }
      if (checkJSexceptions(inner, n, at, kl) == 0) {
        QFTrcLog(QF_TRC_DEBUG, "FindJSTag(): Found \"%s\" in a setting covered by an exception", keyword);
        continue;
      }
      QFTrcLog(QF_TRC_DEBUG, "analyseTag(): found isolated keyword %s in <%s>", keyword, inner);
      return 1;
    }
  }
  return 0;
}

namespace {

// A tag buffer of the tag scanner, which may move it: whichever it holds is freed on every way out
// of a walk, one that ends in an exception (memory that ran out in a nested scan) included.
struct FreeTag {
  char** tag;
  ~FreeTag() { std::free(*tag); }
};

// One walk of the script check over the text, read as HTML or as an XML document. A tag with a
// srcdoc value that an earlier walk found clean (in `srcdocTags`) is not scanned again; the ones
// this walk finds clean are added.
int findJSTagsAs(int slot, const uint8_t* data, uint64_t length, VsaScanOptions* options, bool xmlDocument,
                 std::unordered_set<std::string>* srcdocTags, VsaXmlDtd* dtd = nullptr,
                 VsaMarkupSpans* spans = nullptr) {
  char* raw = static_cast<char*>(std::malloc(kScriptTagCapacity + 1));
  if (raw == nullptr) {
    QFTrcLog(QF_TRC_ERROR, "%s(): ERROR: Could not allocate %d bytes for tag", "findJSTags",
             static_cast<int>(kScriptTagCapacity + 1));
    return -1;
  }
  FreeTag freeTag{&raw};
  const char* text = reinterpret_cast<const char*>(data);
  uint64_t position = 0;
  uint64_t count = 0;
  int result = 0;
  MarkupWalk walk;
  walk.xmlDocument = xmlDocument;
  walk.spans = spans;
  VsaXmlNamespaces browserSpaces{kXhtmlNamespace, kSvgNamespace};
  std::unordered_set<std::string> defaultsMet;
  while (position < length) {
    const int r = getNextTag(text, length, &position, &raw, &count, kScriptTagCapacity, &walk);
    if (r == -1) {
      QFTrcLog(QF_TRC_DEBUG, "FindJSTag(): getNextTag() returns -1");
      result = -1;
      break;
    }
    if (r == 0) {
      QFTrcLog(QF_TRC_DEBUG, "FindJSTag(): getNextTag() returns 0");
      break;
    }
    // A srcdoc value is taken from the tag as the text writes it and decoded on its own: decoded
    // first, the value's "&quot;" would end it early.
    const std::string stored(raw, static_cast<size_t>(count));
    const std::string defaults = defaultsTag(dtd, stored, &defaultsMet);
    if (!defaults.empty()) {
      const std::string decodedDefaults = withLocalName(VsaDecodedTag(defaults, dtd), browserSpaces);
      const int a = analyseTag(slot, decodedDefaults.c_str(), options, defaults.c_str(), true);
      if (a != 0) {
        if (a == 1) QFTrcLog(QF_TRC_DEBUG, "FindJSTag(): Found tag %s", stored.c_str());
        result = a;
        break;
      }
    }
    const bool srcdoc = qf::strcasestr(raw, "srcdoc") != nullptr;
    if (srcdoc && srcdocTags->count(stored) != 0) continue;
    std::string decoded = VsaDecodedTag(stored, dtd);
    if (xmlDocument) {
      browserSpaces.read(decoded);
      decoded = withLocalName(decoded, browserSpaces);
    }
    const int a = analyseTag(slot, decoded.c_str(), options, srcdoc ? stored.c_str() : nullptr, xmlDocument);
    if (a == -1) {
      result = -1;
      break;
    }
    if (a == 1) {
      // The tag as the object holds it, so the trace leads to the bytes that were refused.
      QFTrcLog(QF_TRC_DEBUG, "FindJSTag(): Found tag %s", stored.c_str());
      result = 1;
      break;
    }
    if (srcdoc) srcdocTags->insert(stored);
  }
  if (result == 0 && dtd != nullptr && dtd->exhausted()) {
    traceBudgetSpent("findJSTags");
    result = 1;
  }
  if (result == 0 && spans != nullptr) spans->finish();
  return result;
}

}  // namespace

int findJSTags(int slot, const uint8_t* data, uint64_t length, VsaScanOptions* options, VsaMarkupReading reading,
               VsaMarkupSpans* spans) {
  if (data == nullptr) return 0;
  std::unordered_set<std::string> srcdocTags;
  // Read both ways, a page that is XML by its type is read as XML, where a name may begin beyond
  // ASCII, and as the HTML a browser makes of the same bytes when it is served as a page. A srcdoc
  // page is scanned once, however many readings find its tag.
  int r = 0;
  if (VsaReadsHtml(reading)) {
    r = findJSTagsAs(slot, data, length, options, false, &srcdocTags, nullptr,
                     reading == VsaMarkupReading::kHtml ? spans : nullptr);
  }
  if (r != 0 || !VsaReadsXml(reading)) return r;
  // In XML the internal subset applies: attribute defaults and entities in values take part in the
  // walk, and the text of each entity the document references is read as the markup it stands for.
  const std::string_view text(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  VsaXmlDtd dtd = VsaXmlDtd::Read(text, entityBudget(length));
  r = findJSTagsAs(slot, data, length, options, true, &srcdocTags, dtd.empty() ? nullptr : &dtd);
  for (const std::string* entity : dtd.referencedIn(text.substr(dtd.end()))) {
    if (r != 0) break;
    r = findJSTagsAs(slot, reinterpret_cast<const uint8_t*>(entity->data()), entity->size(), options, true,
                     &srcdocTags);
  }
  return r;
}

int VsaScriptTag(int slot, std::string_view stored, VsaScanOptions* options) {
  const std::string tag(stored);
  const bool srcdoc = qf::strcasestr(tag.c_str(), "srcdoc") != nullptr;
  const std::string decoded = VsaDecodedTag(tag);
  return analyseTag(slot, decoded.c_str(), options, srcdoc ? tag.c_str() : nullptr, false);
}

// ---- Event handlers -------------------------------------------------------------------------------

int IsHandler(const char* tag, int level) {
  QFTrcLog(QF_TRC_DEBUG, "IsHandler(): analysing %s", tag);
  const size_t length = std::strlen(tag);
  // Only what lies outside double-quoted values counts (each quote toggles).
  std::string work;
  work.reserve(length);
  bool quoted = false;
  for (size_t i = 0; i < length; ++i) {
    if (tag[i] == '"') {
      quoted = !quoted;
      work.push_back('"');
    } else if (!quoted) {
      work.push_back(tag[i]);
    }
  }
  const auto& levels = handlerLevels();
  const char* w = work.c_str();
  const size_t wl = work.size();
  std::string_view prefix;
  if (level >= 4 && actionElement(work, &prefix) && conventionalXformsPrefix(prefix)) {
    QFTrcLog(QF_TRC_INFO, "IsHandler(): Found %s Event handler %s in tag <%s>", handlerKind(4),
             kXmlEventElement.data(), tag);
    return 1;
  }
  // Every isolated occurrence is a whole word between boundary bytes, so one pass over the words
  // examines every occurrence of every name.
  return forEachWord(w, wl, [&](size_t start, size_t n) {
    char folded[kLongestHandler + 1];
    if (!foldWord(w + start, n, folded, sizeof folded)) return 0;
    int needed = 0;
    const char* name = folded;
    if (n == 2 && std::strcmp(folded, "ev") == 0 && start + 2 < wl && w[start + 2] == ':') {
      if (!VsaIsIsolatedKeyword(w, wl, start, 3)) return 0;
      needed = 4;
      name = "ev:";
    } else {
      const auto it = levels.find(std::string_view(folded, n));
      if (it == levels.end() || !VsaIsIsolatedKeyword(w, wl, start, n)) return 0;
      needed = it->second;
    }
    if (level < needed) return 0;
    QFTrcLog(QF_TRC_INFO, "IsHandler(): Found %s Event handler %s in tag <%s>", handlerKind(needed), name, tag);
    return 1;
  });
}

namespace {

// The handler walk over one document, as HTML and (for an XML document) again as XML. An element
// named "action" with a prefix other than the conventional ones is decided by the namespace
// declarations; one that precedes its binding waits for the end of the document.
class HandlerWalk {
 public:
  HandlerWalk(const char* text, uint64_t length, int level) : text_(text), length_(length), level_(level) {}

  // 1 found, 0 none, -1 no memory or a scanner error. With `dtd`, an XML document's attribute
  // defaults and entities take part.
  int run(bool xmlDocument, VsaXmlDtd* dtd = nullptr, VsaMarkupSpans* spans = nullptr) {
    char* raw = static_cast<char*>(std::malloc(kHandlerTagCapacity + 1));
    if (raw == nullptr) {
      QFTrcLog(QF_TRC_ERROR, "%s(): failed to allocate tag buffer", "DetectEventHandlers");
      return -1;
    }
    FreeTag freeTag{&raw};
    uint64_t position = 0;
    uint64_t count = 0;
    int result = 0;
    MarkupWalk walk;
    walk.xmlDocument = xmlDocument;
    walk.spans = spans;
    std::unordered_set<std::string> defaultsMet;
    for (;;) {
      const int r = getNextTag(text_, length_, &position, &raw, &count, kHandlerTagCapacity, &walk);
      if (r == 0) break;
      if (r == -1) {
        // The scanner could not go on; walking on from the same place would never end.
        result = -1;
        break;
      }
      const std::string_view stored(raw, static_cast<size_t>(count));
      const std::string defaults = defaultsTag(dtd, stored, &defaultsMet);
      if (!defaults.empty() && IsHandler(VsaDecodedTag(defaults, dtd).c_str(), level_) == 1) {
        result = 1;
        break;
      }
      const std::string decoded = VsaDecodedTag(stored, dtd);
      if (IsHandler(decoded.c_str(), level_) == 1 || boundAction(decoded)) {
        result = 1;
        break;
      }
    }
    if (result == 0 && dtd != nullptr && dtd->exhausted()) {
      traceBudgetSpent("DetectEventHandlers");
      result = 1;
    }
    if (result == 0 && spans != nullptr) spans->finish();
    return result;
  }

  // Whether an action element met before its namespace was declared is in XForms after all.
  bool pendingActionBound() const {
    for (const std::string& prefix : pending_) {
      if (bindings_.bound(prefix) != 0) {
        QFTrcLog(QF_TRC_INFO, "IsHandler(): Found %s Event handler %s in tag <%s%s%s>", handlerKind(4),
                 kXmlEventElement.data(), prefix.c_str(), prefix.empty() ? "" : ":", kXmlEventElement.data());
        return true;
      }
    }
    return false;
  }

 private:
  bool boundAction(std::string_view tag) {
    bindings_.read(tag);
    std::string_view prefix;
    if (level_ < 4 || !actionElement(tag, &prefix)) return false;
    if (bindings_.bound(prefix) == 0) {
      pending_.emplace(prefix);
      return false;
    }
    QFTrcLog(QF_TRC_INFO, "IsHandler(): Found %s Event handler %s in tag <%s>", handlerKind(4),
             kXmlEventElement.data(), tag.data());
    return true;
  }

  const char* text_;
  uint64_t length_;
  int level_;
  VsaXmlNamespaces bindings_ = xformsBindings();
  std::unordered_set<std::string> pending_;  // prefixes of action elements not yet bound
};

}  // namespace

namespace {

// Whether ".addEventListener(" (any case) stands in text[from, to).
bool registersListener(const char* text, uint64_t from, uint64_t to) {
  static constexpr char kListener[] = ".addeventlistener(";
  constexpr size_t kl = sizeof kListener - 1;
  for (uint64_t i = from; i + kl <= to;) {
    const void* dot = std::memchr(text + i, '.', to - i);
    if (dot == nullptr) break;
    i = static_cast<uint64_t>(static_cast<const char*>(dot) - text);
    if (i + kl <= to && qf::strncasecmp(text + i, kListener, kl) == 0) return true;
    ++i;
  }
  return false;
}

// The same in XML, where the text of comments and CDATA sections is data: only what stands
// outside them counts.
bool registersListenerOutsideXmlData(const char* text, uint64_t end) {
  static constexpr std::string_view kComment = "<!--";
  static constexpr std::string_view kCdata = "<![CDATA[";
  uint64_t p = 0;
  while (p < end) {
    uint64_t open = end;
    bool comment = false;
    for (uint64_t q = p; q < end;) {
      const void* lt = std::memchr(text + q, '<', end - q);
      if (lt == nullptr) break;
      q = static_cast<uint64_t>(static_cast<const char*>(lt) - text);
      const std::string_view rest(text + q, end - q);
      if (rest.substr(0, kComment.size()) == kComment || rest.substr(0, kCdata.size()) == kCdata) {
        open = q;
        comment = rest.substr(0, kComment.size()) == kComment;
        break;
      }
      ++q;
    }
    if (registersListener(text, p, open)) return true;
    if (open >= end) break;
    const std::string_view close = comment ? "-->" : "]]>";
    const uint64_t from = open + (comment ? kComment.size() : kCdata.size());
    const void* found = memmem(text + from, end - from, close.data(), close.size());
    if (found == nullptr) break;
    p = static_cast<uint64_t>(static_cast<const char*>(found) - text) + close.size();
  }
  return false;
}

}  // namespace

int VsaHandlerTag(std::string_view stored, std::string_view walkedTag, int level) {
  const std::string decoded = VsaDecodedTag(stored);
  // A namespace declaration or an action element in either changes what the walk keeps of
  // namespaces, and with it what later tags mean. A tag without references reads so as written.
  const std::string walked =
      walkedTag.find('&') == std::string_view::npos ? std::string(walkedTag) : VsaDecodedTag(walkedTag);
  for (const std::string* tag : {&decoded, &walked}) {
    std::string_view prefix;
    if (qf::strcasestr(tag->c_str(), "xmlns") != nullptr || actionElement(*tag, &prefix)) {
      return VsaMarkupSpans::kOwnWalk;
    }
  }
  return IsHandler(decoded.c_str(), level);
}

int DetectEventHandlers(const uint8_t* data, uint64_t length, int level, VsaMarkupReading reading,
                        VsaMarkupSpans* spans, bool listenerOnly) {
  if (data == nullptr || length == 0) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  if ((level & 2) != 0) {
    const void* nul = std::memchr(text, '\0', length);
    const uint64_t end = nul != nullptr ? static_cast<uint64_t>(static_cast<const char*>(nul) - text) : length;
    const bool found =
        VsaReadsHtml(reading) ? registersListener(text, 0, end) : registersListenerOutsideXmlData(text, end);
    if (found) {
      QFTrcLog(QF_TRC_INFO, "DetectEventHandlers(): Found event listener registration");
      return 1;
    }
  }
  if (listenerOnly) return 0;
  HandlerWalk walk(text, length, level);
  int r = 0;
  if (VsaReadsHtml(reading)) r = walk.run(false, nullptr, reading == VsaMarkupReading::kHtml ? spans : nullptr);
  if (r == 0 && VsaReadsXml(reading)) {
    const std::string_view document(text, static_cast<size_t>(length));
    VsaXmlDtd dtd = VsaXmlDtd::Read(document, entityBudget(length));
    r = walk.run(true, dtd.empty() ? nullptr : &dtd);
    for (const std::string* entity : dtd.referencedIn(document.substr(dtd.end()))) {
      if (r != 0) break;
      r = HandlerWalk(entity->data(), entity->size(), level).run(true);
    }
  }
  if (r == 0 && walk.pendingActionBound()) r = 1;
  return r;
}
