// The core's paths across processes, against the least code that does the
// same work on the same machine, each pair alternated in one run:
//   parent to plugin packets through IOCTL_IPC_PACKET (64 B, 16 KiB)
//     against (b) a raw loop on a SOCK_SEQPACKET pair that waits in epoll,
//     then receives until the socket would block; both receivers report
//     their count, and a missing packet fails the run
//   plugin to parent, below saturation: CPU time of the core's process per
//     1 KiB block, the plugin sending one block every 50 us, against (c) a
//     process doing malloc + send + free at the same pace
//   plugin to parent, saturated (1 KiB, 64 KiB): blocks per second reaching
//     the parent while the plugin sends nonstop, against (c') a process with
//     the core's contract: a raising thread that never blocks and hands each
//     malloc block to a queue bounded at 16 MiB (refused when full), and one
//     thread sending the queue with blocking sends
//   start-up to the start line and shutdown with 100 plugins
//     against (e) dlopen, eight dlsym and dlclose of 100 tiny libraries,
//     plus the empty core's own start-up and shutdown
//   resident memory idle, with no plugins and with 100, against an empty
//   C++ program; and per event queued while the dispatch loop is held up,
//   against the record, its data and 64 bytes; medians like the rest
//   bench_process [--cross] [--repetitions N]
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "BenchSupport.h"
#include "StandInParent.h"
#include "dvrcore/plugin.h"

namespace {

using Clock = std::chrono::steady_clock;

bench::Placement Placement;
int Repetitions = 5;
int Scale = 1;     // --smoke divides the counts, to prove the paths run
std::string Only;  // --only WORD: just the paths whose name holds WORD, for profiling

bool Wanted(const std::string& path) { return Only.empty() || path.find(Only) != std::string::npos; }

constexpr uint32_t IPCSINK_ID = 0x00500000u;
constexpr uint32_t STARTED_ID = 0x00520000u;
constexpr uint32_t SENDER_ID = 0x00530000u;
constexpr uint32_t BLOCKER_ID = 0x00540000u;
constexpr uint32_t FLOOD_ID = 0x00550000u;
constexpr uint32_t BENCH_TYPE = 0x100u;

uint32_t Target(uint32_t id) { return id << 4; }

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

std::string Hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%X", value);
  return text;
}

