/*
 * Reads the system clock once and breaks that reading into local calendar fields plus
 * milliseconds.
 */
#include "platform/local_time.h"

#include <chrono>
#include <ctime>

namespace plat {

LocalTime local_time_now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  std::tm parts{};
  ::localtime_r(&seconds, &parts);
  // Taken from the same reading as the seconds, so both describe one instant.
  const int millisecond = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
          millisecond};
}

}  // namespace plat
