// Office documents: macros, embedded objects and encryption in compound documents (legacy Word,
// Excel, PowerPoint), and DDE fields and links in Office Open XML files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "content/xml_stream.h"

// What VsaSearchOleStorage looks for.
// Macros: "Macros", "_VBA_PROJECT_CUR", "_VBA_PROJECT"; a "Workbook" or "Book" stream declaring an
// Excel 4.0 macro sheet or a VBA module; a "PowerPoint Document" stream whose VBAInfoAtom says
// fHasMacros.
inline constexpr int VSA_OLE_MACROS = 1;
// Embedded objects: an "ObjectPool" storage holding a storage (an empty pool, or one holding only
// streams, is no object), or an "ObjectPool" stream; Excel's "MBD%08X" storages; a "PowerPoint
// Document" stream holding an embedded or linked OLE object or an ActiveX control.
inline constexpr int VSA_OLE_OBJECTPOOL = 2;
// Encryption: "EncryptedSummary"; a "Workbook" stream with a FILEPASS record; a "PowerPoint
// Document" stream holding a CryptSession10Container.
inline constexpr int VSA_OLE_ENCRYPTED = 3;
// Deepest storage nesting the directory walk follows.
inline constexpr int VSA_OLE_MAX_DEPTH = 32;
// hasDDE's answer when nothing was found and a part it must read, in an Office Open XML package,
// holds one tag of more than the tag limit, which is not read: the package cannot be passed with
// the rest of that part unread.
inline constexpr int VSA_DDE_UNREAD = 2;

// VsaSearchOleStorage's answer when nothing was found and part of the document lies beyond the
// walk's bounds (storages nested deeper than VSA_OLE_MAX_DEPTH, more storages met than the document
// has directory entries, PowerPoint containers nested too deep): it cannot be passed as searched.
inline constexpr int VSA_OLE_UNREAD = 2;

// 1 a storage or stream whose name contains the kind's word (an object pool only as said above),
// or one of the kind's places in Excel's and PowerPoint's streams, was found; VSA_OLE_UNREAD as
// said above; 0 not (also for a malformed stream); -1 the data is no compound document.
int VsaSearchOleStorage(const uint8_t* data, uint64_t length, int kind);

class OpcPackage;

// 1 DDE is found, 0 none, -1 not a readable ZIP archive, or nothing found and a part that is
// looked at cannot be read, VSA_DDE_UNREAD as above. Each ZIP archive the object holds, as one
// reader or another opens it (zip_members.h), is checked on its own. The first member named "...document.xml",
// "...workbook.xml" or "...presentation.xml" decides the kind. In a Word document (document.xml,
// or a part whose content type is that of a Word document's or template's main part) DDE is a
// field whose instruction begins with DDE or DDEAUTO (VsaWordFields), in that part or in the
// headers, footers, footnotes, endnotes and comments under "word/" or with their content types; a
// workbook or presentation part holds DDE where element text holds DDE or DDEAUTO and a blank
// (">[^<]*DDE\s[^>]*<", letters in any case), or a ddeLink element. In every package a ddeLink
// element (by local name in the SpreadsheetML namespace, whatever its prefix) in a member under
// "xl/externalLinks/" (where Excel writes its DDE links) or of the external link content type is
// DDE too. Every part is read as it inflates, in UTF-8 or UTF-16 as it says, at a cost linear in
// its bytes and in constant memory, whatever its size: only a tag longer than `tagLimit` is not
// read. A workbook or presentation part that cannot be read ends the check of its archive. The content types
// are those of `package` (the package's map, read once by the caller); without it the map is read
// here.
int hasDDE(const uint8_t* data, uint64_t length, size_t tagLimit = VSA_XML_TAG_LIMIT,
           const OpcPackage* package = nullptr);
