// The parent link over the core's life: the wait for the identity at
// start-up, the stop packet, and the loss of the pipe with its one-minute
// grace before the plugins are closed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "Builders.h"
#include "CleanStop.h"
#include "CoreInstall.h"
#include "ProbeCalls.h"
#include "Waits.h"

using namespace testing_support;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int LONG_MS = 20000;
constexpr uint32_t PROBE_ID = 0x00470000;
constexpr uint32_t LISTENER_ID = 0x00500000;

const char DISCONNECTED[] = "zidave ipc pipe disconnected";
const char SLEEPING[] = "sleeping for one minute to allow active watchdogs to expire...";

bool IsEntry(const ProbeCall& call, const char* entry) { return call.Entry == entry; }

std::size_t CountCalls(const CoreInstall& install, const std::string& file, const char* entry) {
  return install.CallsTo(file, entry).size();
}

TEST(ParentLinkLife, MissingIdentityDelaysOpeningByTheWaitOnly) {
  CoreInstall install;
  install.AddProbe("probe.so", {{"id", std::to_string(PROBE_ID)}});
  auto begun = Clock::now();
  CoreRun run(install);

  auto opened = WaitForCalls(
      install, "probe.so", [](const ProbeCall& call) { return IsEntry(call, "Open"); }, 1, 60000);
  auto waited = Clock::now() - begun;
  ASSERT_EQ(opened.size(), 1u);
  // The wait is ten seconds: it happened, and it ended by itself.
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_LE(waited, std::chrono::seconds(30));

  ASSERT_TRUE(run.Out().WaitFor("successfully started core version", LONG_MS));
  EXPECT_EQ(ReadFile(install.WorkDir() + "/plugins.xml").find("<Library"), std::string::npos);
  ExpectCleanStop(run);
}

// The identity may be handled before the start-up wait begins; it must end
// the wait all the same. Which thread wins varies, so many starts, several
// at once: a busy machine makes the early identity likelier.
TEST(ParentLinkLife, EarlyIdentityEndsTheWait) {
  constexpr int ROUNDS = 4;
  constexpr int CORES = 4;
  for (int round = 0; round < ROUNDS; ++round) {
    std::vector<std::unique_ptr<CoreInstall>> installs;
    std::vector<std::unique_ptr<CoreRun>> runs;
    for (int core = 0; core < CORES; ++core) {
      installs.push_back(std::make_unique<CoreInstall>());
      installs.back()->AddProbe("probe.so", {{"id", std::to_string(PROBE_ID)}});
    }
    auto begun = Clock::now();
    for (int core = 0; core < CORES; ++core) {
      runs.push_back(std::make_unique<CoreRun>(*installs[core]));
      ASSERT_TRUE(runs.back()->Parent().SendIdentity("zidave", "1.0"));
    }
    // When each core's plugin was opened, watched together.
    std::vector<std::optional<Clock::duration>> opened(CORES);
    auto deadline = begun + std::chrono::seconds(60);
    while (Clock::now() < deadline && std::count(opened.begin(), opened.end(), std::nullopt) > 0) {
      for (int core = 0; core < CORES; ++core) {
        if (!opened[core] && CountCalls(*installs[core], "probe.so", "Open") > 0) opened[core] = Clock::now() - begun;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int core = 0; core < CORES; ++core) {
      ASSERT_TRUE(opened[core].has_value()) << "round " << round << " core " << core << " never opened";
      EXPECT_LT(*opened[core], std::chrono::seconds(9))
          << "round " << round << " core " << core << " sat out the whole wait";
    }
    for (auto& run : runs) ExpectCleanStop(*run);
  }
}

TEST(ParentLinkLife, StopPacketEndsCoreWithStatusZero) {
  CoreInstall install;
  install.AddProbe("probe.so", {{"id", std::to_string(PROBE_ID)}});
  CoreRun run(install);
  ASSERT_TRUE(run.Started());

  // The stop packet ends the core, not the link: a packet behind it in the
  // same message is still handed on.
  Bytes message = Join({Packet(0, IPC_TYPE_STOP, ""), Packet(PROBE_ID << 4, 5, "behind the stop")});
  ASSERT_TRUE(run.Parent().SendRaw(message.data(), message.size()));
  EXPECT_EQ(run.Wait(LONG_MS), std::optional<int>(0));
  EXPECT_EQ(run.Stderr(), "");

  std::vector<ProbeCall> routed = IpcCalls(install, "probe.so");
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0].Bytes("data"), Packet(PROBE_ID << 4, 5, "behind the stop"));
  EXPECT_EQ(CountCalls(install, "probe.so", "Close"), 1u);
  EXPECT_EQ(CountCalls(install, "probe.so", "Unload"), 1u);
  EXPECT_TRUE(run.Out().WaitFor("stopping core version", LONG_MS));
  EXPECT_EQ(CountLines(run.Out().Lines(), DISCONNECTED), 0u);
  EXPECT_EQ(CountLines(run.Out().Lines(), SLEEPING), 0u);
}

