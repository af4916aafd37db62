// Stopping the real core: the first stop request counts, later signals and
// stop packets change nothing, and a stop during start-up is kept.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "ConsoleText.h"
#include "CoreInstall.h"
#include "ProcessState.h"
#include "RecordingCore.h"
#include "Waits.h"

using namespace testing_support;

namespace {

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Position of the first call of `entry` (with `text`, for a Mark) in the log.
std::ptrdiff_t IndexOf(const std::vector<ProbeCall>& calls, const std::string& entry, const std::string& text = "") {
  auto found = std::find_if(calls.begin(), calls.end(), [&](const ProbeCall& call) {
    return call.Entry == entry && (text.empty() || call.Field("text") == text);
  });
  return found == calls.end() ? -1 : found - calls.begin();
}

struct StopCase {
  const char* Name;
  int Signal;  // 0: the parent's stop packet
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.Name; }

class LaterStopTest : public ::testing::TestWithParam<StopCase> {};

// The probe's Close takes two seconds; every kind of stop request arrives
// again while it runs. None of them may end the process or start a second
// shutdown.
TEST_P(LaterStopTest, RequestsDuringCloseChangeNothing) {
  CoreInstall install;
  install.AddProbe("slowclose.so", {{"id", "0x00010000"}, {"close.run", "sleep 2000; mark closed"}});
  CoreRun run(install);
  ASSERT_TRUE(run.Started());

  if (GetParam().Signal) {
    ASSERT_TRUE(run.Parent().Signal(GetParam().Signal));
  } else {
    ASSERT_TRUE(run.Parent().SendStop());
  }
  ASSERT_TRUE(WaitUntil([&] { return !install.CallsTo("slowclose.so", "Close").empty(); }, 20000));
  for (int signal : {SIGTERM, SIGINT, SIGQUIT, SIGTERM}) EXPECT_TRUE(run.Parent().Signal(signal));
  run.Parent().SendStop();
  // Otherwise the requests came too late to show anything.
  EXPECT_EQ(IndexOf(install.Calls("slowclose.so"), "Mark", "closed"), -1);

  auto status = run.Wait(30000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  std::vector<ProbeCall> calls = install.Calls("slowclose.so");
  EXPECT_EQ(install.CallsTo("slowclose.so", "Close").size(), 1u);
  EXPECT_EQ(install.CallsTo("slowclose.so", "Unload").size(), 1u);
  std::ptrdiff_t closed = IndexOf(calls, "Mark", "closed");
  ASSERT_NE(closed, -1);
  EXPECT_GT(IndexOf(calls, "Unload"), closed);
  std::string console = DrainedText(run.Out());
  EXPECT_EQ(Count(console, "stopping core version 19.03.6.152839..."), 1u) << console;
  EXPECT_EQ(Count(console, "sleeping for one minute"), 0u) << console;
}

INSTANTIATE_TEST_SUITE_P(RunSequence, LaterStopTest,
                         ::testing::Values(StopCase{"Sigterm", SIGTERM}, StopCase{"Sigint", SIGINT},
                                           StopCase{"Sigquit", SIGQUIT}, StopCase{"StopPacket", 0}),
                         [](const auto& info) { return std::string(info.param.Name); });

// SIGINT while the plugins load: the signal is held, becomes a stop request
// once the event loop runs, and the rest of the start-up still happens
// before the core shuts down normally.
TEST(RunSequence, SignalDuringPluginLoadingBecomesStopRequest) {
  CoreInstall install;
  install.AddProbe("slowload.so", {{"id", "0x00010000"}, {"load.run", "sleep 1500; mark loaded"}});
  CoreRun run(install);
  ASSERT_TRUE(WaitUntil([&] { return !install.CallsTo("slowload.so", "Load").empty(); }, 20000));
  ASSERT_TRUE(run.Parent().Signal(SIGINT));
  EXPECT_EQ(IndexOf(install.Calls("slowload.so"), "Mark", "loaded"), -1);

  auto status = run.Wait(30000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  std::vector<ProbeCall> calls = install.Calls("slowload.so");
  std::ptrdiff_t loaded = IndexOf(calls, "Mark", "loaded");
  std::ptrdiff_t opened = IndexOf(calls, "Open");
  std::ptrdiff_t closed = IndexOf(calls, "Close");
  std::ptrdiff_t unloaded = IndexOf(calls, "Unload");
  ASSERT_NE(loaded, -1);
  EXPECT_GT(opened, loaded);
  EXPECT_GT(closed, opened);
  EXPECT_GT(unloaded, closed);
  std::string console = DrainedText(run.Out());
  std::size_t started = console.find("successfully started core version 19.03.6.152839");
  std::size_t stopping = console.find("stopping core version 19.03.6.152839...");
  ASSERT_NE(started, std::string::npos) << console;
  ASSERT_NE(stopping, std::string::npos) << console;
  EXPECT_LT(started, stopping);
}

// After the pipe is lost the core waits a minute with its plugins open;
// signals during that minute neither end the process nor cut the wait.
TEST(RunSequence, SlowSignalsDuringGraceMinuteNeitherEndNorShortenIt) {
  CoreInstall install;
  install.AddProbe("watch.so", {{"id", "0x00010000"}});
  CoreRun run(install);
  ASSERT_TRUE(run.Started());
  run.Parent().CloseLink();
  ASSERT_TRUE(run.Out().WaitFor("sleeping for one minute to allow active watchdogs to expire...", 20000));
  ASSERT_TRUE(run.Out().WaitFor("stopping core version", 20000));
  // Signals keep coming for a while, well inside the minute, so that some
  // of them interrupt the sleep itself; the plugins must stay open.
  const int signals[] = {SIGTERM, SIGINT, SIGQUIT};
  bool closedEarly = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(12);
  for (int n = 0; !closedEarly && std::chrono::steady_clock::now() < until; ++n) {
    EXPECT_TRUE(run.Parent().Signal(signals[n % 3]));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    closedEarly = !install.CallsTo("watch.so", "Close").empty();
  }
  EXPECT_FALSE(closedEarly);
  EXPECT_FALSE(run.Wait(0).has_value());

  auto status = run.Wait(120000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(install.CallsTo("watch.so", "Close").size(), 1u);
  EXPECT_EQ(install.CallsTo("watch.so", "Unload").size(), 1u);
}

}  // namespace
