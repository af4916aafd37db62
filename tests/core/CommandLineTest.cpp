// The command line and exit status of the real executable.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <ostream>

#include "ConsoleText.h"
#include "CoreInstall.h"
#include "ProcessState.h"
#include "RecordingCore.h"
#include "Waits.h"

using namespace testing_support;

namespace {

const char HELP[] = "core version 19.03.6.152839\nUsage: {core} <pipe>\n";

// The descriptor the cases name as closed. The stand-in parent hands the
// core its end of the socket pair whatever the arguments say, and that end
// may well be number 7, so the child closes it before exec.
constexpr int CLOSED_DESCRIPTOR = 7;

void CloseNamedDescriptor() { close(CLOSED_DESCRIPTOR); }

std::string Expand(std::string text, const std::string& core) {
  std::size_t at = text.find("{core}");
  if (at != std::string::npos) text.replace(at, 6, core);
  return text;
}

struct ArgumentCase {
  const char* Name;
  std::vector<std::string> Arguments;
  int Status;
  std::string Stderr;  // {core}: the program name
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.Name; }

class ArgumentTest : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentTest, ExitsWithStatusAndStderr) {
  CoreInstall install;
  CoreRun::Options options;
  options.Arguments = GetParam().Arguments;
  options.ConsoleOnPty = false;
  options.InChild = CloseNamedDescriptor;
  CoreRun run(install, options);
  auto status = run.Wait(10000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, GetParam().Status);
  EXPECT_EQ(run.Stderr(), Expand(GetParam().Stderr, install.CorePath()));
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, ArgumentTest,
    ::testing::Values(ArgumentCase{"Help", {"-h"}, 0, HELP}, ArgumentCase{"LongHelp", {"-help"}, 0, HELP},
                      ArgumentCase{"HelpBeforePipe", {"-hx", "7"}, 0, HELP},
                      ArgumentCase{"HelpAfterSkippedOption", {"-v", "-h", "7"}, 0, HELP},
                      // The first argument without '-' ends the scan: 7 names a closed descriptor.
                      ArgumentCase{"HelpAfterPipeIgnored", {"7", "-h"}, 2, "failed to initialize core\n"},
                      ArgumentCase{"OptionSkipped", {"-v", "7"}, 2, "failed to initialize core\n"},
                      ArgumentCase{"DoubleDashIsNoHelp", {"--help", "7"}, 2, "failed to initialize core\n"},
                      // atoi: leading blanks are skipped, trailing text is ignored.
                      ArgumentCase{"LeadingBlankPipe", {" 7"}, 2, "failed to initialize core\n"},
                      ArgumentCase{"TrailingTextIgnored", {"7abc"}, 2, "failed to initialize core\n"},
                      ArgumentCase{"LaterArgumentsIgnored", {"7", "8", "-h"}, 2, "failed to initialize core\n"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(CommandLine, ClosedDescriptorLogsPipeFailureOnConsole) {
  CoreInstall install;
  CoreRun::Options options;
  options.Arguments = {std::to_string(CLOSED_DESCRIPTOR)};
  options.InChild = CloseNamedDescriptor;
  time_t before = time(nullptr);
  CoreRun run(install, options);
  auto status = run.Wait(10000);
  time_t after = time(nullptr);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 2);
  EXPECT_EQ(run.Stderr(), "failed to initialize core\n");
  // The one console line of the process, red for level 100.
  std::string console = DrainedText(run.Out());
  std::string stamp = StampOf(console);
  ASSERT_FALSE(stamp.empty()) << console;
  EXPECT_EQ(console, ColouredLine(1, stamp, "core  ", "failed to open ipc pipe"));
  EXPECT_TRUE(StampWithin(SecondsOfStamp(stamp), before, after)) << console;
}

TEST(CommandLine, UnresolvableExecutablePathExitsOne) {
  CoreInstall install;
  std::string workDir = install.WorkDir();
  CoreRun::Options options;
  options.ConsoleOnPty = false;
  // The child already stands in the working directory: removing it leaves
  // the core without a current directory to resolve its path against.
  options.InChild = [path = workDir.c_str()] { rmdir(path); };
  CoreRun run(install, options);
  auto status = run.Wait(10000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(run.Stderr(), "failed to find canonical path\n");
}

TEST(CommandLine, NoArgumentsRunsUntilSigterm) {
  CoreInstall install;
  CoreRun::Options options;
  options.Pipe = false;
  CoreRun run(install, options);
  ASSERT_TRUE(run.Out().WaitFor("successfully started core version 19.03.6.152839", 15000));
  auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.Parent().Signal(SIGTERM));
  auto status = run.Wait(20000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // No one-minute grace: there was no parent link to lose.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
  EXPECT_TRUE(run.Out().WaitFor("stopping core version 19.03.6.152839...", 1000));
}

}  // namespace
