// The core's in-process paths against the least code that does the same
// work, each pair interleaved in one run:
//   queued events from a plugin thread to one plugin's Write
//     against (a) a producer handing 184-byte records to a consumer thread
//     through a mutex, the core's own queue container and a condition
//     variable, with malloc + memcpy + free of the payload
//   log records at level 50 to a log-accepting plugin, against (a)
//   request events that each start a reader thread
//     against (d) the raising thread starting and detaching a thread per
//     request and waking a consumer, as the core's raising thread does
// and how the core's figures scale, each against its own smallest case:
//   1, 10 and 100 plugins loaded (one accepting), routing to the first and
//   to the last; 1, 4 and 16 producer threads; 0, 10,000 and 100,000 holds
//   outstanding; framing 64 KiB messages of 16 B, 64 B and 1 KiB packets
//   against a scan that only advances a cursor.
// Prints Google Benchmark's own report, then the table of medians.
//   bench_inprocess [--cross] [benchmark options]
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "BenchSupport.h"
#include "RecordingCore.h"
#include "core/Core.h"
#include "core/Logging.h"
#include "core/PluginCalls.h"
#include "eventbus/EventQueue.h"
#include "eventbus/MatchWord.h"
#include "parentlink/IpcFraming.h"

namespace {

using Clock = std::chrono::steady_clock;

bench::Placement Placement;

constexpr uint32_t SINK_ID = 0x00500000u;
constexpr uint32_t RAISER_ID = 0x00510000u;
constexpr uint32_t BENCH_TYPE = 0x100u;

// Waits for the consumer to have counted `target`, yielding the CPU it may
// need for that.
void AwaitCount(const std::atomic<unsigned long>& counter, unsigned long target) {
  while (counter.load(std::memory_order_acquire) < target) sched_yield();
}

// A core in this process with one bench plugin loaded for real and its
// dispatch loop on a thread of its own. `tiny` plugins that accept nothing
// are loaded beside it; the sink file name decides where it ranks among them.
class CoreUnderTest {
 public:
  explicit CoreUnderTest(const std::map<std::string, std::string>& sink, int tiny = 0,
                         const std::string& sinkName = "sink") {
    bench::AddBenchPlugin(Files, sinkName, sink);
    if (tiny) bench::AddTinyPlugins(Files, tiny);
    // The core's own paths, nothing recorded; named "core" as Initialize
    // would.
    testing_support::RecordingCore::Options options;
    options.ExecutablePath = Files.CorePath();
    options.Record = false;
    Core = std::make_unique<testing_support::RecordingCore>(options);
    Core->LoadPlugins();
    Core->OpenPlugins();
    for (const PLUGININFO& plugin : Core->MainThreadPlugins()) {
      void* counter = dlsym(plugin.Handle, "BenchCounter");
      if (counter) Counter = static_cast<std::atomic<unsigned long>*>(counter);
    }
    if (!Counter || Core->MainThreadPlugins().size() != static_cast<std::size_t>(tiny) + 1) {
      fprintf(stderr, "bench: the plugins did not all load\n");
      std::abort();
    }
    Dispatch = std::thread([this] {
      bench::PinThread(Placement.ConsumerCpu());
      // As in the running core, the loop records every call it makes.
      ThreadSlot slot("dispatch");
      BoundThreadSlot bound(&slot);
      Core->DispatchLoop();
    });
  }

  ~CoreUnderTest() {
    for (char& block : Held) Core->Allocations.DropHolds(&block, HOLDER_ID);
    Core->RequestStop();
    Dispatch.join();
    Core->ClosePlugins();
    Core->UnloadPlugins();
  }

  // Leaves `count` holds outstanding in the hold table, on blocks the bench
  // owns, until the core is destroyed.
  void HoldOutstanding(std::size_t count) {
    Held.resize(count);
    for (char& block : Held) Core->Allocations.AddHold(&block, HOLDER_ID);
  }

  const std::atomic<unsigned long>& Count() const { return *Counter; }

