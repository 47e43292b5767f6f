// The internal DTD subset of an XML document as the XML parsers of browsers apply it: the general
// entities it declares with their replacement text, and the attribute defaults it gives elements.
// An attribute default is an attribute of every element of that name that does not write it, an
// event handler included; an entity's text stands wherever the entity is referenced. Entities are
// expanded one level: references inside a replacement text are left as written. External
// entities and the external subset are never loaded by a browser and are not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class VsaXmlDtd {
 public:
  // Reads the internal subset of the document type declaration that precedes the root element
  // (after an XML declaration, comments, processing instructions and white space). A document
  // without one gives an empty reader. Linear in the subset's length; the texts it keeps are at
  // most the subset's bytes. The budget bounds what expand() may add to the values of the document
  // as a whole: past it, references are no longer expanded and exhausted() says so.
  static VsaXmlDtd Read(std::string_view text, uint64_t expansionBudget);

  bool empty() const { return entities_.empty() && defaults_.empty(); }

  // The replacement text of a declared general entity (numeric character references of its
  // literal decoded, as the declaration does), nullptr for one not declared.
  const std::string* entity(std::string_view name) const;

  // The attributes the subset gives the element by default, written as the attributes of a tag
  // (` name="value"` each, in declaration order), nullptr for an element with none. Names compare
  // as written: XML is case-sensitive.
  const std::string* defaults(std::string_view element) const;

  // `value` with every reference to a declared entity replaced by its text, once; other
  // references stay as written. Within the budget; past it the value is returned as written.
  std::string expand(std::string_view value);
  bool exhausted() const { return exhausted_; }

  // The declared entities referenced ("&name;") in text, each once, in order of first reference.
  std::vector<const std::string*> referencedIn(std::string_view text) const;

  // Where the document type declaration ends (one past its ">"), 0 without one.
  size_t end() const { return end_; }

 private:
  std::unordered_map<std::string, std::string> entities_;
  std::unordered_map<std::string, std::string> defaults_;
  uint64_t budget_ = 0;
  bool exhausted_ = false;
  size_t end_ = 0;
};
