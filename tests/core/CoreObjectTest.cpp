// The core object in this process: TheCore, log records reaching LogLine,
// stop requests, Initialize, and what destruction prints.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleText.h"
#include "CoreInstall.h"
#include "ProcessState.h"
#include "RecordingCore.h"
#include "Waits.h"
#include "core/Logging.h"

using namespace testing_support;

namespace {

_EventParmsIn LogRecord(uint32_t source, uint32_t level, const char* text) {
  _EventParmsIn record;
  std::memset(&record, 0, sizeof record);
  record.Size = sizeof record;
  record.Version = PARMS_VERSION;
  record.Length = static_cast<uint32_t>(std::strlen(text) + 1);
  record.Data = const_cast<char*>(text);
  record.Source = source;
  record.Kind = EVENT_LOG;
  record.TypeCode = TYPE_LOG_TEXT;
  record.Level = level;
  return record;
}

// A descriptor number that is not open.
int ClosedDescriptor() {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(fd);
  return fd;
}

std::size_t Count(const std::vector<std::string>& texts, const std::string& text) {
  return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
}

const char START_LINE[] = "successfully started core version 19.03.6.152839";
const char STOP_LINE[] = "stopping core version 19.03.6.152839...";

// Each construction points TheCore at the new object, whatever it pointed
// at before, and destruction leaves it there.
TEST(CoreObject, ConstructionSetsTheCoreWhichStaysAfterDestruction) {
  RecordingCore first;
  EXPECT_EQ(TheCore, &first);
  auto second = std::make_unique<RecordingCore>();
  dvrcore* address = second.get();
  EXPECT_EQ(TheCore, address);

  char text[] = "for the newest core";
  _EventParmsIn record = LogRecord(0x00010000, LOG_LEVEL_DEBUG, text);
  _EventParmsOut out = {sizeof out, PARMS_VERSION, RESULT_OK};
  FlatPluginEvent(&record, &out);
  EXPECT_EQ(second->Texts(), std::vector<std::string>{text});
  EXPECT_TRUE(first.Texts().empty());

  second.reset();
  EXPECT_EQ(TheCore, address);
}

struct LogRecordCase {
  const char* Name;
  uint32_t Level;
  bool StopFirst;  // a stop has been requested before the record arrives
  bool Queued;     // the record travels on to the dispatch loop
  int32_t Result;  // out->Result afterwards; pre-set to UNTOUCHED
};

void PrintTo(const LogRecordCase& c, std::ostream* os) { *os << c.Name; }

constexpr int32_t UNTOUCHED = 77;

class LogRecordTest : public ::testing::TestWithParam<LogRecordCase> {};

// FlatPluginEvent reaches the newest core, whose LogLine sees every log
// record; level 0 goes no further, other levels are copied and queued
// until a stop is requested.
TEST_P(LogRecordTest, FlatPluginEventShowsItToLogLine) {
  RecordingCore core;
  if (GetParam().StopFirst) core.RequestStop();
  char text[] = "a line from a plugin";
  _EventParmsIn record = LogRecord(0x00010000, GetParam().Level, text);
  _EventParmsOut out = {sizeof out, PARMS_VERSION, UNTOUCHED};
  EXPECT_EQ(FlatPluginEvent(&record, &out), 0);

  std::vector<LoggedLine> lines = core.Logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Module, 0x00010000u);
  EXPECT_EQ(lines[0].Level, GetParam().Level);
  EXPECT_EQ(lines[0].Text, text);
  EXPECT_EQ(out.Result, GetParam().Result);
  ASSERT_EQ(core.EventQueue.size(), GetParam().Queued ? 1u : 0u);
  if (GetParam().Queued) {
    // The text lives on the caller's stack: the queue holds a copy.
    const _EventParmsIn& queued = core.EventQueue.front();
    EXPECT_NE(queued.Data, static_cast<void*>(text));
    std::memset(text, 'X', sizeof text - 1);
    EXPECT_STREQ(static_cast<const char*>(queued.Data), "a line from a plugin");
    EXPECT_EQ(queued.Level, GetParam().Level);
  }
}

