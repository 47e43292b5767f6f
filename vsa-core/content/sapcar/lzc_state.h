// State of one LZC stream inside SapDecompressState.
#pragma once

#include <cstdint>

struct SapLzcState {
  int placeholder;  // filled in with the decoder
};
