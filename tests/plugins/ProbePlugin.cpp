// A plugin for the tests, configured at run time and recording every call.
//
// Copied under any name X.so into a plugin folder, it reads X.so.conf
// beside itself (key=value lines) and appends one line per call to X.so.log:
//   <Entry> tid=<thread> raw=<input block, hex> [decoded fields] [data=<hex>]
// Keys: id, mask0..mask8, worker, reader, writes; <entry>.return and
// <entry>.error for load, open, close, unload, write, config (update
// config) and ipc; write.hold, config.hold; ipc.echo (send the packet back
// to the parent). Scripts run at an entry point, commands separated by ';':
// load.run, open.run, close.run, unload.run, worker.run, reader.run,
// request.run, write.run, ipc.run. Commands:
//   log LEVEL COUNT TEXT     log records with this plugin as Source
//   logfrom SOURCE LEVEL COUNT TEXT   the same with another Source
//   loglong LEVEL LENGTH     one record of LENGTH digits "0123456789012..."
//   event KIND TYPE [k=v..]  an event; keys source, request, sync, text, size,
//                            count, param (request=current: the request served),
//                            numbered=1 (param = the event's number), quiet=1
//                            (one Raised line sums the results)
//   send SIZE [count=N] [null=1]   blocks to the parent: "<tid>:<n>:" then
//                            filler (null=1: a null address with that length);
//                            above 16 blocks one Sent line sums the results;
//                            sizes=A/B/..: block n is of the n-th size, cycling;
//                            tag=T: byte 0 is T, byte j of block n (T+n+j)&255
//   cancel ID                cancel request ID
//   sleep MS | waitclose | alloc MIB | release | scribble | mark TEXT
//   caps                     the calling thread's capability sets (Caps line)
//   waitfile NAME [MS]       wait until NAME (beside the plugin) exists, the
//                            plugin is closed or MS (default 60000) pass
//   dump                     record the request data being served and the
//                            buffer of the last event raised with keep=1
//                            (event keep=1: its data buffer outlives the call)
//   crash KIND               die: segv (store through null), trap (an
//                            undefined instruction), abort, overflow (endless
//                            recursion that runs out of stack)
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dvrcore/plugin.h"

// PROBE_LOAD_ONLY exports "Load" alone; PROBE_NO_LOAD everything but it;
// PROBE_CXX_NAMES exports all eight under their C++ names, as an author who
// forgot extern "C" would.
#ifdef PROBE_CXX_NAMES
#define EXPORT __attribute__((visibility("default")))
#else
#define EXPORT extern "C" __attribute__((visibility("default")))
#endif
#ifdef PROBE_NO_LOAD
#define LOAD_EXPORT static
#else
#define LOAD_EXPORT EXPORT
#endif
#ifdef PROBE_LOAD_ONLY
#define ENTRY_EXPORT static
#else
#define ENTRY_EXPORT EXPORT
#endif

