// In-process support for the event bus tests: a core whose log lines are
// recorded, fake plugins whose entry points are functions of the test, and
// a way to see whether the core still has a data block allocated.
#ifndef DVRCORE_TESTS_EVENTBUS_INPROCESSCORE_H
#define DVRCORE_TESTS_EVENTBUS_INPROCESSCORE_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Core.h"

namespace eventbus_testing {

constexpr uint32_t PLUGIN_A = 0x00010000u;
constexpr uint32_t PLUGIN_B = 0x00020000u;
constexpr uint32_t PLUGIN_C = 0x00030000u;
constexpr uint32_t PLUGIN_D = 0x00040000u;
constexpr uint32_t ALL_BITS = 0xFFFFFFFFu;
constexpr int MAX_FAKE_PLUGINS = 10;  // in one core's table

// Freed blocks are seen through the allocator's own count of live bytes.
// With glibc that is mallinfo2().hblkhd, the bytes in mmapped chunks: a
// block of BIG_BLOCK bytes is always mmapped (the threshold is pinned so it
// can't drift upwards) and leaves the count the moment it is freed, and
// small allocations of other threads don't disturb it. Under AddressSanitizer
// and ThreadSanitizer, which replace the allocator, their own count of
// allocated bytes serves the same purpose. Counts are taken in whole blocks,
// so that small allocations made meanwhile don't matter.
constexpr std::size_t BIG_BLOCK = std::size_t(1) << 20;

class HeapWatch {
 public:
  HeapWatch();
  // BIG_BLOCK-sized blocks allocated since construction less those freed,
  // read again for a few seconds until it is `expected`: a sanitizer's count
  // briefly misses what a thread did while that thread ends.
  long BlocksAlive(long expected) const;

 private:
  std::size_t Baseline;
};

// Polls `condition` until it holds or `timeoutMs` pass.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 10000);

// Gives a faulty core the time to do what must not happen (a waiter that
// wakes too early); a correct core passes whatever the pause.
void PauseForAFaultToShow();

// A zeroed event record with Size and Version set.
_EventParmsIn Event(uint32_t source, uint32_t kind, uint32_t typeCode = 0, const void* data = nullptr,
                    uint32_t length = 0, uint32_t requestId = 0);
// A text with its NUL as the data.
_EventParmsIn LogEvent(uint32_t source, uint32_t level, const char* text);

struct LogLineCall {
  uint32_t Module;
  uint32_t Level;
  std::string Text;
};

// The core under test; records every LogLine call instead of printing.
class RecordingCore : public dvrcore {
 public:
  RecordingCore() : dvrcore("/nonexistent/bin/dvrcore") {}
  void LogLine(uint32_t module, uint32_t level, const char* text) override;
  std::vector<LogLineCall> Logged();

 private:
  std::mutex Mutex;
  std::vector<LogLineCall> Lines;  // guarded by Mutex
};

// One call into a fake plugin, as the core made it.
struct FakeCall {
  std::string Entry;  // "Write", "UpdateConfig", "Worker", "Read"
  std::thread::id Thread;
  std::vector<uint8_t> In;   // the whole input block
  std::vector<uint8_t> Out;  // the output block as the core filled it in
  void* Data = nullptr;
  uint32_t Length = 0;
  uint32_t RequestID = 0;
  std::string Head;  // up to the first 256 bytes of the data at entry
};

// A plugin made of test functions. Its answers are set before it is called.
class FakePlugin {
 public:
  explicit FakePlugin(std::string filename) : Filename(std::move(filename)) {}

  const std::string Filename;
  int32_t Return = 0;  // of Write and IOCTL_UPDATE_CONFIG
  uint32_t Error = 0;
  uint32_t Hold = 0;
  // Runs inside every call after it has been recorded, on the calling thread.
  std::function<void(const FakeCall&)> Action;

  std::vector<FakeCall> Calls() const;
  std::vector<FakeCall> CallsTo(const std::string& entry) const;

  int32_t Enter(FakeCall call, uint32_t* error, uint32_t* hold);

 private:
  mutable std::mutex Mutex;
  std::vector<FakeCall> Recorded;  // guarded by Mutex
};

// A core in this process with fake plugins in its table. The dispatch loop
// runs either on the test's thread after a stop (DeliverQueued) or on a
// thread of its own (StartDispatchLoop).
class EventBusTest : public ::testing::Test {
 protected:
  enum : unsigned { ACCEPTS_WRITES = 1, ASYNC_READER = 2 };

  EventBusTest();
  ~EventBusTest() override;

  // Appends a plugin to the core's table: its accept masks by index.
  FakePlugin& AddPlugin(uint32_t id, const std::map<int, uint32_t>& masks, unsigned flags);
  PLUGININFO& Info(const FakePlugin& plugin);

  // Raises through the exported entry, as a plugin does; returns Result,
  // which is pre-set to `preset`.
  int32_t Raise(_EventParmsIn event, int32_t preset = 0);
  // Gives back a block `holder` was given.
  int32_t Release(uint32_t holder, void* data);

  // Requests a stop and runs the dispatch loop here until the queue is empty.
  void DeliverQueued();
  void StartDispatchLoop();
  // Requests a stop and waits for the loop's thread to end.
  void StopDispatchLoop();
  // Waits until every request reader started so far has left Read. Closes
  // the plugins' reader gates: no request reader starts afterwards.
  void WaitForRequestReaders();

  std::size_t Queued();
  std::vector<_EventParmsIn> QueuedRecords();
  bool Cancelled(uint32_t requestId);

  std::unique_ptr<RecordingCore> Core;
  std::deque<FakePlugin> Fakes;

 private:
  std::thread LoopThread;
};

}  // namespace eventbus_testing

#endif  // DVRCORE_TESTS_EVENTBUS_INPROCESSCORE_H
