// The stall watchdog of the real core: a plugin call that blocks the
// dispatch thread, or a plugin thread the stop waits for, is named once
// while it lasts and once more when it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "CoreInstall.h"
#include "core/StallWatchdog.h"

using namespace testing_support;

namespace {

// Indexes of the lines "<head><a number><tail>".
std::vector<std::size_t> Matching(const std::vector<std::string>& lines, const std::string& head,
                                  const std::string& tail) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.size() <= head.size() + tail.size() || line.compare(0, head.size(), head) != 0 ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
      continue;
    }
    std::string number = line.substr(head.size(), line.size() - head.size() - tail.size());
    if (number.find_first_not_of("0123456789") == std::string::npos) found.push_back(i);
  }
  return found;
}

long SecondsIn(const std::string& line, const std::string& before) {
  std::size_t at = line.find(before);
  return at == std::string::npos ? -1 : std::stol(line.substr(at + before.size()));
}

// The colour digit of the console line holding `text`: '1' for level 100.
char ColourDigit(const std::string& console, const std::string& text) {
  std::size_t at = console.find(text);
  if (at == std::string::npos) return 0;
  std::size_t start = console.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return console.compare(start, 3, "\033[3") == 0 ? console[start + 3] : 0;
}

constexpr long THRESHOLD = STALL_THRESHOLD.count();

TEST(StallWatchdog, WriteBlockingPastTheThresholdIsNamedOnceAndItsEndWithTheTotal) {
  CoreInstall install;
  // Only its own event (type 0x4, routing flag 0x40) reaches its Write, not
  // the log lines the watchdog adds, so there is exactly one long call.
  long blockMs = (THRESHOLD + 2) * 1000;
  install.AddProbe("staller.so", {{"id", "0x00010000"},
                                  {"writes", "1"},
                                  {"mask6", "0x4"},
                                  {"open.run", "event 0x40 0x4 text=x"},
                                  {"write.run", "sleep " + std::to_string(blockMs)}});
  CoreRun run(install);
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.Out().WaitFor("returned from Write", static_cast<int>(blockMs) + 5000)) << run.Out().Text();
  ASSERT_EQ(run.Stop(), 0);

  std::vector<std::string> lines = run.Out().Lines();
  std::vector<std::size_t> stalled =
      Matching(lines, "core   plugin staller.so has been in Write for ", " s (dispatch thread)");
  std::vector<std::size_t> returned =
      Matching(lines, "core   plugin staller.so returned from Write after ", " s (dispatch thread)");
  ASSERT_EQ(stalled.size(), 1u) << run.Out().Text();
  ASSERT_EQ(returned.size(), 1u) << run.Out().Text();
  EXPECT_LT(stalled[0], returned[0]);
  // Whole seconds, as far as a watchdog that looks once a second can tell.
  long stalledFor = SecondsIn(lines[stalled[0]], "for ");
  long total = SecondsIn(lines[returned[0]], "after ");
  EXPECT_GE(stalledFor, THRESHOLD);
  EXPECT_LE(stalledFor, THRESHOLD + 1);
  EXPECT_GE(total, blockMs / 1000 - 1);
  EXPECT_LE(total, blockMs / 1000 + 1);
  EXPECT_EQ(ColourDigit(run.Out().Text(), "has been in Write"), '1');
}

struct ShutdownCase {
  const char* Name;
  const char* Thread;  // what deaf.so asks for: "worker", or "reader" for both kinds of reader
  const char* Script;  // the script key of the call that ignores Close
  const char* Entry;
  const char* Role;
};

void PrintTo(const ShutdownCase& c, std::ostream* os) { *os << c.Name; }

class StopWaitTest : public ::testing::TestWithParam<ShutdownCase> {};

TEST_P(StopWaitTest, StopWaitingForAThreadThatIgnoresCloseNamesThePlugin) {
  const ShutdownCase& param = GetParam();
  CoreInstall install;
  long callMs = (THRESHOLD + 3) * 1000;
  install.AddProbe("deaf.so", {{"id", "0x00010000"},
                               {param.Thread, "1"},
                               {"mask6", "0xFFFFFFFF"},
                               {param.Script, "sleep " + std::to_string(callMs)}});
  // Honours Close; raises the request that deaf.so's request reader serves.
  install.AddProbe("prompt.so", {{"id", "0x00020000"},
                                 {"reader", "1"},
                                 {"reader.run", "waitclose"},
                                 {"open.run", "event 0x40 0x1000002 source=0 text=q"}});
  CoreRun run(install);
  ASSERT_TRUE(run.Started());
  auto status = run.Stop(static_cast<int>(callMs) + 15000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  ASSERT_TRUE(run.Out().WaitFor("returned from", 5000)) << run.Out().Text();

  std::vector<std::string> lines = run.Out().Lines();
  std::string thread = std::string(" s (") + param.Role + " thread)";
  std::vector<std::size_t> waiting =
      Matching(lines, std::string("core   plugin deaf.so has been in ") + param.Entry + " for ", thread);
  std::vector<std::size_t> returned =
      Matching(lines, std::string("core   plugin deaf.so returned from ") + param.Entry + " after ", thread);
  ASSERT_EQ(waiting.size(), 1u) << run.Out().Text();
  ASSERT_EQ(returned.size(), 1u) << run.Out().Text();
  EXPECT_LT(waiting[0], returned[0]);
  // The plugin that honours Close is joined at once and never named.
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("prompt.so has been"), std::string::npos) << line;
    EXPECT_EQ(line.find("prompt.so returned"), std::string::npos) << line;
  }
  std::size_t stopping = static_cast<std::size_t>(
      std::find(lines.begin(), lines.end(), "core   stopping core version 19.03.6.152839...") - lines.begin());
  EXPECT_LT(stopping, waiting[0]);
}

INSTANTIATE_TEST_SUITE_P(StallWatchdog, StopWaitTest,
                         ::testing::Values(ShutdownCase{"StandingReader", "reader", "reader.run", "Read", "reader"},
                                           ShutdownCase{"Worker", "worker", "worker.run", "IOCTL", "worker"},
                                           ShutdownCase{"RequestReader", "reader", "request.run", "Read",
                                                        "request reader"}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
