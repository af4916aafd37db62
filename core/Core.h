// The one object of the core process: plugin host, event bus and parent link.
//
// Its methods are defined in the file of the subsystem they belong to:
// core/ (life cycle, logging, privileges), pluginhost/ (the plugin passes),
// eventbus/ (the event dispatcher and plugin threads), parentlink/ (the ipc
// pipe, the dispatch loop, the scheduler and the XML documents).
#ifndef DVRCORE_CORE_CORE_H
#define DVRCORE_CORE_CORE_H

#include <atomic>
#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/ModuleNameTable.h"
#include "dvrcore/plugin.h"
#include "eventbus/EventQueue.h"
#include "eventbus/HoldTable.h"
#include "eventbus/Mutex.h"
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

// Threads: the main thread runs Start (the plugin passes and the dispatch
// loop); the event-loop thread runs IoService (the parent link and the
// scheduler); plugin threads call PluginEvent. Each method says where it
// runs and what it locks; members say what guards them.
class dvrcore {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Stores the canonical path of the running executable. Sets TheCore last.
  explicit dvrcore(const std::string& executablePath);
  virtual ~dvrcore();

  dvrcore(const dvrcore&) = delete;
  dvrcore& operator=(const dvrcore&) = delete;

  // The clock of the throttling logic; tests replace it. Any thread.
  virtual TimePoint now();
  // Builds the status document and publishes it as EVENT_STATUS. Event-loop thread; no lock held.
  virtual void PublishStatus();
  // Writes one log record to the console (a terminal only) and, at level
  // 100, to the system log. The thread that logs; takes no lock of the core.
  virtual void LogLine(uint32_t module, uint32_t level, const char* text);
  // Whether console lines carry colours. Any thread, a signal handler too.
  bool ConsoleColoured() const { return ConsoleColour; }

  // ---- life cycle (core/) ----
  // Takes on the parent's user and groups, narrows capabilities and adopts
  // the pipe descriptor (-1: no parent link). Main thread, before any other
  // thread exists.
  bool Initialize(int pipe);
  // Runs the core until it is stopped and its plugins are unloaded. Main thread.
  void Start();
  // Any thread, any number of times; takes QueueMutex, then WaitMutex.
  void RequestStop() EXCLUDES(QueueMutex, WaitMutex);

  // ---- plugin host (pluginhost/) ----  Main thread; take PluginsMutex to write the table.
  void LoadPlugins();
  void OpenPlugins();
  void ClosePlugins();
  void UnloadPlugins();

  // ---- event bus (eventbus/) ----
  // The event dispatcher: any thread; always returns 0 and reports the
  // outcome in out->Result. Takes the locks it needs, one at a time.
  int PluginEvent(_EventParmsIn* in, _EventParmsOut* out);
  // Register and unregister the calling request thread, the only kind that
  // may reply; the first also narrows its capabilities once the running set
  // is in force. Request threads; take WaitMutex.
  void BeginRequestThread() EXCLUDES(WaitMutex);
  void EndRequestThread() EXCLUDES(WaitMutex);

  // ---- parent link and housekeeping (parentlink/) ----
  // Event-loop thread; no lock.
  void StartIpcReceive();
  // Event-loop thread; takes QueueMutex for the identity packet.
  void ProcessIPC(const boost::system::error_code& error, std::size_t bytes);
  // Writes the queued blocks until the socket is full. Event-loop thread;
  // takes SendMutex.
  void StartIpcSend() EXCLUDES(SendMutex);
  // Main thread; takes QueueMutex, and drops it around every delivery.
  void DispatchLoop() EXCLUDES(QueueMutex);
  // Event-loop thread; no lock.
  void Scheduler(const boost::system::error_code& error);
  // One tick of the scheduler at wall-clock second `wall` (from time()). Event-loop thread.
  void SchedulerTick(time_t wall);
  // Event-loop thread; no lock.
  void CheckMemory(bool low);
  // Main thread, before any other thread exists.
  void ReadConfiguration();
  // Main thread, at start; no lock held.
  void PublishCoreDocument();
  // Main thread; opens every plugin first (the Open pass), then writes and
  // publishes the document. Always true. Takes QueueMutex for the parent's identity.
  bool PublishPluginsDocument() EXCLUDES(QueueMutex);