INSTANTIATE_TEST_SUITE_P(CoreObject, LogRecordTest,
                         ::testing::Values(LogRecordCase{"DebugStaysOnConsole", 0, false, false, UNTOUCHED},
                                           LogRecordCase{"InfoTravelsOn", 25, false, true, RESULT_OK},
                                           LogRecordCase{"ErrorTravelsOn", 100, false, true, RESULT_OK},
                                           LogRecordCase{"StoppingRefusesButShows", 25, true, false, RESULT_REFUSED},
                                           LogRecordCase{"StoppingDebugUntouched", 0, true, false, UNTOUCHED}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Initialize works on the process it runs in. Run as root under a root
// parent it changes no user, group or capability; the guard restores the
// rest.
class InProcessInitializeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0 || ParentUid() != 0) {
      GTEST_SKIP() << "Initialize would change this process's user or capabilities";
    }
  }
  ProcessStateGuard Guard;
};

enum class Descriptor { NONE, SOCKET, PIPE, CLOSED };

struct InitializeCase {
  const char* Name;
  Descriptor Kind;
  bool Succeeds;
};

void PrintTo(const InitializeCase& c, std::ostream* os) { *os << c.Name; }

class InitializeTest : public InProcessInitializeTest, public ::testing::WithParamInterface<InitializeCase> {};

TEST_P(InitializeTest, RegistersCoreAndAdoptsDescriptor) {
  int fd = -1;
  int other = -1;  // the far end, kept by the test
  switch (GetParam().Kind) {
    case Descriptor::NONE:
      break;
    case Descriptor::SOCKET: {
      int pair[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
      fd = pair[0];
      other = pair[1];
      break;
    }
    case Descriptor::PIPE: {
      int ends[2];
      ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
      fd = ends[0];
      other = ends[1];
      break;
    }
    case Descriptor::CLOSED:
      fd = ClosedDescriptor();
      break;
  }
  {
    RecordingCore core;
    core.ModuleNames.Set(CORE_MODULE_ID, "stale");
    umask(022);
    EXPECT_EQ(core.Initialize(fd), GetParam().Succeeds);

    EXPECT_EQ(core.ModuleNames.Find(CORE_MODULE_ID), "core");
    mode_t mask = umask(022);
    EXPECT_EQ(mask, 077u);
    EXPECT_EQ(core.IpcSocket.is_open(), GetParam().Succeeds && fd != -1);
    EXPECT_EQ(core.ParentLinked.load(), GetParam().Succeeds && fd != -1);
    if (GetParam().Succeeds) {
      EXPECT_TRUE(core.Logged().empty());
    } else {
      std::vector<LoggedLine> lines = core.Logged();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].Module, CORE_MODULE_ID);
      EXPECT_EQ(lines[0].Level, LOG_LEVEL_ERROR);
      EXPECT_EQ(lines[0].Text, "failed to open ipc pipe");
    }
  }
  // The core owned the adopted descriptor and closed it with its socket.
  if (GetParam().Kind == Descriptor::SOCKET || GetParam().Kind == Descriptor::PIPE) {
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  }
  if (other >= 0) close(other);
}

