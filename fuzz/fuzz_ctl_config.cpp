// Fuzzes the control services' configuration handler: arbitrary configuration text, read by each
// program in both modes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "config.h"
#include "program.h"
#include "runtime/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  for (const CtlProgram* program : {&kCtlIcapService, &kCtlMcAfeeService, &kCtlSophosService}) {
    for (bool service_mode : {false, true}) {
      // fmemopen needs a writable buffer, so the input is copied; a fresh copy and stream for each
      // of the six passes make each pass read the whole input from its start.
      std::vector<char> copy(data, data + size);
      FILE* stream = fmemopen(copy.data(), copy.size(), "r");
      // A stream that cannot be opened ends this input and skips the remaining passes.
      if (stream == nullptr) return 0;
      CtlSettings settings;
      settings.service_mode = service_mode;
      CtlConfigTarget target{program, &settings};
      IniParseStream(stream, CtlCallbackReadConfig, &target);
      fclose(stream);
      // Whatever the program or mode, parsing must not leave the queue address or the interval
      // longer than its limit.
      if (settings.queue_ip.size() > kCtlQueueIpMax || settings.interval.size() > kCtlIntervalMax) __builtin_trap();
    }
  }
  return 0;
}
