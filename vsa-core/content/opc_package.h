// The map an Office Open XML package keeps of itself: the content types of [Content_Types].xml
// and the relationships of its _rels parts. Office finds a part through this map, never by the
// part's name, so the checks that look for macros, embedded objects and DDE ask it what each
// member is as well as looking at the member names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "content/xml_stream.h"

// What the map makes a part: by its content type or by the type of a relationship targeting it.
enum OpcRole : uint32_t {
  kOpcVbaProject = 1u << 0,      // a VBA project
  kOpcVbaSignature = 1u << 1,    // the signature of one
  kOpcMacroSheet = 1u << 2,      // an Excel 4.0 macro sheet
  kOpcOleObject = 1u << 3,       // an embedded object or package, inside the package
  kOpcWordDocument = 1u << 4,    // the main part of a Word document or template
  kOpcWordFieldPart = 1u << 5,   // a Word header, footer, footnotes, endnotes or comments part
  kOpcExternalLink = 1u << 6,    // an Excel external link, where DDE links are kept
};

class OpcPackage {
 public:
  // An empty map: every member has no role.
  OpcPackage() = default;

  // Reads the map of each ZIP archive in `data` (every archive a reader may open there, see
  // zip_members.h) in one walk over their members. Each map part is
  // read as a stream, in constant memory (one tag at a time, at most `tagLimit` bytes), as UTF-8
  // or UTF-16 as its byte-order mark or declaration says, whatever its size: what a part may
  // unpack to is for the archive limits to bound. A part holding a tag longer than `tagLimit` is
  // not read past it and, in a package, leaves the map overlongTag(). A part that cannot be read
  // tells nothing, and what the others tell still counts. Data that is no ZIP archive gives an
  // empty map.
  static OpcPackage Read(const uint8_t* data, uint64_t length, size_t tagLimit = VSA_XML_TAG_LIMIT);

  // Whether a ZIP archive in `data` is an Office Open XML package: a member is
  // [Content_Types].xml (as part names compare). Reads the directories only.
  static bool IsPackage(const uint8_t* data, uint64_t length);

  // Whether an archive read is a package, as IsPackage tells.
  bool isPackage() const { return package_; }
  // Whether a map part of a package holds a tag over the tag limit, which was not read: what the
  // map tells may be short of what Office reads.
  bool overlongTag() const { return overlongTag_; }

  // The roles of the member stored under the ZIP name `member` in archive `archive` (its index
  // among the object's archives, ZipMemberInfo::archive).
  uint32_t roles(size_t archive, std::string_view member) const;
  // The roles the member stored under the ZIP name `member` has in any of the archives.
  uint32_t roles(std::string_view member) const;
  // Whether a member of a package has one of `roles`.
  bool any(uint32_t roles) const { return (present_ & roles) != 0; }

  // A ZIP member name or a resolved part name as the part names of a package compare: percent-
  // encoded octets decoded (but for "/", "\" and the zero byte, which no part name may hold),
  // ASCII letters folded to lower case, with the leading "/".
  static std::string NormalisedName(std::string_view name);

 private:
  // Per archive of the object: the roles by normalised name, members with a role only.
  std::vector<std::unordered_map<std::string, uint32_t>> roles_;
  uint32_t present_ = 0;
  bool package_ = false;
  bool overlongTag_ = false;
};
