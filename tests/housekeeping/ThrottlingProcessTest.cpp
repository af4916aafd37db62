// A plugin that really takes more than 190 MiB drives the running core into
// throttling, unless core.xml switched throttling off.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CoreInstall.h"
#include "DocumentTexts.h"
#include "ProbeCalls.h"
#include "ProcessState.h"
#include "Waits.h"
#include "dvrcore/plugin.h"
#include "parentlink/ResidentMemory.h"

namespace {

using namespace testing_support;
using testing_support::CoreRun;
using testing_support::WriteFile;

const char LOW_TEXT[] = "available system memory is low, throttling video";

// The worker admits a gated stream with a sync point, takes 200 MiB, waits
// for the test's go and then raises the stream's next event and a new sync
// point. Routing flag 4 brings it the status documents.
class ThrottlingProcessTest : public ::testing::Test {
 protected:
  ThrottlingProcessTest() {
    install.AddProbe("hog.so", {{"id", "0x00770000"},
                                {"mask2", "0x2000010"},
                                {"writes", "1"},
                                {"worker", "1"},
                                {"worker.run",
                                 "event 1 0x1000000 sync=1;alloc 200;waitfile go;"
                                 "event 1 0x1000000;event 1 0x1000000 sync=1"}});
  }

  void Go() { WriteFile(install.PluginDir() + "/go", ""); }

  // The results of the worker's three gated events, in order.
  std::vector<long long> StreamResults() {
    std::vector<ProbeCall> results = WaitForCalls(
        install, "hog.so", [](const ProbeCall& call) { return call.Entry == "Result"; }, 3);
    std::vector<long long> numbers;
    for (const ProbeCall& result : results) numbers.push_back(result.Number("result"));
    return numbers;
  }

  bool Allocated() {
    std::vector<ProbeCall> allocs = WaitForCalls(
        install, "hog.so", [](const ProbeCall& call) { return call.Entry == "Alloc"; }, 1);
    return allocs.size() == 1 && allocs[0].Field("ok") == "1";
  }

  CoreInstall install;
};

TEST_F(ThrottlingProcessTest, LargeAllocationThrottlesGatedStreams) {
  CoreRun run(install);
  ASSERT_TRUE(StartedWithIdentity(run)) << run.Out().Text();
  ASSERT_TRUE(Allocated());
  EXPECT_GT(ResidentBytesOf(run.Parent().Pid()), RESIDENT_LIMIT);

  ASSERT_TRUE(run.Out().WaitFor(LOW_TEXT, WAIT_TIMEOUT_MS)) << run.Out().Text();
  std::vector<ProbeCall> statuses = WaitForCalls(
      install, "hog.so",
      [](const ProbeCall& call) { return StatusWrites()(call) && ParseStatusText(DataText(call)).Throttling == 1; }, 1);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].Number("Source"), CORE_MODULE_ID);

  Go();
  // Admitted before the allocation; then refused, sync point or not.
  EXPECT_EQ(StreamResults(), (std::vector<long long>{RESULT_OK, RESULT_THROTTLED, RESULT_THROTTLED}));
  EXPECT_EQ(run.Stop(), 0) << run.Stderr();
  // The memory stays high: one start of throttling, no end.
  std::vector<std::string> lines = run.Out().Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("core   ") + LOW_TEXT), 1) << run.Out().Text();
  EXPECT_EQ(run.Out().Text().find("not throttling video"), std::string::npos) << run.Out().Text();
}

TEST_F(ThrottlingProcessTest, DisabledThrottlingIgnoresLargeAllocation) {
  WriteFile(install.WorkDir() + "/core.xml", "<mDVR><Memory Throttling=\"0\"/></mDVR>");
  CoreRun run(install);
  ASSERT_TRUE(StartedWithIdentity(run)) << run.Out().Text();
  ASSERT_TRUE(Allocated());
  ASSERT_GT(ResidentBytesOf(run.Parent().Pid()), RESIDENT_LIMIT);
  // Nothing happens when the core does not look, so give it time to: with
  // throttling on, three seconds hold three memory checks.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  Go();
  EXPECT_EQ(StreamResults(), (std::vector<long long>{RESULT_OK, RESULT_OK, RESULT_OK}));
  EXPECT_EQ(run.Stop(), 0) << run.Stderr();
  EXPECT_EQ(run.Out().Text().find("throttling video"), std::string::npos) << run.Out().Text();
  // Not even the first status: it is sent only with throttling on.
  EXPECT_TRUE(CallsMatching(install, "hog.so", StatusWrites()).empty());
}

}  // namespace
