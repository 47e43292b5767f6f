// One initialised engine: the virus-data sets it was started with, what it reports about them,
// the threat metadata the core does not know, and the core that does the matching.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "clam_core.h"
#include "mscan64a/av_engine.h"

namespace mscan {

// What AVInitialise was given.
struct EngineRequest {
  std::vector<std::string> main_files;  // names, scan and clean files, in this order
  std::string extra_file;               // "" when none was given
  std::string engine_dir;
};

// What the engine reports about one of its threats.
struct Threat {
  std::string name;
  uint16_t type = 0;
  bool cleanable = false;
};

// How one scan is to be done (from the scan's parameter list).
struct ScanSettings {
  bool extract = false;      // open archives
  bool heuristics = false;   // report encrypted and over-limit objects as not scanned
  bool all_matches = false;  // report every detection
  uint32_t max_depth = 17;
};

class Engine {
 public:
  // AV_OK and the engine, or the status AVInitialise returns. A start that failed on its virus
  // data still hands out an engine, one that can only describe the sets it was given: the file
  // that made the start fail carries the status (the set too, also when no single file did).
  static uint16_t Create(const EngineRequest& request, std::unique_ptr<Engine>* out);

  // Fills everything of the initialisation result but its size and handle.
  void Describe(AV_INITRESULT* result) const;

  // One AVScanObject call: talks to the worker through `callback` only.
  uint16_t Scan(AV_CALLBACK callback, uint64_t context, uint64_t stream, const ScanSettings& settings);

  // The threat behind a name the core reported; nullptr for names the virus data does not list.
  const Threat* Lookup(std::string_view core_name) const;

  unsigned signatures() const { return signatures_; }

 private:
  struct FileInfo {
    std::string path;
    AV_DATFILEINFO info{};
  };
  struct SetInfo {
    AV_DATSETINFO info{};
    std::vector<FileInfo> files;
    std::vector<const AV_DATFILEINFO*> file_pointers;
  };

  Engine() = default;
  uint16_t Load(const EngineRequest& request);
  // Describes the sets of a failed start; `file` indexes the main files, then the extra file, -1
  // when no single file is to blame. Returns the status.
  uint16_t Fail(const EngineRequest& request, uint16_t status, int file);
  void Publish();

  std::unique_ptr<ClamCore> core_ = std::make_unique<ClamCore>();
  std::mutex scan_lock_;
  std::map<std::string, Threat, std::less<>> threats_;
  std::vector<std::unique_ptr<SetInfo>> sets_;
  std::vector<const AV_DATSETINFO*> set_pointers_;
  unsigned signatures_ = 0;
};

// Version of the engine itself (the build number is the core's functionality level).
inline constexpr uint32_t kEngineMajor = 5;
inline constexpr uint32_t kEngineMinor = 8;

}  // namespace mscan