 private:
  static constexpr uint32_t HOLDER_ID = 0x00520000u;
  testing_support::CoreInstall Files;
  std::unique_ptr<testing_support::RecordingCore> Core;
  std::atomic<unsigned long>* Counter = nullptr;
  std::thread Dispatch;
  std::vector<char> Held;
};

// Baseline (a): the least code that hands records to another thread, in
// the core's queue container; `consume` runs on the consumer thread without
// the lock, once per record, and counts it.
class Handoff {
 public:
  using Consume = void (*)(const _EventParmsIn& record, std::atomic<unsigned long>& counter);

  explicit Handoff(Consume consume = FreeAndCount) : Action(consume) {
    Consumer = std::thread([this] {
      bench::PinThread(Placement.ConsumerCpu());
      std::unique_lock<std::mutex> lock(Mutex);
      for (;;) {
        while (Queue.empty() && !Stopping) Condition.wait(lock);
        if (Queue.empty()) return;
        _EventParmsIn record = Queue.front();
        Queue.pop_front();
        lock.unlock();
        Action(record, Counter);
        lock.lock();
      }
    });
  }

  ~Handoff() {
    {
      std::lock_guard<std::mutex> lock(Mutex);
      Stopping = true;
    }
    Condition.notify_one();
    Consumer.join();
  }

  void Push(const void* data, uint32_t length) {
    _EventParmsIn record;
    std::memset(&record, 0, sizeof record);
    record.Length = length;
    if (length) {
      record.Data = std::malloc(length);
      std::memcpy(record.Data, data, length);
    }
    {
      std::lock_guard<std::mutex> lock(Mutex);
      Queue.push_back(record);
    }
    Condition.notify_one();
  }

  const std::atomic<unsigned long>& Count() const { return Counter; }

  static void FreeAndCount(const _EventParmsIn& record, std::atomic<unsigned long>& counter) {
    std::free(record.Data);
    counter.fetch_add(1, std::memory_order_release);
  }

