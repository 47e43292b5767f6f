// Tag-word probe, script and event-handler detection over markup.
#include "content/html_detect.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
int detect(const std::string& s, int mode) { return DetectHTML(bytes(s), s.size(), mode); }
int scripts(const std::string& s) { return findJSTags(1, bytes(s), s.size(), nullptr); }
int handlers(const std::string& s, int level = VSA_HANDLERS_ALL) { return DetectEventHandlers(bytes(s), s.size(), level); }

TEST(DetectHTML, FindsListedTagWordsNearTheStart) {
  struct Case {
    std::string text;
    int mode;
    int expected;
  } cases[] = {
      {"<html><body>", 1, 1},
      {"<!DOCTYPE html>", 1, 0},                 // a doctype alone is no SAFE tag
      {"< / script >", 2, 1},                    // blanks and slashes before the word
      {"<p>only a paragraph</p>", 2, 0},
      {"<!-- comment -->", 2, 1},
      {"<!--comment-->", 2, 0},
      {"<&#115;cript>", 2, 1},                   // the word is decoded
      {"<html>", 0, 0},                          // lax looks at nothing
      {"<SVG width=1>", VSA_DETECT_SVG, 1},
      {"<svg:svg>", VSA_DETECT_SVG, 0},
      {"<html>", 9, 0},
      {std::string(1023, ' ') + "<html>", 1, 1},
      {std::string(1024, ' ') + "<html>", 1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(detect(c.text, c.mode), c.expected) << c.text;
}

TEST(FindJSTags, FindsScriptsInTagsAndUrls) {
  struct Case {
    const char* text;
    int expected;
  } cases[] = {
      {"<p><script>alert(1)</script>", 1},
      {"<a href=\"javascript:alert(1)\">x</a>", 1},
      {"<a href=\"jav&#x09;ascript:alert(1)\">x</a>", 1},   // tab inside the scheme
      {"<a href=jav&#x09;ascript:alert(1)>x</a>", 1},       // also unquoted
      {"<a href=\"JaVaScRiPt&colon;alert(1)\">", 1},
      {"<object data=x>", 1},
      {"<objects>", 0},                                     // not isolated
      {"<p title=\"script\">", 0},                          // only inside a quoted value
      {"<p>a script in text</p>", 0},
      {"<a x=&#115;cript>", 1},                            // decoded before the search
      {"<p id=&lt;b&gt; class=objectx embed>", 1},          // positions after decoding
      {"<font script>", 0},                                 // the excused word
      {"<script title=\"fontscript\">", 1},                 // an excuse elsewhere in the tag is none
      {"<script src=//x title=fontscript>", 1},
      {"<iframe srcdoc='<script>alert(1)</script>'>", 1},   // no double-quoted value: not scanned
      {"<p>plain <b>text</b> <img src=x.png></p>", 0},
      {"<a title=\"\xc3\xa9t\xc3\xa9\" href=javascript:x>", 1},  // UTF-8 does not hide the tag
  };
  for (const Case& c : cases) EXPECT_EQ(scripts(c.text), c.expected) << c.text;
}

TEST(HTML_srcdoc, TellsWhatCannotBeScanned) {
  EXPECT_EQ(HTML_srcdoc(1, "<iframe src=x>", nullptr), 0);
  EXPECT_EQ(HTML_srcdoc(1, "srcdoc=\"x\"", nullptr), 0);                     // not an attribute position
  EXPECT_EQ(HTML_srcdoc(1, "<iframe srcdoc='<script>'>", nullptr), 14);        // no double-quoted value
  EXPECT_EQ(HTML_srcdoc(1, "<iframe srcdoc=\"<p>x</p>\">", nullptr), 14);     // no scan to run it through
}

TEST(DetectEventHandlers, FindsHandlersOutsideQuotedValues) {
  struct Case {
    const char* text;
    int level;
    int expected;
  } cases[] = {
      {"<body onload=\"init()\">", 7, 1},
      {"<body ONLOAD=x>", 1, 1},
      {"<div data-onloadx=1>", 7, 0},
      {"<div title=\"onload=x\">", 7, 0},
      {"<div data-onloadx onload=go()>", 7, 1},             // every occurrence is looked at
      {"<INPUT AUTOFOCUS ONFOCUS=alert(1)>", 7, 1},
      {"<img src=x\nonerror=alert(1)>", 7, 1},
      {"<img src=x onerror&#x3d;alert(1)>", 7, 1},
      {"<div onanimationend=x>", 7, 1},
      {"<div onanimationand=x>", 7, 1},
      {"<svg onzoom=x>", 1, 0},                             // an SVG handler needs level 2
      {"<svg onzoom=x>", 2, 1},
      {"<listener event=click>", 2, 0},
      {"<listener event=click>", 4, 1},
      {"<p>onload in text</p>", 7, 0},
      {"x.addEventListener('load', f)", 2, 1},              // outside any tag
      {"x.addEventListener('load', f)", 1, 0},
      {"<p class=\"\xc3\xa9\" onclick=x>", 7, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(handlers(c.text, c.level), c.expected) << c.text;
}

TEST(MarkupChecks, StayLinearOnHostileInput) {
  // Each of these would cost seconds with a quadratic step; here they finish at once.
  const std::string unterminated = "<a " + std::string(10 << 20, 'x');
  EXPECT_EQ(scripts(unterminated), 0);
  EXPECT_EQ(handlers(unterminated), 0);
  const std::string lt(1 << 20, '<');
  EXPECT_EQ(scripts(lt), 0);
  EXPECT_EQ(handlers(lt), 0);
  std::string refs;
  while (refs.size() < (1u << 20)) refs += "<a &#&#&#&#>";
  EXPECT_EQ(scripts(refs), 0);
  EXPECT_EQ(handlers(refs), 0);
  std::string comment = "<!--" + std::string(1 << 20, '-') + ">";
  EXPECT_EQ(scripts(comment), 0);
}

}  // namespace
