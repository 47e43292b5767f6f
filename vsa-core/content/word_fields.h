// Field instructions of WordprocessingML parts, read as Word reads them when it updates fields.
// The DDE check asks whether a field would start another program through dynamic data exchange;
// prose that merely names DDE is no field.
#pragma once

#include <cstddef>

// 1 when a field of the part (the XML of a document, header, footer, footnotes, endnotes or
// comments part) has an instruction whose first word is DDE or DDEAUTO in any case, 0 when none
// has. An instruction is the joined text of a complex field's w:instrText elements from its
// w:fldChar begin to its separate or end (a field nested inside has an instruction of its own),
// or the w:instr attribute of a w:fldSimple; character references are decoded and CDATA sections
// taken as text. Elements and attributes are matched by local name, whatever their prefix. Text
// outside instructions, w:delInstrText among it, never counts. A field still open at the end of
// the part is judged on the instruction it has. Linear in `length`; the memory grows with the
// number of fields open at one time only, a few bytes each.
int hasDDEField(const char* xml, size_t length);
