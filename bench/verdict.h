#pragma once
// The verdict every benchmark prints beside an aim: "met" or "MISSED", or
// "not judged" while the machine's load average (one minute) exceeds its
// processors, when a figure measures the queue for a processor more than
// the code.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace bench {

// The one-minute load average; negative when the system does not tell.
inline double load_average() {
  double load[1];
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// "load L on N processors", for the lines that carry a figure.
inline std::string load_text() {
  char text[64];
  std::snprintf(text, sizeof text, "load %.1f on %u processors", load_average(), std::thread::hardware_concurrency());
  return text;
}

inline bool overloaded() { return load_average() > std::thread::hardware_concurrency(); }

inline std::string verdict(bool met) {
  if (overloaded()) return "not judged (" + load_text() + ")";
  return met ? "met" : "MISSED";
}

}  // namespace bench