namespace {

std::map<std::string, std::string> Config;
std::string LogPath;
EVENTPROC EventProc = nullptr;
uint32_t Id = 0;

std::mutex CloseMutex;
std::condition_variable CloseCondition;
bool Closed = false;  // guarded by CloseMutex
std::atomic<bool> Opened{false};

// Blocks of "alloc", freed when the library goes, so that they are no leak.
struct AllocatedBlocks {
  std::mutex Mutex;
  std::vector<void*> Blocks;  // guarded by Mutex
  ~AllocatedBlocks() {
    for (void* block : Blocks) std::free(block);
  }
} Allocated;

std::mutex HeldMutex;
std::deque<void*> Held;  // blocks kept with Hold = 1, oldest first

thread_local uint32_t ServingRequest = 0;
thread_local void* RequestData = nullptr;
thread_local uint32_t RequestLength = 0;

std::mutex KeptMutex;
std::string Kept;  // guarded by KeptMutex: the data of the last event raised with keep=1

long ThreadId() { return syscall(SYS_gettid); }

std::string Hex(const void* bytes, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    uint8_t b = static_cast<const uint8_t*>(bytes)[i];
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

void Record(const std::string& line) {
  if (LogPath.empty()) return;
  std::string text = line + "\n";
  int file = open(LogPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (file < 0) return;
  ssize_t written = write(file, text.data(), text.size());
  (void)written;
  close(file);
}

// Recurses until the stack runs out; the volatile frame keeps the compiler
// from turning it into a loop.
__attribute__((noinline)) int Overflow(int depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return frame[0];
  return Overflow(depth + 1) + frame[0];
}

void Crash(const std::string& kind) {
  Record("Crash tid=" + std::to_string(ThreadId()) + " kind=" + kind);
  if (kind == "segv") {
    // Read at run time, so that the compiler can't see the null store and
    // put a trap there instead.
    volatile uintptr_t address = 0;
    *reinterpret_cast<volatile int*>(address) = 1;
  } else if (kind == "trap") {
    __builtin_trap();
  } else if (kind == "abort") {
    std::abort();
  } else if (kind == "overflow") {
    Overflow(0);
  }
}

std::string Value(const std::string& key, const std::string& fallback = "") {
  auto found = Config.find(key);
  return found == Config.end() ? fallback : found->second;
}

long long Number(const std::string& key, long long fallback = 0) {
  auto found = Config.find(key);
  return found == Config.end() ? fallback : std::stoll(found->second, nullptr, 0);
}

void ReadConfig() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&ReadConfig), &info) || !info.dli_fname) return;
  std::string path = info.dli_fname;
  LogPath = path + ".log";
  std::ifstream file(path + ".conf");
  std::string line;
  while (std::getline(file, line)) {
    std::size_t equals = line.find('=');
    if (equals != std::string::npos) Config[line.substr(0, equals)] = line.substr(equals + 1);
  }
}

int Raise(_EventParmsIn& event) {
  _EventParmsOut out = {sizeof out, PARMS_VERSION, 0};
  EventProc(&event, &out);
  return out.Result;
}

_EventParmsIn NewEvent(uint32_t kind, uint32_t type) {
  _EventParmsIn event;
  std::memset(&event, 0, sizeof event);
  event.Size = sizeof event;
  event.Version = PARMS_VERSION;
  event.Source = Id;
  event.Kind = kind;
  event.TypeCode = type;
  return event;
}

