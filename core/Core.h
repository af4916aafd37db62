// The one object of the core process: plugin host, event bus and parent link.
//
// Its methods are defined in the file of the subsystem they belong to:
// core/ (life cycle, logging, privileges), pluginhost/ (the plugin passes),
// eventbus/ (the event dispatcher and plugin threads), parentlink/ (the ipc
// pipe, the dispatch loop, the scheduler and the XML documents).
#ifndef DVRCORE_CORE_CORE_H
#define DVRCORE_CORE_CORE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/ModuleNameTable.h"
#include "dvrcore/plugin.h"
#include "eventbus/EventQueue.h"
#include "eventbus/HoldTable.h"
#include "eventbus/WaitRecord.h"
#include "pluginhost/PluginInfo.h"

class TiXmlDocument;

// The exported event entry of the executable; forwards to TheCore.
extern "C" __attribute__((visibility("default"))) int FlatPluginEvent(_EventParmsIn* in, _EventParmsOut* out);

// One block waiting to be written to the parent; owned by the queue.
struct IpcSendBlock {
  void* Data;
  uint32_t Length;
  uint32_t Source;  // the plugin that sent it, for the failure line
};

// Capabilities 0-31 the core keeps: before its plugins are loaded, and
// once they are running.
constexpr uint32_t INITIAL_CAPABILITIES = 0x23000;  // NET_ADMIN, NET_RAW, SYS_RAWIO
constexpr uint32_t RUNNING_CAPABILITIES = 0x3000;   // NET_ADMIN, NET_RAW

class dvrcore {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Stores the canonical path of the running executable. Sets TheCore last.
  explicit dvrcore(const std::string& executablePath);
  virtual ~dvrcore();

  dvrcore(const dvrcore&) = delete;
  dvrcore& operator=(const dvrcore&) = delete;

  // The clock of the throttling logic; tests replace it.
  virtual TimePoint now();
  // Builds the status document and publishes it as EVENT_STATUS.
  virtual void PublishStatus();
  // Writes one log record to the console (a terminal only) and, at level
  // 100, to the system log. Runs on the thread that logs.
  virtual void LogLine(uint32_t module, uint32_t level, const char* text);

  // ---- life cycle (core/) ----
  // Takes on the parent's user and groups, narrows capabilities and adopts
  // the pipe descriptor (-1: no parent link). Main thread, before any other
  // thread exists.
  bool Initialize(int pipe);
  // Runs the core until it is stopped and its plugins are unloaded.
  void Start();
  // Safe from any thread, any number of times.
  void RequestStop();

  // ---- plugin host (pluginhost/) ----  Main thread only.
  void LoadPlugins();
  void OpenPlugins();
  void ClosePlugins();
  void UnloadPlugins();

  // ---- event bus (eventbus/) ----
  // The event dispatcher: runs on the caller's thread; always returns 0 and
  // reports the outcome in out->Result.
  int PluginEvent(_EventParmsIn* in, _EventParmsOut* out);
  // Register and unregister the calling thread as one serving a request
  // event, the only threads that may reply.
  void BeginRequestThread();
  void EndRequestThread();

  // ---- parent link and housekeeping (parentlink/) ----
  void StartIpcReceive();
  void ProcessIPC(const boost::system::error_code& error, std::size_t bytes);
  void QueueIpcSend(void* data, uint32_t length, uint32_t source);
  void StartIpcSend();
  void DispatchLoop();
  void Scheduler(const boost::system::error_code& error);
  // One tick of the scheduler at wall-clock second `wall` (from time()).
  void SchedulerTick(time_t wall);
  void CheckMemory(bool low);
  void ReadConfiguration();
  void PublishCoreDocument();
  bool PublishPluginsDocument();

 protected:
  // ---- state, in construction order ----

  // Loaded plugins in table order. Written only by the main thread, and
  // then under PluginsMutex; other threads read it under a shared lock.
  std::vector<PLUGININFO> Plugins;
  mutable std::shared_mutex PluginsMutex;
  ModuleNameTable ModuleNames;
  std::map<std::string, std::string> FailedPlugins;  // file name -> loader error

  boost::asio::io_service IoService;
  boost::asio::steady_timer SchedulerTimer;                     // event-loop thread
  boost::asio::generic::seq_packet_protocol::socket IpcSocket;  // event-loop thread
  std::deque<IpcSendBlock> SendQueue;                           // event-loop thread
  alignas(8) uint8_t IpcBuffer[IPC_MAX_PACKET];                 // event-loop thread
  uint32_t IpcBufferUsed;                                       // event-loop thread

