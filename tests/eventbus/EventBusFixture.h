// The event bus tests' fixture: a recording core in this process with fake
// plugins in its table, whose entry points are functions of the test.
#ifndef DVRCORE_TESTS_EVENTBUS_EVENTBUSFIXTURE_H
#define DVRCORE_TESTS_EVENTBUS_EVENTBUSFIXTURE_H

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

#include "Builders.h"
#include "HeapWatch.h"
#include "RecordingCore.h"
#include "Waits.h"
#include "core/Core.h"

namespace testing_support {

constexpr uint32_t PLUGIN_A = 0x00010000u;
constexpr uint32_t PLUGIN_B = 0x00020000u;
constexpr uint32_t PLUGIN_C = 0x00030000u;
constexpr uint32_t PLUGIN_D = 0x00040000u;
constexpr uint32_t ALL_BITS = 0xFFFFFFFFu;
constexpr int MAX_FAKE_PLUGINS = 10;  // in one core's table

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

}  // namespace testing_support

#endif  // DVRCORE_TESTS_EVENTBUS_EVENTBUSFIXTURE_H