 private:
  Consume Action;
  std::mutex Mutex;
  std::condition_variable Condition;
  EventRecordQueue Queue;
  bool Stopping = false;
  std::atomic<unsigned long> Counter{0};
  std::thread Consumer;
};

// Runs batches of `batch` items through `produce`, timing each batch until
// `counter` has seen all of them.
template <typename Produce>
void TimeBatches(benchmark::State& state, const std::atomic<unsigned long>& counter, int batch, Produce&& produce) {
  bench::PinThread(Placement.ProducerCpu());
  unsigned long done = counter.load();
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < batch; ++i) produce(i);
    done += static_cast<unsigned long>(batch);
    AwaitCount(counter, done);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

int BatchFor(std::size_t payload) { return payload >= 65536 ? 128 : 1024; }

std::string Hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// Where the core under a queued-event row stands: how many plugins beside
// the accepting one, which rank it takes, how many holds are outstanding.
struct Setting {
  int Tiny = 0;
  bool SinkLast = false;
  std::size_t Holds = 0;
};

void QueuedEventCore(benchmark::State& state, std::size_t payload, Setting setting = Setting()) {
  // Plugin files rank by name: "sink" before "tinyNNN", "zsink" after.
  CoreUnderTest core({{"id", Hex(SINK_ID)}, {"mask3", Hex(DispatchMatchWord(BENCH_TYPE))}, {"writes", "1"}},
                     setting.Tiny, setting.SinkLast ? "zsink" : "sink");
  core.HoldOutstanding(setting.Holds);
  std::vector<char> data(payload, 'x');
  _EventParmsIn event;
  std::memset(&event, 0, sizeof event);
  event.Size = sizeof event;
  event.Version = PARMS_VERSION;
  event.Source = RAISER_ID;
  event.Kind = EVENT_ROUTE_8;
  event.TypeCode = BENCH_TYPE;
  event.Data = payload ? data.data() : nullptr;
  event.Length = static_cast<uint32_t>(payload);
  TimeBatches(state, core.Count(), BatchFor(payload), [&](int) {
    _EventParmsOut out = {sizeof out, PARMS_VERSION, 0};
    FlatPluginEvent(&event, &out);
  });
}

void QueuedEventBaseline(benchmark::State& state, std::size_t payload) {
  Handoff handoff;
  std::vector<char> data(payload, 'x');
  TimeBatches(state, handoff.Count(), BatchFor(payload),
              [&](int) { handoff.Push(data.data(), static_cast<uint32_t>(payload)); });
}

const char LOG_FORMAT[] = "benchmark record %d";

void LogRecordCore(benchmark::State& state) {
  CoreUnderTest core({{"id", Hex(SINK_ID)}, {"mask6", Hex(DispatchMatchWord(TYPE_LOG_TEXT))}, {"writes", "1"}});
  TimeBatches(state, core.Count(), 1024,
              [](int i) { LogPrintf(RAISER_ID, FlatPluginEvent, LOG_LEVEL_WARNING, LOG_FORMAT, i); });
}

void LogRecordBaseline(benchmark::State& state) {
  Handoff handoff;
  TimeBatches(state, handoff.Count(), 1024, [&](int i) {
    char text[512];
    int length = snprintf(text, sizeof text, LOG_FORMAT, i);
    handoff.Push(text, static_cast<uint32_t>(length + 1));
  });
}

void RequestThreadCore(benchmark::State& state) {
  CoreUnderTest core({{"id", Hex(SINK_ID)}, {"mask3", Hex(RequestMatchWord(BENCH_TYPE))}, {"reader", "1"}});
  _EventParmsIn event;
  std::memset(&event, 0, sizeof event);
  event.Size = sizeof event;
  event.Version = PARMS_VERSION;
  event.Kind = EVENT_ROUTE_8;
  event.TypeCode = BENCH_TYPE;
  TimeBatches(state, core.Count(), 256, [&](int i) {
    event.RequestID = static_cast<uint32_t>(i + 1);
    _EventParmsOut out = {sizeof out, PARMS_VERSION, 0};
    FlatPluginEvent(&event, &out);
  });
}

// Threads started by the request baseline that have not yet returned; the
// count must outlive them.
std::atomic<int> BaselineReaders{0};

// (d): the raising thread starts and detaches a thread per request and wakes
// a waiting consumer, as the core's raising thread starts its reader threads
// and wakes the dispatch loop. The wake-up is what paces the starts: without
// it the starts pile up and most of them map a fresh stack.
void RequestThreadBaseline(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable condition;
  bool stopping = false;
  std::thread consumer([&] {
    bench::PinThread(Placement.ConsumerCpu());
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) condition.wait(lock);
  });
  std::atomic<unsigned long> counter{0};
  TimeBatches(state, counter, 256, [&](int) {
    BaselineReaders.fetch_add(1, std::memory_order_relaxed);
    try {
      std::thread([&counter] {
        counter.fetch_add(1, std::memory_order_release);
        BaselineReaders.fetch_sub(1, std::memory_order_release);
      }).detach();
    } catch (const std::system_error&) {
      BaselineReaders.fetch_sub(1, std::memory_order_relaxed);
    }
    condition.notify_one();
  });
  while (BaselineReaders.load(std::memory_order_acquire) != 0) sched_yield();
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  condition.notify_one();
  consumer.join();
}

// Producer threads raising one event each per turn, in rounds the timing
// thread starts; the events of a round are shared out among them.
class Producers {
 public:
  template <typename Raise>
  Producers(int count, Raise raise) {
    for (int i = 0; i < count; ++i) {
      Threads.emplace_back([this, raise] {
        bench::PinThread(Placement.ProducerCpu());
        uint64_t seen = 0;
        for (;;) {
          {
            std::unique_lock<std::mutex> lock(Mutex);
            Condition.wait(lock, [&] { return Round != seen || Stopping; });
            if (Stopping) return;
            seen = Round;
          }
          while (Left.fetch_sub(1, std::memory_order_relaxed) > 0) raise();
        }
      });
    }
  }

