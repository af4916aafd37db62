// What the event bus does when the platform runs out: of memory for its copy
// of an event's data (the raiser is told RESULT_NO_MEMORY and nothing is
// queued, a gated stream loses the admission that event had won, request
// readers are still called, with no data but the length as given), and of
// threads (the plugin is named in an error line and skipped, nothing leaks).
// Each case runs in a child process that has had the resource taken away,
// so that this process keeps its own.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "EventBusFixture.h"
#include "eventbus/PluginThreads.h"

namespace testing_support {
namespace {

using Seen = std::vector<long long>;

constexpr uint32_t GATED_TYPE = TYPE_GATED_STREAM | 0x10;
constexpr bool NARROW = sizeof(void*) == 4;
// A 32-bit allocator refuses anything above PTRDIFF_MAX by itself; on a
// 64-bit host every 32-bit length fits, so the child's data segment is
// capped well below this length first.
constexpr uint32_t UNCOPYABLE_LENGTH = NARROW ? 0xFFFFFFF0u : 256u << 20;
constexpr uid_t NOBODY = 65534;

// The data segment in use, from /proc/self/status, in bytes.
rlim_t DataInUse() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 7, "VmData:") == 0) return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
  }
  return 0;
}

// Leaves the allocator short of UNCOPYABLE_LENGTH bytes.
bool TakeMemory() {
  if (NARROW) return true;
  rlim_t limit = DataInUse() + (32u << 20);
  rlimit cap{limit, limit};
  return setrlimit(RLIMIT_DATA, &cap) == 0;
}

// Leaves no room for another thread. A limit on the number of tasks binds
// only users without privileges, so root first becomes nobody.
bool TakeThreads() {
  if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) return false;
  rlimit none{0, 0};
  return setrlimit(RLIMIT_NPROC, &none) == 0;
}

bool LoggedError(RecordingCore& core, const std::string& start) {
  for (const LoggedLine& line : core.Logged()) {
    if (line.Module == CORE_MODULE_ID && line.Level == LOG_LEVEL_ERROR &&
        line.Text.compare(0, start.size(), start) == 0)
      return true;
  }
  return false;
}

class ResourceExhaustionTest : public EventBusTest {
 protected:
  void TearDown() override {
    if (Mapped) munmap(Mapped, UNCOPYABLE_LENGTH);
  }

