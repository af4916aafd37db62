// Time arithmetic on the steady clock.
#ifndef DVRCORE_CORE_CLOCK_H
#define DVRCORE_CORE_CLOCK_H

#include <chrono>

// t + d, or the largest time point where the sum would overflow.
inline std::chrono::steady_clock::time_point SaturatingAdd(std::chrono::steady_clock::time_point t,
                                                           std::chrono::nanoseconds d) {
  using TimePoint = std::chrono::steady_clock::time_point;
  return t > TimePoint::max() - d ? TimePoint::max() : t + d;
}

#endif  // DVRCORE_CORE_CLOCK_H
