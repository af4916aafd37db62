#include "core/Core.h"

#include <cstdlib>

#include "core/Clock.h"

dvrcore* TheCore = nullptr;

const char* GetVersion() { return "19.03.6.152839"; }

dvrcore::dvrcore(const std::string& executablePath)
    : IoService(),
      SchedulerTimer(IoService),
      IpcSocket(IoService),
      IpcBuffer(),
      IpcBufferUsed(0),
      Allocations(FlatPluginEvent),
      ExecutablePath(executablePath),
      ProductFamily("morvuVision"),
      ConsoleColour(true),
      StopRequested(false),
      ParentLinked(false),
      ParentLost(false),
      ThrottlingEnabled(true),
      Throttled(false),
      ThrottledSince(TimePoint::max()) {
  SchedulerTimer.expires_at(SaturatingAdd(std::chrono::steady_clock::now(), std::chrono::milliseconds(100)));
  TheCore = this;
}

dvrcore::~dvrcore() {
  // Whatever is still queued owns its data: the log copies of a failed
  // initialisation, or blocks the parent never received.
  for (const _EventParmsIn& record : EventQueue) std::free(record.Data);
  EventQueue.clear();
  for (const IpcSendBlock& block : SendQueue) std::free(block.Data);
  SendQueue.clear();
}

dvrcore::TimePoint dvrcore::now() { return std::chrono::steady_clock::now(); }

void dvrcore::RequestStop() {
  {
    // Set under the mutex so a dispatch loop about to wait can't miss it.
    locks::MutexLock lock(QueueMutex);
    StopRequested = true;
  }
  QueueCondition.Signal();
  WakeReplyWaiters();
}
