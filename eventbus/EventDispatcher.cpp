// The event dispatcher: every call a plugin makes into the core.
#include <cstdlib>
#include <cstring>

#include "core/Core.h"
#include "core/Logging.h"
#include "eventbus/MatchWord.h"
#include "eventbus/PluginThreads.h"

namespace {

constexpr uint32_t MAX_EVENTS_AFTER_SYNC_POINT = 766;

bool IsLogRecord(const _EventParmsIn& event) { return (event.Kind & EVENT_LOG) && (event.TypeCode & TYPE_TEXT_FLAG); }

bool IsGated(const _EventParmsIn& event) {
  return (event.Kind & EVENT_ROUTE_1) && (event.TypeCode & TYPE_GATED_STREAM);
}

}  // namespace

extern "C" int FlatPluginEvent(_EventParmsIn* in, _EventParmsOut* out) { return TheCore->PluginEvent(in, out); }

int dvrcore::PluginEvent(_EventParmsIn* in, _EventParmsOut* out) {
  if (in->Kind == EVENT_RELEASE) {
    if (Allocations.DropHolds(in->Data, in->Source)) FreeDataBlock(in->Data);
    QueueCondition.Signal();
    out->Result = RESULT_OK;
  } else if (in->Kind == EVENT_SEND_TO_PARENT) {
    out->Result = SendToParent(in->Data, in->Length, in->Source);
  } else if (in->Source != 0) {
    QueueEvent(*in, out);
  } else if (in->Kind == EVENT_CANCEL) {
    {
      locks::MutexLock lock(WaitMutex);
      CancelledRequests.insert(in->RequestID);
    }
    QueueCondition.Signal();
    out->Result = RESULT_OK;
  } else {
    {
      // A new request under a reused ID takes replies again.
      locks::MutexLock lock(WaitMutex);
      CancelledRequests.erase(in->RequestID);
    }
    StartRequestReaders(*in);
    QueueCondition.Signal();
    out->Result = RESULT_OK;
  }
  return 0;
}

void dvrcore::QueueEvent(const _EventParmsIn& event, _EventParmsOut* out) {
  _EventParmsIn record = event;
  if (IsLogRecord(record)) {
    LogLine(record.Source, record.Level, static_cast<const char*>(record.Data));
    if (record.Level == LOG_LEVEL_DEBUG) return;
  }
  if (StopRequested) {
    out->Result = RESULT_REFUSED;
    return;
  }

  bool gated = IsGated(record);
  if (gated) {
    int32_t admission = AdmitStreamEvent(record.Source, record.SyncPoint == 1);
    if (admission != RESULT_OK) {
      out->Result = admission;
      return;
    }
  }

  // The one copy of the data; every plugin it is delivered to shares it.
  void* copy = nullptr;
  if (record.Data && record.Length) {
    copy = std::malloc(record.Length);
    if (!copy) {
      if (gated) {
        locks::MutexLock lock(StreamMutex);
        AdmittedStreams.erase(record.Source);
      }
      out->Result = RESULT_NO_MEMORY;
      return;
    }
    std::memcpy(copy, record.Data, record.Length);
  } else {
    record.Length = 0;
  }
  record.Data = copy;

  WAITRECORD* wait = nullptr;
  if (record.RequestID != 0) {
    int32_t reply = AcceptReply(record.RequestID, copy, wait);
    if (reply != RESULT_OK) {
      std::free(copy);
      out->Result = reply;
      return;
    }
  }

  {
    // Stop-or-queue is decided here, where the dispatch loop decides to
    // return: an event answered OK is one it will deliver.
    locks::MutexLock lock(QueueMutex);
    if (!StopRequested) {
      EventQueue.push_back(record);
      out->Result = RESULT_OK;
    } else {
      out->Result = RESULT_REFUSED;
    }
  }
  if (out->Result != RESULT_OK) {
    if (wait) WithdrawReply(wait, copy);
    std::free(copy);
    return;
  }
  QueueCondition.Signal();
}

int32_t dvrcore::AdmitStreamEvent(uint32_t source, bool syncPoint) {
  locks::MutexLock lock(StreamMutex);
  auto stream = AdmittedStreams.find(source);
  if (stream != AdmittedStreams.end()) {
    if (syncPoint) {
      stream->second = 0;
    } else if (stream->second >= MAX_EVENTS_AFTER_SYNC_POINT) {
      AdmittedStreams.erase(stream);
      return RESULT_SYNC_OVERDUE;
    } else {
      ++stream->second;
    }
  } else {
    if (!syncPoint) return RESULT_NOT_STARTED;
    stream = AdmittedStreams.emplace(source, 0).first;
  }
  if (Throttled) {
    AdmittedStreams.erase(stream);
    return RESULT_THROTTLED;
  }
  return RESULT_OK;
}

