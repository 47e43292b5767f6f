// The namespace reading the content checks share: which of a few watched namespace names an
// element's prefix is bound to, so that an element counts by its local name in its namespace
// (<svg:script>, <x:ddeLink>, <xf:action>) and not by how it happens to be spelled.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// An element or attribute name split at its last ":" (as VsaXmlLocalName); no colon, no prefix.
struct VsaXmlQualifiedName {
  std::string_view prefix;
  std::string_view local;
};
VsaXmlQualifiedName VsaXmlSplitName(std::string_view name);

// The element name of a tag as written (after "<" and any blanks or "/"), prefix included; it
// runs to a blank, "/", ">", "=" or a quote. Empty when the tag names nothing.
std::string_view VsaXmlTagName(std::string_view tag);

// The namespace declarations of one document, read tag by tag: the prefixes bound to a watched
// namespace (xmlns:p="...") and the watched namespaces declared as the default (xmlns="...").
// Scopes are not kept: a declaration anywhere in the document counts, which can only make more
// elements count. Prefixes and namespace names compare without regard to case. Memory grows with
// the number of distinct prefixes bound to a watched namespace, not with the declarations read.
class VsaXmlNamespaces {
 public:
  // Up to 32 namespace names; bit i of a mask stands for the i-th.
  explicit VsaXmlNamespaces(std::initializer_list<std::string_view> watched);

  // Adds the declarations among the attributes of one tag (its text from "<" on, references
  // decoded or not: namespace names hold none in practice). Linear in the tag's length.
  void read(std::string_view tag);

  // The watched namespaces an element with this prefix may be in; for the empty prefix, the
  // ones declared as the default namespace.
  uint32_t bound(std::string_view prefix) const;

 private:
  std::vector<std::string> watched_;
  std::unordered_map<std::string, uint32_t> prefixes_;  // folded prefix -> mask
  uint32_t default_ = 0;
};
