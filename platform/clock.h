#pragma once
// Monotonic millisecond clock.
#include <cstdint>

namespace plat {

// Milliseconds since an arbitrary start; wraps at 2^32 like the Windows tick
// count, so compare with elapsed_ms() rather than with '<'.
std::uint32_t tick_ms();

// Milliseconds since an arbitrary start, without wrap-around.
std::uint64_t monotonic_ms();

// Elapsed milliseconds from `since` to `now`, correct across the 32-bit wrap.
inline std::uint32_t elapsed_ms(std::uint32_t since, std::uint32_t now) { return now - since; }

void sleep_ms(std::uint32_t ms);

}  // namespace plat
