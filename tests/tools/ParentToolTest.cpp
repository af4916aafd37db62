// The dvrparent tool driving the real core: its script commands, what it
// shows of the blocks that come back, and the exit status it passes on.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "CoreInstall.h"

using namespace testing_support;

namespace {

constexpr int LONG_MS = 30000;

// One run of dvrparent in the install's working folder, its output in files.
class ToolRun {
 public:
  ToolRun(const CoreInstall& install, std::vector<std::string> options, const std::string& script)
      : OutPath(install.Root() + "/tool.out"), ErrPath(install.Root() + "/tool.err") {
    std::string scriptPath = install.Root() + "/script.txt";
    WriteFile(scriptPath, script);
    std::vector<std::string> arguments{ParentBinary(), "--core", install.CorePath(), "--script", scriptPath};
    if (!Emulator().empty()) {
      // A cross build: the tool runs under the emulator, and runs the core under it too.
      arguments.insert(arguments.begin(), Emulator());
      arguments.insert(arguments.end(), {"--emulator", Emulator()});
    }
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::string work = install.WorkDir();
    int out = open(OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Pid = fork();
    if (Pid == 0) {
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      if (chdir(work.c_str()) != 0) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out);
    close(err);
  }

  ~ToolRun() {
    if (Pid > 0 && !Status) {
      kill(Pid, SIGKILL);
      Wait(-1);
    }
  }

  // The tool's exit status, or nothing while it still runs after `timeoutMs`.
  std::optional<int> Wait(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!Status) {
      int raw;
      pid_t done = waitpid(Pid, &raw, timeoutMs < 0 ? 0 : WNOHANG);
      if (done == Pid) {
        Status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      } else if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return Status;
  }

  // Waits until the standard output contains `needle`.
  bool WaitForOutput(const std::string& needle, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Output().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::string Output() const { return ReadFile(OutPath); }
  std::string Errors() const { return ReadFile(ErrPath); }

 private:
  std::string OutPath;
  std::string ErrPath;
  pid_t Pid = -1;
  std::optional<int> Status;
};

// Checks that `fragments` appear in `text` in this order.
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& fragments) {
  std::size_t at = 0;
  for (const std::string& fragment : fragments) {
    std::size_t found = text.find(fragment, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "\"" << fragment << "\" missing after offset " << at << " in:\n" << text;
    }
    at = found + fragment.size();
  }
  return ::testing::AssertionSuccess();
}

struct ToolCase {
  const char* Name;
  std::vector<std::string> Options;
  std::string Script;
  std::vector<std::string> Output;  // in this order
  std::vector<std::string> Absent;
  std::string Errors;  // all of standard error
};

void PrintTo(const ToolCase& param, std::ostream* os) { *os << param.Name; }

class ToolTest : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ToolTest, DrivesTheCoreAndShowsWhatComesBack) {
  CoreInstall install;
  install.AddProbe("echo.so", {{"id", "0x00470000"}, {"ipc.echo", "1"}});
  ToolRun tool(install, GetParam().Options, GetParam().Script);
  ASSERT_EQ(tool.Wait(LONG_MS), std::optional<int>(0)) << tool.Output() << tool.Errors();