 protected:
  // ---- state, in construction order ----

  // Loaded plugins in table order. The main thread is the only writer and
  // reads without a lock; it writes under PluginsMutex, which other threads
  // take shared to read.
  std::vector<PLUGININFO> Plugins GUARDED_BY(PluginsMutex);
  mutable locks::SharedMutex PluginsMutex;
  ModuleNameTable ModuleNames;
  std::map<std::string, std::string> FailedPlugins;  // main thread: file name -> loader error

  boost::asio::io_service IoService;
  boost::asio::steady_timer SchedulerTimer;  // event-loop thread
  // Opened before any thread starts; the event-loop thread receives on it
  // and closes it under SendMutex; a thread holding SendMutex writes.
  boost::asio::generic::seq_packet_protocol::socket IpcSocket;
  alignas(8) uint8_t IpcBuffer[IPC_MAX_PACKET];  // event-loop thread
  uint32_t IpcBufferUsed;                        // event-loop thread

  locks::Mutex QueueMutex;
  locks::CondVar QueueCondition;  // signalled with an event queued, a block freed or a stop
  EventRecordQueue EventQueue GUARDED_BY(QueueMutex);

  HoldTable Allocations;

  locks::Mutex StreamMutex;
  std::map<uint32_t, uint32_t> AdmittedStreams GUARDED_BY(StreamMutex);

  locks::Mutex WaitMutex;
  std::set<uint32_t> CancelledRequests GUARDED_BY(WaitMutex);
  std::map<std::thread::id, WAITRECORD*> WaitTable GUARDED_BY(WaitMutex);
  // How many WAITRECORDs have a Pending block: freeing a block scans the
  // table only when some reply is waiting to be consumed.
  std::atomic<int> PendingReplies{0};

  // Blocks for the parent. A leaf: never held across a log line, another
  // lock or a call into a plugin.
  locks::Mutex SendMutex;
  // Blocks not yet written, in the order raised; the front one may be
  // partly written. Non-empty only while the event-loop thread has a write
  // or a wait for room to come.
  std::deque<IpcSendBlock> SendQueue GUARDED_BY(SendMutex);
  uint32_t IpcSendOffset GUARDED_BY(SendMutex) = 0;        // bytes of the front block written
  uint64_t ParentQueueBytes GUARDED_BY(SendMutex) = 0;     // the lengths of SendQueue's blocks
  uint32_t ParentRefusedBlocks GUARDED_BY(SendMutex) = 0;  // in the current refusal episode
  bool ParentRefusalAnnounced GUARDED_BY(SendMutex) = false;

  std::string ExecutablePath;
  std::string ProductFamily;
  std::string ProductVersion;
  std::string ParentFilename GUARDED_BY(QueueMutex);
  std::string ParentVersion GUARDED_BY(QueueMutex);
  bool IdentityReceived GUARDED_BY(QueueMutex) = false;  // ends the start-up wait

  bool ConsoleColour;
  // Set under QueueMutex, so that a dispatch loop about to wait can't miss
  // it; read anywhere.
  std::atomic<bool> StopRequested;
  // Blocks may be written to the parent: set at adoption; cleared under
  // SendMutex when the link is lost or the event loop is about to stop.
  std::atomic<bool> ParentLinked;
  std::atomic<bool> ParentLost;
  std::atomic<bool> ThrottlingEnabled;
  std::atomic<bool> Throttled;
  TimePoint ThrottledSince;  // event-loop thread
  // The running capability set is in force: threads started from now on
  // narrow themselves to it, whichever thread raised them.
  std::atomic<bool> CapabilitiesNarrowed{false};

  // The plugin table as the main thread, its only writer, sees it: no lock.
  std::vector<PLUGININFO>& MainThreadPlugins() NO_THREAD_SAFETY_ANALYSIS { return Plugins; }