  ~Producers() {
    {
      std::lock_guard<std::mutex> lock(Mutex);
      Stopping = true;
    }
    Condition.notify_all();
    for (std::thread& thread : Threads) thread.join();
  }

  void Start(int events) {
    Left.store(events, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(Mutex);
      ++Round;
    }
    Condition.notify_all();
  }

 private:
  std::mutex Mutex;
  std::condition_variable Condition;
  uint64_t Round = 0;
  bool Stopping = false;
  std::atomic<int> Left{0};
  std::vector<std::thread> Threads;
};

void ProducerThreadsCore(benchmark::State& state, int count) {
  CoreUnderTest core({{"id", Hex(SINK_ID)}, {"mask3", Hex(DispatchMatchWord(BENCH_TYPE))}, {"writes", "1"}});
  Producers producers(count, [] {
    _EventParmsIn event;
    std::memset(&event, 0, sizeof event);
    event.Size = sizeof event;
    event.Version = PARMS_VERSION;
    event.Source = RAISER_ID;
    event.Kind = EVENT_ROUTE_8;
    event.TypeCode = BENCH_TYPE;
    _EventParmsOut out = {sizeof out, PARMS_VERSION, 0};
    FlatPluginEvent(&event, &out);
  });
  bench::PinThread(Placement.ProducerCpu());
  unsigned long done = core.Count().load();
  for (auto _ : state) {
    auto start = Clock::now();
    producers.Start(1024);
    done += 1024;
    AwaitCount(core.Count(), done);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}

// A 64 KiB receive holding as many `packet`-byte packets as fit.
std::vector<uint8_t> FramedMessage(uint32_t packet, uint32_t& used) {
  std::vector<uint8_t> message(IPC_MAX_PACKET);
  uint32_t count = IPC_MAX_PACKET / packet;
  for (uint32_t i = 0; i < count; ++i) std::memcpy(&message[i * packet], &packet, sizeof packet);
  used = count * packet;
  return message;
}

// Each iteration frames one message with the core's step; the handler only
// adds up the first byte of each packet, as the least a consumer reads.
void FramingCore(benchmark::State& state, uint32_t packet) {
  uint32_t size = 0;
  std::vector<uint8_t> message = FramedMessage(packet, size);
  alignas(8) static uint8_t buffer[IPC_MAX_PACKET];
  unsigned long sum = 0;
  for (auto _ : state) {
    std::memcpy(buffer, message.data(), size);
    uint32_t used = size;
    auto start = Clock::now();
    ScanIpcBuffer(buffer, used, [&sum](const uint8_t* at, uint32_t) { sum += at[4]; });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (used != 0) state.SkipWithError("a packet was left unframed");
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * (size / packet));
}

// The same walk as a bare cursor: read each length, touch the packet, move on.
void FramingBaseline(benchmark::State& state, uint32_t packet) {
  uint32_t size = 0;
  std::vector<uint8_t> message = FramedMessage(packet, size);
  alignas(8) static uint8_t buffer[IPC_MAX_PACKET];
  unsigned long sum = 0;
  for (auto _ : state) {
    std::memcpy(buffer, message.data(), size);
    auto start = Clock::now();
    uint32_t offset = 0;
    while (size - offset >= IPC_HEADER_SIZE) {
      uint32_t length;
      std::memcpy(&length, buffer + offset, sizeof length);
      if (length < IPC_HEADER_SIZE || size - offset < length) break;
      sum += buffer[offset + 4];
      offset += length;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (offset != size) state.SkipWithError("a packet was left unscanned");
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * (size / packet));
}

struct Pair {
  std::string Path;
  std::string Core;
  std::string Baseline;
  double Target;
};

// Collects the medians that Google Benchmark reports.
class MedianCollector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      auto rate = run.counters.find("items_per_second");
      if (rate != run.counters.end()) Rates[run.run_name.function_name] = rate->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> Rates;
};

}  // namespace

