// The four passes over the plugin table: load, open, close, unload.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/path.hpp>
#include <cctype>
#include <cstring>
#include <mutex>

#include "core/Core.h"
#include "core/Logging.h"
#include "core/PluginCalls.h"
#include "eventbus/PluginThreads.h"
#include "pluginhost/EntryDiagnosis.h"
#include "pluginhost/PluginFiles.h"
#include "pluginhost/PluginTrust.h"

namespace fs = boost::filesystem;

namespace {

// Null when the library exports no such name.
PLUGINENTRY Symbol(void* handle, const char* name) { return reinterpret_cast<PLUGINENTRY>(dlsym(handle, name)); }

// "Foo.so" is shown as "foo": the file name without its last extension.
std::string DisplayName(const std::string& filename) {
  // Only the last extension goes, e.g. "Cam.v2.so" gives "cam.v2".
  std::string name = fs::path(filename).stem().string();
  for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return name;
}

// The close order: AcceptMask[5] (routing flag 0x20), largest first.
bool ClosesBefore(const PLUGININFO& a, const PLUGININFO& b) { return a.Desc.AcceptMask[5] > b.Desc.AcceptMask[5]; }

// A wish of the descriptor that needs an entry point the library lacks
// would be ignored without a word; one warning per such wish.
void WarnUnmetWishes(const PLUGININFO& plugin, const std::string& path) {
  struct Wish {
    bool Wanted;
    PLUGINENTRY Entry;
    const char* What;
    const char* Name;
  };
  const Wish wishes[] = {{plugin.Desc.AcceptsWrites != 0, plugin.Write, "writes", "Write"},
                         {plugin.Desc.WantAsyncReader != 0, plugin.Read, "a reader", "Read"},
                         {plugin.Desc.WantWorkerThread != 0, plugin.IOCTL, "a worker thread", "IOCTL"}};
  for (const Wish& wish : wishes) {
    if (!wish.Wanted || wish.Entry) continue;
    // MangledExport rereads the library file for each unmet wish, so each warning carries its own
    // hint about a C++-named entry.
    LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_WARNING, "Core: plugin %s asks for %s but %s",
              plugin.Filename.c_str(), wish.What, MissingEntryText(wish.Name, MangledExport(path, wish.Name)).c_str());
  }
}

// While the main thread waits for a plugin's threads, its slot shows their
// call and role, so that a wait that does not end names the plugin.
class WaitingForPlugin {
 public:
  // Swaps the role into this thread's slot, if it has one, and keeps the old role. The PluginCall
  // member then marks the plugin's entry for as long as the object lives. Members initialize in
  // declaration order, so Slot is set before OwnRole reads it.
  WaitingForPlugin(const PLUGININFO& plugin, PluginEntryIndex entry, const char* role)
      : Slot(CurrentThreadSlot), OwnRole(Slot ? Slot->Role.exchange(role) : nullptr), Call(plugin.Label, entry) {}
  ~WaitingForPlugin() {
    if (Slot) Slot->Role.store(OwnRole);
  }
  WaitingForPlugin(const WaitingForPlugin&) = delete;
  WaitingForPlugin& operator=(const WaitingForPlugin&) = delete;

 private:
  ThreadSlot* Slot;
  const char* OwnRole;
  PluginCall Call;
};

void JoinPluginThread(std::thread& thread, const PLUGININFO& plugin, PluginEntryIndex entry, const char* role) {
  // A thread never started, or already joined, is skipped without marking the slot.
  if (!thread.joinable()) return;
  WaitingForPlugin waiting(plugin, entry, role);
  thread.join();
}

}  // namespace

// Both directories are gathered before a single sort, so the order across them comes from
// SortPluginFiles rather than from the directory of origin.
void dvrcore::LoadPlugins() {
  fs::path directory = fs::path(ExecutablePath).parent_path();
  std::vector<fs::path> files;
  FindPluginFiles(directory / "plugins", ".so", files);
  FindPluginFiles(directory / "protected-plugins", ".so", files);
  SortPluginFiles(files);
  for (const fs::path& path : files) LoadPlugin(path.string());
}

