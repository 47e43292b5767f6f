// The tolerant reading of XML start tags that the Office checks share: attribute by attribute,
// with no tree and no validation, so that a part Office would still open is read here too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Blank, tab, carriage return and line feed: the white space of XML.
bool VsaXmlBlank(char c);

// The local name of an element or attribute name: what follows its last ":".
std::string_view VsaXmlLocalName(std::string_view name);

// Reads the XML reference at text[*at] ("&...;": the five predefined names, decimal or
// hexadecimal character numbers up to U+10FFFF), moves past it and returns its character; false,
// with *at left alone, when there is none (the "&" then stands for itself).
bool VsaXmlReadReference(std::string_view text, size_t* at, char32_t* c);

// Reads the next attribute of the start tag in xml from xml[*i] on (anywhere after the element
// name) into *name (its local name) and *value (between its quotes, undecoded) and moves past it;
// false, with *i on the tag's ">" or at the end of the text, when the tag has no more. *empty
// tells whether a "/" ended the tag. A value missing its closing quote runs to the end of the
// text; a name without "=" is skipped. Each byte is looked at a bounded number of times.
bool VsaXmlNextAttribute(std::string_view xml, size_t* i, bool* empty, std::string_view* name,
                         std::string_view* value);

// An attribute value with its references decoded, as UTF-8.
std::string VsaXmlDecodeValue(std::string_view value);
