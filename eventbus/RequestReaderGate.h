// Keeps a plugin's library mapped while request readers run inside it.
#ifndef DVRCORE_EVENTBUS_REQUESTREADERGATE_H
#define DVRCORE_EVENTBUS_REQUESTREADERGATE_H

#include "eventbus/Mutex.h"

// Counts the request reader threads inside one plugin's Read, so that the
// library is not unloaded under them. Lives on the heap: plugin records move.
class RequestReaderGate {
 public:
  // Admits one more reader; false once the plugin is being unloaded.
  bool Enter() EXCLUDES(Mutex);
  // A reader has returned from Read (or was never started).
  void Leave() EXCLUDES(Mutex);
  // Admits no more readers and waits until the last one has left.
  void CloseAndWait() EXCLUDES(Mutex);

 private:
  locks::Mutex Mutex;
  locks::CondVar Idle;
  unsigned Active GUARDED_BY(Mutex) = 0;
  bool Closed GUARDED_BY(Mutex) = false;
};

#endif  // DVRCORE_EVENTBUS_REQUESTREADERGATE_H
