// One AVScanObject call: the engine learns the object's name and length and reads its bytes only
// through the worker's callback (I/O requests), and tells the worker what it finds through the
// same callback (name, nesting, detections, objects it could not scan, the final state).
#pragma once

#include <clamav.h>
#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core_gaps.h"
#include "mscan64a/av_engine.h"

namespace mscan {

class Engine;
struct ScanSettings;

class ScanSession {
 public:
  ScanSession(const Engine& engine, cl_engine* core, AV_CALLBACK callback, uint64_t context, uint64_t stream);

  // Scans the object; AV_OK once the object's final state was reported.
  uint16_t Run(const ScanSettings& settings);

  // Wires the core's per-file callbacks of `core` to whichever session scans with it.
  static void Attach(cl_engine* core);

 private:
  struct Frame {
    uint32_t level;
    uint32_t detections_at_start;
    uint32_t unscannable_at_start;
  };

  int32_t Event(uint16_t event, uint64_t value);
  bool Io(AV_IOREQUEST* request);
  off_t Read(void* buffer, size_t count, off_t offset);
  void Inspect(uint32_t level, const char* name, const char* buffer, size_t size);
  // Unpacks a container the core skips and hands each member to the core.
  void ScanGap(GapKind kind, const uint8_t* data, size_t size);
  void NotScanned(uint32_t reason);
  void Enter();
  void Leave();
  void NestTo(uint32_t level);
  void Found(const char* core_name);
  uint32_t NotScannedReason(const std::string& core_name) const;

  static off_t ReadHook(void* session, void* buffer, size_t count, off_t offset);
  static cl_error_t InspectHook(int fd, const char* type, const char** ancestors, size_t parent_size,
                                const char* name, size_t size, const char* buffer, uint32_t level,
                                uint32_t attributes, void* session);
  static cl_error_t PreScanHook(int fd, const char* type, void* session);
  static cl_error_t PostScanHook(int fd, int result, const char* name, void* session);
  static void FoundHook(int fd, const char* name, void* session);

  const Engine& engine_;
  cl_engine* core_;
  AV_CALLBACK callback_;
  uint64_t context_;
  uint64_t stream_;
  bool heuristics_ = false;
  uint64_t length_ = 0;  // as the worker announced it

  uint32_t depth_ = 0;          // nesting level the worker was last told of
  uint32_t pending_level_ = 0;  // level of the file the core announced last
  std::vector<Frame> frames_;   // files the core is inside of, outermost first
  std::set<std::string> reported_;
  uint32_t detections_ = 0;
  uint32_t not_scanned_ = AV_ERR_NONE;  // first reason found, reported at the end
  uint32_t unscannable_ = 0;            // parts the core could not open
  bool io_failed_ = false;

  // Members of containers the core skips, scanned by the core one by one: while `inner_` is above
  // 0 the core's hooks report detections only, not nesting.
  cl_scan_options options_{};
  uint32_t inner_ = 0;
  uint64_t budget_ = CoreLimits{}.max_scan_size;
  uint32_t files_ = 0;
};

}  // namespace mscan
