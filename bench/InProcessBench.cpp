// The core's in-process paths against the least code that does the same
// work, each pair interleaved in one run:
//   queued events from a plugin thread to one plugin's Write
//     against (a) a producer handing 184-byte records to a consumer thread
//     through a mutex, a deque and a condition variable, with
//     malloc + memcpy + free of the payload
//   log records at level 50 to a log-accepting plugin, against (a)
//   request events that each start a reader thread
//     against (d) std::thread create + detach
// Prints Google Benchmark's own report, then the table of medians.
//   bench_inprocess [--cross] [benchmark options]
#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "RecordingCore.h"
#include "core/Core.h"
#include "core/Logging.h"
#include "core/PluginCalls.h"
#include "eventbus/MatchWord.h"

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
// dispatch loop on a thread of its own.
class CoreUnderTest {
 public:
  explicit CoreUnderTest(const std::map<std::string, std::string>& sink) {
    bench::AddBenchPlugin(Files, "sink", sink);
    // The core's own paths, nothing recorded; named "core" as Initialize
    // would.
    testing_support::RecordingCore::Options options;
    options.ExecutablePath = Files.CorePath();
    options.Record = false;
    Core = std::make_unique<testing_support::RecordingCore>(options);
    Core->LoadPlugins();
    Core->OpenPlugins();
    Counter = static_cast<std::atomic<unsigned long>*>(dlsym(Core->Plugins.at(0).Handle, "BenchCounter"));
    Dispatch = std::thread([this] {
      bench::PinThread(Placement.ConsumerCpu());
      // As in the running core, the loop records every call it makes.
      ThreadSlot slot("dispatch");
      BoundThreadSlot bound(&slot);
      Core->DispatchLoop();
    });
  }

  ~CoreUnderTest() {
    Core->RequestStop();
    Dispatch.join();
    Core->ClosePlugins();
    Core->UnloadPlugins();
  }

  const std::atomic<unsigned long>& Count() const { return *Counter; }

 private:
  testing_support::CoreInstall Files;
  std::unique_ptr<testing_support::RecordingCore> Core;
  std::atomic<unsigned long>* Counter = nullptr;
  std::thread Dispatch;
};

// Baseline (a): the least code that hands records to another thread.
class Handoff {
 public:
  Handoff() {
    Consumer = std::thread([this] {
      bench::PinThread(Placement.ConsumerCpu());
      std::unique_lock<std::mutex> lock(Mutex);
      for (;;) {
        while (Queue.empty() && !Stopping) Condition.wait(lock);
        if (Queue.empty()) return;
        _EventParmsIn record = Queue.front();
        Queue.pop_front();
        lock.unlock();
        std::free(record.Data);
        Counter.fetch_add(1, std::memory_order_release);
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

 private:
  std::mutex Mutex;
  std::condition_variable Condition;
  std::deque<_EventParmsIn> Queue;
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

void QueuedEventCore(benchmark::State& state, std::size_t payload) {
  CoreUnderTest core({{"id", Hex(SINK_ID)}, {"mask3", Hex(DispatchMatchWord(BENCH_TYPE))}, {"writes", "1"}});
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

void RequestThreadBaseline(benchmark::State& state) {
  std::atomic<unsigned long> counter{0};
  TimeBatches(state, counter, 256, [&](int) {
    std::thread([&counter] { counter.fetch_add(1, std::memory_order_release); }).detach();
  });
  // Detached threads may still be leaving; the counter must outlive them.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
  std::vector<char*> arguments;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--cross") {
      Placement.Cross = true;
    } else {
      arguments.push_back(argv[i]);
    }
  }
  if (isatty(STDOUT_FILENO)) {
    fprintf(stderr, "note: standard output is a terminal, so the core writes console lines for log records;\n"
                    "      pipe the output (| cat) to time the core as it runs on the unit\n");
  }

  std::vector<Pair> pairs;
  auto add = [&](const std::string& path, double target, auto core, auto baseline) {
    benchmark::RegisterBenchmark((path + "/core").c_str(), core)->UseManualTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((path + "/baseline").c_str(), baseline)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    pairs.push_back({path, path + "/core", path + "/baseline", target});
  };
  for (std::size_t payload : {std::size_t(0), std::size_t(1024), std::size_t(65536)}) {
    std::string path = "queued event to Write, " + std::to_string(payload) + " B";
    double target = payload == 65536 ? 0.9 : 0.8;
    add(path, target, [payload](benchmark::State& s) { QueuedEventCore(s, payload); },
        [payload](benchmark::State& s) { QueuedEventBaseline(s, payload); });
  }
  add("log record at level 50 to Write", 0.8, LogRecordCore, LogRecordBaseline);
  add("request event starting a reader thread", 0.8, RequestThreadCore, RequestThreadBaseline);

  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  MedianCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  std::vector<bench::Row> rows;
  for (const Pair& pair : pairs) {
    if (!collector.Rates.count(pair.Core) || !collector.Rates.count(pair.Baseline)) continue;
    rows.push_back({pair.Path, "items/s", collector.Rates[pair.Core], collector.Rates[pair.Baseline], true, pair.Target});
  }
  bench::PrintTable(std::string("In process, ") + Placement.Name() + " (medians)", rows);
  return 0;
}
