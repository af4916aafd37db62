// The plugin the benchmarks drive: as little work as a real plugin can do.
//
// Copied as X.so, it reads X.so.conf beside itself (key=value): id, mask0..8,
// writes, reader, worker, and a role:
//   sink       counts Write calls and request Reads (BenchCounter)
//   blocker    like sink, but its first Write waits until BenchRelease()
//   ipcsink    counts parent packets; answers the packet whose Type is 9
//              with a block of Type 9 whose Reserved field holds the count
//              so far, so the parent knows all arrived
//   sender     its worker thread sends `count` blocks of `size` bytes to the
//              parent once a packet of Type 10 arrives, `pace` microseconds
//              apart (0: nonstop), then a block of Type 12 whose Reserved
//              field holds how many blocks the core refused
//   started    sends one block to the parent when it sees the core's start
//              line (a log record), so the parent can time the start-up
//   flood      its worker thread raises `count` queued events of `size`
//              bytes once a packet of Type 10 arrives, then answers Type 12
// Any plugin answers a packet of Type 13 by releasing a held-up blocker.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "dvrcore/plugin.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::map<std::string, std::string> Config;
EVENTPROC Core;
uint32_t Id;
enum class Roles { Sink, Blocker, IpcSink, Sender, Started, Flood };
Roles Role = Roles::Sink;

std::mutex GoMutex;
std::condition_variable GoCondition;
bool Go = false;  // sender: a start packet came; blocker: released
bool Closed = false;
bool Blocked = false;  // blocker: the first Write has been held up

long long Number(const std::string& key, long long fallback = 0) {
  auto found = Config.find(key);
  return found == Config.end() ? fallback : std::stoll(found->second, nullptr, 0);
}

void ReadConfig() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&ReadConfig), &info) || !info.dli_fname) return;
  std::ifstream file(std::string(info.dli_fname) + ".conf");
  std::string line;
  while (std::getline(file, line)) {
    std::size_t equals = line.find('=');
    if (equals != std::string::npos) Config[line.substr(0, equals)] = line.substr(equals + 1);
  }
}

// Hands a malloc block to the core for the parent; the core frees it.
// Returns the core's Result.
int32_t Hand(void* block, uint32_t length) {
  _EventParmsIn event;
  std::memset(&event, 0, sizeof event);
  event.Size = sizeof event;
  event.Version = PARMS_VERSION;
  event.Source = Id;
  event.Kind = EVENT_SEND_TO_PARENT;
  event.Data = block;
  event.Length = length;
  _EventParmsOut out = {sizeof out, PARMS_VERSION, 0};
  Core(&event, &out);
  return out.Result;
}

int32_t Send(const void* bytes, uint32_t length) {
  void* block = std::malloc(length ? length : 1);
  if (!block) return RESULT_NO_MEMORY;
  std::memcpy(block, bytes, length);
  return Hand(block, length);
}

void Answer(uint32_t type, uint32_t value = 0) {
  IpcHeader header = {sizeof header, 0, type, value};
  // A full parent queue refuses it; it drains, so try again.
  while (Send(&header, sizeof header) == RESULT_NO_MEMORY) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Waits for a start packet and takes it; false once the plugin is closed.
bool AwaitGo() {
  std::unique_lock<std::mutex> lock(GoMutex);
  GoCondition.wait(lock, [] { return Go || Closed; });
  if (Closed) return false;
  Go = false;
  return true;
}

void Release() {
  {
    std::lock_guard<std::mutex> lock(GoMutex);
    Go = true;
  }
  GoCondition.notify_all();
}

}  // namespace

// Calls counted so far; read by in-process benchmarks through dlsym.
extern "C" {
__attribute__((visibility("default"))) std::atomic<unsigned long> BenchCounter{0};
}

// Lets a blocker's held-up Write return.
EXPORT void BenchRelease() { Release(); }