int32_t dvrcore::AcceptReply(uint32_t requestId, void* copy, WAITRECORD*& accepted) {
  WAITRECORD* wait;
  {
    locks::MutexLock lock(WaitMutex);
    if (CancelledRequests.count(requestId)) return RESULT_REFUSED;
    // Only a thread serving a request event may reply.
    auto found = WaitTable.find(std::this_thread::get_id());
    if (found == WaitTable.end()) return RESULT_REFUSED;
    wait = found->second;
  }
  if (copy) {
    // One reply block in flight per request thread: wait for the last one.
    // The record is this thread's own, so it outlives the wait.
    // A stop ends the wait: the previous block may be one that only the
    // close or unload pass lets go of.
    locks::MutexLock lock(wait->Mutex);
    while (wait->Pending != nullptr && !StopRequested) wait->Condition.Wait(wait->Mutex);
    if (wait->Pending) return RESULT_REFUSED;
    wait->Pending = copy;
    // Before the reply is queued, so whoever frees its block sees the count.
    PendingReplies.fetch_add(1, std::memory_order_release);
    accepted = wait;
  }
  return RESULT_OK;
}

void dvrcore::BeginRequestThread() {
  // A thread raised from the worker or the event-loop thread would keep the
  // wider set those threads were started with.
  if (CapabilitiesNarrowed) SetCapabilities(RUNNING_CAPABILITIES);
  locks::MutexLock lock(WaitMutex);
  WAITRECORD*& record = WaitTable[std::this_thread::get_id()];
  if (!record) record = new WAITRECORD;
}

void dvrcore::EndRequestThread() {
  locks::MutexLock lock(WaitMutex);
  auto found = WaitTable.find(std::this_thread::get_id());
  if (found == WaitTable.end()) return;
  {
    // A reply still pending stays queued or held; nobody waits for it now.
    locks::MutexLock waitLock(found->second->Mutex);
    if (found->second->Pending) PendingReplies.fetch_sub(1, std::memory_order_relaxed);
  }
  delete found->second;
  WaitTable.erase(found);
}

void dvrcore::WithdrawReply(WAITRECORD* wait, void* copy) {
  locks::MutexLock lock(wait->Mutex);
  if (wait->Pending != copy) return;
  wait->Pending = nullptr;
  PendingReplies.fetch_sub(1, std::memory_order_relaxed);
}

void dvrcore::WakeReplyWaiters() {
  locks::MutexLock lock(WaitMutex);
  for (auto& entry : WaitTable) {
    WAITRECORD* wait = entry.second;
    // Taking the record's mutex orders the wake after a waiter's check of
    // StopRequested, so none sleeps through it.
    locks::MutexLock waitLock(wait->Mutex);
    wait->Condition.SignalAll();
  }
}

void dvrcore::StartRequestReaders(const _EventParmsIn& event) {
  uint32_t word = RequestMatchWord(event.TypeCode);
  std::vector<std::string> refused;
  {
    locks::ReaderLock lock(PluginsMutex);
    // Cost: a walk of the table per request, and a thread and a copy per
    // reader it reaches; requests are control traffic, not stream data.
    for (PLUGININFO& plugin : Plugins) {
      if (!plugin.Desc.WantAsyncReader || !plugin.Read || !Accepts(plugin.Desc, event.Kind, word)) continue;
      RequestReaderGate* gate = plugin.RequestReaders.get();
      if (!gate->Enter()) continue;  // being unloaded
      // Each reader gets a copy of its own, freed by its thread.
      void* copy = nullptr;
      if (event.Length && event.Data) {
        copy = std::malloc(event.Length);
        if (copy) std::memcpy(copy, event.Data, event.Length);
      }
      if (!StartRequestReader(this, plugin.Read, event.Length, copy, event.RequestID, gate, plugin.Label)) {
        std::free(copy);
        gate->Leave();
        refused.push_back(plugin.Filename);
      }
    }
  }
  for (const std::string& filename : refused) {
    LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_ERROR, "failed to start request reader thread for plugin %s",
              filename.c_str());
  }
}

void dvrcore::FreeDataBlock(void* data) {
  if (!data) return;
  // Waiters are released before the block is freed, so that its address
  // can't be handed out again and mistaken for another thread's reply.
  // Cost: a walk of the request threads, paid only while some reply block
  // is still pending; there are as many as requests being served.
  if (PendingReplies.load(std::memory_order_acquire) != 0) {
    locks::MutexLock lock(WaitMutex);
    for (auto& entry : WaitTable) {
      WAITRECORD* wait = entry.second;
      locks::MutexLock waitLock(wait->Mutex);
      if (wait->Pending == data) {
        wait->Pending = nullptr;
        PendingReplies.fetch_sub(1, std::memory_order_relaxed);
        wait->Condition.Signal();
      }
    }
  }
  std::free(data);
}
