#include "eventbus/RequestReaderGate.h"

bool RequestReaderGate::Enter() {
  locks::MutexLock lock(Mutex);
  if (Closed) return false;
  ++Active;
  return true;
}

void RequestReaderGate::Leave() {
  // Signalled under the lock: the unloading thread may destroy the gate as
  // soon as it sees the count reach 0.
  locks::MutexLock lock(Mutex);
  if (--Active == 0) Idle.SignalAll();
}

void RequestReaderGate::CloseAndWait() {
  locks::MutexLock lock(Mutex);
  Closed = true;
  while (Active != 0) Idle.Wait(Mutex);
}