EXPORT int32_t Load(void* in, void* out) {
  ReadConfig();
  Core = static_cast<_LoadParmsIn*>(in)->EventProc;
  auto* self = static_cast<_LoadParmsOut*>(out);
  Id = static_cast<uint32_t>(Number("id"));
  static const std::map<std::string, Roles> roles = {{"sink", Roles::Sink},       {"blocker", Roles::Blocker},
                                                     {"ipcsink", Roles::IpcSink}, {"sender", Roles::Sender},
                                                     {"started", Roles::Started}, {"flood", Roles::Flood}};
  if (Config.count("role") && roles.count(Config["role"])) Role = roles.at(Config["role"]);
  self->ID = Id;
  for (int i = 0; i < ACCEPT_MASK_COUNT; ++i)
    self->AcceptMask[i] = static_cast<uint32_t>(Number("mask" + std::to_string(i)));
  self->AcceptsWrites = static_cast<uint8_t>(Number("writes"));
  self->WantAsyncReader = static_cast<uint8_t>(Number("reader"));
  self->WantWorkerThread = static_cast<uint8_t>(Number("worker"));
  return 0;
}

EXPORT int32_t Close(void*, void*) {
  {
    std::lock_guard<std::mutex> lock(GoMutex);
    Closed = true;
  }
  GoCondition.notify_all();
  return 0;
}

EXPORT int32_t Write(void* in, void*) {
  auto* event = static_cast<_WriteParmsIn*>(in);
  if (Role == Roles::Blocker) {
    std::unique_lock<std::mutex> lock(GoMutex);
    if (!Blocked) {
      Blocked = true;
      GoCondition.wait(lock, [] { return Go || Closed; });
    }
  } else if (Role == Roles::Started) {
    static const char line[] = "successfully started core version";
    if (event->Data && event->Length > sizeof line && std::memcmp(event->Data, line, sizeof line - 1) == 0) Answer(11);
  }
  BenchCounter.fetch_add(1, std::memory_order_release);
  return 0;
}

EXPORT int32_t Read(void* in, void*) {
  if (static_cast<_ReadParmsIn*>(in)->RequestID != 0) BenchCounter.fetch_add(1, std::memory_order_release);
  return 0;
}

EXPORT int32_t IOCTL(void* in, void*) {
  auto* request = static_cast<_IoctlParmsIn*>(in);
  if (request->Code == IOCTL_WORKER_THREAD && Role == Roles::Flood) {
    if (!AwaitGo()) return 0;
    uint32_t size = static_cast<uint32_t>(Number("size", 1024));
    long long count = Number("count", 1000);
    auto* data = static_cast<uint8_t*>(std::calloc(size ? size : 1, 1));
    _EventParmsIn event;
    std::memset(&event, 0, sizeof event);
    event.Size = sizeof event;
    event.Version = PARMS_VERSION;
    event.Source = Id;
    event.Kind = static_cast<uint32_t>(Number("kind", EVENT_ROUTE_8));
    event.TypeCode = static_cast<uint32_t>(Number("type", 0x100));
    event.Data = data;
    event.Length = size;
    for (long long i = 0; i < count; ++i) {
      _EventParmsOut out = {sizeof out, PARMS_VERSION, 0};
      Core(&event, &out);
    }
    std::free(data);
    Answer(12);
  } else if (request->Code == IOCTL_WORKER_THREAD && Role == Roles::Sender) {
    // One round of sends per start packet, until closed.
    // A plugin builds each block in its own malloc block and hands it over;
    // only the header is written, as the baseline sends without making data.
    uint32_t size = static_cast<uint32_t>(Number("size", 1024));
    long long count = Number("count", 1000);
    auto pace = std::chrono::microseconds(Number("pace", 0));
    while (AwaitGo()) {
      uint32_t refused = 0;
      auto next = std::chrono::steady_clock::now();
      for (long long i = 0; i < count; ++i) {
        if (pace.count()) {
          next += pace;
          std::this_thread::sleep_until(next);
        }
        void* block = std::malloc(size);
        if (!block) break;
        IpcHeader header = {size, 0, 1, 0};
        std::memcpy(block, &header, std::min<std::size_t>(size, sizeof header));
        if (Hand(block, size) == RESULT_NO_MEMORY) ++refused;
      }
      Answer(12, refused);
    }
  } else if (request->Code == IOCTL_IPC_PACKET && request->Data) {
    IpcHeader header;
    std::memcpy(&header, request->Data, sizeof header);
    unsigned long seen = BenchCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    if (header.Type == 9) Answer(9, static_cast<uint32_t>(seen));
    if (header.Type == 10 || header.Type == 13) Release();
  }
  return 0;
}

EXPORT int32_t Open(void*, void*) { return 0; }
EXPORT int32_t Unload(void*, void*) { return 0; }
