#pragma once
// Waits, bounded, until a condition that another thread brings about holds.
#include <cstdint>

#include "platform/clock.h"

namespace testfix {

// Polls `done` every 5 ms; false when it does not hold within `timeout_ms`.
template <typename Pred>
bool eventually(Pred done, std::uint32_t timeout_ms = 5000) {
  const std::uint64_t end = plat::monotonic_ms() + timeout_ms;
  while (!done()) {
    if (plat::monotonic_ms() > end) return false;
    plat::sleep_ms(5);
  }
  return true;
}

}  // namespace testfix
