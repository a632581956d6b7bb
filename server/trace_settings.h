#pragma once
// The server's trace settings (levels, masks, trace files) and their
// application to the kit's trace.
#include <cstdint>

#include "opckit/core/cmnstring.h"

struct TraceSettings {
  std::uint32_t errorMask = 0xFFFFFFFF;
  std::uint32_t warningMask = 0xFFFFFFFF;
  std::uint32_t infoMask = 0;
  std::uint32_t debugMask = 0;
  bool fileTraceOn = false;
  SOCmnString traceFile1;
  SOCmnString traceFile2;
  std::uint32_t maxFileSize = 1000000;
};

// Passes the settings to the kit's trace: file trace on or off (when on, the
// two files are created anew with the maximum size), then the four masks.
void applyTraceSettings(const TraceSettings& settings);
