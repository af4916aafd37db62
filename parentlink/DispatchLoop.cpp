// The dispatch loop, the consumer side of the event bus: the main thread
// takes the events plugins queued (eventbus/) and delivers them to plugins.
#include <cstring>

#include "core/Core.h"
#include "core/Logging.h"
#include "core/PluginCalls.h"
#include "eventbus/MatchWord.h"

void dvrcore::BuildWriteRoutes() {
  Routes = WriteRoutes();
  std::vector<PLUGININFO>& plugins = MainThreadPlugins();
  for (uint32_t index = 0; index < plugins.size(); ++index) {
    const PLUGININFO& plugin = plugins[index];
    if (!plugin.Desc.AcceptsWrites || !plugin.Write) continue;
    for (int i = 0; i < ACCEPT_MASK_COUNT; ++i) Routes.Masks[i].push_back(plugin.Desc.AcceptMask[i]);
    Routes.Index.push_back(index);
  }
}

void dvrcore::DispatchLoop() {
  // The table stays as it is while the loop runs.
  BuildWriteRoutes();
  // Everything queued is taken at once: one lock per batch, not per event,
  // and the raising threads do not meet the loop at the lock while it
  // delivers. Order is kept; events queued meanwhile wait for the next batch,
  // behind the batch, as they would in the queue.
  EventRecordQueue batch;
  locks::MutexLock lock(QueueMutex);
  for (;;) {
    if (EventQueue.empty()) {
      if (StopRequested) return;
      QueueCondition.Wait(QueueMutex);
      continue;
    }
    batch.swap(EventQueue);
    lock.Unlock();
    for (const _EventParmsIn& record : batch) DeliverEvent(record);
    batch.clear();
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

  auto updateConfig = [&](PLUGININFO& plugin) {
    holdFor(plugin.Desc.ID);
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
    release(plugin.Desc.ID, out.Hold);
  };
  auto write = [&](PLUGININFO& plugin) {
    holdFor(plugin.Desc.ID);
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
    release(plugin.Desc.ID, out.Hold);
  };

  std::vector<PLUGININFO>& plugins = MainThreadPlugins();
  if (record.Kind & EVENT_CONFIG) {
    // Rare: every other plugin with an ioctl entry gets it; its source may
    // take it as a write.
    for (PLUGININFO& plugin : plugins) {
      if (plugin.Desc.ID != record.Source) {
        if (plugin.IOCTL) updateConfig(plugin);
      } else if (plugin.Desc.AcceptsWrites && plugin.Write && Accepts(plugin.Desc, record.Kind, word)) {
        write(plugin);
      }
    }
  } else {
    // Cost: one word compared per writing plugin and routing flag of the
    // event (nearly always one), in an array of its own.
    int slots[ACCEPT_MASK_COUNT];
    int slotCount = 0;
    for (int i = 0; i < ACCEPT_MASK_COUNT; ++i) {
      if (record.Kind & ROUTING_FLAGS[i]) slots[slotCount++] = i;
    }
    const std::size_t writers = Routes.Index.size();
    for (std::size_t j = 0; j < writers; ++j) {
      bool accepted = false;
      for (int s = 0; s < slotCount && !accepted; ++s) accepted = (word & ~Routes.Masks[slots[s]][j]) == 0;
      if (accepted) write(plugins[Routes.Index[j]]);
    }
  }
  // No plugin had the block: nobody can hold it.
  bool unheld = !coreHolds || (dropPending ? Allocations.DropHolds(data, pendingId, CORE_MODULE_ID)
                                           : Allocations.DropHolds(data, CORE_MODULE_ID));
  if (unheld) FreeDataBlock(data);
}
