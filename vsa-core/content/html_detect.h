// Markup where it matters: the tag-word probe that lets the buffer scan re-type text as HTML, block
// HTML hidden in PDF and re-type SVG images, and the script and event-handler checks of the
// active-content policy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "content/markup.h"

// The SVG probe mode of DetectHTML (the other modes are the HTMLDETECTION values 0 to 2).
inline constexpr int VSA_DETECT_SVG = 3;

// 1 when a listed tag word of the mode's list occurs in the data, 0 otherwise (never fails; an
// unknown mode finds nothing).
int DetectHTML(const uint8_t* data, uint64_t length, int mode);

// ---- Scripts and event handlers in markup ----------------------------------------------------

struct VsaScanOptions;

// 1 script found (a script-like element, "javascript:" in an attribute, active content in an
// iframe's srcdoc), 0 none, -1 no memory or a scanner error. The slot and options are handed to
// the nested scan of a srcdoc value. The reading says how the text is read: as HTML, as XML, or
// both ways, where a finding in either counts. In the XML reading an element counts by its local
// name when its prefix is bound to the XHTML or SVG namespace (<svg:script>, <h:script>), and an
// element or attribute named "javascript" is data; comments and CDATA sections hold no tags.
// With `spans`, an HTML reading records where its walk read the text (VsaWalkedTexts).
int findJSTags(int slot, const uint8_t* data, uint64_t length, VsaScanOptions* options,
               VsaMarkupReading reading = VsaMarkupReading::kHtml, VsaMarkupSpans* spans = nullptr);
// The script check of one tag of an HTML walk (as getNextTag stores it), as findJSTags reads it:
// 1 found, 0 none, -1 no memory.
int VsaScriptTag(int slot, std::string_view stored, VsaScanOptions* options);
// 1 the (decoded, terminated) tag is active, 0 not, -1 no memory. `undecodedTag`, when given, is
// the same tag as the text writes it, from which a srcdoc value is taken. With `xmlReading` an
// element or attribute named "javascript" is data: the keyword counts only where it stands in a
// value.
int analyseTag(int slot, const char* tag, VsaScanOptions* options, const char* undecodedTag = nullptr,
               bool xmlReading = false);
// 0 when the keyword match of `keywordLength` bytes at `position` of text lies inside an excused
// word ("fontscript", read without delimiter bytes), 1 when it does not.
int checkJSexceptions(const char* text, size_t textLength, size_t position, size_t keywordLength);
// 0 no srcdoc attribute or a clean value; 14 a srcdoc attribute without a value, or no scan
// options to scan one with; otherwise the result of the nested scan of the value (1 when memory
// runs out). The tag is read as the text writes it: the value is taken as the HTML tokenizer
// takes it (in double or single quotes or unquoted) and its character references are decoded
// here, once, before it is scanned as a page of its own.
int HTML_srcdoc(int slot, const char* tag, VsaScanOptions* options);

// Event-handler lists selected by level: 1 and up HTML handlers, 2 and up also SVG handlers, 4
// and up also the XML event names "listener", "event" and "ev:" and the XForms action element
// (an "action" attribute is none); the bit of value 2 also looks for ".addEventListener(".
inline constexpr int VSA_HANDLERS_ALL = 7;
// 1 found, 0 none, -1 no memory or a scanner error. An element named "action" is the XForms
// action element only in the XForms or XML Events namespace: its prefix is xf or xforms, or is
// bound to one of them by an xmlns:<prefix> declaration anywhere in the document, or it has no
// prefix and the document declares one of them as default namespace. The reading says how the
// text is read: as HTML, as XML, or both ways, where a finding in either counts. The listener
// registration is looked for in the whole text up to its first zero byte, except that in the XML
// reading alone comments and CDATA sections, which are data there, are passed over.
// With `spans`, an HTML reading records where its tag walk read the text; with `listenerOnly`
// (its tags were read otherwise, VsaWalkedTexts) only the listener registration is looked for.
int DetectEventHandlers(const uint8_t* data, uint64_t length, int level,
                        VsaMarkupReading reading = VsaMarkupReading::kHtml, VsaMarkupSpans* spans = nullptr,
                        bool listenerOnly = false);
// The handler check of one tag of an HTML walk (as getNextTag stores it), where `walkedTag` stood
// in the reading walked whole: 1 found, 0 none, -1 no memory, VsaMarkupSpans::kOwnWalk when either
// tag declares a namespace or is an action element (what the walk keeps of namespaces would change).
int VsaHandlerTag(std::string_view stored, std::string_view walkedTag, int level);
// 1 a handler name of the level's lists stands isolated outside the double-quoted values of the
// (decoded, terminated) tag, or (level 4 and up) the tag is an action element with the prefix xf
// or xforms (a tag alone tells no other namespace); 0 not, -1 no memory.
int IsHandler(const char* tag, int level);
