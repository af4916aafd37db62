// The core's record of one loaded plugin.
#ifndef DVRCORE_PLUGINHOST_PLUGININFO_H
#define DVRCORE_PLUGINHOST_PLUGININFO_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/PluginCalls.h"
#include "dvrcore/plugin.h"

// Counts the request reader threads inside one plugin's Read, so that the
// library is not unloaded under them. Lives on the heap: records move.
class RequestReaderGate {
 public:
  // Admits one more reader; false once the plugin is being unloaded.
  bool Enter();
  // A reader has returned from Read (or was never started).
  void Leave();
  // Admits no more readers and waits until the last one has left.
  void CloseAndWait();

 private:
  std::mutex Mutex;
  std::condition_variable Idle;
  unsigned Active = 0;  // guarded by Mutex
  bool Closed = false;  // guarded by Mutex
};

// Movable, not copyable: it owns the plugin's two threads. The threads
// capture only the entry point they run, so moving a record is safe while
// they run; a record is destroyed only after both have been joined.
struct PLUGININFO {
  void* Handle = nullptr;         // from dlopen
  PLUGINENTRY Load = nullptr;     // never null in a stored record
  PLUGINENTRY Unload = nullptr;   // the others are null when not exported
  PLUGINENTRY Open = nullptr;
  PLUGINENTRY Close = nullptr;
  PLUGINENTRY Read = nullptr;
  PLUGINENTRY Write = nullptr;
  PLUGINENTRY Seek = nullptr;     // kept, never called
  PLUGINENTRY IOCTL = nullptr;
  std::thread WorkerThread;       // if Desc.WantWorkerThread
  std::thread ReaderThread;       // if Desc.WantAsyncReader
  _LoadParmsOut Desc{};           // the block Load returned
  std::string Filename;           // without directory; names it in the log
  int32_t OpenCode = 0;           // what Open returned
  // Names it in diagnostics; never freed, so threads may keep it.
  const PluginLabel* Label = nullptr;
  std::unique_ptr<RequestReaderGate> RequestReaders = std::make_unique<RequestReaderGate>();

  PLUGININFO() = default;
  PLUGININFO(PLUGININFO&&) = default;
  PLUGININFO& operator=(PLUGININFO&&) = default;
  PLUGININFO(const PLUGININFO&) = delete;
  PLUGININFO& operator=(const PLUGININFO&) = delete;
};

// Plugins whose ID has a fixed place in the life cycle.
constexpr uint32_t FRONT_PLUGIN_ID = 0x00060000u;     // first in the table
constexpr uint32_t RESIDENT_PLUGIN_ID = 0x00470000u;  // never unmapped

#endif  // DVRCORE_PLUGINHOST_PLUGININFO_H
