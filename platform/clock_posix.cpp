/*
 * Monotonic milliseconds from CLOCK_MONOTONIC, a 32-bit tick truncated from them, and a sleep that
 * resumes after signals.
 */
#include "platform/clock.h"

#include <ctime>
#include <cerrno>

namespace plat {

std::uint64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

std::uint32_t tick_ms() { return static_cast<std::uint32_t>(monotonic_ms()); }

void sleep_ms(std::uint32_t ms) {
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the time still left back into req, so a retry after EINTR sleeps only the
  // rest.
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

}  // namespace plat
