// The stall watchdog: a thread that notices when a plugin call on the main
// thread (or the event-loop thread) lasts too long, and names the plugin.
#ifndef DVRCORE_CORE_STALLWATCHDOG_H
#define DVRCORE_CORE_STALLWATCHDOG_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// A call on a watched thread that lasts this long is reported: longer than
// any plugin should take for one event, short enough to be seen while the
// core still hangs.
constexpr std::chrono::seconds STALL_THRESHOLD(5);
// How often the watchdog looks.
constexpr std::chrono::milliseconds STALL_CHECK_INTERVAL(1000);

// Watches MainThreadSlot and EventLoopThreadSlot from its own thread while
// it lives. A stalled call is logged once at level 100, "plugin NAME has
// been in ENTRY for N s (ROLE thread)", and its end with the total time.
class StallWatchdog {
 public:
  StallWatchdog();
  // Stops the thread and joins it.
  ~StallWatchdog();
  StallWatchdog(const StallWatchdog&) = delete;
  StallWatchdog& operator=(const StallWatchdog&) = delete;

 private:
  void Run();

  std::mutex Mutex;
  std::condition_variable Wake;
  bool Stopping = false;  // guarded by Mutex
  std::thread Thread;
};

#endif  // DVRCORE_CORE_STALLWATCHDOG_H
