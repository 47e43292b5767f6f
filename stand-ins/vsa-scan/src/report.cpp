// Printing scan answers and the adapter's configuration. Every text from the adapter is treated
// as untrusted bytes: JSON output escapes it, text output replaces control characters, so a file
// or threat name cannot forge a line.
#include "report.h"

#include <cinttypes>
#include <ctime>
#include <string>

namespace qf::vsascan {

namespace {

const char* Text(const char* value) {
  return value ? value : "";
}

// The text with control characters shown as '?', for one-line output.
std::string Printable(const char* value) {
  // Starts from a copy so the caller's text is untouched; a null pointer yields an empty string,
  // not a crash.
  std::string out(Text(value));
  for (char& c : out) {
    // The cast matters because char may be signed: without it, a byte of 0x80 or more would
    // compare as negative and be replaced too. With it, only C0 controls and DEL become '?', and
    // UTF-8 bytes pass through unchanged.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = '?';
    }
  }
  return out;
}

const char* TypeName(int32_t type) {
  switch (type) {
    case VSA_TYPE_BOOL: return "bool";
    case VSA_TYPE_INT: return "int";
    case VSA_TYPE_STRING: return "string";
    case VSA_TYPE_LONG: return "long";
    // A type code outside the four known ones still prints, as "type?", rather than failing.
    default: return "type?";
  }
}

std::string ActionNames(uint32_t actions) {
  static constexpr struct {
    uint32_t flag;
    const char* name;
  } kNames[] = {{VSA_ACTION_CHECKMIME, "CHECKMIME"},
                {VSA_ACTION_SCAN, "SCAN"},
                {VSA_ACTION_CLEAN, "CLEAN"},
                {VSA_ACTION_BLOCKACTIVE, "BLOCKACTIVE"}};
  // Names follow the table's order, not the order of the bits, and bits not in the table are
  // dropped; 0 yields "". For example, all four flags set gives "CHECKMIME, SCAN, CLEAN,
  // BLOCKACTIVE".
  std::string out;
  for (const auto& action : kNames) {
    if (actions & action.flag) {
      out += (out.empty() ? "" : ", ") + std::string(action.name);
    }
  }
  return out;
}

// What was done with a found object: the virus entry's action code as the host reads it.
std::string VirusAction(int32_t action) {
  switch (action) {
    case 2: return "cleaned";
    case 6: return "blocked";
    // Only codes 2 and 6 have a word; any other code is printed as its number, so 3 becomes "3".
    default: return std::to_string(action);
  }
}

void PrintParams(FILE* out, const char* title, const VSA_PARAM* params, uint16_t count) {
  // The header shows `count` even when `params` is null, in which case the loop prints no rows.
  fprintf(out, "%s (%u):\n", title, count);
  for (uint16_t i = 0; params && i < count; ++i) {
    const VSA_PARAM& p = params[i];
    const char* name = VsaParamName(p.iParamCode);
    std::string value;
    if (p.iValueType == VSA_TYPE_STRING) {
      // A null string value is shown as (none) without quotes, so it cannot be confused with the
      // quoted empty string "".
      value = p.pszValue ? "\"" + Printable(p.pszValue) + "\"" : "(none)";
    } else {
      // Every type other than string, including bool, prints the numeric uiValue.
      value = std::to_string(p.uiValue);
    }
    fprintf(out, "  %4d %-24s %-6s length %-3" PRIu64 " value %s\n", p.iParamCode, name ? name : "?",
            TypeName(p.iValueType), p.uiLength, value.c_str());
  }
}

void PrintText(FILE* out, const ObjectOutcome& outcome) {
  std::string line = Printable(outcome.object.c_str()) + ": ";
  if (!outcome.result) {
    // A missing result means the object never reached the adapter, so the host's own error is the
    // only detail.
    fprintf(out, "%snot scanned error=\"%s\"\n", line.c_str(), Printable(outcome.hostError.c_str()).c_str());
    return;
  }
  line += ResultText(*outcome.result);
  const VSA_SCANINFO* info = outcome.info;
  if (info && info->uiInfections > 0 && info->p_virusinfo) {
    line += " virus=";
    for (uint32_t i = 0; i < info->uiInfections; ++i) {
      // Several detections are joined by commas without spaces, for example "virus=A,B".
      line += (i ? "," : "") + Printable(info->p_virusinfo[i].pszVirusName);
    }
  }
  if (info && info->uiScanned > 0 && info->p_contentinfo) {
    // The text line shows only the first content entry; the JSON line lists them all.
    const VSA_CONTENTINFO& top = info->p_contentinfo[0];
    line += " mime=" + Printable(top.pszMimeType) + " ext=" + Printable(top.pszExtension);
  }
  if (info && info->p_scanerror && info->p_scanerror->pszErrorText) {
    line += " error=\"" + Printable(info->p_scanerror->pszErrorText) + "\"";
  }
  fprintf(out, "%s\n", line.c_str());
}

void PrintJson(FILE* out, const ObjectOutcome& outcome) {
  std::string json = "{\"object\":" + JsonString(outcome.object);
  if (!outcome.result) {
    // This keeps the same keys as a scanned object, with null or empty values, so every line has
    // one shape.
    json += ",\"result\":null,\"name\":null,\"accepted\":false,\"viruses\":[],\"content\":[],\"error\":" +
            JsonString(outcome.hostError) + "}";
    fprintf(out, "%s\n", json.c_str());
    return;
  }
  const char* name = VsaResultName(*outcome.result);
  json += ",\"result\":" + std::to_string(*outcome.result);
  json += ",\"name\":" + (name ? JsonString(name) : std::string("null"));
  // Only VSA_OK counts as accepted; any other code, including an unnamed one, is false.
  json += std::string(",\"accepted\":") + (*outcome.result == VSA_OK ? "true" : "false");
  const VSA_SCANINFO* info = outcome.info;
  json += ",\"viruses\":[";
  for (uint32_t i = 0; info && info->p_virusinfo && i < info->uiInfections; ++i) {
    const VSA_VIRUSINFO& v = info->p_virusinfo[i];
    // Text() turns null name fields into "", so these fields are always strings; only "name" and
    // "error" can be JSON null.
    json += std::string(i ? "," : "") + "{\"name\":" + JsonString(Text(v.pszVirusName)) +
            ",\"text\":" + JsonString(Text(v.pszFreeTextInfo)) + ",\"action\":" + JsonString(VirusAction(v.iAction)) +
            "}";
  }
  json += "],\"content\":[";
  for (uint32_t i = 0; info && info->p_contentinfo && i < info->uiScanned; ++i) {
    const VSA_CONTENTINFO& c = info->p_contentinfo[i];
    json += std::string(i ? "," : "") + "{\"object\":" + JsonString(Text(c.pszObjectName)) +
            ",\"mime\":" + JsonString(Text(c.pszMimeType)) + ",\"extension\":" + JsonString(Text(c.pszExtension)) +
            ",\"encoding\":" + JsonString(Text(c.pszEncoding)) + ",\"size\":" + std::to_string(c.ObjectSize) +
            ",\"code\":" + std::to_string(c.iContentCode) + "}";
  }
  json += "],\"error\":";
  json += info && info->p_scanerror && info->p_scanerror->pszErrorText ? JsonString(info->p_scanerror->pszErrorText)
                                                                        : std::string("null");
  json += "}";
  fprintf(out, "%s\n", json.c_str());
}

// Length of the well-formed UTF-8 sequence that starts `text` (a byte of 0x80 or more), or 0.
size_t Utf8SequenceLength(std::string_view text) {
  // The caller must pass a non-empty view whose first byte is 0x80 or more. JsonString satisfies
  // this by calling with substr(i) for i < size.
  const auto lead = static_cast<unsigned char>(text[0]);
  size_t length = 0;
  uint32_t code = 0;
  // Leads 0xc0 and 0xc1 are outside this range because they can only start overlong two-byte
  // forms; 0xf5 and above can only encode values past 0x10ffff.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is rejected.
  if (text.size() < length) {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xc0) != 0x80) {
      return 0;
    }
    // For example, e2 82 ac gives 0x2, then 0x82, then 0x20ac. That is at least 0x800, so the
    // length is 3.
    code = (code << 6) | (next & 0x3f);
  }
  // Overlong forms, surrogates and values past the last code point are not well formed.
  const uint32_t minimum = length == 3 ? 0x800 : length == 4 ? 0x10000 : 0x80;
  // For example, e0 80 80 decodes to 0, which is below 0x800, so it is rejected; f4 90 80 80
  // exceeds 0x10ffff.
  if (code < minimum || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) {
    return 0;
  }
  return length;
}

