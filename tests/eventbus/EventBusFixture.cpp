/*
 * Makes fake plugins out of per-slot template functions. WriteEntry, IoctlEntry and ReadEntry each
 * snapshot the core's input and output blocks into a FakeCall and hand it to the FakePlugin
 * registered in Slots[N]. That fake records the call and runs its Action. For Write and config
 * updates it also writes its preset Error and Hold and returns Return. EventBusTest owns a
 * RecordingCore, binds each added fake to ENTRIES[slot] in the core's table, and reads the queue
 * and the cancel set under the core's own locks. Its destructor stops the loop, drains readers and
 * joins plugin threads before dropping the core, then empties Slots.
 */
#include "EventBusFixture.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

namespace testing_support {

namespace {

// Copies `size` raw bytes into a vector, so the parameter blocks are kept as they were at entry.
std::vector<uint8_t> BytesOf(const void* block, std::size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(block);
  return std::vector<uint8_t>(bytes, bytes + size);
}

// Yields an empty string for null data, otherwise min(length, 256) bytes: length 1000 gives 256
// bytes, length 5 gives 5. The (pointer, count) constructor keeps embedded NULs.
std::string HeadOf(const void* data, uint32_t length) {
  if (!data) return std::string();
  return std::string(static_cast<const char*>(data), std::min<std::size_t>(length, 256));
}

// The entry points of the fake in each slot of the table.
FakePlugin* Slots[MAX_FAKE_PLUGINS];

// The slot is a template argument, so each slot gets its own function that needs no other context
// to find its fake.
template <int N>
int32_t WriteEntry(void* in, void* out) {
  auto* parms = static_cast<_WriteParmsIn*>(in);
  auto* result = static_cast<_WriteParmsOut*>(out);
  FakeCall call;
  call.Entry = "Write";
  call.In = BytesOf(in, sizeof(_WriteParmsIn));
  // Out is captured before Enter writes Error and Hold, so it shows the block as the core filled
  // it, not the fake's answer.
  call.Out = BytesOf(out, sizeof(_WriteParmsOut));
  call.Data = parms->Data;
  call.Length = parms->Length;
  call.RequestID = parms->RequestID;
  call.Head = HeadOf(parms->Data, parms->Length);
  return Slots[N]->Enter(std::move(call), &result->Error, &result->Hold);
}

template <int N>
int32_t IoctlEntry(void* in, void* out) {
  auto* parms = static_cast<_IoctlParmsIn*>(in);
  auto* result = static_cast<_IoctlParmsOut*>(out);
  FakeCall call;
  // The entry name follows Code; any code other than the two named ones is recorded as "IOCTL".
  call.Entry = parms->Code == IOCTL_WORKER_THREAD   ? "Worker"
               : parms->Code == IOCTL_UPDATE_CONFIG ? "UpdateConfig"
                                                    : "IOCTL";
  call.In = BytesOf(in, sizeof(_IoctlParmsIn));
  call.Out = BytesOf(out, sizeof(_IoctlParmsOut));
  call.Data = parms->Data;
  call.Length = parms->Length;
  call.Head = HeadOf(parms->Data, parms->Length);
  // Only config updates get the output pointers. Every other IOCTL reaches Enter with nulls, so it
  // returns 0 and leaves the output block alone, whatever Return is set to.
  if (parms->Code != IOCTL_UPDATE_CONFIG) return Slots[N]->Enter(std::move(call), nullptr, nullptr);
  return Slots[N]->Enter(std::move(call), &result->Error, &result->Hold);
}

template <int N>
int32_t ReadEntry(void* in, void* out) {
  auto* parms = static_cast<_ReadParmsIn*>(in);
  FakeCall call;
  call.Entry = "Read";
  call.In = BytesOf(in, sizeof(_ReadParmsIn));
  call.Out = BytesOf(out, sizeof(_ReadParmsOut));
  call.Data = parms->Data;
  call.Length = parms->Length;
  call.RequestID = parms->RequestID;
  call.Head = HeadOf(parms->Data, parms->Length);
  // Read never takes an answer, so it always returns 0.
  return Slots[N]->Enter(std::move(call), nullptr, nullptr);
}

struct EntryPoints {
  PLUGINENTRY Write;
  PLUGINENTRY IOCTL;
  PLUGINENTRY Read;
};

// The pack expansion fills element N with WriteEntry<N>, IoctlEntry<N> and ReadEntry<N>; with
// MAX_FAKE_PLUGINS at 10, that covers indices 0 to 9.
template <int... N>
constexpr std::array<EntryPoints, sizeof...(N)> EntryTable(std::integer_sequence<int, N...>) {
  return {{EntryPoints{WriteEntry<N>, IoctlEntry<N>, ReadEntry<N>}...}};
}

// Index i here matches Slots[i], which is how AddPlugin pairs a table entry with its fake.
const auto ENTRIES = EntryTable(std::make_integer_sequence<int, MAX_FAKE_PLUGINS>());

}  // namespace

// Returns a copy made under Mutex, so callers can iterate while other threads keep recording.
std::vector<FakeCall> FakePlugin::Calls() const {
  std::lock_guard<std::mutex> lock(Mutex);
  return Recorded;
}

std::vector<FakeCall> FakePlugin::CallsTo(const std::string& entry) const {
  std::vector<FakeCall> calls;
  // Moving out is possible because Calls returned a private copy.
  for (FakeCall& call : Calls()) {
    if (call.Entry == entry) calls.push_back(std::move(call));
  }
  return calls;
}

// The thread is stamped before recording, and Action runs after the lock is released. An Action
// can therefore call Calls on this fake without deadlocking, and it already finds its own call
// there. `hold` is written whenever `error` is non-null.
int32_t FakePlugin::Enter(FakeCall call, uint32_t* error, uint32_t* hold) {
  call.Thread = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(Mutex);
    Recorded.push_back(call);
  }
  if (Action) Action(call);
  if (!error) return 0;
  *error = Error;
  *hold = Hold;
  return Return;
}

