// What a request reader thread registers while it serves a request event.
#ifndef DVRCORE_EVENTBUS_WAITRECORD_H
#define DVRCORE_EVENTBUS_WAITRECORD_H

#include "eventbus/Mutex.h"

// Bounds a request thread to one reply block in flight: a reply with data
// waits on Condition until Pending, the block of its previous reply, has
// been freed. Owned by its thread; listed in the core's WaitTable.
struct WAITRECORD {
  locks::Mutex Mutex;
  locks::CondVar Condition;
  void* Pending GUARDED_BY(Mutex) = nullptr;
};

#endif  // DVRCORE_EVENTBUS_WAITRECORD_H
