// The core's record of one loaded plugin.
#ifndef DVRCORE_PLUGINHOST_PLUGININFO_H
#define DVRCORE_PLUGINHOST_PLUGININFO_H

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "dvrcore/plugin.h"
#include "eventbus/RequestReaderGate.h"

struct PluginLabel;  // core/PluginCalls.h

// Movable, not copyable: it owns the plugin's two threads. The threads
// capture only the entry point they run, so moving a record is safe while
// they run; a record is destroyed only after both have been joined.
struct PLUGININFO {
  void* Handle = nullptr;        // from dlopen
  PLUGINENTRY Load = nullptr;    // never null in a stored record
  PLUGINENTRY Unload = nullptr;  // the others are null when not exported
  PLUGINENTRY Open = nullptr;
  PLUGINENTRY Close = nullptr;
  PLUGINENTRY Read = nullptr;
  PLUGINENTRY Write = nullptr;
  PLUGINENTRY Seek = nullptr;  // kept, never called
  PLUGINENTRY IOCTL = nullptr;
  std::thread WorkerThread;  // if Desc.WantWorkerThread
  std::thread ReaderThread;  // if Desc.WantAsyncReader
  _LoadParmsOut Desc{};      // the block Load returned
  std::string Filename;      // without directory; names it in the log
  int32_t OpenCode = 0;      // what Open returned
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