void PinProcess(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Resident bytes of a process.
double ResidentOf(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  unsigned long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

IpcHeader HeaderOf(const uint8_t* bytes, std::size_t length) {
  IpcHeader header = {};
  if (length >= sizeof header) std::memcpy(&header, bytes, sizeof header);
  return header;
}

uint32_t TypeOf(const std::vector<uint8_t>& message) { return HeaderOf(message.data(), message.size()).Type; }

// CPU time of every thread of a process so far, in seconds, from the
// scheduler's nanosecond accounting.
double CpuSecondsOf(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  DIR* directory = opendir(tasks.c_str());
  if (!directory) throw std::runtime_error("can't read " + tasks);
  while (dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
    unsigned long long ran = 0;
    if (stat >> ran) total += static_cast<double>(ran) * 1e-9;
  }
  closedir(directory);
  return total;
}

// A core under a stand-in parent, its own threads on the consumer CPU.
class RunningCore {
 public:
  explicit RunningCore(const testing_support::CoreInstall& install) {
    Null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    StandInParent::Options options;
    options.CorePath = install.CorePath();
    options.WorkingDirectory = install.WorkDir();
    options.StdoutFd = Null;
    int cpu = Placement.ConsumerCpu();
    options.InChild = [cpu] { PinProcess(cpu); };
    Started = Clock::now();
    if (!Parent.Start(options)) throw std::runtime_error("can't start the core");
    Parent.SendIdentity("bench", "1.0");
  }
  ~RunningCore() {
    Stop();
    close(Null);
  }

  // Waits for a block of `type` from the core, dropping others; returns
  // its header.
  IpcHeader Await(uint32_t type) {
    for (;;) {
      auto message = Parent.Receive(60000);
      if (!message) throw std::runtime_error("the core went quiet");
      if (TypeOf(*message) == type) return HeaderOf(message->data(), message->size());
    }
  }

  double Stop() {
    if (Parent.Wait(0)) return 0;
    auto start = Clock::now();
    Parent.SendStop();
    Parent.Wait(-1);
    return Seconds(start);
  }

  StandInParent Parent;
  Clock::time_point Started;

 private:
  int Null = -1;
};

// The other end for the baselines: a child process on the consumer CPU.
class RawPeer {
 public:
  template <typename Body>
  explicit RawPeer(Body body) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
    Child = fork();
    if (Child == 0) {
      close(pair[0]);
      PinProcess(Placement.ConsumerCpu());
      body(pair[1]);
      _exit(0);
    }
    close(pair[1]);
    Socket = pair[0];
  }
  ~RawPeer() {
    close(Socket);
    waitpid(Child, nullptr, 0);
  }
  int Socket = -1;
  pid_t Child = -1;
};

void SendPacket(int socket, std::vector<uint8_t>& packet, uint32_t target, uint32_t type) {
  IpcHeader header = {static_cast<uint32_t>(packet.size()), target, type, 0};
  std::memcpy(packet.data(), &header, sizeof header);
  if (send(socket, packet.data(), packet.size(), MSG_NOSIGNAL) < 0) throw std::runtime_error("send failed");
}

IpcHeader ReceiveHeader(int socket) {
  std::vector<uint8_t> buffer(IPC_MAX_PACKET);
  ssize_t got = recv(socket, buffer.data(), buffer.size(), 0);
  if (got <= 0) throw std::runtime_error("peer gone");
  return HeaderOf(buffer.data(), static_cast<std::size_t>(got));
}

// The receiver's count, reported in the answer to the last packet of a
// round, must cover every packet sent so far.
void CheckCount(const char* who, uint32_t reported, unsigned long expected) {
  if (reported != static_cast<uint32_t>(expected)) {
    fprintf(stderr, "bench: %s received %u packets of %lu\n", who, reported, expected);
    throw std::runtime_error("packets missing");
  }
}

// (3) against (b): packets per second from the parent into a plugin.
bench::Row ParentToPlugin(std::size_t size, int count) {
  testing_support::CoreInstall install;
  bench::AddBenchPlugin(install, "ipcsink", {{"id", Hex(IPCSINK_ID)}, {"role", "ipcsink"}});
  bench::AddBenchPlugin(install, "started",
                        {{"id", Hex(STARTED_ID)},
                         {"role", "started"},
                         {"mask6", Hex(DISPATCH_MATCH_WORD(TYPE_LOG_TEXT))},
                         {"writes", "1"}});
  RunningCore core(install);
  core.Await(11);

  // The baseline's receiver: waits in epoll, then receives until the socket
  // would block, counting packets.
  RawPeer peer([](int socket) {
    fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
    int poller = epoll_create1(0);
    epoll_event interest = {EPOLLIN, {}};
    epoll_ctl(poller, EPOLL_CTL_ADD, socket, &interest);
    std::vector<uint8_t> buffer(IPC_MAX_PACKET);
    uint32_t seen = 0;
    for (;;) {
      epoll_event ready;
      if (epoll_wait(poller, &ready, 1, -1) < 0) continue;
      for (;;) {
        ssize_t got = recv(socket, buffer.data(), buffer.size(), 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (got <= 0) return;
        ++seen;
        IpcHeader header;
        std::memcpy(&header, buffer.data(), sizeof header);
        if (header.Type == 9) {
          IpcHeader answer = {sizeof answer, 0, 9, seen};
          send(socket, &answer, sizeof answer, MSG_NOSIGNAL);
        }
      }
    }
  });

  PinProcess(Placement.ProducerCpu());
  std::vector<uint8_t> packet(size);
  std::vector<double> coreRates, baseRates;
  for (int rep = 0; rep < Repetitions; ++rep) {
    unsigned long expected = static_cast<unsigned long>(count + 1) * static_cast<unsigned long>(rep + 1);
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) SendPacket(core.Parent.Descriptor(), packet, Target(IPCSINK_ID), 1);
    SendPacket(core.Parent.Descriptor(), packet, Target(IPCSINK_ID), 9);
    IpcHeader answer = core.Await(9);
    coreRates.push_back(count / Seconds(start));
    CheckCount("the plugin", answer.Reserved, expected);

    start = Clock::now();
    for (int i = 0; i < count; ++i) SendPacket(peer.Socket, packet, 0, 1);
    SendPacket(peer.Socket, packet, 0, 9);
    for (;;) {
      answer = ReceiveHeader(peer.Socket);
      if (answer.Type == 9) break;
    }
    baseRates.push_back(count / Seconds(start));
    CheckCount("the baseline", answer.Reserved, expected);
  }
  return {"parent to plugin packets, " + std::to_string(size) + " B",
          "packets/s",
          bench::Median(coreRates),
          bench::Median(baseRates),
          true,
          0.9};
}

// The bound the core puts on blocks waiting for the parent.
constexpr std::size_t PARENT_QUEUE_BYTES = 16u << 20;

// Baseline (c'): the core's contract for blocks to the parent in the least
// code. The raising thread never blocks: it allocates each block and queues
// it unless 16 MiB already wait (then frees it and counts a refusal); one
// thread sends the queue with blocking sends and frees each block. After a
// round, a block of Type 12 carries the refusals.
void ContractSender(int socket, std::size_t size, int count) {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::pair<void*, std::size_t>> queue;
  std::size_t queued = 0;
  bool done = false;
  std::thread sender([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      ready.wait(lock, [&] { return !queue.empty() || done; });
      if (queue.empty()) return;
      auto block = queue.front();
      queue.pop_front();
      lock.unlock();
      send(socket, block.first, block.second, MSG_NOSIGNAL);
      std::free(block.first);
      lock.lock();
      queued -= block.second;
    }
  });
  auto raise = [&](void* block, std::size_t length) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (queued != 0 && queued + length > PARENT_QUEUE_BYTES) {
        std::free(block);
        return false;
      }
      queue.emplace_back(block, length);
      queued += length;
    }
    ready.notify_one();
    return true;
  };
  char go;
  while (recv(socket, &go, 1, 0) == 1) {
    uint32_t refused = 0;
    for (int i = 0; i < count; ++i) {
      void* block = std::malloc(size);
      IpcHeader header = {static_cast<uint32_t>(size), 0, 1, 0};
      std::memcpy(block, &header, sizeof header);
      if (!raise(block, size)) ++refused;
    }
    IpcHeader end = {sizeof end, 0, 12, refused};
    for (;;) {
      void* block = std::malloc(sizeof end);
      std::memcpy(block, &end, sizeof end);
      if (raise(block, sizeof end)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  ready.notify_one();
  sender.join();
}

// Receives until the block of Type 12 and checks that every block sent
// either arrived or was refused; returns how many arrived.
int ReceiveRound(int socket, int count, std::vector<uint8_t>& buffer) {
  int arrived = 0;
  for (;;) {
    ssize_t got = recv(socket, buffer.data(), buffer.size(), 0);
    if (got <= 0) throw std::runtime_error("blocks missing");
    IpcHeader header = HeaderOf(buffer.data(), static_cast<std::size_t>(got));
    if (header.Type == 1) ++arrived;
    if (header.Type != 12) continue;
    if (arrived + static_cast<int>(header.Reserved) != count) {
      fprintf(stderr, "bench: %d blocks arrived and %u were refused of %d\n", arrived, header.Reserved, count);
      throw std::runtime_error("blocks missing");
    }
    return arrived;
  }
}

// (4) against (c'): blocks per second reaching the parent while the plugin
// sends nonstop.
bench::Row PluginToParentSaturated(std::size_t size, int count) {
  testing_support::CoreInstall install;
  bench::AddBenchPlugin(install, "sender",
                        {{"id", Hex(SENDER_ID)},
                         {"role", "sender"},
                         {"worker", "1"},
                         {"size", std::to_string(size)},
                         {"count", std::to_string(count)}});
  RunningCore core(install);
  RawPeer peer([size, count](int socket) { ContractSender(socket, size, count); });

  PinProcess(Placement.ProducerCpu());
  std::vector<uint8_t> start(IPC_HEADER_SIZE);
  std::vector<double> coreRates, baseRates;
  std::vector<uint8_t> buffer(IPC_MAX_PACKET);
  for (int rep = 0; rep < Repetitions; ++rep) {
    auto begun = Clock::now();
    SendPacket(core.Parent.Descriptor(), start, Target(SENDER_ID), 10);
    int arrived = ReceiveRound(core.Parent.Descriptor(), count, buffer);
    coreRates.push_back(arrived / Seconds(begun));

    begun = Clock::now();
    send(peer.Socket, "g", 1, MSG_NOSIGNAL);
    arrived = ReceiveRound(peer.Socket, count, buffer);
    baseRates.push_back(arrived / Seconds(begun));
  }
  return {"plugin to parent saturated, " + std::to_string(size) + " B",
          "blocks/s",
          bench::Median(coreRates),
          bench::Median(baseRates),
          true,
          0.9};
}

// (4) against (c): CPU time per block below saturation, the sender paced.
bench::Row PluginToParentPaced(std::size_t size, int count, int paceMicros) {
  testing_support::CoreInstall install;
  bench::AddBenchPlugin(install, "sender",
                        {{"id", Hex(SENDER_ID)},
                         {"role", "sender"},
                         {"worker", "1"},
                         {"size", std::to_string(size)},
                         {"count", std::to_string(count)},
                         {"pace", std::to_string(paceMicros)}});
  RunningCore core(install);

  // The baseline's sender: at the same pace, malloc + send + free per block.
  RawPeer peer([size, count, paceMicros](int socket) {
    char go;
    while (recv(socket, &go, 1, 0) == 1) {
      auto next = Clock::now();
      for (int i = 0; i < count; ++i) {
        next += std::chrono::microseconds(paceMicros);
        std::this_thread::sleep_until(next);
        void* block = std::malloc(size);
        IpcHeader header = {static_cast<uint32_t>(size), 0, 1, 0};
        std::memcpy(block, &header, sizeof header);
        send(socket, block, size, MSG_NOSIGNAL);
        std::free(block);
      }
      IpcHeader end = {sizeof end, 0, 12, 0};
      send(socket, &end, sizeof end, MSG_NOSIGNAL);
    }
  });

  PinProcess(Placement.ProducerCpu());
  std::vector<uint8_t> start(IPC_HEADER_SIZE);
  std::vector<double> coreCosts, baseCosts;
  std::vector<uint8_t> buffer(IPC_MAX_PACKET);
  for (int rep = 0; rep < Repetitions; ++rep) {
    double before = CpuSecondsOf(core.Parent.Pid());
    SendPacket(core.Parent.Descriptor(), start, Target(SENDER_ID), 10);
    if (ReceiveRound(core.Parent.Descriptor(), count, buffer) != count)
      throw std::runtime_error("refused below saturation");
    coreCosts.push_back((CpuSecondsOf(core.Parent.Pid()) - before) / count);

    before = CpuSecondsOf(peer.Child);
    send(peer.Socket, "g", 1, MSG_NOSIGNAL);
    ReceiveRound(peer.Socket, count, buffer);
    baseCosts.push_back((CpuSecondsOf(peer.Child) - before) / count);
  }
  return {"plugin to parent CPU per " + std::to_string(size) + " B block, paced",
          "us",
          bench::Median(coreCosts) * 1e6,
          bench::Median(baseCosts) * 1e6,
          false,
          1.2};
}

// (e): the dynamic loader's own work for `count` tiny libraries.
std::pair<double, double> LoaderWork(const testing_support::CoreInstall& install, int count) {
  static const char* entries[] = {"Load", "Unload", "Open", "Close", "Read", "Write", "Seek", "IOCTL"};
  std::vector<void*> handles;
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    char path[512];
    snprintf(path, sizeof path, "%s/tiny%03d.so", install.PluginDir().c_str(), i);
    void* handle = dlopen(path, RTLD_NOW);
    if (!handle) throw std::runtime_error(dlerror());
    for (const char* entry : entries) {
      if (!dlsym(handle, entry)) throw std::runtime_error(entry);
    }
    handles.push_back(handle);
  }
  double opened = Seconds(start);
  start = Clock::now();
  for (void* handle : handles) dlclose(handle);
  return {opened, Seconds(start)};
}

std::vector<bench::Row> StartAndStop(int plugins) {
  testing_support::CoreInstall full, empty;
  bench::AddTinyPlugins(full, plugins);
  for (testing_support::CoreInstall* install : {&full, &empty}) {
    bench::AddBenchPlugin(*install, "started",
                          {{"id", Hex(STARTED_ID)},
                           {"role", "started"},
                           {"mask6", Hex(DISPATCH_MATCH_WORD(TYPE_LOG_TEXT))},
                           {"writes", "1"}});
  }
  std::vector<double> fullStart, fullStop, emptyStart, emptyStop, loaderOpen, loaderClose;
  // A start takes milliseconds and swings with process creation: three
  // times the repetitions give a steady median.
  for (int rep = 0; rep < Repetitions * 3; ++rep) {
    for (testing_support::CoreInstall* install : {&full, &empty}) {
      RunningCore core(*install);
      core.Await(11);
      (install == &full ? fullStart : emptyStart).push_back(Seconds(core.Started));
      (install == &full ? fullStop : emptyStop).push_back(core.Stop());
    }
    auto [opened, closed] = LoaderWork(full, plugins);
    loaderOpen.push_back(opened);
    loaderClose.push_back(closed);
  }
  std::string n = std::to_string(plugins);
  return {{"start-up to the start line, " + n + " plugins", "ms", bench::Median(fullStart) * 1e3,
           (bench::Median(loaderOpen) + bench::Median(emptyStart)) * 1e3, false, 1.3},
          {"shutdown, " + n + " plugins", "ms", bench::Median(fullStop) * 1e3,
           (bench::Median(loaderClose) + bench::Median(emptyStop)) * 1e3, false, 1.3}};
}

// Waits until the core has written core.xml, just before its start line.
void AwaitStarted(const testing_support::CoreInstall& install) {
  for (int i = 0; i < 3000 && access((install.WorkDir() + "/core.xml").c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// Resident bytes of an empty C++ program that has loaded the tiny
// libraries of `install` (none: an empty folder).
double EmptyProgramResident(const testing_support::CoreInstall& install) {
  pid_t empty = fork();
  if (empty == 0) {
    execl((bench::BuildDir() + "/bench/empty_program").c_str(), "empty_program", install.PluginDir().c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double resident = ResidentOf(empty);
  kill(empty, SIGTERM);
  waitpid(empty, nullptr, 0);
  return resident;
}

std::vector<bench::Row> Memory(int plugins, int events, std::size_t size) {
  std::vector<bench::Row> rows;
  for (int count : {0, plugins}) {
    testing_support::CoreInstall install;
    bench::AddTinyPlugins(install, count);
    std::vector<double> cores, baselines;
    for (int rep = 0; rep < Repetitions; ++rep) {
      baselines.push_back(EmptyProgramResident(install));
      RunningCore core(install);
      AwaitStarted(install);
      cores.push_back(ResidentOf(core.Parent.Pid()));
    }
    rows.push_back({"idle resident memory, " + std::to_string(count) + " plugins", "KiB", bench::Median(cores) / 1024,
                    bench::Median(baselines) / 1024, false, 2.5});
  }

  testing_support::CoreInstall install;
  bench::AddBenchPlugin(
      install, "blocker",
      {{"id", Hex(BLOCKER_ID)}, {"role", "blocker"}, {"writes", "1"}, {"mask3", Hex(DISPATCH_MATCH_WORD(BENCH_TYPE))}});
  bench::AddBenchPlugin(install, "flood",
                        {{"id", Hex(FLOOD_ID)},
                         {"role", "flood"},
                         {"worker", "1"},
                         {"count", std::to_string(events)},
                         {"size", std::to_string(size)}});
  std::vector<double> perEvent;
  // A fresh core each time: the blocker holds up only its first Write.
  for (int rep = 0; rep < Repetitions; ++rep) {
    RunningCore core(install);
    AwaitStarted(install);
    std::vector<uint8_t> start(IPC_HEADER_SIZE);
    double before = ResidentOf(core.Parent.Pid());
    SendPacket(core.Parent.Descriptor(), start, Target(FLOOD_ID), 10);
    core.Await(12);
    double after = ResidentOf(core.Parent.Pid());
    SendPacket(core.Parent.Descriptor(), start, Target(BLOCKER_ID), 13);
    perEvent.push_back((after - before) / events);
  }
  double bound = static_cast<double>(sizeof(_EventParmsIn) + size + 64);
  rows.push_back({"resident bytes per queued event, " + std::to_string(size) + " B", "bytes", bench::Median(perEvent),
                  bound, false, 1.0});
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--cross") Placement.Cross = true;
    if (argument == "--repetitions" && i + 1 < argc) Repetitions = atoi(argv[++i]);
    if (argument == "--only" && i + 1 < argc) Only = argv[++i];
    if (argument == "--smoke") {
      Repetitions = 1;
      Scale = 100;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  std::vector<bench::Row> rows;
  if (Wanted("parent to plugin")) {
    rows.push_back(ParentToPlugin(64, 50000 / Scale));
    rows.push_back(ParentToPlugin(16384, 20000 / Scale));
  }
  if (Wanted("plugin to parent")) {
    rows.push_back(PluginToParentPaced(1024, 10000 / Scale, 50));
    rows.push_back(PluginToParentSaturated(1024, 50000 / Scale));
    rows.push_back(PluginToParentSaturated(65536, 5000 / Scale));
  }
  if (Wanted("start-up") || Wanted("shutdown")) {
    for (bench::Row& row : StartAndStop(100)) rows.push_back(row);
  }
  if (Wanted("memory")) {
    for (bench::Row& row : Memory(100, 50000 / Scale, 1024)) rows.push_back(row);
  }
  bench::PrintTable(
      std::string("Across processes, ") + Placement.Name() + " (medians of " + std::to_string(Repetitions) + ")", rows);
  return 0;
}
