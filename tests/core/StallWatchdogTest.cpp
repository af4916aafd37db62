// The stall watchdog of the real core: a plugin call that blocks the
// dispatch thread, or a plugin thread the stop waits for, is named once
// while it lasts and once more when it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "CoreInstall.h"
#include "core/StallWatchdog.h"

using namespace testing_support;

namespace {

// Indexes of the lines matching `pattern`.
std::vector<std::size_t> Matching(const std::vector<std::string>& lines, const std::string& pattern) {
  std::vector<std::size_t> found;
  std::regex expression(pattern);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (std::regex_match(lines[i], expression)) found.push_back(i);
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
      Matching(lines, "core   plugin staller\\.so has been in Write for [0-9]+ s \\(dispatch thread\\)");
  std::vector<std::size_t> returned =
      Matching(lines, "core   plugin staller\\.so returned from Write after [0-9]+ s \\(dispatch thread\\)");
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

TEST(StallWatchdog, StopWaitingForAReaderThatIgnoresCloseNamesThePlugin) {
  CoreInstall install;
  long readMs = (THRESHOLD + 3) * 1000;
  install.AddProbe("deaf.so",
                   {{"id", "0x00010000"}, {"reader", "1"}, {"reader.run", "sleep " + std::to_string(readMs)}});
  install.AddProbe("prompt.so", {{"id", "0x00020000"}, {"reader", "1"}, {"reader.run", "waitclose"}});
  CoreRun run(install);
  ASSERT_TRUE(run.Started());
  auto status = run.Stop(static_cast<int>(readMs) + 15000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  ASSERT_TRUE(run.Out().WaitFor("returned from Read", 5000)) << run.Out().Text();

  std::vector<std::string> lines = run.Out().Lines();
  std::vector<std::size_t> waiting =
      Matching(lines, "core   plugin deaf\\.so has been in Read for [0-9]+ s \\(reader thread\\)");
  std::vector<std::size_t> returned =
      Matching(lines, "core   plugin deaf\\.so returned from Read after [0-9]+ s \\(reader thread\\)");
  ASSERT_EQ(waiting.size(), 1u) << run.Out().Text();
  ASSERT_EQ(returned.size(), 1u) << run.Out().Text();
  EXPECT_LT(waiting[0], returned[0]);
  // The plugin that honours Close is joined at once and never named.
  EXPECT_TRUE(Matching(lines, ".*prompt\\.so (has been|returned).*").empty()) << run.Out().Text();
  std::size_t stopping = static_cast<std::size_t>(
      std::find(lines.begin(), lines.end(), "core   stopping core version 19.03.6.152839...") - lines.begin());
  EXPECT_LT(stopping, waiting[0]);
}

}  // namespace
