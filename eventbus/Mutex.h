// The standard mutexes, annotated for clang's thread-safety analysis, with
// their scoped locks and a condition variable that waits on them. They cost
// what the standard ones cost: every method is an inline forward.
#ifndef DVRCORE_EVENTBUS_MUTEX_H
#define DVRCORE_EVENTBUS_MUTEX_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "eventbus/ThreadAnnotations.h"

namespace locks {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { Native.lock(); }
  void Unlock() RELEASE() { Native.unlock(); }

 private:
  friend class CondVar;
  std::mutex Native;
};

// Many readers or one writer.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  void Lock() ACQUIRE() { Native.lock(); }
  void Unlock() RELEASE() { Native.unlock(); }
  void LockShared() ACQUIRE_SHARED() { Native.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { Native.unlock_shared(); }

 private:
  std::shared_mutex Native;
};

// Holds a Mutex for its scope; Unlock and Lock let a loop drop it around a
// call that must not run under it, and a path may leave its scope after
// Unlock, as the analysis allows.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : Held(mutex) { Held.Lock(); }
  ~MutexLock() RELEASE() {
    if (Owned) Held.Unlock();
  }
  void Unlock() RELEASE() {
    Held.Unlock();
    Owned = false;
  }
  void Lock() ACQUIRE() {
    Held.Lock();
    Owned = true;
  }

  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& Held;
  bool Owned = true;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : Held(mutex) { Held.LockShared(); }
  ~ReaderLock() RELEASE() { Held.UnlockShared(); }

  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& Held;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) : Held(mutex) { Held.Lock(); }
  ~WriterLock() RELEASE() { Held.Unlock(); }

  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& Held;
};

// Waits release and retake the mutex as std::condition_variable's do. The
// caller re-checks its condition in a loop, where the analysis sees the
// lock held.
class CondVar {
 public:
  void Wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.Native, std::adopt_lock);
    Native.wait(lock);
    lock.release();
  }
  // False when `deadline` passed.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.Native, std::adopt_lock);
    std::cv_status status = Native.wait_until(lock, deadline);
    lock.release();
    return status == std::cv_status::no_timeout;
  }
  void Signal() { Native.notify_one(); }
  void SignalAll() { Native.notify_all(); }

 private:
  std::condition_variable Native;
};

}  // namespace locks

#endif  // DVRCORE_EVENTBUS_MUTEX_H