INSTANTIATE_TEST_SUITE_P(CoreObject, InitializeTest,
                         ::testing::Values(InitializeCase{"NoParentLink", Descriptor::NONE, true},
                                           InitializeCase{"SocketEnd", Descriptor::SOCKET, true},
                                           // The kind of descriptor is not checked.
                                           InitializeCase{"PipeEnd", Descriptor::PIPE, true},
                                           InitializeCase{"ClosedDescriptor", Descriptor::CLOSED, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

struct StopCase {
  const char* Name;
  bool BeforeStart;  // else from two threads at once once the core runs
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.Name; }

class StopRequestTest : public InProcessInitializeTest, public ::testing::WithParamInterface<StopCase> {};

// Two stop requests behave like one: Start runs its shutdown once and
// returns. A request made before Start is not lost.
TEST_P(StopRequestTest, TwoRequestsStopOnce) {
  TempDir dir;
  boost::filesystem::create_directories(dir.Path() + "/bin/plugins");
  boost::filesystem::create_directories(dir.Path() + "/work");
  ASSERT_EQ(chdir((dir.Path() + "/work").c_str()), 0);  // the documents go here
  RecordingCore core(dir.Path() + "/bin/dvrcore");
  ASSERT_TRUE(core.Initialize(-1));

  if (GetParam().BeforeStart) {
    core.RequestStop();
    core.RequestStop();
  }
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    core.Start();
    returned = true;
  });
  if (!GetParam().BeforeStart) {
    if (!WaitUntil([&] { return Count(core.Texts(), START_LINE) == 1; }, 20000)) {
      core.RequestStop();
      core.QueueCondition.SignalAll();
      runner.join();
      FAIL() << "the core did not start";
    }
    std::thread first([&] { core.RequestStop(); });
    std::thread second([&] { core.RequestStop(); });
    first.join();
    second.join();
  }
  bool stopped = WaitUntil([&] { return returned.load(); }, 30000);
  if (!stopped) {
    // Lets the runner end, so that the failure is reported.
    core.RequestStop();
    core.QueueCondition.SignalAll();
  }
  runner.join();
  ASSERT_TRUE(stopped) << "Start did not return after the stop requests";

  EXPECT_TRUE(core.StopRequested.load());
  std::vector<std::string> texts = core.Texts();
  EXPECT_EQ(Count(texts, START_LINE), 1u);
  EXPECT_EQ(Count(texts, STOP_LINE), 1u);
  auto start = std::find(texts.begin(), texts.end(), START_LINE);
  auto stop = std::find(texts.begin(), texts.end(), STOP_LINE);
  EXPECT_LT(start, stop);
}

INSTANTIATE_TEST_SUITE_P(CoreObject, StopRequestTest,
                         ::testing::Values(StopCase{"BeforeStart", true},
                                           StopCase{"FromTwoThreadsWhileRunning", false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// What a core prints while it is destroyed can only be seen on a terminal,
// and whether standard output is one is settled once per process. So each
// scenario runs in a fresh copy of this program (a threadsafe death test)
// whose standard output is a pseudo-terminal; the child writes what the
// terminal received to standard error as "console<...>".
[[noreturn]] void RunOnConsole(void (*scenario)()) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(3);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  if (slave < 0) _exit(3);
  termios mode;
  tcgetattr(slave, &mode);
  cfmakeraw(&mode);
  tcsetattr(slave, TCSANOW, &mode);
  fflush(stdout);
  dup2(slave, STDOUT_FILENO);

  scenario();

  fflush(stdout);
  fcntl(master, F_SETFL, O_NONBLOCK);
  std::string console;
  char buffer[4096];
  ssize_t got;
  while ((got = read(master, buffer, sizeof buffer)) > 0) console.append(buffer, static_cast<std::size_t>(got));
  fprintf(stderr, "console<%s>", console.c_str());
  exit(0);
}

// A block still held by the plugin 0x00010000 when the core goes.
void LeakedBlockScenario() {
  void* block = std::malloc(16);
  {
    RecordingCore core;
    if (!core.Initialize(-1)) _exit(4);
    core.Allocations.AddHold(block, 0x00010000);
  }
  std::free(block);
}

// The failed Initialize has already said what went wrong; the queued copy
// of that line is dropped without a word.
void FailedInitializeScenario() {
  RecordingCore core;
  if (core.Initialize(ClosedDescriptor())) _exit(4);
  if (core.Texts() != std::vector<std::string>{"failed to open ipc pipe"}) _exit(5);
}

class CoreDestructionDeathTest : public InProcessInitializeTest {
 protected:
  void SetUp() override {
    InProcessInitializeTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

// The report runs inside the destructor, after the subclass is gone: it is
// dvrcore::LogLine that prints it, magenta for level 0, named "core".
TEST_F(CoreDestructionDeathTest, LeakReportPrintsAsCoreAtLevelZero) {
  EXPECT_EXIT(RunOnConsole(LeakedBlockScenario), ::testing::ExitedWithCode(0),
              "console<\x1b\\[35m[0-9]{2}:[0-9]{2}:[0-9]{2}\x1b\\[36m core  \x1b\\[0m "
              "address 0x[0-9a-f]+ leaked by plugin 00010000\n>");
}

TEST_F(CoreDestructionDeathTest, FailedInitializeIsDestroyedSilently) {
  EXPECT_EXIT(RunOnConsole(FailedInitializeScenario), ::testing::ExitedWithCode(0), "console<>");
}

}  // namespace