void dvrcore::LoadPlugin(const std::string& path) {
  std::string filename = fs::path(path).filename().string();
  // Root runs only code that nobody but root could have put in place.
  if (geteuid() == 0) {
    std::string reason = UntrustedPluginReason(fs::path(ExecutablePath).parent_path(), path);
    if (!reason.empty()) {
      LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_ERROR, "Core: Refused plugin '%s': %s", filename.c_str(),
                reason.c_str());
      // The reason is keyed by bare file name; a later file of the same name in the other
      // directory overwrites it.
      FailedPlugins[filename] = reason;
      return;
    }
  }
  // RTLD_NOW resolves every symbol at open, so an unresolved dependency fails here rather than at
  // a later call.
  void* handle = dlopen(path.c_str(), RTLD_NOW);
  if (!handle) {
    const char* error = dlerror();
    // dlerror may return null; the log and the record then get an empty reason.
    std::string text = error ? error : "";
    LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_ERROR, "Core: Failed to load plugin '%s': %s",
              filename.c_str(), text.c_str());
    FailedPlugins[filename] = text;
    return;
  }
  LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_DEBUG, "Core: Loaded plugin: %s", filename.c_str());

  PLUGININFO plugin;
  plugin.Handle = handle;
  plugin.Load = Symbol(handle, "Load");
  plugin.Unload = Symbol(handle, "Unload");
  plugin.Open = Symbol(handle, "Open");
  plugin.Close = Symbol(handle, "Close");
  plugin.Read = Symbol(handle, "Read");
  plugin.Write = Symbol(handle, "Write");
  plugin.Seek = Symbol(handle, "Seek");
  plugin.IOCTL = Symbol(handle, "IOCTL");
  plugin.Filename = filename;
  if (!plugin.Load) {
    dlclose(handle);
    LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_ERROR, "Core: Failed to load plugin: %s (missing symbol)",
              filename.c_str());
    LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_ERROR, "Core: plugin %s %s", filename.c_str(),
              MissingEntryText("Load", MangledExport(path, "Load")).c_str());
    return;
  }
  // The label exists before Load is called, so that the PluginCall below can name the plugin
  // during the call.
  plugin.Label = NewPluginLabel(filename, DisplayName(filename));

  _LoadParmsIn in = {sizeof in, LOAD_PARMS_IN_VERSION, this, FlatPluginEvent};
  _LoadParmsOut out;
  // Zeroed first, so fields the plugin leaves untouched, Error and the wish flags included, read
  // as 0.
  std::memset(&out, 0, sizeof out);
  out.Size = sizeof out;
  out.Version = PARMS_VERSION;
  int32_t result;
  {
    PluginCall call(plugin.Label, ENTRY_LOAD);
    result = plugin.Load(&in, &out);
  }
  // A nonzero return or a nonzero Error rejects the plugin; the library is closed and nothing goes
  // into FailedPlugins.
  if (result != 0 || out.Error != 0) {
    dlclose(handle);
    LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_ERROR, "plugin %s load returned %d error %d", filename.c_str(),
              result, static_cast<int>(out.Error));
    return;
  }
  // The first library to claim an ID keeps it; a later one, in SortPluginFiles order, is closed.
  if (ModuleNames.Contains(out.ID)) {
    dlclose(handle);
    LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_WARNING, "plugin %s ID 0x%08lX already loaded",
              filename.c_str(), static_cast<unsigned long>(out.ID));
    return;
  }
  ModuleNames.Set(out.ID, DisplayName(filename));
  plugin.Desc = out;
  WarnUnmetWishes(plugin, path);
  if (out.WantWorkerThread) ProvideWorkerThread(plugin);

  // The writer lock matters because packet routing walks Plugins under a reader lock.
  locks::WriterLock lock(PluginsMutex);
  // FRONT_PLUGIN_ID goes to index 0 whatever its load order; the rest keep load order.
  if (out.ID == FRONT_PLUGIN_ID) {
    Plugins.insert(Plugins.begin(), std::move(plugin));
  } else {
    Plugins.push_back(std::move(plugin));
  }
}

void dvrcore::OpenPlugins() {
  for (PLUGININFO& plugin : MainThreadPlugins()) {
    if (!plugin.Open) continue;
    _OpenParmsIn in = {sizeof in, PARMS_VERSION, {}};
    _OpenParmsOut out = {sizeof out, PARMS_VERSION, {}};
    PluginCall call(plugin.Label, ENTRY_OPEN);
    plugin.OpenCode = plugin.Open(&in, &out);
  }
}

void dvrcore::ClosePlugins() {
  // stable_sort keeps load order among equal AcceptMask[5] values, e.g. masks 0, 3, 0 close as 3
  // first, then the two 0s in their load order.
  if (!MainThreadPlugins().empty()) {
    locks::WriterLock lock(PluginsMutex);
    std::stable_sort(Plugins.begin(), Plugins.end(), ClosesBefore);
  }
  for (PLUGININFO& plugin : MainThreadPlugins()) {
    if (!plugin.Close) continue;
    _CloseParmsIn in = {sizeof in, PARMS_VERSION, {}};
    _CloseParmsOut out = {sizeof out, PARMS_VERSION, 0};
    int32_t result;
    {
      PluginCall call(plugin.Label, ENTRY_CLOSE);
      result = plugin.Close(&in, &out);
    }
    if (result != 0 || out.Error != 0) {
      LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_DEBUG, "plugin %s close returned %d error %d",
                plugin.Filename.c_str(), result, static_cast<int>(out.Error));
    }
  }
}

void dvrcore::UnloadPlugins() {
  for (PLUGININFO& plugin : MainThreadPlugins()) {
    // Both threads are joined before Unload and dlclose, since their code lives in the library; if
    // a join hangs, WaitingForPlugin names the plugin.
    JoinPluginThread(plugin.ReaderThread, plugin, ENTRY_READ, "reader");
    JoinPluginThread(plugin.WorkerThread, plugin, ENTRY_IOCTL, "worker");
    // Request readers are detached; the library must outlive them too.
    {
      WaitingForPlugin waiting(plugin, ENTRY_READ, "request reader");
      // Refuses new request readers and blocks until the active count reaches 0.
      plugin.RequestReaders->CloseAndWait();
    }
    if (plugin.Unload) {
      _UnloadParmsIn in = {sizeof in, PARMS_VERSION};
      _UnloadParmsOut out = {sizeof out, PARMS_VERSION, 0};
      int32_t result;
      {
        PluginCall call(plugin.Label, ENTRY_UNLOAD);
        result = plugin.Unload(&in, &out);
      }
      if (result != 0 || out.Error != 0) {
        LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_DEBUG, "plugin %s unload returned %d error %d",
                  plugin.Filename.c_str(), result, static_cast<int>(out.Error));
      }
    }
    // The resident plugin's library stays mapped after Unload; every other handle is closed.
    if (plugin.Handle && plugin.Desc.ID != RESIDENT_PLUGIN_ID) dlclose(plugin.Handle);
  }
  // Records are destroyed only after their threads were joined, as PLUGININFO requires.
  locks::WriterLock lock(PluginsMutex);
  Plugins.clear();
}