// A time_t of the host records as local "YYYY-MM-DD HH:MM"; "" for none.
std::string LocalMinute(int64_t when) {
  // Zero or negative is taken as no date, so the field prints as "".
  if (when <= 0) {
    return "";
  }
  const time_t t = static_cast<time_t>(when);
  struct tm local {};
  char text[32];
  // If localtime_r fails or strftime cannot fit the text into 32 bytes, the result is "" rather
  // than partial text.
  if (!localtime_r(&t, &local) || strftime(text, sizeof(text), "%Y-%m-%d %H:%M", &local) == 0) {
    return "";
  }
  return text;
}

// The driver text without the line end and separators it carries at its end.
std::string DriverText(const VSA_INIT* init) {
  // Only the first driver entry is used; the caller has already checked that `init` is not null.
  if (!init->p_driverinfo || init->usDriverCount == 0) {
    return "";
  }
  std::string text = Text(init->p_driverinfo[0].pszDriverText);
  // For example, "v1.2, \r\n" becomes "v1.2".
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == ',')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

void PrintInit(FILE* out, const VSA_INIT* init, bool json) {
  if (!init) {
    return;
  }
  // Major and minor are joined as "0.0". In JSON this is emitted as a string, not a number.
  const std::string version = std::to_string(init->usEngineMajor) + "." + std::to_string(init->usEngineMinor);
  const std::string date = LocalMinute(init->PatternDate);
  const std::string driver = DriverText(init);
  if (json) {
    // This one line is a single JSON object, so it can sit among the per-object JSON lines that
    // follow.
    fprintf(out, "{\"engine\":{\"name\":%s,\"version\":%s,\"signatures\":%u,\"patternDate\":%s,\"driver\":%s}}\n",
            JsonString(Text(init->pszEngineName)).c_str(), JsonString(version).c_str(), init->uiSignatures,
            JsonString(date).c_str(), JsonString(driver).c_str());
    return;
  }
  // Adapter strings go through Printable, while the date and version are built here from digits
  // and separators.
  fprintf(out, "engine: %s %s signatures=%u pattern-date=\"%s\" driver=\"%s\"\n", Printable(init->pszEngineName).c_str(),
          version.c_str(), init->uiSignatures, date.c_str(), Printable(driver.c_str()).c_str());
}

