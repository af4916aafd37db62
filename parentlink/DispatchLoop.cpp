// The dispatch loop, the consumer side of the event bus: the main thread
// takes the events plugins queued (eventbus/) and delivers them to plugins.
#include <cstring>

#include "core/Core.h"
#include "core/Logging.h"
#include "core/PluginCalls.h"
#include "eventbus/MatchWord.h"

void dvrcore::DispatchLoop() {
  locks::MutexLock lock(QueueMutex);
  for (;;) {
    if (EventQueue.empty()) {
      if (StopRequested) return;
      QueueCondition.Wait(QueueMutex);
      continue;
    }
    _EventParmsIn record = EventQueue.front();
    EventQueue.pop_front();
    lock.Unlock();
    DeliverEvent(record);
    lock.Lock();
  }
}

void dvrcore::DeliverEvent(const _EventParmsIn& record) {
  void* data = record.Data;
  uint32_t word = DispatchMatchWord(record.TypeCode);
  // The core holds the block from before the first plugin's call until
  // after the last one, so that releases from inside a call can't free it.
  // To spare table operations, the core's hold is taken together with the
  // first plugin's, and a plugin's hold (when it keeps none) is dropped
  // together with the next table operation: the core's hold covers the gap.
  bool coreHolds = false;
  bool dropPending = false;
  uint32_t pendingId = 0;
  auto holdFor = [&](uint32_t id) {
    if (!coreHolds) {
      Allocations.AddHolds(data, CORE_MODULE_ID, id);
      coreHolds = true;
      return;
    }
    if (dropPending) Allocations.DropHolds(data, pendingId);
    dropPending = false;
    Allocations.AddHold(data, id);
  };
  auto release = [&](uint32_t id, uint32_t hold) {
    if (hold != 0) return;
    dropPending = true;
    pendingId = id;
  };

  // Cost: every plugin's masks are tested for every event, a few ns each;
  // a unit loads a dozen plugins, so the walk stays small beside the calls.
  for (PLUGININFO& plugin : MainThreadPlugins()) {
    uint32_t id = plugin.Desc.ID;
    if ((record.Kind & EVENT_CONFIG) && id != record.Source) {
      if (!plugin.IOCTL) continue;
      holdFor(id);
      _IoctlParmsIn in = {sizeof in, PARMS_VERSION, IOCTL_UPDATE_CONFIG, 16, PARMS_VERSION, record.Length, data};
      _IoctlParmsOut out = {sizeof out, PARMS_VERSION, IOCTL_UPDATE_CONFIG, 0, 0, 8, PARMS_VERSION};
      int32_t result;
      {
        PluginCall call(plugin.Label, ENTRY_IOCTL);
        result = plugin.IOCTL(&in, &out);
      }
      if (result != 0 || out.Error != 0) {
        LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_DEBUG, "plugin %s update config returned %d error %d",
                  plugin.Filename.c_str(), result, static_cast<int>(out.Error));
      }
      release(id, out.Hold);
    } else if (plugin.Desc.AcceptsWrites && plugin.Write && Accepts(plugin.Desc, record.Kind, word)) {
      holdFor(id);
      _WriteParmsIn in;
      in.Size = sizeof in;
      in.Version = PARMS_VERSION;
      std::memset(in.Reserved8, 0, sizeof in.Reserved8);
      in.Async = 0;
      std::memset(in.Reserved13, 0, sizeof in.Reserved13);
      // Every event field from Length on sits 8 bytes further on.
      static_assert(sizeof(_WriteParmsIn) - offsetof(_WriteParmsIn, Length) ==
                        sizeof(_EventParmsIn) - offsetof(_EventParmsIn, Length),
                    "a write carries the whole event tail");
      std::memcpy(&in.Length, &record.Length, sizeof(_EventParmsIn) - offsetof(_EventParmsIn, Length));
      _WriteParmsOut out = {sizeof out, PARMS_VERSION, {}, 0, 0};
      int32_t result;
      {
        PluginCall call(plugin.Label, ENTRY_WRITE);
        result = plugin.Write(&in, &out);
      }
      if (result != 0 || out.Error != 0) {
        LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_DEBUG, "plugin %s write returned %d error %d",
                  plugin.Filename.c_str(), result, static_cast<int>(out.Error));
      }
      release(id, out.Hold);
    }
  }
  // No plugin had the block: nobody can hold it.
  bool unheld = !coreHolds || (dropPending ? Allocations.DropHolds(data, pendingId, CORE_MODULE_ID)
                                           : Allocations.DropHolds(data, CORE_MODULE_ID));
  if (unheld) FreeDataBlock(data);
}