// A started core with a plugin and a log listener whose parent then closes
// its end of the pipe.
class PipeLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Install.AddProbe("probe.so", {{"id", std::to_string(PROBE_ID)}});
    Install.AddProbe("listen.so", ListenerConfig(LISTENER_ID));
    Run = std::make_unique<CoreRun>(Install);
    ASSERT_TRUE(Run->Started());
    Lost = Clock::now();
    Run->Parent().CloseLink();
    ASSERT_TRUE(Run->Out().WaitFor(SLEEPING, LONG_MS));
  }

  CoreInstall Install;
  std::unique_ptr<CoreRun> Run;
  Clock::time_point Lost;
};

TEST_F(PipeLossTest, LogsTheLossAndKeepsPluginsOpen) {
  std::vector<std::string> lines = Run->Out().Lines();
  EXPECT_EQ(CountLines(lines, DISCONNECTED), 1u);
  EXPECT_EQ(CountLines(lines, SLEEPING), 1u);
  auto disconnected = std::find_if(
      lines.begin(), lines.end(), [](const std::string& line) { return line.find(DISCONNECTED) != std::string::npos; });
  auto sleeping = std::find_if(lines.begin(), lines.end(),
                               [](const std::string& line) { return line.find(SLEEPING) != std::string::npos; });
  EXPECT_LT(disconnected - lines.begin(), sleeping - lines.begin());
  // Both travel to plugins as errors before the dispatch loop ends.
  EXPECT_EQ(LoggedLevels(Install, "listen.so", DISCONNECTED, 1, LONG_MS), std::vector<long long>{LOG_LEVEL_ERROR});
  EXPECT_EQ(LoggedLevels(Install, "listen.so", SLEEPING, 1, LONG_MS), std::vector<long long>{LOG_LEVEL_ERROR});

  // The stop is under way, but the plugins stay open through the grace.
  ASSERT_TRUE(Run->Out().WaitFor("stopping core version", LONG_MS));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_FALSE(Run->Wait(0).has_value()) << "the core ended during its grace minute";
  EXPECT_EQ(CountCalls(Install, "probe.so", "Close"), 0u);
  EXPECT_EQ(CountCalls(Install, "probe.so", "Unload"), 0u);
  EXPECT_EQ(Run->Stderr(), "");
}

TEST_F(PipeLossTest, SlowClosesAndUnloadsAfterOneMinute) {
  ASSERT_TRUE(Run->Out().WaitFor("stopping core version", LONG_MS));
  // Neither a stop signal nor a second one cuts the grace short.
  ASSERT_TRUE(Run->Parent().Signal(SIGTERM));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(Run->Parent().Signal(SIGTERM));

  std::optional<int> status = Run->Wait(180000);
  auto graced = Clock::now() - Lost;
  ASSERT_EQ(status, std::optional<int>(0));
  EXPECT_EQ(Run->Stderr(), "");
  EXPECT_GE(graced, std::chrono::seconds(58));
  EXPECT_EQ(CountCalls(Install, "probe.so", "Close"), 1u);
  EXPECT_EQ(CountCalls(Install, "probe.so", "Unload"), 1u);
}

}  // namespace
