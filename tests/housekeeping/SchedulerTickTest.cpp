// One scheduler tick at a chosen wall-clock second: time-jump reports, the
// once-a-second memory check and the first status document.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "RecordingCore.h"
#include "parentlink/ResidentMemory.h"

namespace {

using testing_support::RecordingCore;

// All ticks are given as this second plus an offset, so the tests never depend on the real clock.
constexpr time_t WALL = 1700000000;

long CountOf(const std::vector<std::string>& trace, const std::string& entry) {
  return std::count(trace.begin(), trace.end(), entry);
}

// rfind starting at position 0 only matches at the start, so this keeps entries that begin with
// the prefix.
std::vector<std::string> TimeChanges(const std::vector<std::string>& trace) {
  std::vector<std::string> changes;
  for (const std::string& entry : trace) {
    if (entry.rfind("system time changed", 0) == 0) changes.push_back(entry);
  }
  return changes;
}

// The parameter says whether throttling is enabled. Each test gets a fresh RecordingCore on the
// test clock, so its previous-tick state starts empty.
class SchedulerTickTest : public ::testing::TestWithParam<bool> {
 protected:
  // This runs before any tick, because the first tick already behaves differently depending on the
  // flag.
  SchedulerTickTest() { Core.ThrottlingEnabled = GetParam(); }
  RecordingCore Core{RecordingCore::OnTestClock()};
};

// With throttling enabled, the first tick publishes "status 0" and then checks memory ("now")
// exactly once. With it disabled, the tick traces nothing and leaves the core unthrottled.
TEST_P(SchedulerTickTest, FirstTickPublishesStatusBeforeCheckingMemoryOnlyWhenEnabled) {
  Core.SchedulerTick(WALL);
  std::vector<std::string> trace = Core.TakeTrace();
  if (GetParam()) {
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ(trace[0], "status 0");
    EXPECT_EQ(trace[1], "now");
    EXPECT_EQ(CountOf(trace, "now"), 1);
  } else {
    // The message is only built when the check fails, which means the trace is non-empty, so
    // front() always has an element to return.
    EXPECT_TRUE(trace.empty()) << trace.front();
    EXPECT_FALSE(Core.Throttled);
  }
}

// Memory is checked on the first tick of each new second. For example, three ticks at WALL give 1,
// 0, 0, four at WALL+1 give 1, 0, 0, 0, and WALL+2 gives 1. With throttling disabled every count
// is 0.
TEST_P(SchedulerTickTest, ChecksMemoryOncePerWallClockSecond) {
  const std::vector<time_t> ticks = {WALL, WALL, WALL, WALL + 1, WALL + 1, WALL + 1, WALL + 1, WALL + 2};
  std::vector<long> checks;
  for (time_t wall : ticks) {
    Core.SchedulerTick(wall);
    checks.push_back(CountOf(Core.TakeTrace(), "now"));
  }
  const std::vector<long> expected =
      GetParam() ? std::vector<long>{1, 0, 0, 1, 0, 0, 0, 1} : std::vector<long>(ticks.size(), 0);
  EXPECT_EQ(checks, expected);
}

// Ticks at WALL, +2, +4 and +5 make steps of 2, 2 and 1. Each step is measured from the previous
// tick, not the first, and only steps of more than one second are reported, so two "2 seconds"
// messages are expected.
TEST_P(SchedulerTickTest, JumpIsMeasuredFromThePreviousTick) {
  for (time_t wall : {WALL, WALL + 2, WALL + 4, WALL + 5}) Core.SchedulerTick(wall);
  EXPECT_EQ(TimeChanges(Core.TakeTrace()),
            (std::vector<std::string>{"system time changed by 2 seconds", "system time changed by 2 seconds"}));
}

TEST_P(SchedulerTickTest, LaterTicksPublishNoStatusWhileMemoryIsFine) {
  // The readings here are the test process's own.
  ASSERT_FALSE(IsMemoryLow(ResidentBytes())) << "the test process itself is above the limit";
  // Over five consecutive seconds an enabled core publishes "status 0" only on the first tick,
  // checks memory once per second (five times), and never publishes "status 1" while memory stays
  // below the limit.
  for (time_t wall = WALL; wall < WALL + 5; ++wall) Core.SchedulerTick(wall);
  std::vector<std::string> trace = Core.TakeTrace();
  EXPECT_EQ(CountOf(trace, "status 0"), GetParam() ? 1 : 0);
  EXPECT_EQ(CountOf(trace, "status 1"), 0);
  EXPECT_EQ(CountOf(trace, "now"), GetParam() ? 5 : 0);
}

INSTANTIATE_TEST_SUITE_P(Throttling, SchedulerTickTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Enabled" : "Disabled";
                         });

// A wall-clock step between two ticks.
struct JumpCase {
  const char* Name;
  long Step;            // seconds from the first tick to the second
  const char* Message;  // what the second tick logs, or null
};

