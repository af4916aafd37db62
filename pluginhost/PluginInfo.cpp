#include "pluginhost/PluginInfo.h"

bool RequestReaderGate::Enter() {
  std::lock_guard<std::mutex> lock(Mutex);
  if (Closed) return false;
  ++Active;
  return true;
}

void RequestReaderGate::Leave() {
  // Notified under the lock: the unloading thread may destroy the gate as
  // soon as it sees the count reach 0.
  std::lock_guard<std::mutex> lock(Mutex);
  if (--Active == 0) Idle.notify_all();
}

void RequestReaderGate::CloseAndWait() {
  std::unique_lock<std::mutex> lock(Mutex);
  Closed = true;
  Idle.wait(lock, [this] { return Active == 0; });
}
