// The command line and exit status of the real executable.
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "CoreInstall.h"

using namespace testing_support;

namespace {

const char HELP[] = "core version 19.03.6.152839\nUsage: {core} <pipe>\n";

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

class ArgumentTest : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentTest, ExitsWithStatusAndStderr) {
  CoreInstall install;
  CoreRun::Options options;
  options.Arguments = GetParam().Arguments;
  options.ConsoleOnPty = false;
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
                      ArgumentCase{"DoubleDashIsNoHelp", {"--help", "7"}, 2, "failed to initialize core\n"}),
    [](const auto& info) { return std::string(info.param.Name); });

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
