// Sets the whole-archive marker of SapcarScanningWhole for the lifetime of the object.
#pragma once

#include <cstdint>

class SapcarWholeScan {
 public:
  SapcarWholeScan(const uint8_t* data, uint64_t length);
  ~SapcarWholeScan();
  SapcarWholeScan(const SapcarWholeScan&) = delete;
  SapcarWholeScan& operator=(const SapcarWholeScan&) = delete;

 private:
  const uint8_t* previousData_;
  uint64_t previousLength_;
};