 private:
  // Main thread; takes PluginsMutex to insert.
  void LoadPlugin(const std::string& path) EXCLUDES(PluginsMutex);
  // Main thread; no lock held, the hold table locks itself.
  void DeliverEvent(const _EventParmsIn& record);
  // Fills Routes from the plugin table. Main thread.
  void BuildWriteRoutes();
  // Writes the block, or queues it behind those waiting, or refuses it.
  // Any thread; takes SendMutex.
  int32_t SendToParent(void* data, uint32_t length, uint32_t source) EXCLUDES(SendMutex);
  // Writes the rest of `block` from `offset` without blocking; would_block
  // when the socket is full. Any thread.
  boost::system::error_code WriteBlock(const IpcSendBlock& block, uint32_t& offset) REQUIRES(SendMutex);
  // The line for a block that can't be written. Any thread; no lock held.
  void LogWriteFailure(uint32_t length, uint32_t source, const boost::system::error_code& error) EXCLUDES(SendMutex);
  // "core", a plugin's file name, or the ID in hex when no plugin has it.
  // Any thread; takes PluginsMutex shared.
  std::string ModuleLabel(uint32_t id) const EXCLUDES(PluginsMutex);
  // Any thread; takes StreamMutex, WaitMutex and QueueMutex, one at a time.
  void QueueEvent(const _EventParmsIn& event, _EventParmsOut* out) EXCLUDES(QueueMutex, WaitMutex, StreamMutex);
  // Any thread; takes StreamMutex.
  int32_t AdmitStreamEvent(uint32_t source, bool syncPoint) EXCLUDES(StreamMutex);
  // Lets the calling request thread reply with `copy`; `wait` is set to its
  // record when the copy became its pending reply block. Takes WaitMutex,
  // then the record's mutex.
  int32_t AcceptReply(uint32_t requestId, void* copy, WAITRECORD*& wait) EXCLUDES(WaitMutex);
  // Undoes a pending reply that was not queued after all. Takes the record's mutex.
  void WithdrawReply(WAITRECORD* wait, void* copy);
  // Wakes every request thread waiting for its previous reply block, so
  // that a stop doesn't wait for blocks only the unload pass frees. Any
  // thread; takes WaitMutex, then each record's mutex.
  void WakeReplyWaiters() EXCLUDES(WaitMutex);
  // Frees a data block nobody holds any more and wakes the request thread
  // whose reply it was. Any thread; takes WaitMutex when a reply is pending.
  void FreeDataBlock(void* data) EXCLUDES(WaitMutex);
  // Event-loop thread; takes QueueMutex for the identity packet.
  void HandleIpcPacket(const uint8_t* packet, uint32_t length) EXCLUDES(QueueMutex);
  // Event-loop thread; takes PluginsMutex shared to find the target.
  void RouteIpcPacket(const uint8_t* packet, uint32_t length, uint32_t target) EXCLUDES(PluginsMutex);
  // Any thread; takes PluginsMutex shared and scans the table (a dozen
  // plugins), which only failure lines pay for.
  std::string PluginFilename(uint32_t id) const EXCLUDES(PluginsMutex);
  // Event-loop thread; takes QueueMutex through RequestStop, then SendMutex.
  void LoseParentLink() EXCLUDES(SendMutex);
  // Frees the front block of SendQueue, written or not. Event-loop thread.
  void DropIpcSendBlock() REQUIRES(SendMutex);
  // Any thread; takes PluginsMutex shared.
  void StartRequestReaders(const _EventParmsIn& event) EXCLUDES(PluginsMutex);
  // Raises the compact print of `document` as an event of `kind`. Any thread.
  void Publish(const TiXmlDocument& document, uint32_t kind);

  // The accept masks of the plugins that take writes, one array per
  // routing flag, in table order: delivery compares an event with a few
  // hundred contiguous bytes instead of walking the whole table. Built
  // when the dispatch loop starts. Main thread.
  struct WriteRoutes {
    std::vector<uint32_t> Masks[ACCEPT_MASK_COUNT];
    std::vector<uint32_t> Index;  // the plugin's place in the table
  } Routes;

  int IpcReceiveFlags = 0;        // event-loop thread: out-flags of the receive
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

// Process-wide allocator settings for event data; call once at start, before
// any thread is started.
void ReserveHeapSlack();

#endif  // DVRCORE_CORE_CORE_H
