// A stop meets events in flight: the real core with probe plugins under a
// real parent. A stop must neither hang on a reply that waits for a kept
// block nor drop an event it has answered RESULT_OK.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CoreInstall.h"
#include "dvrcore/plugin.h"

using namespace testing_support;

namespace {

constexpr int LONG_MS = 20000;
constexpr uint32_t REQUEST_ID = 5;

// The calls of `file` that `match` accepts, once there are `count` of them
// or `timeoutMs` has passed.
std::vector<ProbeCall> CallsWhen(const CoreInstall& install, const std::string& file,
                                 const std::function<bool(const ProbeCall&)>& match, std::size_t count,
                                 int timeoutMs = LONG_MS) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::vector<ProbeCall> found;
    for (ProbeCall& call : install.Calls(file)) {
      if (match(call)) found.push_back(std::move(call));
    }
    if (found.size() >= count || std::chrono::steady_clock::now() >= deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool IsReplyResult(const ProbeCall& call) {
  return call.Entry == "Result" && call.Field("command") == "event" && call.Number("request") == REQUEST_ID;
}

struct KeeperCase {
  const char* Name;
  const char* Releases;  // the keeper's entry point that gives the block back
};

void PrintTo(const KeeperCase& param, std::ostream* os) { *os << param.Name; }

class StopWithWaitingReplyTest : public ::testing::TestWithParam<KeeperCase> {};

// A parent packet makes a-asker.so raise a request; b-reader.so answers it
// twice with data, and c-keeper.so keeps the first answer's block until it
// is closed or unloaded, so the second answer waits for it when the stop
// comes. The names put the reader's unload, which waits for its request
// thread, before the keeper's.
TEST_P(StopWithWaitingReplyTest, StopRefusesTheWaitingReplyAndDeliversWhatItAccepted) {
  CoreInstall install;
  install.AddProbe("a-asker.so", {{"id", "0x00610000"},
                                  {"ipc.run", "event 0x40 0x10 source=0 request=" + std::to_string(REQUEST_ID)}});
  install.AddProbe("b-reader.so", {{"id", "0x00620000"},
                                   {"reader", "1"},
                                   {"mask6", std::to_string(REQUEST_MATCH_WORD(0x10))},
                                   {"request.run",
                                    "event 0x80 0x20 request=current size=8; mark second; "
                                    "event 0x80 0x20 request=current size=8"}});
  install.AddProbe("c-keeper.so", {{"id", "0x00630000"},
                                   {"writes", "1"},
                                   {"mask7", std::to_string(DISPATCH_MATCH_WORD(0x20))},
                                   {"write.hold", "1"},
                                   {std::string(GetParam().Releases) + ".run", "release"}});
  CoreRun run(install);
  ASSERT_TRUE(run.Started());

  ASSERT_TRUE(run.Parent().SendPacket(0x06100000, 1, "ask"));
  auto isSecond = [](const ProbeCall& call) { return call.Entry == "Mark" && call.Field("text") == "second"; };
  ASSERT_EQ(CallsWhen(install, "b-reader.so", isSecond, 1).size(), 1u);
  auto isKept = [](const ProbeCall& call) { return call.Entry == "Write" && call.Number("RequestID") == REQUEST_ID; };
  ASSERT_EQ(CallsWhen(install, "c-keeper.so", isKept, 1).size(), 1u);
  // Gives the second answer time to start waiting for the kept block.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto stopped = std::chrono::steady_clock::now();
  std::optional<int> status = run.Stop(LONG_MS);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  ASSERT_EQ(status, std::optional<int>(0)) << "the stop hung for " << seconds << " s";
  RecordProperty("seconds_to_exit", std::to_string(seconds));
  EXPECT_EQ(run.Stderr(), "");

  std::vector<ProbeCall> results = CallsWhen(install, "b-reader.so", IsReplyResult, 2, 0);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Number("result"), RESULT_OK);
  EXPECT_EQ(results[1].Number("result"), RESULT_REFUSED) << "the waiting answer is refused at the stop";
  // Every answer the core accepted reached the keeper.
  EXPECT_EQ(CallsWhen(install, "c-keeper.so", isKept, 0, 0).size(), 1u);
  EXPECT_EQ(install.CallsTo("b-reader.so", "Unload").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Stop, StopWithWaitingReplyTest,
                         ::testing::Values(KeeperCase{"KeptUntilUnload", "unload"},
                                           KeeperCase{"KeptUntilClose", "close"}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Producers raise events as fast as they can while the stop arrives: the
// events answered RESULT_OK are exactly the ones delivered, in order.
TEST(Stop, EveryAcceptedEventIsDeliveredWhileProducersRace) {
  constexpr unsigned COUNT = 20000;
  CoreInstall install;
  const std::vector<std::pair<std::string, uint32_t>> producers = {{"bare.so", 0x00610000}, {"data.so", 0x00620000}};
  for (const auto& [file, id] : producers) {
    std::string size = file == "data.so" ? " size=16" : "";
    install.AddProbe(file, {{"id", std::to_string(id)},
                            {"worker", "1"},
                            {"worker.run",
                             "waitfile go; event 0x80 0x20 numbered=1 quiet=1 count=" + std::to_string(COUNT) + size}});
  }
  install.AddProbe("listener.so",
                   {{"id", "0x00630000"}, {"writes", "1"}, {"mask7", std::to_string(DISPATCH_MATCH_WORD(0x20))}});
  CoreRun run(install);
  ASSERT_TRUE(run.Started());

  WriteFile(install.PluginDir() + "/go", "");
  auto isRaising = [](const ProbeCall& call) { return call.Entry == "WaitFile"; };
  ASSERT_EQ(CallsWhen(install, "bare.so", isRaising, 1).size(), 1u);
  ASSERT_EQ(run.Stop(LONG_MS), std::optional<int>(0));
  EXPECT_EQ(run.Stderr(), "");

  std::vector<ProbeCall> delivered = install.CallsTo("listener.so", "Write");
  for (const auto& [file, id] : producers) {
    std::vector<ProbeCall> raised = CallsWhen(
        install, file, [](const ProbeCall& c) { return c.Entry == "Raised"; }, 1, 0);
    ASSERT_EQ(raised.size(), 1u) << file;
    long long accepted = raised[0].Number("ok");
    EXPECT_EQ(accepted + raised[0].Number("refused"), COUNT) << file;
    // Accepted events are the first ones; after the stop every one is refused.
    std::vector<uint32_t> numbers;
    for (const ProbeCall& call : delivered) {
      if (call.Number("Source") == id) numbers.push_back(call.WordAt("raw", offsetof(_WriteParmsIn, Parameter)));
    }
    ASSERT_EQ(static_cast<long long>(numbers.size()), accepted) << file;
    for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], i) << file;
  }
}

}  // namespace