// Every jump is paired with throttling both enabled and disabled.
class TimeJumpTest : public ::testing::TestWithParam<std::tuple<JumpCase, bool>> {};

TEST_P(TimeJumpTest, ReportsStepsOfMoreThanOneSecondAndChecksMemoryOnAnyStep) {
  const JumpCase& jump = std::get<0>(GetParam());
  bool enabled = std::get<1>(GetParam());
  RecordingCore core(RecordingCore::OnTestClock());
  core.ThrottlingEnabled = enabled;
  core.SchedulerTick(WALL);
  // The first tick's trace is discarded, so only entries from the second tick are compared.
  core.TakeTrace();

  core.SchedulerTick(WALL + jump.Step);
  std::vector<std::string> trace = core.TakeTrace();
  std::vector<std::string> expected;
  if (jump.Message) expected.push_back(jump.Message);
  EXPECT_EQ(TimeChanges(trace), expected);
  // A second that differs, forwards or backwards, is a new second.
  EXPECT_EQ(CountOf(trace, "now"), enabled && jump.Step != 0 ? 1 : 0);
}

// A step of plus or minus one second goes unreported, while larger steps are logged with their
// sign. A step of zero is the only case that skips the memory check.
const JumpCase JUMPS[] = {
    {"SameSecond", 0, nullptr},
    {"OneSecondForward", 1, nullptr},
    {"TwoSecondsForward", 2, "system time changed by 2 seconds"},
    {"OneSecondBack", -1, nullptr},
    {"TwoSecondsBack", -2, "system time changed by -2 seconds"},
    {"HourBack", -3600, "system time changed by -3600 seconds"},
    {"DayForward", 86400, "system time changed by 86400 seconds"},
};

INSTANTIATE_TEST_SUITE_P(Steps, TimeJumpTest, ::testing::Combine(::testing::ValuesIn(JUMPS), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<JumpCase, bool>>& info) {
                           // Joining the jump name and the throttling state keeps all fourteen
                           // names unique.
                           return std::string(std::get<0>(info.param).Name) +
                                  (std::get<1>(info.param) ? "ThrottlingEnabled" : "ThrottlingDisabled");
                         });

// Two ticks on either side of the seconds where a 32-bit count runs out:
// the signed one in January 2038, the unsigned one in 2106.
struct EpochCase {
  const char* Name;
  // long long holds the values past 0xFFFFFFFF. They are cast to time_t only at the tick.
  long long Before;     // wall clock of the first tick
  long long After;      // wall clock of the second
  const char* Message;  // what the second tick logs, or null
};

class TimeJumpAcrossEpochTest : public ::testing::TestWithParam<EpochCase> {};

// The step must be computed from the full time values and not wrap at 32 bits. For example,
// 0x7FFFFFFF to 0x80000001 must be 2 seconds rather than a huge negative number, and 0x80000001
// back to 0x7FFFFFFE must be -3.
TEST_P(TimeJumpAcrossEpochTest, MeasuresTheStepInFullSeconds) {
  const EpochCase& step = GetParam();
  RecordingCore core(RecordingCore::OnTestClock());
  core.ThrottlingEnabled = true;
  core.SchedulerTick(static_cast<time_t>(step.Before));
  core.TakeTrace();
  core.SchedulerTick(static_cast<time_t>(step.After));
  std::vector<std::string> trace = core.TakeTrace();
  std::vector<std::string> expected;
  if (step.Message) expected.push_back(step.Message);
  EXPECT_EQ(TimeChanges(trace), expected);
  EXPECT_EQ(CountOf(trace, "now"), 1);  // a new second: memory is checked
}

// 0x7FFFFFFF-1800 to 0x7FFFFFFF+1800 is 3600 seconds, and 0xFFFFFFFF to 0x100000001 is 2 seconds.
// Each pair is a new second, so memory is checked every time.
const EpochCase EPOCH_STEPS[] = {
    {"OneSecondInto2038", 0x7FFFFFFFLL, 0x80000000LL, nullptr},
    {"TwoSecondsInto2038", 0x7FFFFFFFLL, 0x80000001LL, "system time changed by 2 seconds"},
    {"BackFrom2038", 0x80000001LL, 0x7FFFFFFELL, "system time changed by -3 seconds"},
    {"HourAcross2038", 0x7FFFFFFFLL - 1800, 0x7FFFFFFFLL + 1800, "system time changed by 3600 seconds"},
    {"TwoSecondsInto2106", 0xFFFFFFFFLL, 0x100000001LL, "system time changed by 2 seconds"},
    {"OneSecondInto2106", 0xFFFFFFFFLL, 0x100000000LL, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Epochs, TimeJumpAcrossEpochTest, ::testing::ValuesIn(EPOCH_STEPS),
                         [](const ::testing::TestParamInfo<EpochCase>& info) { return info.param.Name; });

}  // namespace
