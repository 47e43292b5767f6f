// Office documents: macro storages and embedded object pools in compound documents (legacy
// Word, Excel, PowerPoint), and DDE fields and links in the main part of Office Open XML files.
#pragma once

#include <cstddef>
#include <cstdint>

// What VsaSearchOleStorage looks for.
inline constexpr int VSA_OLE_MACROS = 1;       // "Macros", "_VBA_PROJECT_CUR", "_VBA_PROJECT"
inline constexpr int VSA_OLE_OBJECTPOOL = 2;   // "ObjectPool"
// Deepest storage nesting the directory walk follows.
inline constexpr int VSA_OLE_MAX_DEPTH = 32;
// Largest document part hasDDE reads when no size limit is set.
inline constexpr uint64_t VSA_DDE_READ_DEFAULT = 64ull << 20;

// 1 a storage or stream whose name contains the kind's word was found, 0 not (also when the walk
// meets a storage twice or nests deeper than VSA_OLE_MAX_DEPTH), -1 the data is no compound
// document.
int VsaSearchOleStorage(const uint8_t* data, uint64_t length, int kind);

// 1 a DDE field or link is in the first member named "...document.xml", "...workbook.xml" or
// "...presentation.xml", 0 none or no such member, -1 not a readable ZIP archive, a member larger
// than `readLimit`, or a pattern that cannot be evaluated.
int hasDDE(const uint8_t* data, uint64_t length, uint64_t readLimit = VSA_DDE_READ_DEFAULT);