std::string ResultText(int rc) {
  const char* name = VsaResultName(rc);
  // For example, 0 gives "0 VSA_OK", and a code with no name gives "<code> UNKNOWN".
  return std::to_string(rc) + " " + (name ? name : "UNKNOWN");
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Only bytes of 0x80 or more are tried as UTF-8; ASCII goes straight to the escapes below.
    if (c >= 0x80) {
      // Valid UTF-8 passes; any other byte (names from SAP clients are not always UTF-8) is shown
      // as the Latin-1 character of that value.
      const size_t length = Utf8SequenceLength(text.substr(i));
      if (length > 0) {
        out.append(text.substr(i, length));
        // The sequence is skipped as a whole; subtracting 1 allows for the loop's own ++i.
        i += length - 1;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char escape[8];
          snprintf(escape, sizeof(escape), "\\u%04x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void PrintObject(FILE* out, const ObjectOutcome& outcome, bool json) {
  if (json) {
    PrintJson(out, outcome);
  } else {
    PrintText(out, outcome);
  }
  // Flushing after each object lets a reader of a pipe see each answer as soon as it is printed.
  fflush(out);
}

void PrintConfig(FILE* out, const VSA_CONFIG* config) {
  if (!config) {
    // With no configuration record, this single line is all that is printed.
    fprintf(out, "No configuration record.\n");
    return;
  }
  // The adapter block is skipped when the adapter gives no info record; the lines after it still
  // print.
  if (const VSA_ADAPTERINFO* info = config->p_adapterinfo) {
    fprintf(out, "Adapter:      %s\n", Printable(info->pszAdapterText).c_str());
    fprintf(out, "Vendor:       %s\n", Printable(info->pszVendorText).c_str());
    fprintf(out, "Version:      %u.%u (adapter type %d, flags %d, VSI version %u)\n", info->usMajorVersion,
            info->usMinorVersion, info->iAdapterType, info->iAdapterFlags, info->usVsiVersion);
  }
  std::string types;
  if (config->uiObjectTypes & VSA_OBJECT_BUFFER) types += "BUFFER";
  // The comma is added only when BUFFER was already named, so 0x6 gives "BUFFER, FILE".
  if (config->uiObjectTypes & VSA_OBJECT_FILE) types += types.empty() ? "FILE" : ", FILE";
  fprintf(out, "Object types: 0x%x (%s)\n", config->uiObjectTypes, types.c_str());
  fprintf(out, "Actions:      0x%x (%s)\n", config->uiActionFlags, ActionNames(config->uiActionFlags).c_str());
  if (config->p_initparams) {
    PrintParams(out, "Initialisation parameters", config->p_initparams->p_params, config->p_initparams->usParams);
  }
  if (config->p_optparams) {
    PrintParams(out, "Option parameters", config->p_optparams->p_params, config->p_optparams->usParams);
  }
  // The output is flushed once, after the whole configuration has been written.
  fflush(out);
}

}  // namespace qf::vsascan
