// The 100 ms housekeeping tick: wall-clock jumps and memory throttling.
#include <climits>
#include <cstdio>
#include <ctime>

#include "core/Clock.h"
#include "core/Core.h"
#include "core/Logging.h"
#include "parentlink/ResidentMemory.h"

namespace {

// The unit runs past January 2038: a 32-bit build counts time in 64 bits.
static_assert(sizeof(time_t) >= 8, "time_t must count seconds past 2038");

constexpr auto TICK = std::chrono::milliseconds(100);
constexpr auto THROTTLING_HOLD_OFF = std::chrono::seconds(60);

// Whole seconds from `before` to `after`, truncated toward zero and kept
// within 32 bits.
int32_t SecondsBetween(time_t after, time_t before) {
  double seconds = difftime(after, before);
  if (seconds >= INT32_MAX) return INT32_MAX;
  if (seconds <= INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(seconds);
}

}  // namespace

void dvrcore::Scheduler(const boost::system::error_code& error) {
  if (error || SchedulerStopped) return;
  SchedulerTick(time(nullptr));
  SchedulerTimer.expires_at(SaturatingAdd(std::chrono::steady_clock::now(), TICK));
  SchedulerTimer.async_wait([this](const boost::system::error_code& next) { Scheduler(next); });
}

void dvrcore::SchedulerTick(time_t wall) {
  if (LastTickTime != 0) {
    int32_t change = SecondsBetween(wall, LastTickTime);
    if (change > 1 || change < -1) {
      LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_WARNING, "system time changed by %d seconds", change);
    }
    // About once a second: only when the wall-clock second moved on.
    if (ThrottlingEnabled && wall != LastTickTime) CheckMemory(IsMemoryLow(ResidentBytes()));
  } else if (ThrottlingEnabled) {
    PublishStatus();
    CheckMemory(IsMemoryLow(ResidentBytes()));
  }
  LastTickTime = wall;
}

void dvrcore::CheckMemory(bool low) {
  TimePoint t = now();
  Throttled = low;
  if (low) {
    if (ThrottledSince == TimePoint::max()) {
      LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_WARNING, "available system memory is low, throttling video");
      PublishStatus();
    }
    // The hold-off counts from the latest low reading.
    ThrottledSince = t;
    return;
  }
  if (t - THROTTLING_HOLD_OFF < ThrottledSince) return;
  LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_WARNING, "available system memory ok, not throttling video");
  PublishStatus();
  ThrottledSince = TimePoint::max();
}