int main(int argc, char** argv) {
  // As the core's own entry does, so that the core's paths run as on the unit.
  ReserveHeapSlack();
  std::vector<char*> arguments;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--cross") {
      Placement.Cross = true;
    } else {
      arguments.push_back(argv[i]);
    }
  }
  if (isatty(STDOUT_FILENO)) {
    fprintf(stderr,
            "note: standard output is a terminal, so the core writes console lines for log records;\n"
            "      pipe the output (| cat) to time the core as it runs on the unit\n");
  }

  std::vector<Pair> pairs;
  auto registerOne = [](const std::string& name, auto function) {
    benchmark::RegisterBenchmark(name.c_str(), function)->UseManualTime()->Unit(benchmark::kMicrosecond);
  };
  auto add = [&](const std::string& path, double target, auto core, auto baseline) {
    registerOne(path + "/core", core);
    registerOne(path + "/baseline", baseline);
    pairs.push_back({path, path + "/core", path + "/baseline", target});
  };
  for (std::size_t payload : {std::size_t(0), std::size_t(1024), std::size_t(65536)}) {
    std::string path = "queued event to Write, " + std::to_string(payload) + " B";
    add(
        path, 0.9, [payload](benchmark::State& s) { QueuedEventCore(s, payload); },
        [payload](benchmark::State& s) { QueuedEventBaseline(s, payload); });
  }
  add("log record at level 50 to Write", 0.9, LogRecordCore, LogRecordBaseline);
  add("request event starting a reader thread", 0.9, RequestThreadCore, RequestThreadBaseline);

  // Scaling: each case against the smallest one, measured in the same run
  // (the baseline column holds the smallest case).
  auto scaled = [&](const std::string& path, const std::string& smallest, double target, auto core) {
    registerOne(path, core);
    pairs.push_back({path, path, smallest, target});
  };
  const std::string onePlugin = "queued 0 B, 1 plugin loaded";
  registerOne(onePlugin, [](benchmark::State& s) { QueuedEventCore(s, 0); });
  for (int loaded : {10, 100}) {
    for (bool last : {false, true}) {
      Setting setting;
      setting.Tiny = loaded - 1;
      setting.SinkLast = last;
      scaled("queued 0 B, " + std::to_string(loaded) + " plugins, routed to " + (last ? "last" : "first"), onePlugin,
             0.8, [setting](benchmark::State& s) { QueuedEventCore(s, 0, setting); });
    }
  }
  const std::string oneProducer = "queued 0 B, 1 producer thread";
  registerOne(oneProducer, [](benchmark::State& s) { ProducerThreadsCore(s, 1); });
  for (int producers : {4, 16}) {
    scaled("queued 0 B, " + std::to_string(producers) + " producer threads", oneProducer, 0.8,
           [producers](benchmark::State& s) { ProducerThreadsCore(s, producers); });
  }
  const std::string noHolds = "queued 0 B, no holds outstanding";
  registerOne(noHolds, [](benchmark::State& s) { QueuedEventCore(s, 0); });
  for (std::size_t holds : {std::size_t(10000), std::size_t(100000)}) {
    Setting setting;
    setting.Holds = holds;
    scaled("queued 0 B, " + std::to_string(holds) + " holds outstanding", noHolds, 0.9,
           [setting](benchmark::State& s) { QueuedEventCore(s, 0, setting); });
  }
  for (uint32_t packet : {16u, 64u, 1024u}) {
    std::string path = "framing 64 KiB of " + std::to_string(packet) + " B packets";
    add(
        path, packet == 16 ? 0.5 : 0.9, [packet](benchmark::State& s) { FramingCore(s, packet); },
        [packet](benchmark::State& s) { FramingBaseline(s, packet); });
  }

  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  MedianCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  std::vector<bench::Row> rows;
  for (const Pair& pair : pairs) {
    if (!collector.Rates.count(pair.Core) || !collector.Rates.count(pair.Baseline)) continue;
    rows.push_back(
        {pair.Path, "items/s", collector.Rates[pair.Core], collector.Rates[pair.Baseline], true, pair.Target});
  }
  bench::PrintTable(std::string("In process, ") + Placement.Name() + " (medians)", rows);
  return 0;
}
