// One walk over the package's members: each member's name is kept in its normalised form, and the
// map parts met on the way are parsed as they inflate, tag by tag, into hash maps keyed by
// normalised part names, so that the cost grows with the size of the package and of its map, never
// with their product. What a member is follows afterwards from its Override, else its extension's Default,
// and the relationships that target it.
#include "content/opc_package.h"

#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "content/xml_attributes.h"
#include "content/xml_stream.h"
#include "content/zip_members.h"
#include "runtime/log.h"

namespace {

constexpr std::string_view kContentTypesPart = "/[content_types].xml";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool endsWithNoCase(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && equalsNoCase(text.substr(text.size() - end.size()), end);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Percent-encoded octets decoded and ASCII folded to lower case. An octet that would make a
// separator or a zero byte, and a "%" not followed by two hex digits, stay as written (folded).
std::string fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      const int octet = high < 0 || low < 0 ? -1 : high * 16 + low;
      if (octet > 0 && octet != '/' && octet != '\\') {
        out += lower(static_cast<char>(octet));
        i += 2;
        continue;
      }
    }
    out += lower(text[i]);
  }
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && VsaXmlBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && VsaXmlBlank(s.back())) s.remove_suffix(1);
  return s;
}

// "/word/_rels/document.xml.rels" is the relationship part of "/word/document.xml", and
// "/_rels/.rels" that of the package: the folder of its source (with its "/") into *base.
bool isRelationshipPart(std::string_view name, std::string* base = nullptr) {
  if (!endsWithNoCase(name, ".rels")) return false;
  const size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view folder = name.substr(0, slash);
  if (folder != "/_rels" && !endsWithNoCase(folder, "/_rels")) return false;
  if (base != nullptr) base->assign(folder.substr(0, folder.size() - 5));
  return true;
}

uint32_t contentTypeRoles(std::string_view type) {
  type = trimmed(type.substr(0, type.find(';')));
  static constexpr struct {
    std::string_view type;
    uint32_t roles;
  } kTypes[] = {
      {"application/vnd.ms-office.vbaProject", kOpcVbaProject},
      {"application/vnd.ms-office.vbaProjectSignature", kOpcVbaSignature},
      {"application/vnd.ms-excel.macrosheet+xml", kOpcMacroSheet},
      {"application/vnd.ms-excel.intlmacrosheet+xml", kOpcMacroSheet},
      {"application/vnd.openxmlformats-officedocument.oleObject", kOpcOleObject},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml", kOpcWordDocument},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.template.main+xml", kOpcWordDocument},
      {"application/vnd.ms-word.document.macroEnabled.main+xml", kOpcWordDocument},
      {"application/vnd.ms-word.template.macroEnabledTemplate.main+xml", kOpcWordDocument},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.header+xml", kOpcWordFieldPart},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml", kOpcWordFieldPart},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.footnotes+xml", kOpcWordFieldPart},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.endnotes+xml", kOpcWordFieldPart},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.comments+xml", kOpcWordFieldPart},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.externalLink+xml", kOpcExternalLink},
  };
  for (const auto& t : kTypes) {
    if (equalsNoCase(type, t.type)) return t.roles;
  }
  return 0;
}

// Relationship types by their last segment after "/relationships/", whatever the namespace
// before it (transitional, strict, or a later Office version's).
uint32_t relationshipRoles(std::string_view type) {
  type = trimmed(type);
  static constexpr struct {
    std::string_view name;
    uint32_t roles;
  } kTypes[] = {
      {"/relationships/vbaProject", kOpcVbaProject},
      {"/relationships/vbaProjectSignature", kOpcVbaSignature},
      {"/relationships/vbaProjectSignatureAgile", kOpcVbaSignature},
      {"/relationships/vbaProjectSignatureV3", kOpcVbaSignature},
      {"/relationships/xlMacrosheet", kOpcMacroSheet},
      {"/relationships/xlIntlMacrosheet", kOpcMacroSheet},
      {"/relationships/oleObject", kOpcOleObject},
      {"/relationships/package", kOpcOleObject},
  };
  for (const auto& t : kTypes) {
    if (endsWithNoCase(type, t.name)) return t.roles;
  }
  return 0;
}

// The part a relationship's target names, resolved against the folder of its source (`base`,
// normalised, ending in "/") as a URI reference is: "/x" from the package root, "." and ".."
// segments removed, a ".." at the root staying at the root. False for what names no part of the
// package: an empty target, one with a scheme ("http:", "file:") or an authority ("//host").
bool resolveTarget(std::string_view target, const std::string& base, std::string* part) {
  target = trimmed(target);
  target = target.substr(0, target.find_first_of("#?"));
  if (target.empty() || target.starts_with("//")) return false;
  const size_t colon = target.find(':');
  if (colon != std::string_view::npos && target.find('/') > colon) return false;
  const std::string path = target.front() == '/' ? fold(target) : base + fold(target);
  std::vector<std::string_view> segments;
  const std::string_view all(path);
  for (size_t at = 0; at <= all.size();) {
    size_t slash = all.find('/', at);
    if (slash == std::string_view::npos) slash = all.size();
    const std::string_view segment = all.substr(at, slash - at);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    at = slash + 1;
  }
  if (segments.empty()) return false;
  part->clear();
  for (const std::string_view s : segments) {
    *part += '/';
    part->append(s);
  }
  return true;
}

