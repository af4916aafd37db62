// The core's paths across processes, against the least code that does the
// same work on the same machine, each pair alternated in one run:
//   parent to plugin packets through IOCTL_IPC_PACKET (64 B, 16 KiB)
//     against (b) a raw epoll-then-recv loop on a SOCK_SEQPACKET pair
//   plugin to parent blocks (1 KiB, 64 KiB)
//     against (c) a raw send loop on the same
//   start-up to the start line and shutdown with 100 plugins
//     against (e) dlopen, eight dlsym and dlclose of 100 tiny libraries,
//     plus the empty core's own start-up and shutdown
//   resident memory idle, with no plugins and with 100, against an empty
//   C++ program; and per event queued while the dispatch loop is held up,
//   against the record, its data and 64 bytes
//   bench_process [--cross] [--repetitions N]
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "BenchSupport.h"
#include "StandInParent.h"
#include "dvrcore/plugin.h"

namespace {

using Clock = std::chrono::steady_clock;

bench::Placement Placement;
int Repetitions = 5;
int Scale = 1;      // --smoke divides the counts, to prove the paths run
std::string Only;   // --only WORD: just the paths whose name holds WORD, for profiling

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

uint32_t TypeOf(const std::vector<uint8_t>& message) {
  IpcHeader header = {};
  if (message.size() >= sizeof header) std::memcpy(&header, message.data(), sizeof header);
  return header.Type;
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

  // Waits for a block of `type` from the core, dropping others.
  void Await(uint32_t type) {
    for (;;) {
      auto message = Parent.Receive(60000);
      if (!message) throw std::runtime_error("the core went quiet");
      if (TypeOf(*message) == type) return;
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

uint32_t ReceiveType(int socket) {
  std::vector<uint8_t> buffer(IPC_MAX_PACKET);
  ssize_t got = recv(socket, buffer.data(), buffer.size(), 0);
  if (got <= 0) throw std::runtime_error("peer gone");
  buffer.resize(static_cast<std::size_t>(got));
  return TypeOf(buffer);
}

// (3) against (b): packets per second from the parent into a plugin.
bench::Row ParentToPlugin(std::size_t size, int count) {
  testing_support::CoreInstall install;
  bench::AddBenchPlugin(install, "ipcsink", {{"id", Hex(IPCSINK_ID)}, {"role", "ipcsink"}});
  bench::AddBenchPlugin(install, "started", {{"id", Hex(STARTED_ID)}, {"role", "started"},
                                     {"mask6", Hex(DISPATCH_MATCH_WORD(TYPE_LOG_TEXT))}, {"writes", "1"}});
  RunningCore core(install);
  core.Await(11);

  // The baseline's receiver: epoll, then recv, for every message.
  RawPeer peer([](int socket) {
    int poller = epoll_create1(0);
    epoll_event interest = {EPOLLIN, {}};
    epoll_ctl(poller, EPOLL_CTL_ADD, socket, &interest);
    std::vector<uint8_t> buffer(IPC_MAX_PACKET);
    for (;;) {
      epoll_event ready;
      if (epoll_wait(poller, &ready, 1, -1) < 0) continue;
      ssize_t got = recv(socket, buffer.data(), buffer.size(), 0);
      if (got <= 0) return;
      IpcHeader header;
      std::memcpy(&header, buffer.data(), sizeof header);
      if (header.Type == 9) send(socket, &header, sizeof header, MSG_NOSIGNAL);
    }
  });

  PinProcess(Placement.ProducerCpu());
  std::vector<uint8_t> packet(size);
  std::vector<double> coreRates, baseRates;
  for (int rep = 0; rep < Repetitions; ++rep) {
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) SendPacket(core.Parent.Descriptor(), packet, Target(IPCSINK_ID), 1);
    SendPacket(core.Parent.Descriptor(), packet, Target(IPCSINK_ID), 9);
    core.Await(9);
    coreRates.push_back(count / Seconds(start));

    start = Clock::now();
    for (int i = 0; i < count; ++i) SendPacket(peer.Socket, packet, 0, 1);
    SendPacket(peer.Socket, packet, 0, 9);
    while (ReceiveType(peer.Socket) != 9) {
    }
    baseRates.push_back(count / Seconds(start));
  }
  return {"parent to plugin packets, " + std::to_string(size) + " B", "packets/s", bench::Median(coreRates),
          bench::Median(baseRates), true, 0.8};
}

// (4) against (c): blocks per second from a plugin to the parent.
bench::Row PluginToParent(std::size_t size, int count) {
  testing_support::CoreInstall install;
  bench::AddBenchPlugin(install, "sender", {{"id", Hex(SENDER_ID)}, {"role", "sender"}, {"worker", "1"},
                                    {"size", std::to_string(size)}, {"count", std::to_string(count)}});
  RunningCore core(install);

  // The baseline's sender: one message per block, as fast as the socket takes them.
  RawPeer peer([size, count](int socket) {
    std::vector<uint8_t> block(size);
    char go;
    while (recv(socket, &go, 1, 0) == 1) {
      for (int i = 0; i < count; ++i) send(socket, block.data(), block.size(), MSG_NOSIGNAL);
    }
  });

  PinProcess(Placement.ProducerCpu());
  std::vector<uint8_t> start(IPC_HEADER_SIZE);
  std::vector<double> coreRates, baseRates;
  // The parent's side is the same for both: recv into one buffer.
  std::vector<uint8_t> buffer(IPC_MAX_PACKET);
  auto receiveAll = [&](int socket) {
    for (int got = 0; got < count; ++got) {
      if (recv(socket, buffer.data(), buffer.size(), 0) <= 0) throw std::runtime_error("blocks missing");
    }
  };
  for (int rep = 0; rep < Repetitions; ++rep) {
    auto begun = Clock::now();
    SendPacket(core.Parent.Descriptor(), start, Target(SENDER_ID), 10);
    receiveAll(core.Parent.Descriptor());
    coreRates.push_back(count / Seconds(begun));

    begun = Clock::now();
    send(peer.Socket, "g", 1, MSG_NOSIGNAL);
    receiveAll(peer.Socket);
    baseRates.push_back(count / Seconds(begun));
  }
  return {"plugin to parent blocks, " + std::to_string(size) + " B", "blocks/s", bench::Median(coreRates),
          bench::Median(baseRates), true, 0.7};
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
    bench::AddBenchPlugin(*install, "started", {{"id", Hex(STARTED_ID)}, {"role", "started"},
                                        {"mask6", Hex(DISPATCH_MATCH_WORD(TYPE_LOG_TEXT))}, {"writes", "1"}});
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
    double baseline = EmptyProgramResident(install);
    RunningCore core(install);
    AwaitStarted(install);
    rows.push_back({"idle resident memory, " + std::to_string(count) + " plugins", "KiB",
                    ResidentOf(core.Parent.Pid()) / 1024, baseline / 1024, false, 2.5});
  }

  testing_support::CoreInstall install;
  bench::AddBenchPlugin(install, "blocker", {{"id", Hex(BLOCKER_ID)}, {"role", "blocker"}, {"writes", "1"},
                                     {"mask3", Hex(DISPATCH_MATCH_WORD(BENCH_TYPE))}});
  bench::AddBenchPlugin(install, "flood", {{"id", Hex(FLOOD_ID)}, {"role", "flood"}, {"worker", "1"},
                                   {"count", std::to_string(events)}, {"size", std::to_string(size)}});
  RunningCore core(install);
  AwaitStarted(install);
  std::vector<uint8_t> start(IPC_HEADER_SIZE);
  double before = ResidentOf(core.Parent.Pid());
  SendPacket(core.Parent.Descriptor(), start, Target(FLOOD_ID), 10);
  core.Await(12);
  double after = ResidentOf(core.Parent.Pid());
  SendPacket(core.Parent.Descriptor(), start, Target(BLOCKER_ID), 13);
  double bound = static_cast<double>(sizeof(_EventParmsIn) + size + 64);
  rows.push_back({"resident bytes per queued event, " + std::to_string(size) + " B", "bytes", (after - before) / events,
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
    rows.push_back(PluginToParent(1024, 50000 / Scale));
    rows.push_back(PluginToParent(65536, 5000 / Scale));
  }
  if (Wanted("start-up") || Wanted("shutdown")) {
    for (bench::Row& row : StartAndStop(100)) rows.push_back(row);
  }
  if (Wanted("memory")) {
    for (bench::Row& row : Memory(100, 50000 / Scale, 1024)) rows.push_back(row);
  }
  bench::PrintTable(std::string("Across processes, ") + Placement.Name() + " (medians of " +
                        std::to_string(Repetitions) + ")",
                    rows);
  return 0;
}