  // Runs `body` in a child after `take` has taken a resource away and
  // returns what the child saw, one number per observation.
  Seen InChild(bool (*take)(), const std::function<Seen()>& body) {
    int channel[2];
    if (pipe(channel) != 0) return {};
    pid_t child = fork();
    if (child == 0) {
      close(channel[0]);
      alarm(30);  // a core that forgets a refused reader would hang the wait
      if (!take()) _exit(3);
      std::ostringstream seen;
      for (long long value : body()) seen << value << ' ';
      std::string text = seen.str();
      _exit(write(channel[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 4);
    }
    close(channel[1]);
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    std::istringstream values(text);
    Seen seen;
    for (long long value; values >> value;) seen.push_back(value);
    return seen;
  }

  // A readable block of UNCOPYABLE_LENGTH bytes that the allocator doesn't
  // have to provide, or on a 32-bit target a few bytes that are never read:
  // no copy of that length can be made there.
  const void* Uncopyable() {
    if (NARROW) return Small;
    void* block = mmap(nullptr, UNCOPYABLE_LENGTH, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    Mapped = block;
    return block;
  }

  char Small[8] = "payload";
  void* Mapped = nullptr;
};

// These allocators end the process on a failed allocation instead of
// returning null, so the core's answer can't be seen under them.
class DataCopyFailureTest : public ResourceExhaustionTest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a failed allocation aborts under this sanitizer";
#endif
  }
};

TEST_F(DataCopyFailureTest, QueuedEventIsAnsweredNoMemoryAndNothingIsQueued) {
  const void* source = Uncopyable();
  ASSERT_NE(source, nullptr);
  Seen seen = InChild(TakeMemory, [&] {
    long long result = Raise(Event(PLUGIN_A, EVENT_ROUTE_2, 0x10, source, UNCOPYABLE_LENGTH));
    long long queued = static_cast<long long>(Queued());
    // Data the core can copy: the same event then goes through.
    long long small = Raise(Event(PLUGIN_A, EVENT_ROUTE_2, 0x10, Small, sizeof Small));
    return Seen{result, queued, small, static_cast<long long>(Queued())};
  });
  EXPECT_EQ(seen, (Seen{RESULT_NO_MEMORY, 0, RESULT_OK, 1}));
}

TEST_F(DataCopyFailureTest, GatedEventLosesTheAdmissionItWon) {
  const void* source = Uncopyable();
  ASSERT_NE(source, nullptr);
  Seen seen = InChild(TakeMemory, [&] {
    Seen results;
    _EventParmsIn admitted = Event(PLUGIN_A, EVENT_ROUTE_1, GATED_TYPE, Small, sizeof Small);
    admitted.SyncPoint = 1;
    results.push_back(Raise(admitted));
    // A later event of the admitted stream whose copy fails ends the admission...
    _EventParmsIn uncopyable = Event(PLUGIN_A, EVENT_ROUTE_1, GATED_TYPE, source, UNCOPYABLE_LENGTH);
    results.push_back(Raise(uncopyable));
    _EventParmsIn next = Event(PLUGIN_A, EVENT_ROUTE_1, GATED_TYPE, Small, sizeof Small);
    results.push_back(Raise(next));
    // ...and a sync point whose copy fails admits nothing.
    uncopyable.SyncPoint = 1;
    results.push_back(Raise(uncopyable));
    results.push_back(Raise(next));
    results.push_back(static_cast<long long>(Queued()));
    return results;
  });
  EXPECT_EQ(seen, (Seen{RESULT_OK, RESULT_NO_MEMORY, RESULT_NOT_STARTED, RESULT_NO_MEMORY, RESULT_NOT_STARTED, 1}));
}

TEST_F(DataCopyFailureTest, RequestReaderIsCalledWithoutDataButWithTheLength) {
  const void* source = Uncopyable();
  ASSERT_NE(source, nullptr);
  FakePlugin& reader = AddPlugin(PLUGIN_B, {{6, ALL_BITS}}, ASYNC_READER);
  Seen seen = InChild(TakeMemory, [&] {
    long long result = Raise(Event(0, EVENT_LOG, TYPE_LOG_TEXT, source, UNCOPYABLE_LENGTH, 5));
    WaitForRequestReaders();
    std::vector<FakeCall> reads = reader.CallsTo("Read");
    if (reads.size() != 1) return Seen{result, static_cast<long long>(reads.size())};
    return Seen{result, 1, reads[0].Data == nullptr, reads[0].Length, reads[0].RequestID};
  });
  EXPECT_EQ(seen, (Seen{RESULT_OK, 1, 1, UNCOPYABLE_LENGTH, 5}));
}

using RefusedThreadTest = ResourceExhaustionTest;

TEST_F(RefusedThreadTest, RequestReaderIsSkippedNamedAndItsCopyFreed) {
  FakePlugin& refused = AddPlugin(PLUGIN_A, {{6, ALL_BITS}}, ASYNC_READER);
  Seen seen = InChild(TakeThreads, [&] {
    std::vector<char> data(BIG_BLOCK, 'r');
    HeapWatch heap;
    long long result = Raise(Event(0, EVENT_LOG, TYPE_LOG_TEXT, data.data(), BIG_BLOCK, 8));
    // Returns only once no reader is counted in: a refused one must not be.
    WaitForRequestReaders();
    return Seen{result, static_cast<long long>(refused.Calls().size()), heap.BlocksAlive(0),
                LoggedError(*Core, "failed to start request reader thread for plugin " + refused.Filename)};
  });
  EXPECT_EQ(seen, (Seen{RESULT_OK, 0, 0, 1}));
}

TEST_F(RefusedThreadTest, WorkerAndStandingReaderAreSkippedAndNamed) {
  FakePlugin& plugin = AddPlugin(PLUGIN_A, {}, ASYNC_READER);
  Seen seen = InChild(TakeThreads, [&] {
    PLUGININFO& info = Info(plugin);
    ProvideWorkerThread(info);
    StartAsyncReader(info);
    return Seen{info.WorkerThread.joinable(), info.ReaderThread.joinable(),
                static_cast<long long>(plugin.Calls().size()),
                LoggedError(*Core, "failed to start worker thread for plugin " + plugin.Filename + ": "),
                LoggedError(*Core, "failed to start reader thread for plugin " + plugin.Filename + ": ")};
  });
  EXPECT_EQ(seen, (Seen{0, 0, 0, 1, 1}));
}

}  // namespace
}  // namespace testing_support