  std::string output = tool.Output();
  EXPECT_TRUE(InOrder(output, GetParam().Output));
  for (const std::string& absent : GetParam().Absent) EXPECT_EQ(output.find(absent), std::string::npos) << absent;
  EXPECT_EQ(tool.Errors(), GetParam().Errors) << "the core's standard error is here as well";
  EXPECT_EQ(output.find("-- nothing arrived"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    StandInParentTool, ToolTest,
    ::testing::Values(ToolCase{"ScriptPacketsEchoedWithDump",
                               {},
                               "# a text packet, a hex packet, then the same bytes unframed\n"
                               "sleep 100\n"
                               "send 0x04700000 5 hello\n"
                               "await 20000\n"
                               "send 0x04712345 9 0x00ff41\n"
                               "await 20000\n"
                               "raw 1400000000007004050000000000000041424344\n"
                               "await 20000\n"
                               "stop\n",
                               {"-- started ", "-> identity dvrparent 1.0\n", "-> send 0x04700000 5 hello\n",
                                "<- 21 bytes from the core\n",
                                "00000000  15 00 00 00 00 00 70 04 05 00 00 00 00 00 00 00  |......p.........|\n",
                                "00000010  68 65 6c 6c 6f                                   |hello|\n",
                                "-> send 0x04712345 9 0x00ff41\n", "<- 19 bytes from the core\n",
                                "00000000  13 00 00 00 45 23 71 04 09 00 00 00 00 00 00 00  |....E#q.........|\n",
                                "00000010  00 ff 41                                         |..A|\n",
                                "-> raw 1400000000007004050000000000000041424344\n", "<- 20 bytes from the core\n",
                                "00000010  41 42 43 44                                      |ABCD|\n", "-> stop\n",
                                "-- core exited with status 0\n"},
                               {},
                               ""},
                      ToolCase{"QuietShowsLengthsOnly",
                               {"--quiet"},
                               "send 0x04700000 5 hello\nawait 20000\nstop\n",
                               {"<- 21 bytes from the core\n", "-- core exited with status 0\n"},
                               {"00000000 "},
                               ""},
                      ToolCase{"SendOptionBeforeScript",
                               {"--send", "04700000:5:hi"},
                               "await 20000\nstop\n",
                               {"-> identity dvrparent 1.0\n", "-> send 0x04700000 5 hi\n",
                                "<- 18 bytes from the core\n", "|hi|\n", "-- core exited with status 0\n"},
                               {},
                               ""},
                      ToolCase{"UnreadableLinesReportedAndSkipped",
                               {},
                               "bogus 1\nsleep 50\nsend zz 5 x\nstop\n",
                               {"-> stop\n", "-- core exited with status 0\n"},
                               {"-> bogus", "-> send zz"},
                               "dvrparent: can't read: bogus 1\ndvrparent: can't read: send zz 5 x\n"},
                      ToolCase{"TimeLimitSendsTheStop",
                               {"--time-limit", "0.5"},
                               "",
                               {"-> identity dvrparent 1.0\n", "-> stop\n", "-- core exited with status 0\n"},
                               {},
                               ""}),
    [](const auto& info) { return std::string(info.param.Name); });

// The identity the tool sends, as the core reports it in plugins.xml.
struct ToolIdentityCase {
  const char* Name;
  std::vector<std::string> Options;
  std::string Script;
  std::string Filename;
  std::string Version;
};

void PrintTo(const ToolIdentityCase& param, std::ostream* os) { *os << param.Name; }

class ToolIdentityTest : public ::testing::TestWithParam<ToolIdentityCase> {};

TEST_P(ToolIdentityTest, ReachesTheCore) {
  CoreInstall install;
  ToolRun tool(install, GetParam().Options, GetParam().Script);
  ASSERT_EQ(tool.Wait(LONG_MS), std::optional<int>(0)) << tool.Output() << tool.Errors();
  EXPECT_EQ(tool.Errors(), "");

  TiXmlDocument document;
  ASSERT_TRUE(document.LoadFile(install.WorkDir() + "/plugins.xml"));
  const TiXmlElement* core =
      TiXmlHandle(&document).FirstChild("mDVR").FirstChild("Modules").FirstChild("Module").ToElement();
  ASSERT_NE(core, nullptr);
  const TiXmlElement* library = core->FirstChildElement("Library");
  ASSERT_NE(library, nullptr) << ReadFile(install.WorkDir() + "/plugins.xml");
  EXPECT_STREQ(library->Attribute("Filename"), GetParam().Filename.c_str());
  EXPECT_STREQ(library->Attribute("Version"), GetParam().Version.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    StandInParentTool, ToolIdentityTest,
    ::testing::Values(
        ToolIdentityCase{"NameAndVersionOptions", {"--name", "nvrd", "--version", "3.1"}, "stop\n", "nvrd", "3.1"},
        ToolIdentityCase{"ScriptIdentityCommand", {"--no-identity"}, "identity other 4.2\nstop\n", "other", "4.2"}),
    [](const auto& info) { return std::string(info.param.Name); });

// The loss asked for by the script or by the option after a delay.
struct ToolLossCase {
  const char* Name;
  std::vector<std::string> Options;
  std::string Script;
};

void PrintTo(const ToolLossCase& param, std::ostream* os) { *os << param.Name; }

class ToolLossTest : public ::testing::TestWithParam<ToolLossCase> {};

TEST_P(ToolLossTest, ClosesTheLinkAndPassesOnTheCoresStatus) {
  CoreInstall install;
  ToolRun tool(install, GetParam().Options, GetParam().Script);
  ASSERT_TRUE(tool.WaitForOutput("-- closed the parent's end\n", LONG_MS)) << tool.Output();

  std::string output = tool.Output();
  const std::string started = " as pid ";
  std::size_t at = output.find(started);
  ASSERT_NE(at, std::string::npos) << output;
  pid_t core = static_cast<pid_t>(std::stol(output.substr(at + started.size())));
  // The core sits out its grace minute after the loss; the tool waits for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(tool.Wait(0).has_value());
  ASSERT_EQ(kill(core, SIGKILL), 0);

  EXPECT_EQ(tool.Wait(LONG_MS), std::optional<int>(128 + SIGKILL));
  EXPECT_TRUE(InOrder(tool.Output(), {"-- closed the parent's end\n", "-- core exited with status 137\n"}));
}

INSTANTIATE_TEST_SUITE_P(StandInParentTool, ToolLossTest,
                         ::testing::Values(ToolLossCase{"ScriptCommand", {}, "lose\n"},
                                           ToolLossCase{"LoseAfterOption", {"--lose-after", "0.3"}, ""}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