EventBusTest::EventBusTest() : Core(std::make_unique<RecordingCore>()) { PinMmapThreshold(); }

// Order matters here. Stopping the loop first keeps new requests from starting, the readers are
// drained next, and only then are the plugin threads joined and the core destroyed.
EventBusTest::~EventBusTest() {
  if (Core) {
    StopDispatchLoop();
    WaitForRequestReaders();
    for (PLUGININFO& plugin : Core->Plugins) {
      if (plugin.ReaderThread.joinable()) plugin.ReaderThread.join();
      if (plugin.WorkerThread.joinable()) plugin.WorkerThread.join();
    }
    Core.reset();
  }
  // Slots is a namespace-level array shared by every test. Clearing it keeps pointers into this
  // test's Fakes from outliving them.
  for (FakePlugin*& slot : Slots) slot = nullptr;
}

// The slot is the count of fakes so far. Info relies on fake i being Core->Plugins[i], which holds
// as long as plugins enter the table only through here.
FakePlugin& EventBusTest::AddPlugin(uint32_t id, const std::map<int, uint32_t>& masks, unsigned flags) {
  int slot = static_cast<int>(Fakes.size());
  if (slot >= MAX_FAKE_PLUGINS) throw std::length_error("too many fake plugins");
  // A deque keeps earlier elements in place when appending, so Slots entries and the references
  // already returned stay valid.
  Fakes.emplace_back("fake" + std::to_string(slot) + ".so");
  // The slot is set before the plugin enters the table, so no call reaches an empty slot.
  Slots[slot] = &Fakes.back();

  PLUGININFO info;
  info.Write = ENTRIES[slot].Write;
  info.IOCTL = ENTRIES[slot].IOCTL;
  info.Read = ENTRIES[slot].Read;
  info.Filename = Fakes.back().Filename;
  info.Desc.Size = sizeof info.Desc;
  info.Desc.Version = PARMS_VERSION;
  info.Desc.ID = id;
  // Map keys are mask indices: {{6, ALL_BITS}} sets only AcceptMask[6].
  for (const auto& mask : masks) info.Desc.AcceptMask[mask.first] = mask.second;
  info.Desc.AcceptsWrites = (flags & ACCEPTS_WRITES) ? 1 : 0;
  info.Desc.WantAsyncReader = (flags & ASYNC_READER) ? 1 : 0;
  // The table is appended under the writer lock because dispatch threads may read it at the same
  // time.
  locks::WriterLock lock(Core->PluginsMutex);
  Core->Plugins.push_back(std::move(info));
  return Fakes.back();
}

PLUGININFO& EventBusTest::Info(const FakePlugin& plugin) {
  for (std::size_t i = 0; i < Fakes.size(); ++i) {
    if (&Fakes[i] == &plugin) return Core->Plugins[i];
  }
  throw std::invalid_argument("not a plugin of this test");
}

// Result is preset so a test can tell an untouched answer apart: preset 77 coming back means the
// core never wrote it.
int32_t EventBusTest::Raise(_EventParmsIn event, int32_t preset) {
  _EventParmsOut out = {sizeof out, PARMS_VERSION, preset};
  EXPECT_EQ(FlatPluginEvent(&event, &out), 0);
  return out.Result;
}

int32_t EventBusTest::Release(uint32_t holder, void* data) { return Raise(Event(holder, EVENT_RELEASE, 0, data)); }

// The stop is requested first, so DispatchLoop returns once the queue is drained instead of
// waiting for more.
void EventBusTest::DeliverQueued() {
  Core->RequestStop();
  Core->DispatchLoop();
}

void EventBusTest::StartDispatchLoop() {
  // The thread captures `this`, so it must be joined before the fixture goes; the destructor does
  // that through StopDispatchLoop.
  LoopThread = std::thread([this] { Core->DispatchLoop(); });
}

void EventBusTest::StopDispatchLoop() {
  // Returning early lets the destructor call this whether or not the loop was ever started.
  if (!LoopThread.joinable()) return;
  Core->RequestStop();
  LoopThread.join();
}

void EventBusTest::WaitForRequestReaders() {
  for (PLUGININFO& plugin : Core->Plugins) plugin.RequestReaders->CloseAndWait();
}

std::size_t EventBusTest::Queued() {
  locks::MutexLock lock(Core->QueueMutex);
  return Core->EventQueue.size();
}

std::vector<_EventParmsIn> EventBusTest::QueuedRecords() {
  locks::MutexLock lock(Core->QueueMutex);
  return std::vector<_EventParmsIn>(Core->EventQueue.begin(), Core->EventQueue.end());
}

bool EventBusTest::Cancelled(uint32_t requestId) {
  locks::MutexLock lock(Core->WaitMutex);
  return Core->CancelledRequests.count(requestId) != 0;
}

}  // namespace testing_support