  std::mutex QueueMutex;  // guards EventQueue, ParentFilename, ParentVersion, StopRequested
  std::condition_variable QueueCondition;
  EventRecordQueue EventQueue;

  HoldTable Allocations;

  std::mutex StreamMutex;
  std::map<uint32_t, uint32_t> AdmittedStreams;  // guarded by StreamMutex

  std::mutex WaitMutex;
  std::set<uint32_t> CancelledRequests;                 // guarded by WaitMutex
  std::map<std::thread::id, WAITRECORD*> WaitTable;     // guarded by WaitMutex
  // How many WAITRECORDs have a Pending block: freeing a block scans the
  // table only when some reply is waiting to be consumed.
  std::atomic<int> PendingReplies{0};

  // Bytes of blocks accepted for the parent and not yet written: raising
  // threads add, the event-loop thread subtracts as blocks leave.
  std::atomic<uint64_t> ParentQueueBytes{0};
  std::atomic<uint32_t> ParentRefusedBlocks{0};  // in the current refusal episode
  std::atomic<bool> ParentRefusalAnnounced{false};

  std::string ExecutablePath;
  std::string ProductFamily;
  std::string ProductVersion;
  std::string ParentFilename;  // guarded by QueueMutex while the loop runs
  std::string ParentVersion;   // guarded by QueueMutex while the loop runs
  bool IdentityReceived = false;  // guarded by QueueMutex: ends the start-up wait

  bool ConsoleColour;
  std::atomic<bool> StopRequested;
  std::atomic<bool> ParentLinked;  // IpcSocket is open: set at adoption, cleared on loss
  std::atomic<bool> ParentLost;
  std::atomic<bool> ThrottlingEnabled;
  std::atomic<bool> Throttled;
  TimePoint ThrottledSince;  // event-loop thread
  // The running capability set is in force: threads started from now on
  // narrow themselves to it, whichever thread raised them.
  std::atomic<bool> CapabilitiesNarrowed{false};

 private:
  void LoadPlugin(const std::string& path);
  void DeliverEvent(const _EventParmsIn& record);
  int32_t SendToParent(void* data, uint32_t length, uint32_t source);
  // Counts `length` more bytes toward the parent, or refuses them when the
  // queue is over its limit. Any thread.
  bool AdmitParentBlock(uint32_t length, uint32_t source);
  // "core", a plugin's file name, or the ID in hex when no plugin has it.
  std::string ModuleLabel(uint32_t id) const;
  void QueueEvent(const _EventParmsIn& event, _EventParmsOut* out);
  int32_t AdmitStreamEvent(uint32_t source, bool syncPoint);
  // Lets the calling request thread reply with `copy`; `wait` is set to its
  // record when the copy became its pending reply block.
  int32_t AcceptReply(uint32_t requestId, void* copy, WAITRECORD*& wait);
  // Undoes a pending reply that was not queued after all.
  void WithdrawReply(WAITRECORD* wait, void* copy);
  // Wakes every request thread waiting for its previous reply block, so
  // that a stop doesn't wait for blocks only the unload pass frees.
  void WakeReplyWaiters();
  // Frees a data block nobody holds any more and wakes the request thread
  // whose reply it was.
  void FreeDataBlock(void* data);
  void HandleIpcPacket(const uint8_t* packet, uint32_t length);
  void RouteIpcPacket(const uint8_t* packet, uint32_t length, uint32_t target);
  std::string PluginFilename(uint32_t id) const;
  void LoseParentLink();
  // Frees the front block of SendQueue, written or not.
  void DropIpcSendBlock();
  void StartRequestReaders(const _EventParmsIn& event);
  // Raises the compact print of `document` as an event of `kind`.
  void Publish(const TiXmlDocument& document, uint32_t kind);

  int IpcReceiveFlags = 0;        // event-loop thread: out-flags of the receive
  uint32_t IpcSendOffset = 0;     // event-loop thread: bytes of the front block written
  time_t LastTickTime = 0;        // event-loop thread: wall clock of the last tick
  bool SchedulerStopped = false;  // event-loop thread: the tick chain has ended
};

// The one core object, set by its constructor and never cleared.
extern dvrcore* TheCore;

// The built-in version text, static.
const char* GetVersion();

// Sets the calling thread's effective and permitted capabilities to `mask`
// (capabilities 0-31) and clears the inheritable set.
void SetCapabilities(uint32_t mask);

#endif  // DVRCORE_CORE_CORE_H
