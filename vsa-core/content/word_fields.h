// Field instructions of WordprocessingML parts, read as Word reads them when it updates fields.
// The DDE check asks whether a field would start another program through dynamic data exchange;
// prose that merely names DDE is no field.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "content/xml_stream.h"

// A reader of one Word part (the XML of a document, header, footer, footnotes, endnotes or
// comments part) as VsaXmlStream hands it over: done() once a field of the part has an
// instruction whose first word is DDE or DDEAUTO in any case. An instruction is the joined text
// of a complex field's w:instrText elements from its w:fldChar begin to its separate or end (a
// field nested inside has an instruction of its own), or the w:instr attribute of a w:fldSimple;
// character references are decoded and CDATA sections taken as text. Elements and attributes are
// matched by local name, whatever their prefix. Text outside instructions, w:delInstrText among
// it, never counts. The memory grows with the number of fields open at one time only, a few bytes
// each.
class VsaWordFields : public VsaXmlHandler {
 public:
  VsaWordFields();
  ~VsaWordFields() override;
  VsaWordFields(const VsaWordFields&) = delete;
  VsaWordFields& operator=(const VsaWordFields&) = delete;

  void startTag(std::string_view tag) override;
  void endTag(std::string_view name) override;
  void text(std::string_view chars) override;
  bool done() const override;

  // The end of the part: true when a field runs DDE; a field still open at the end is judged on
  // the instruction it has.
  bool finish();

 private:
  struct Fields;
  std::unique_ptr<Fields> fields_;
};

// 1 when a field of the part in `xml` runs DDE (VsaWordFields over the whole text), 0 when none
// does. Linear in `length`.
int hasDDEField(const char* xml, size_t length);