struct Attribute {
  std::string_view name;
  std::string_view value;
};

// The local element name and the attributes of one start tag as VsaXmlStream hands it over.
std::string_view readStartTag(std::string_view tag, std::vector<Attribute>* attributes) {
  size_t i = tag.empty() ? 0 : 1;
  while (i < tag.size() && !VsaXmlBlank(tag[i]) && tag[i] != '/' && tag[i] != '>' && tag[i] != '<') ++i;
  const std::string_view element = VsaXmlLocalName(tag.substr(1, i - 1));
  attributes->clear();
  bool empty = false;
  Attribute a;
  while (VsaXmlNextAttribute(tag, &i, &empty, &a.name, &a.value)) attributes->push_back(a);
  return element;
}

// Hands each start tag of a map part to `visit` with its element's local name and attributes.
template <typename Visit>
class MapPartReader : public VsaXmlHandler {
 public:
  explicit MapPartReader(Visit visit) : visit_(std::move(visit)) {}
  void startTag(std::string_view tag) override {
    if (tag.empty()) return;
    const std::string_view element = readStartTag(tag, &attributes_);
    visit_(element, attributes_);
  }

 private:
  Visit visit_;
  std::vector<Attribute> attributes_;
};

std::string_view attribute(const std::vector<Attribute>& attributes, std::string_view name) {
  for (const Attribute& a : attributes) {
    if (a.name == name) return a.value;
  }
  return {};
}

// What a map part says, read once whatever number of directory entries and archives name it: for
// a content types part its Default and Override entries, for a relationships part each internal
// relationship of a role with its target as written (resolved against each naming's folder).
enum MapPartKind : unsigned { kTypesPart = 1u, kRelsPart = 2u };

struct MapEntry {
  enum Kind : uint8_t { kDefault, kOverride, kRelationship } kind;
  std::string key;  // folded extension, normalised part name, or the target as written
  uint32_t roles;
};

struct ParsedMapPart {
  std::vector<MapEntry> entries;
  bool unreadable = false;
  bool overlong = false;
};

ParsedMapPart parseMapPart(const ZipMemberReader& reader, unsigned kinds, size_t tagLimit) {
  ParsedMapPart parsed;
  auto visit = [&](std::string_view element, const std::vector<Attribute>& attributes) {
    if ((kinds & kTypesPart) != 0 && (element == "Default" || element == "Override")) {
      const uint32_t r = contentTypeRoles(VsaXmlDecodeValue(attribute(attributes, "ContentType")));
      if (element == "Default") {
        parsed.entries.push_back(
            {MapEntry::kDefault, fold(trimmed(VsaXmlDecodeValue(attribute(attributes, "Extension")))), r});
      } else {
        parsed.entries.push_back({MapEntry::kOverride,
                                  OpcPackage::NormalisedName(trimmed(VsaXmlDecodeValue(attribute(attributes, "PartName")))),
                                  r});
      }
    }
    if ((kinds & kRelsPart) != 0 && element == "Relationship") {
      if (equalsNoCase(trimmed(VsaXmlDecodeValue(attribute(attributes, "TargetMode"))), "External")) return;
      const uint32_t r = relationshipRoles(VsaXmlDecodeValue(attribute(attributes, "Type")));
      if (r != 0) parsed.entries.push_back({MapEntry::kRelationship, VsaXmlDecodeValue(attribute(attributes, "Target")), r});
    }
  };
  MapPartReader<decltype(visit)> handler(visit);
  VsaXmlStream stream(&handler, tagLimit);
  VsaXmlPartDecoder decoder;
  const auto toStream = [&stream](std::string_view text) { stream.feed(text); };
  const int r = reader.stream(UINT64_MAX, [&](std::string_view piece) {
    decoder.feed(piece, toStream);
    return true;
  });
  decoder.finish(toStream);
  stream.finish();
  parsed.unreadable = r != 0;
  parsed.overlong = stream.overlong();
  return parsed;
}

// The kind of map part a member is by its name (0: none); `base` gets a relationships part's
// source folder.
unsigned mapPartKind(const std::string& name, std::string* base) {
  if (name == kContentTypesPart) return kTypesPart;
  return isRelationshipPart(name, base) ? kRelsPart : 0u;
}

class MapBuilder {
 public:
  explicit MapBuilder(size_t tagLimit) : tagLimit_(tagLimit) {}

