// The scanning core under our engine libraries (mscan64a.so, SAVI.so): one libclamav engine with
// its signatures (handed over through files in a private directory that lives only until they are
// compiled). The library that owns it wires the core's callbacks to its own scans.
#pragma once

#include <clamav.h>

#include <string>
#include <vector>

namespace mscan {

class ClamCore {
 public:
  ClamCore() = default;
  ~ClamCore();
  ClamCore(const ClamCore&) = delete;
  ClamCore& operator=(const ClamCore&) = delete;

  // Creates the core engine and the private directory of its signature files. false with a reason.
  bool Open(std::string* error);
  // Hands signature lines of one format ("ndb", "hdb", ...) to the core; adds the number the
  // core accepted to `count`. The core reads signatures only from files whose names end in their
  // format, so the lines go through a file of that name in the private directory.
  bool Add(const std::string& format, const std::vector<std::string>& lines, unsigned* count, std::string* error);
  // Compiles what was added; no signatures can be added afterwards.
  bool Compile(std::string* error);

  // Deepest archive nesting the core opens; set before a scan.
  void SetMaxDepth(uint32_t depth);

  cl_engine* engine() const { return engine_; }

 private:
  void RemoveDir();

  cl_engine* engine_ = nullptr;
  std::string dir_;
  unsigned files_ = 0;
  uint32_t depth_ = 0;
};

}  // namespace mscan
