// The parameter lists vsa-scan hands to VsaInit and VsaScan, built from the command line. The
// lists own their texts, so the records stay valid for as long as the list lives.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "command_line.h"
#include "vsa/nwvsi.h"

namespace qf::vsascan {

class ParamList {
 public:
  ParamList() = default;
  ParamList(const ParamList&) = delete;
  ParamList& operator=(const ParamList&) = delete;

  void AddString(int32_t code, const std::string& text);
  void AddNumber(int32_t code, int32_t type, uint64_t length, uint64_t value);

  // The list as the adapter takes it; null when empty.
  VSA_INITPARAMS* init();
  VSA_OPTPARAMS* options();
  size_t size() const { return params_.size(); }

 private:
  void Link();

  std::deque<std::string> texts_;  // a deque never moves its elements: the records point into them
  std::vector<VSA_PARAM> params_;
  VSA_INITPARAMS init_{};
  VSA_OPTPARAMS options_{};
};

// INITDIRECTORY, INITENGINES, INITSERVERS, INITTEMP_PATH and INITTIMEOUT as given.
void BuildInitParams(const ScanOptions& options, ParamList* list);

// Every --option, typed as the adapter announces that code (yes/no, number or text). False with
// `error` set for a value that does not fit its type.
bool BuildOptionParams(const ScanOptions& options, ParamList* list, std::string* error);

}  // namespace qf::vsascan