  ZipWalk member(const ZipMemberInfo& info, ZipReadOnce<ParsedMapPart>* reads) {
    std::string name = OpcPackage::NormalisedName(info.name);
    std::string base;
    const unsigned kind = mapPartKind(name, &base);
    package_ = package_ || kind == kTypesPart;
    if (kind == 0) {
      members_.push_back(std::move(name));
      return ZipWalk::kGoOn;
    }
    base += "/";
    const ParsedMapPart& parsed = reads->get(info.dataOffset);
    std::string part;
    for (const MapEntry& e : parsed.entries) {
      if (kind == kTypesPart && e.kind == MapEntry::kDefault) defaults_[e.key] |= e.roles;
      if (kind == kTypesPart && e.kind == MapEntry::kOverride) overrides_[e.key] |= e.roles;
      if (kind == kRelsPart && e.kind == MapEntry::kRelationship && resolveTarget(e.key, base, &part) &&
          part != kContentTypesPart && !isRelationshipPart(part)) {
        // The map's own parts are never what a relationship makes active.
        targets_[part] |= e.roles;
      }
    }
    if (parsed.unreadable) {
      QFTrcLog(QF_TRC_DEBUG, "%s(): %s cannot be read whole - the map goes without the rest of it", "OpcPackage",
               info.name.c_str());
    }
    if (parsed.overlong) {
      QFTrcLog(QF_TRC_WARNING, "%s(): %s holds a tag of more than %zu bytes - not read", "OpcPackage",
               info.name.c_str(), tagLimit_);
      overlongTag_ = true;
    }
    return ZipWalk::kGoOn;
  }

  // Whether a member is [Content_Types].xml, and whether a map part holds a tag over the limit.
  bool package() const { return package_; }
  bool overlongTag() const { return overlongTag_; }

  // The roles of the members, by normalised name.
  void finish(std::unordered_map<std::string, uint32_t>* roles, uint32_t* present) const {
    for (const std::string& name : members_) {
      uint32_t r = 0;
      const auto override = overrides_.find(name);
      if (override != overrides_.end()) {
        r = override->second;
      } else {
        const size_t slash = name.rfind('/');
        const size_t dot = name.rfind('.');
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
          const auto d = defaults_.find(name.substr(dot + 1));
          if (d != defaults_.end()) r = d->second;
        }
      }
      const auto target = targets_.find(name);
      if (target != targets_.end()) r |= target->second;
      if (r == 0) continue;
      (*roles)[name] |= r;
      *present |= r;
    }
  }

 private:
  size_t tagLimit_;
  bool package_ = false;
  bool overlongTag_ = false;
  std::vector<std::string> members_;
  std::unordered_map<std::string, uint32_t> defaults_;   // extension -> roles
  std::unordered_map<std::string, uint32_t> overrides_;  // part name -> roles
  std::unordered_map<std::string, uint32_t> targets_;    // part name -> roles of relationships to it
};

}  // namespace

std::string OpcPackage::NormalisedName(std::string_view name) {
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  return "/" + fold(name);
}

OpcPackage OpcPackage::Read(const uint8_t* data, uint64_t length, size_t tagLimit) {
  OpcPackage package;
  if (data == nullptr) return package;
  // Each archive has its own map: the content types of one say nothing of another's members. A
  // map part that several entries or archives name is read once, for every kind it is named as.
  const ZipArchives archives(data, length);
  ZipReadOnce<ParsedMapPart> reads(archives, [tagLimit](const ZipMemberInfo&, const ZipMemberReader& reader,
                                                        unsigned kinds) { return parseMapPart(reader, kinds, tagLimit); });
  archives.walkAll([&](const ZipMemberInfo& info) {
    std::string base;
    const unsigned kind = mapPartKind(OpcPackage::NormalisedName(info.name), &base);
    if (kind != 0) reads.want(info, kind);
    return ZipWalk::kGoOn;
  });
  std::vector<std::unique_ptr<MapBuilder>> builders;
  // A directory that breaks off part way still tells what the members before the break are.
  archives.walkAll([&](const ZipMemberInfo& info) {
    while (builders.size() <= info.archive) builders.push_back(std::make_unique<MapBuilder>(tagLimit));
    return builders[info.archive]->member(info, &reads);
  });
  package.roles_.resize(builders.size());
  for (size_t i = 0; i < builders.size(); ++i) {
    builders[i]->finish(&package.roles_[i], &package.present_);
    package.package_ = package.package_ || builders[i]->package();
    // Outside a package no reader of Office follows the relationships: what they tell still
    // counts, but one left unread hides nothing.
    package.overlongTag_ = package.overlongTag_ || (builders[i]->package() && builders[i]->overlongTag());
  }
  return package;
}

bool OpcPackage::IsPackage(const uint8_t* data, uint64_t length) {
  if (data == nullptr) return false;
  bool found = false;
  ZipWalkMembers(data, length, [&](const ZipMemberInfo& info) {
    found = NormalisedName(info.name) == kContentTypesPart;
    return found ? ZipWalk::kStop : ZipWalk::kGoOn;
  });
  return found;
}

uint32_t OpcPackage::roles(size_t archive, std::string_view member) const {
  if (archive >= roles_.size() || roles_[archive].empty()) return 0;
  const auto r = roles_[archive].find(NormalisedName(member));
  return r == roles_[archive].end() ? 0 : r->second;
}

uint32_t OpcPackage::roles(std::string_view member) const {
  uint32_t all = 0;
  for (size_t i = 0; i < roles_.size(); ++i) all |= roles(i, member);
  return all;
}
