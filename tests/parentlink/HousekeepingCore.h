// A core driven in the test process for the housekeeping tests: its clock is
// the test's, and what it logs and publishes is written to a trace.
#ifndef DVRCORE_TESTS_HOUSEKEEPINGCORE_H
#define DVRCORE_TESTS_HOUSEKEEPINGCORE_H

#include <chrono>
#include <string>
#include <vector>

#include "core/Core.h"

namespace housekeeping {

// Every call of now() is traced as "now": CheckMemory takes the time once per
// reading, so the "now" entries count the memory checks of a tick.
// PublishStatus is traced as "status 0" or "status 1" (the Throttled value
// its document would carry), the core's own log lines by their text.
class TracingCore : public dvrcore {
 public:
  TracingCore() : dvrcore("/nowhere/bin/dvrcore") {}

  TimePoint now() override {
    Trace.push_back("now");
    return Clock;
  }
  void PublishStatus() override {
    Trace.push_back(Throttled ? "status 1" : "status 0");
    if (RealStatus) dvrcore::PublishStatus();
  }
  void LogLine(uint32_t module, uint32_t level, const char* text) override {
    if (module == CORE_MODULE_ID && level == LOG_LEVEL_WARNING && text) Trace.push_back(text);
  }

  // Moves the test's clock to `ms` milliseconds after an arbitrary origin.
  void SetClock(long long ms) { Clock = TimePoint(std::chrono::hours(1) + std::chrono::milliseconds(ms)); }

  // The trace since the last call, emptied.
  std::vector<std::string> TakeTrace() {
    std::vector<std::string> taken;
    taken.swap(Trace);
    return taken;
  }

  bool RealStatus = false;  // also build and queue the real status document
  TimePoint Clock = TimePoint(std::chrono::hours(1));
  std::vector<std::string> Trace;
};

}  // namespace housekeeping

#endif  // DVRCORE_TESTS_HOUSEKEEPINGCORE_H
