// The crash report of the real core: a plugin that dies on the main thread,
// the dispatch thread, a worker or a reader is named with its entry point,
// the signal and the thread, its stack is listed, and the core still dies
// by the signal itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "CoreInstall.h"
#include "core/CrashReport.h"

using namespace testing_support;

namespace {

struct CrashCase {
  const char* Name;
  std::map<std::string, std::string> Settings;  // of crasher.so
  int Signal;
  std::string Report;      // how the report's first line begins, after time and name
  const char* FirstFrame;  // a part of the line of frame #0
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.Name; }

class CrashReportTest : public ::testing::TestWithParam<CrashCase> {};

// The report's frame lines; other threads' lines may come between them.
std::vector<std::string> StackLines(const std::vector<std::string>& lines, std::size_t from) {
  std::vector<std::string> stack;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].rfind("core     #", 0) == 0) stack.push_back(lines[i]);
  }
  return stack;
}

TEST_P(CrashReportTest, NamesPluginEntryPointSignalAndThreadThenDiesByTheSignal) {
#ifdef DVRCORE_SANITIZER_OWNS_FAULTS
  GTEST_SKIP() << "the sanitizer runtime handles the fault signals in this build, and reports them itself";
#endif
  const CrashCase& param = GetParam();
  CoreInstall install;
  install.AddProbe("bystander.so", {{"id", "0x00010000"}});
  std::map<std::string, std::string> settings = param.Settings;
  settings["id"] = "0x00020000";
  install.AddProbe("crasher.so", settings);

  CoreRun run(install);
  run.Parent().SendIdentity("zidave", "1.0");
  auto status = run.Wait(60000);
  ASSERT_TRUE(status.has_value()) << run.Out().Text();
  EXPECT_EQ(*status, 128 + param.Signal) << run.Out().Text();
  ASSERT_TRUE(run.Out().WaitFor("#0 ", 5000)) << run.Out().Text();

  std::vector<std::string> lines = run.Out().Lines();
  std::size_t report = 0;
  while (report < lines.size() && lines[report].find("fatal signal") == std::string::npos) ++report;
  ASSERT_LT(report, lines.size()) << run.Out().Text();
  EXPECT_EQ(lines[report].rfind("core   " + param.Report, 0), 0u) << lines[report];
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("fatal signal") != std::string::npos; }),
            1);
  // Red, as level-100 lines are.
  EXPECT_NE(run.Out().Text().find("\033[31m"), std::string::npos);

  std::vector<std::string> stack = StackLines(lines, report + 1);
  ASSERT_FALSE(stack.empty()) << run.Out().Text();
  EXPECT_EQ(stack[0].rfind("core     #0 ", 0), 0u) << stack[0];
  EXPECT_NE(stack[0].find(param.FirstFrame), std::string::npos) << run.Out().Text();
  // Numbered from the faulting frame outwards; a run of one frame, as a
  // recursion leaves, is shown once with its range.
  std::size_t number = 0;
  for (const std::string& line : stack) {
    std::string head = "core     #" + std::to_string(number);
    ASSERT_EQ(line.rfind(head, 0), 0u) << line;
    std::size_t last = line.find("-#", head.size());
    number = last == head.size() ? std::stoul(line.substr(last + 2)) + 1 : number + 1;
  }
  EXPECT_LE(stack.size(), 34u);
}

INSTANTIATE_TEST_SUITE_P(
    CrashReport, CrashReportTest,
    ::testing::Values(
        CrashCase{"SegvInOpenOnMainThread",
                  {{"open.run", "crash segv"}},
                  SIGSEGV,
                  "fatal signal SIGSEGV in plugin crasher.so entry point Open (main thread), fault address 0x0",
                  "Crash"},
        CrashCase{"TrapInWriteOnDispatchThread",
                  // The core's own start line is the first record it writes.
                  {{"writes", "1"}, {"mask6", "0xFFFFFFFF"}, {"write.run", "crash trap"}},
                  SIGILL,
                  "fatal signal SIGILL in plugin crasher.so entry point Write (dispatch thread), fault address 0x",
                  "Crash"},
        CrashCase{"AbortInWorker",
                  {{"worker", "1"}, {"worker.run", "crash abort"}},
                  SIGABRT,
                  "fatal signal SIGABRT in plugin crasher.so entry point IOCTL (worker thread), raised, no fault "
                  "address",
                  "+0x"},
        CrashCase{"StackOverflowInReader",
                  {{"reader", "1"}, {"reader.run", "crash overflow"}},
                  SIGSEGV,
                  "fatal signal SIGSEGV in plugin crasher.so entry point Read (reader thread), fault address 0x",
                  "Overflow"}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
