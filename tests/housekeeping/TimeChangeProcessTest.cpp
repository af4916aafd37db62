// Wall-clock steps seen by the running core. libfaketime gives the core a
// wall clock set by a file it re-reads on every call; once it is stopped,
// each step is exactly the one the test makes. The steady clock that drives
// the scheduler stays real.
#include <gtest/gtest.h>
#include <link.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "CoreInstall.h"
#include "DocumentTexts.h"
#include "ProbeCalls.h"
#include "ProcessState.h"
#include "Waits.h"

namespace {

using namespace testing_support;
using testing_support::CoreRun;
using testing_support::FileExists;
using testing_support::WriteFile;

// The host's library, also for a core built for ARM: under qemu-arm it is
// preloaded into the emulator, which serves the core's clock from the host's.
const char FAKETIME_LIBRARY[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

std::size_t Occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// The sanitizer runtime this build links, followed by a blank, or nothing.
// It must come before libfaketime: otherwise the time library's own
// pthread_cond_timedwait hides the wait's unlock from ThreadSanitizer, and
// AddressSanitizer refuses to start.
std::string SanitizerRuntime() {
  std::string runtime;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* found) {
        std::string name = info->dlpi_name ? info->dlpi_name : "";
        if (name.find("/libtsan.so") == std::string::npos && name.find("/libasan.so") == std::string::npos) return 0;
        *static_cast<std::string*>(found) = name + " ";
        return 1;
      },
      &runtime);
  return runtime;
}

class TimeChangeProcessTest : public ::testing::Test {
 protected:
  // The real time to begin with: libfaketime may fake a clock reading or
  // two while it starts up, and the steady clock must not be moved then.
  void SetUp() override { SetWallClock("+0"); }

  // Replaced whole, so the core never reads a half-written time.
  void SetWallClock(const std::string& time) {
    WriteFile(ClockFile + ".new", time + "\n");
    ASSERT_EQ(std::rename((ClockFile + ".new").c_str(), ClockFile.c_str()), 0);
  }

  CoreRun::Options FakedWallClock() {
    CoreRun::Options options;
    options.Environment = {"LD_PRELOAD=" + SanitizerRuntime() + FAKETIME_LIBRARY,
                           "FAKETIME_TIMESTAMP_FILE=" + ClockFile, "FAKETIME_NO_CACHE=1",
                           "FAKETIME_DONT_FAKE_MONOTONIC=1"};
    return options;
  }

  CoreInstall install;
  std::string ClockFile = install.Root() + "/wallclock";
};

TEST_F(TimeChangeProcessTest, StepsForwardAndBackAreReportedWithTheirSign) {
  if (!FileExists(FAKETIME_LIBRARY)) GTEST_SKIP() << FAKETIME_LIBRARY << " is not installed";
  // The first tick sends the first status: only then is there a time to step from.
  install.AddProbe("status.so", {{"id", "0x00330000"}, {"mask2", "0x2000010"}, {"writes", "1"}});
  CoreRun run(install, FakedWallClock());
  ASSERT_TRUE(StartedWithIdentity(run)) << run.Out().Text() << run.Stderr();
  ASSERT_EQ(WaitForCalls(install, "status.so", StatusWrites(), 1).size(), 1u);
  // Stopped from now on, so that only the test's steps move it.
  SetWallClock("2020-01-01 00:00:00");
  ASSERT_TRUE(run.Out().WaitFor("system time changed by -", WAIT_TIMEOUT_MS)) << run.Out().Text();

  SetWallClock("2020-01-01 00:01:40");
  ASSERT_TRUE(run.Out().WaitFor("system time changed by 100 seconds\n", WAIT_TIMEOUT_MS)) << run.Out().Text();
  SetWallClock("2019-12-31 23:01:40");
  ASSERT_TRUE(run.Out().WaitFor("system time changed by -3600 seconds\n", WAIT_TIMEOUT_MS)) << run.Out().Text();
  EXPECT_EQ(run.Stop(), 0) << run.Stderr();

  // Each step is reported once: the next tick measures from the new time.
  std::string text = run.Out().Text();
  EXPECT_EQ(Occurrences(text, "system time changed by 100 seconds"), 1u) << text;
  EXPECT_EQ(Occurrences(text, "system time changed by -3600 seconds"), 1u) << text;
}

// libfaketime also wraps the timers of the process. A wall clock it holds
// still ahead of the real one leaves the core's scheduler timer disarmed, so
// the clock below runs; under qemu-arm even a running clock ahead of the real
// one (2037 as well as 2038) does that. For the ARM build, SchedulerTickTest
// measures the same steps across 2038 in process.
const char NO_FUTURE_UNDER_EMULATOR[] = "libfaketime can't set a future wall clock under qemu-arm";

// A core whose wall clock runs from a few seconds before the last second a
// signed 32-bit count holds (2038-01-19 03:14:07 UTC): its first status
// document carries the full count of seconds, and a step across that second
// is measured in full seconds, each way.
TEST_F(TimeChangeProcessTest, StatusAndStepsAcross2038) {
  if (!FileExists(FAKETIME_LIBRARY)) GTEST_SKIP() << FAKETIME_LIBRARY << " is not installed";
  if (!testing_support::Emulator().empty()) GTEST_SKIP() << NO_FUTURE_UNDER_EMULATOR;
  constexpr long long LAST_32_BIT_SECOND = 2147483647;
  long long offset = LAST_32_BIT_SECOND - 5 - static_cast<long long>(time(nullptr));
  SetWallClock("+" + std::to_string(offset));
  install.AddProbe("status.so", {{"id", "0x00330000"}, {"mask2", "0x2000010"}, {"writes", "1"}});
  CoreRun run(install, FakedWallClock());
  ASSERT_TRUE(StartedWithIdentity(run)) << run.Out().Text() << run.Stderr();

  std::vector<ProbeCall> writes = WaitForCalls(install, "status.so", StatusWrites(), 1);
  ASSERT_EQ(writes.size(), 1u) << run.Out().Text() << run.Stderr();
  StatusText status = ParseStatusText(DataText(writes[0]));
  ASSERT_TRUE(status.Valid) << DataText(writes[0]);
  EXPECT_GE(status.Time, LAST_32_BIT_SECOND - 5);
  EXPECT_LT(status.Time, LAST_32_BIT_SECOND + 600);

  // The clock runs on between two ticks: a step of 100 s is seen as 100 or,
  // when a second passes between the ticks, 101 (forward) or -99 (back).
  SetWallClock("+" + std::to_string(offset + 100));
  ASSERT_TRUE(run.Out().WaitFor("system time changed by 10", WAIT_TIMEOUT_MS)) << run.Out().Text();
  SetWallClock("+" + std::to_string(offset));
  ASSERT_TRUE(run.Out().WaitFor("system time changed by -", WAIT_TIMEOUT_MS)) << run.Out().Text();
  EXPECT_EQ(run.Stop(), 0) << run.Stderr();
  std::string text = run.Out().Text();
  EXPECT_TRUE(Occurrences(text, "system time changed by 100 seconds\n") +
                  Occurrences(text, "system time changed by 101 seconds\n") ==
              1)
      << text;
  EXPECT_TRUE(Occurrences(text, "system time changed by -100 seconds\n") +
                  Occurrences(text, "system time changed by -99 seconds\n") ==
              1)
      << text;
  EXPECT_EQ(Occurrences(text, "system time changed"), 2u) << text;
}

}  // namespace
