// State of one LZH stream inside SapDecompressState.
#pragma once

#include <cstdint>

struct SapLzhState {
  int placeholder;  // filled in with the decoder
};