// "k=v" words after the first `skip` words of a command.
std::map<std::string, std::string> Options(std::istringstream& words) {
  std::map<std::string, std::string> options;
  std::string word;
  while (words >> word) {
    std::size_t equals = word.find('=');
    if (equals != std::string::npos) options[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return options;
}

uint32_t Option(const std::map<std::string, std::string>& options, const char* key, uint32_t fallback) {
  auto found = options.find(key);
  return found == options.end() ? fallback : static_cast<uint32_t>(std::stoul(found->second, nullptr, 0));
}

void RunCommand(const std::string& command) {
  std::istringstream words(command);
  std::string verb;
  if (!(words >> verb)) return;
  if (verb == "log" || verb == "logfrom" || verb == "loglong") {
    std::string source = std::to_string(Id);
    if (verb == "logfrom") words >> source;
    unsigned level = 0, count = 1;
    words >> level >> count;
    std::string text;
    if (verb == "loglong") {
      for (unsigned i = 0; i < count; ++i) text.push_back(static_cast<char>('0' + i % 10));
      count = 1;
    } else {
      std::getline(words >> std::ws, text);
    }
    for (unsigned i = 0; i < count; ++i) {
      _EventParmsIn event = NewEvent(EVENT_LOG, TYPE_LOG_TEXT);
      event.Source = static_cast<uint32_t>(std::stoul(source, nullptr, 0));
      event.Level = level;
      event.Data = const_cast<char*>(text.c_str());
      event.Length = static_cast<uint32_t>(text.size() + 1);
      Raise(event);
    }
  } else if (verb == "event") {
    std::string kind, type;
    words >> kind >> type;
    auto options = Options(words);
    _EventParmsIn event = NewEvent(std::stoul(kind, nullptr, 0), std::stoul(type, nullptr, 0));
    event.Source = Option(options, "source", Id);
    event.RequestID =
        options.count("request") && options["request"] == "current" ? ServingRequest : Option(options, "request", 0);
    event.SyncPoint = static_cast<uint8_t>(Option(options, "sync", 0));
    event.Parameter = Option(options, "param", 0);
    event.Level = Option(options, "level", 0);
    std::string data = options.count("text") ? options["text"] : std::string(Option(options, "size", 0), 'd');
    std::string* buffer = &data;
    if (Option(options, "keep", 0)) {
      // The raiser's own buffer stays readable after the call, for "dump";
      // one keeping event at a time.
      std::lock_guard<std::mutex> lock(KeptMutex);
      Kept = data;
      buffer = &Kept;
    }
    event.Data = buffer->empty() ? nullptr : &(*buffer)[0];
    event.Length = static_cast<uint32_t>(buffer->size());
    unsigned count = Option(options, "count", 1);
    bool quiet = Option(options, "quiet", 0) != 0;
    std::map<int, unsigned> results;
    for (unsigned i = 0; i < count; ++i) {
      // With numbered=1 each event's parameter word is its number.
      if (Option(options, "numbered", 0)) event.Parameter = i;
      int result = Raise(event);
      ++results[result];
      if (quiet) continue;
      Record("Result tid=" + std::to_string(ThreadId()) + " command=event kind=" + kind + " request=" +
             std::to_string(event.RequestID) + " n=" + std::to_string(i) + " result=" + std::to_string(result));
    }
    if (quiet) {
      Record("Raised tid=" + std::to_string(ThreadId()) + " count=" + std::to_string(count) +
             " ok=" + std::to_string(results[RESULT_OK]) + " refused=" + std::to_string(results[RESULT_REFUSED]));
    }
  } else if (verb == "send") {
    unsigned size = 0;
    words >> size;
    auto options = Options(words);
    unsigned count = Option(options, "count", 1);
    bool null = Option(options, "null", 0) != 0;
    std::vector<unsigned> sizes;
    std::istringstream sizeList(options.count("sizes") ? options["sizes"] : std::string());
    for (std::string item; std::getline(sizeList, item, '/');) sizes.push_back(std::stoul(item));
    bool tagged = options.count("tag") != 0;
    unsigned tag = Option(options, "tag", 0);
    std::map<int, unsigned> results;
    for (unsigned i = 0; i < count; ++i) {
      if (!sizes.empty()) size = sizes[i % sizes.size()];
      std::string head = std::to_string(ThreadId()) + ":" + std::to_string(i) + ":";
      char* block = nullptr;
      if (!null) {
        block = static_cast<char*>(std::malloc(size ? size : 1));
        for (unsigned j = 0; j < size; ++j) {
          if (tagged) {
            block[j] = static_cast<char>(j == 0 ? tag : (tag + i + j) & 0xFF);
          } else {
            block[j] = j < head.size() ? head[j] : static_cast<char>('a' + j % 26);
          }
        }
      }
      _EventParmsIn event = NewEvent(EVENT_SEND_TO_PARENT, 0);
      event.Data = block;
      event.Length = size;
      int result = Raise(event);
      ++results[result];
      if (count <= 16) {
        Record("Result tid=" + std::to_string(ThreadId()) + " command=send n=" + std::to_string(i) +
               " result=" + std::to_string(result));
      }
    }
    if (count > 16) {
      Record("Sent tid=" + std::to_string(ThreadId()) + " count=" + std::to_string(count) +
             " ok=" + std::to_string(results[RESULT_OK]) + " nomemory=" + std::to_string(results[RESULT_NO_MEMORY]) +
             " refused=" + std::to_string(results[RESULT_REFUSED]));
    }
  } else if (verb == "cancel") {
    uint32_t request = 0;
    words >> request;
    _EventParmsIn event = NewEvent(EVENT_CANCEL, 0);
    event.Source = 0;
    event.RequestID = request;
    Record("Result tid=" + std::to_string(ThreadId()) + " command=cancel result=" + std::to_string(Raise(event)));
  } else if (verb == "sleep") {
    unsigned ms = 0;
    words >> ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  } else if (verb == "waitclose") {
    std::unique_lock<std::mutex> lock(CloseMutex);
    CloseCondition.wait(lock, [] { return Closed; });
  } else if (verb == "alloc") {
    unsigned mib = 0;
    words >> mib;
    // Touched, so that it is resident; kept for the plugin's life.
    auto* block = static_cast<char*>(std::malloc(std::size_t(mib) << 20));
    if (block) {
      std::memset(block, 1, std::size_t(mib) << 20);
      std::lock_guard<std::mutex> lock(Allocated.Mutex);
      Allocated.Blocks.push_back(block);
    }
    Record("Alloc tid=" + std::to_string(ThreadId()) + " mib=" + std::to_string(mib) + " ok=" + (block ? "1" : "0"));
  } else if (verb == "release") {
    void* block = nullptr;
    {
      std::lock_guard<std::mutex> lock(HeldMutex);
      if (Held.empty()) return;
      block = Held.front();
      Held.pop_front();
    }
    _EventParmsIn event = NewEvent(EVENT_RELEASE, 0);
    event.Data = block;
    Record("Result tid=" + std::to_string(ThreadId()) + " command=release result=" + std::to_string(Raise(event)));
  } else if (verb == "scribble") {
    if (RequestData) std::memset(RequestData, 'X', RequestLength);
  } else if (verb == "waitfile") {
    std::string name;
    unsigned ms = 0;
    words >> name;
    if (!(words >> ms)) ms = 60000;
    std::string path = name;
    if (path.empty() || path[0] != '/') path = LogPath.substr(0, LogPath.rfind('/') + 1) + name;
    // Polled, and given up on close, so a test that never creates the file
    // can't keep the core from unloading the plugin.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bool found = false;
    for (;;) {
      found = access(path.c_str(), F_OK) == 0;
      if (found || std::chrono::steady_clock::now() >= deadline) break;
      {
        std::unique_lock<std::mutex> lock(CloseMutex);
        if (CloseCondition.wait_for(lock, std::chrono::milliseconds(10), [] { return Closed; })) break;
      }
    }
    Record("WaitFile tid=" + std::to_string(ThreadId()) + " name=" + name + " found=" + (found ? "1" : "0"));
  } else if (verb == "dump") {
    std::string line = "Dump tid=" + std::to_string(ThreadId());
    if (RequestData) line += " request=" + Hex(RequestData, RequestLength);
    {
      std::lock_guard<std::mutex> lock(KeptMutex);
      line += " kept=" + Hex(Kept.data(), Kept.size());
    }
    Record(line);
  } else if (verb == "caps") {
    // As the kernel shows them for this thread: "Caps tid=.. inh=.. prm=.. eff=..".
    std::ifstream status("/proc/thread-self/status");
    std::map<std::string, std::string> sets;
    std::string line;
    while (std::getline(status, line)) {
      std::istringstream fields(line);
      std::string key, value;
      if (fields >> key >> value && key.rfind("Cap", 0) == 0) sets[key] = value;
    }
    Record("Caps tid=" + std::to_string(ThreadId()) + " inh=" + sets["CapInh:"] + " prm=" + sets["CapPrm:"] +
           " eff=" + sets["CapEff:"]);
  } else if (verb == "crash") {
    std::string kind;
    words >> kind;
    Crash(kind);
  } else if (verb == "mark") {
    std::string text;
    std::getline(words >> std::ws, text);
    Record("Mark tid=" + std::to_string(ThreadId()) + " text=" + text);
  }
}

void RunScript(const std::string& key) {
  std::string script = Value(key);
  std::size_t start = 0;
  while (start <= script.size()) {
    std::size_t end = script.find(';', start);
    if (end == std::string::npos) end = script.size();
    RunCommand(script.substr(start, end - start));
    start = end + 1;
  }
}

std::string Line(const char* entry, const void* in, std::size_t size) {
  return std::string(entry) + " tid=" + std::to_string(ThreadId()) + " pid=" + std::to_string(getpid()) +
         " raw=" + Hex(in, size);
}

int32_t Result(const char* entry, uint32_t* error) {
  if (error) *error = static_cast<uint32_t>(Number(std::string(entry) + ".error"));
  return static_cast<int32_t>(Number(std::string(entry) + ".return"));
}

}  // namespace

LOAD_EXPORT int32_t Load(void* in, void* out) {
  auto* parms = static_cast<_LoadParmsIn*>(in);
  auto* desc = static_cast<_LoadParmsOut*>(out);
  ReadConfig();
  Record(Line("Load", in, sizeof(_LoadParmsIn)) + " out=" + Hex(out, sizeof(_LoadParmsOut)) +
         " Size=" + std::to_string(parms->Size) + " Version=" + std::to_string(parms->Version) +
         " core=" + std::to_string(parms->Core != nullptr) + " eventproc_is_exported=" +
         std::to_string(reinterpret_cast<void*>(parms->EventProc) == dlsym(RTLD_DEFAULT, "FlatPluginEvent")));
  EventProc = parms->EventProc;
  Id = static_cast<uint32_t>(Number("id"));
  desc->ID = Id;
  for (int i = 0; i < ACCEPT_MASK_COUNT; ++i) {
    desc->AcceptMask[i] = static_cast<uint32_t>(Number("mask" + std::to_string(i)));
  }
  desc->WantWorkerThread = static_cast<uint8_t>(Number("worker"));
  desc->WantAsyncReader = static_cast<uint8_t>(Number("reader"));
  desc->AcceptsWrites = static_cast<uint8_t>(Number("writes"));
  RunScript("load.run");
  return Result("load", &desc->Error);
}

ENTRY_EXPORT int32_t Open(void* in, void* out) {
  Record(Line("Open", in, sizeof(_OpenParmsIn)) + " out=" + Hex(out, sizeof(_OpenParmsOut)));
  Opened = true;
  RunScript("open.run");
  return Result("open", nullptr);
}

ENTRY_EXPORT int32_t Close(void* in, void* out) {
  Record(Line("Close", in, sizeof(_CloseParmsIn)) + " out=" + Hex(out, sizeof(_CloseParmsOut)));
  {
    std::lock_guard<std::mutex> lock(CloseMutex);
    Closed = true;
  }
  CloseCondition.notify_all();
  RunScript("close.run");
  return Result("close", &static_cast<_CloseParmsOut*>(out)->Error);
}

ENTRY_EXPORT int32_t Unload(void* in, void* out) {
  Record(Line("Unload", in, sizeof(_UnloadParmsIn)) + " out=" + Hex(out, sizeof(_UnloadParmsOut)));
  RunScript("unload.run");
  return Result("unload", &static_cast<_UnloadParmsOut*>(out)->Error);
}

ENTRY_EXPORT int32_t Read(void* in, void* out) {
  auto* parms = static_cast<_ReadParmsIn*>(in);
  std::string data = parms->Data ? Hex(parms->Data, parms->Length) : "";
  Record(Line("Read", in, sizeof(_ReadParmsIn)) + " out=" + Hex(out, sizeof(_ReadParmsOut)) +
         " Length=" + std::to_string(parms->Length) + " RequestID=" + std::to_string(parms->RequestID) +
         " Data=" + std::to_string(reinterpret_cast<uintptr_t>(parms->Data)) + " data=" + data);
  if (parms->RequestID == 0 && parms->Data == nullptr && parms->Length == 0) {
    RunScript("reader.run");
  } else {
    ServingRequest = parms->RequestID;
    RequestData = parms->Data;
    RequestLength = parms->Length;
    RunScript("request.run");
    ServingRequest = 0;
    RequestData = nullptr;
  }
  Record("ReadEnd tid=" + std::to_string(ThreadId()) + " RequestID=" + std::to_string(parms->RequestID));
  return 0;
}

ENTRY_EXPORT int32_t Write(void* in, void* out) {
  auto* parms = static_cast<_WriteParmsIn*>(in);
  auto* result = static_cast<_WriteParmsOut*>(out);
  Record(Line("Write", in, sizeof(_WriteParmsIn)) + " out=" + Hex(out, sizeof(_WriteParmsOut)) +
         " Source=" + std::to_string(parms->Source) + " Kind=" + std::to_string(parms->Kind) +
         " TypeCode=" + std::to_string(parms->TypeCode) + " Level=" + std::to_string(parms->Level) +
         " RequestID=" + std::to_string(parms->RequestID) + " Length=" + std::to_string(parms->Length) +
         " Data=" + std::to_string(reinterpret_cast<uintptr_t>(parms->Data)) +
         " data=" + (parms->Data ? Hex(parms->Data, parms->Length) : ""));
  result->Hold = static_cast<uint32_t>(Number("write.hold"));
  if (result->Hold && parms->Data) {
    std::lock_guard<std::mutex> lock(HeldMutex);
    Held.push_back(parms->Data);
  }
  RunScript("write.run");
  return Result("write", &result->Error);
}

ENTRY_EXPORT int32_t IOCTL(void* in, void* out) {
  auto* parms = static_cast<_IoctlParmsIn*>(in);
  auto* result = static_cast<_IoctlParmsOut*>(out);
  std::string line = Line("IOCTL", in, sizeof(_IoctlParmsIn)) + " out=" + Hex(out, sizeof(_IoctlParmsOut)) +
                     " Code=" + std::to_string(parms->Code) + " Length=" + std::to_string(parms->Length) +
                     " opened=" + std::to_string(Opened.load()) +
                     " data=" + (parms->Data ? Hex(parms->Data, parms->Length) : "");
  Record(line);
  switch (parms->Code) {
    case IOCTL_WORKER_THREAD:
      RunScript("worker.run");
      Record("WorkerEnd tid=" + std::to_string(ThreadId()));
      return 0;
    case IOCTL_UPDATE_CONFIG:
      result->Hold = static_cast<uint32_t>(Number("config.hold"));
      if (result->Hold && parms->Data) {
        std::lock_guard<std::mutex> lock(HeldMutex);
        Held.push_back(parms->Data);
      }
      return Result("config", &result->Error);
    case IOCTL_IPC_PACKET:
      if (Number("ipc.echo") && parms->Data) {
        void* copy = std::malloc(parms->Length);
        std::memcpy(copy, parms->Data, parms->Length);
        _EventParmsIn event = NewEvent(EVENT_SEND_TO_PARENT, 0);
        event.Data = copy;
        event.Length = parms->Length;
        Raise(event);
      }
      RunScript("ipc.run");
      return Result("ipc", &result->Error);
    default:
      return 0;
  }
}

ENTRY_EXPORT int32_t Seek(void*, void*) { return 0; }

#if defined(PROBE_NO_LOAD) || defined(PROBE_LOAD_ONLY)
// Keeps the unexported entry points from being unused.
__attribute__((visibility("default"), used)) void* ProbeEntries[] = {
    reinterpret_cast<void*>(&Load),   reinterpret_cast<void*>(&Open), reinterpret_cast<void*>(&Close),
    reinterpret_cast<void*>(&Unload), reinterpret_cast<void*>(&Read), reinterpret_cast<void*>(&Write),
    reinterpret_cast<void*>(&IOCTL),  reinterpret_cast<void*>(&Seek)};
#endif
