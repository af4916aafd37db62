// Which plugin entry point each thread of the core is in: a slot per thread
// that the stall watchdog and the crash report read.
//
// A call costs two relaxed-or-release stores on entry and one on return;
// nothing is allocated, no lock is taken.
#ifndef DVRCORE_CORE_PLUGINCALLS_H
#define DVRCORE_CORE_PLUGINCALLS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// The eight entry points, in the loader's lookup order.
enum PluginEntryIndex : uint8_t {
  ENTRY_LOAD,
  ENTRY_UNLOAD,
  ENTRY_OPEN,
  ENTRY_CLOSE,
  ENTRY_READ,
  ENTRY_WRITE,
  ENTRY_SEEK,
  ENTRY_IOCTL,
  ENTRY_COUNT
};

// "Load", "Unload", ... by index.
extern const char* const PLUGIN_ENTRY_NAMES[ENTRY_COUNT];

struct PluginLabel;

// One entry point of one plugin: what a slot points at during a call.
struct PluginCallSite {
  const PluginLabel* Plugin;
  const char* Entry;
};

// A thread name holds 15 characters and the terminating NUL.
constexpr std::size_t THREAD_NAME_SIZE = 16;

// The names of one plugin as diagnostics show them. Labels are never freed,
// so a slot, the watchdog and the crash handler may read one at any time;
// there is one per library the loader maps, which the process does once.
struct PluginLabel {
  char Filename[256];                  // without directory
  char DisplayName[THREAD_NAME_SIZE];  // cut to fit a thread name
  PluginCallSite Sites[ENTRY_COUNT];
  const PluginLabel* Next;  // the list of all labels
};

// A new label for a plugin library. Main thread (the loader).
const PluginLabel* NewPluginLabel(const std::string& filename, const std::string& displayName);

// What one thread is doing in plugins. The thread that owns the slot writes
// Call and Serial; any thread may read them.
struct ThreadSlot {
  constexpr explicit ThreadSlot(const char* role) : Role(role) {}
  // "main", "dispatch", "event loop", "worker", "reader", "request reader".
  std::atomic<const char*> Role;
  // The entry point being called, or null.
  std::atomic<const PluginCallSite*> Call{nullptr};
  // Counts calls, so that a reader tells two calls of one entry point apart.
  std::atomic<uint32_t> Serial{0};
};

// The slot of the calling thread; null on threads the core did not start.
// Plain TLS of the executable: safe to read in a signal handler.
extern __thread ThreadSlot* CurrentThreadSlot;

// The slots of the main thread and the event-loop thread, which the stall
// watchdog watches.
extern ThreadSlot MainThreadSlot;
extern ThreadSlot EventLoopThreadSlot;

// Makes `slot` the calling thread's slot for the life of this object.
class BoundThreadSlot {
 public:
  explicit BoundThreadSlot(ThreadSlot* slot) : Previous(CurrentThreadSlot) { CurrentThreadSlot = slot; }
  ~BoundThreadSlot() { CurrentThreadSlot = Previous; }
  BoundThreadSlot(const BoundThreadSlot&) = delete;
  BoundThreadSlot& operator=(const BoundThreadSlot&) = delete;

 private:
  ThreadSlot* Previous;
};

// Records, for its own life, that the calling thread is in one entry point
// of one plugin. Put it around every call of a plugin entry point.
class PluginCall {
 public:
  PluginCall(const PluginLabel* plugin, PluginEntryIndex entry) : Slot(CurrentThreadSlot) {
    if (!Slot || !plugin) {
      Slot = nullptr;
      return;
    }
    Previous = Slot->Call.load(std::memory_order_relaxed);
    Slot->Serial.store(Slot->Serial.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    Slot->Call.store(&plugin->Sites[entry], std::memory_order_release);
  }
  ~PluginCall() {
    if (Slot) Slot->Call.store(Previous, std::memory_order_release);
  }
  PluginCall(const PluginCall&) = delete;
  PluginCall& operator=(const PluginCall&) = delete;

 private:
  ThreadSlot* Slot;
  const PluginCallSite* Previous = nullptr;
};

// Names the calling thread "<display name><suffix>", the name cut so that
// the whole fits 15 characters. Threads the core starts call it first.
void NameThread(const char* name, const char* suffix = "");

#endif  // DVRCORE_CORE_PLUGINCALLS_H
