// Building VSA_PARAM lists from the command line, with the value types the adapter announces.
#include "host_params.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace qf::vsascan {

namespace {

// This is the most records usParams, a 16-bit count, can describe.
constexpr size_t kMaxParams = UINT16_MAX;

// Matching ignores case, and "on" and "off" are accepted beyond what the usage text lists.
bool ParseYesNo(const std::string& text, uint64_t* out) {
  for (const char* yes : {"1", "yes", "true", "on"}) {
    if (strcasecmp(text.c_str(), yes) == 0) {
      *out = 1;
      return true;
    }
  }
  for (const char* no : {"0", "no", "false", "off"}) {
    if (strcasecmp(text.c_str(), no) == 0) {
      *out = 0;
      return true;
    }
  }
  return false;
}

// Base 0 as on the command line, so "0x20" is 32. A negative value is sign-extended to 64 bits: -1
// becomes 0xFFFFFFFFFFFFFFFF.
bool ParseInt(const std::string& text, uint64_t* out) {
  if (text.empty()) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  long long value = strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
    return false;
  }
  *out = static_cast<uint64_t>(static_cast<int64_t>(value));
  return true;
}

// The value type the adapter announces for an option code; codes it does not announce are sent
// as numbers when the value is one, else as text.
int32_t OptionType(int32_t code, const std::string& value) {
  // The listed codes are exactly kOptionCodes. Any other code is typed by its value: "5" gives
  // VSA_TYPE_INT, "abc" gives VSA_TYPE_STRING.
  switch (code) {
    case VS_OP_SCANBESTEFFORT:
    case VS_OP_SCANALLFILES:
    case VS_OP_SCANALLEMBEDDED:
    case VS_OP_SCANEXTRACT:
      return VSA_TYPE_BOOL;
    case VS_OP_SCANEXTRACT_DEPTH:
      return VSA_TYPE_INT;
    case VS_OP_SCANEXTENSIONS:
    case VS_OP_SCANLOGPATH:
    case VS_OP_SCANMIMETYPES:
    case VS_OP_BLOCKMIMETYPES:
    case VS_OP_BLOCKEXTENSIONS:
      return VSA_TYPE_STRING;
    default: {
      uint64_t ignored;
      return ParseInt(value, &ignored) ? VSA_TYPE_INT : VSA_TYPE_STRING;
    }
  }
}

}  // namespace

// The text is copied into texts_ and pszValue points at that copy, so the caller's string may go
// away. uiLength counts the bytes without the terminating NUL.
void ParamList::AddString(int32_t code, const std::string& text) {
  texts_.push_back(text);
  VSA_PARAM param{};
  param.StructSize = VSA_PARAM_SIZE;
  param.iParamCode = code;
  param.iValueType = VSA_TYPE_STRING;
  param.uiLength = text.size();
  param.pszValue = texts_.back().data();
  params_.push_back(param);
  Link();
}

// length is the value's byte width: sizeof(int64_t) for the timeout, sizeof(int32_t) for option
// numbers and yes/no values.
void ParamList::AddNumber(int32_t code, int32_t type, uint64_t length, uint64_t value) {
  VSA_PARAM param{};
  param.StructSize = VSA_PARAM_SIZE;
  param.iParamCode = code;
  param.iValueType = type;
  param.uiLength = length;
  param.uiValue = value;
  params_.push_back(param);
  Link();
}

// Link runs after every push_back because a growing vector may move its records. Both headers are
// pointed at params_.data() again, so neither keeps a stale address.
void ParamList::Link() {
  init_.usParams = static_cast<uint16_t>(params_.size());
  init_.p_params = params_.data();
  options_.usParams = init_.usParams;
  options_.p_params = params_.data();
}

VSA_INITPARAMS* ParamList::init() {
  return params_.empty() ? nullptr : &init_;
}

VSA_OPTPARAMS* ParamList::options() {
  return params_.empty() ? nullptr : &options_;
}

// The records follow this fixed order, whatever the order on the command line.
void BuildInitParams(const ScanOptions& options, ParamList* list) {
  if (options.initEngines) list->AddString(VS_IP_INITENGINES, *options.initEngines);
  if (options.initServers) list->AddString(VS_IP_INITSERVERS, *options.initServers);
  if (options.initDirectory) list->AddString(VS_IP_INITDIRECTORY, *options.initDirectory);
  if (options.initTempPath) list->AddString(VS_IP_INITTEMP_PATH, *options.initTempPath);
  if (options.initTimeout) {
    list->AddNumber(VS_IP_INITTIMEOUT, VSA_TYPE_LONG, sizeof(int64_t), static_cast<uint64_t>(*options.initTimeout));
  }
}

// The count is checked before any record is added, so usParams never has to hold more than it can.
bool BuildOptionParams(const ScanOptions& options, ParamList* list, std::string* error) {
  if (options.options.size() > kMaxParams) {
    *error = "too many --option";
    return false;
  }
  for (const OptionSetting& setting : options.options) {
    const int32_t type = OptionType(setting.code, setting.value);
    const char* name = VsaParamName(setting.code);
    const std::string label = name ? name : std::to_string(setting.code);
    uint64_t value = 0;
    // Text values go through unchanged, empty ones included.
    if (type == VSA_TYPE_STRING) {
      list->AddString(setting.code, setting.value);
      continue;
    }
    if (type == VSA_TYPE_BOOL && !ParseYesNo(setting.value, &value)) {
      *error = label + " takes yes or no, not \"" + setting.value + "\"";
      return false;
    }
    // A guessed INT type always passes here, since OptionType guessed it from this same ParseInt.
    if (type == VSA_TYPE_INT && !ParseInt(setting.value, &value)) {
      *error = label + " takes a number, not \"" + setting.value + "\"";
      return false;
    }
    // Yes/no and number values both go out as 4-byte records, with yes as 1 and no as 0.
    list->AddNumber(setting.code, type, sizeof(int32_t), value);
  }
  return true;
}

}  // namespace qf::vsascan
