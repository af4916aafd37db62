/*
 * Runs a thread that wakes every STALL_CHECK_INTERVAL and compares the Call and Serial of the main
 * and event-loop slots with what it saw last. A call that stays unchanged for STALL_THRESHOLD is
 * logged once, and its end is logged when the slot changes. The destructor sets Stopping under the
 * mutex and notifies, so Run wakes early, takes a last look and returns before the join.
 */
#include "core/StallWatchdog.h"

#include <cstdint>

#include "core/Core.h"
#include "core/CrashReport.h"
#include "core/Logging.h"
#include "core/PluginCalls.h"

namespace {

// What the watchdog last saw of one watched thread.
struct Watch {
  explicit Watch(ThreadSlot* slot) : Slot(slot) {}
  ThreadSlot* Slot;
  const PluginCallSite* Call = nullptr;
  uint32_t Serial = 0;
  std::chrono::steady_clock::time_point Since;  // when this call was first seen
  const char* Role = nullptr;                   // as it was reported
  bool Reported = false;
};

long Seconds(std::chrono::steady_clock::duration span) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(span).count());
}

void Look(Watch& watch, std::chrono::steady_clock::time_point now) {
  uint32_t serial = watch.Slot->Serial.load(std::memory_order_acquire);
  const PluginCallSite* call = watch.Slot->Call.load(std::memory_order_acquire);
  // The same call with the same serial is one call still running; the serial separates two calls
  // of one entry point that are sampled alike. A null call is idle and never counts.
  if (call && call == watch.Call && serial == watch.Serial) {
    if (!watch.Reported && now - watch.Since >= STALL_THRESHOLD) {
      // Role is read when reporting, because the main thread switches it between "main" and
      // "dispatch", and the closing line reuses this value.
      watch.Role = watch.Slot->Role.load(std::memory_order_relaxed);
      watch.Reported = true;
      LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_ERROR, "plugin %s has been in %s for %ld s (%s thread)",
                call->Plugin->Filename, call->Entry, Seconds(now - watch.Since), watch.Role);
    }
    return;
  }
  // Any change ends the watched call: a reported one gets its closing line, timed from when it was
  // first seen, and the new state, null included, restarts the clock.
  if (watch.Reported) {
    LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_ERROR, "plugin %s returned from %s after %ld s (%s thread)",
              watch.Call->Plugin->Filename, watch.Call->Entry, Seconds(now - watch.Since), watch.Role);
  }
  watch.Call = call;
  watch.Serial = serial;
  watch.Since = now;
  watch.Reported = false;
}

}  // namespace

StallWatchdog::StallWatchdog() : Thread([this] { Run(); }) {}

StallWatchdog::~StallWatchdog() {
  {
    std::lock_guard<std::mutex> lock(Mutex);
    Stopping = true;
  }
  Wake.notify_one();
  Thread.join();
}

void StallWatchdog::Run() {
  NameThread("watchdog");
  CrashStack stack;
  ThreadSlot slot("watchdog");
  BoundThreadSlot bound(&slot);
  Watch watches[] = {Watch(&MainThreadSlot), Watch(&EventLoopThreadSlot)};
  std::unique_lock<std::mutex> lock(Mutex);
  for (;;) {
    bool stopping = Wake.wait_for(lock, STALL_CHECK_INTERVAL, [this] { return Stopping; });
    lock.unlock();
    // A last look when stopping: a reported call that has just returned
    // still gets its closing line.
    auto now = std::chrono::steady_clock::now();
    for (Watch& watch : watches) Look(watch, now);
    if (stopping) return;
    lock.lock();
  }
}
