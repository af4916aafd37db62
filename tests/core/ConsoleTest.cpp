// Console lines of the real core, byte for byte, on a pseudo-terminal; and
// none at all when standard output is a file or a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <ostream>
#include <string>

#include "ConsoleText.h"
#include "CoreInstall.h"
#include "ProcessState.h"
#include "RecordingCore.h"
#include "Waits.h"

using namespace testing_support;

namespace {

// A plugin file whose name is so long that the loader's failure message,
// which quotes the name and the path, runs past 511 characters.
const std::string BROKEN_PLUGIN = std::string(247, 'x') + ".so";

// One run of the core whose plugins log at every band, from short and
// long plugin names and from a module ID nobody registered. The core runs
// in India's time zone so that a local time stamp would show.
struct ConsoleRun {
  CoreInstall Install;
  std::string Text;
  time_t Before = 0;
  time_t After = 0;
  bool Stopped = false;

  ConsoleRun() {
    std::string bands;
    for (int level : {0, 24, 25, 49, 50, 74, 75, 99, 100, 101, 150}) {
      bands += "log " + std::to_string(level) + " 1 " + BandText(level) + "; ";
    }
    bands += "logfrom 0x00990000 25 1 from nobody we know; loglong 50 600";
    Install.AddProbe("bands.so", {{"id", "0x00010000"}, {"open.run", bands}});
    Install.AddProbe("ab.so", {{"id", "0x00020000"}, {"open.run", "log 25 1 short name"}});
    Install.AddProbe("sixchr.so", {{"id", "0x00030000"}, {"open.run", "log 25 1 six letters"}});
    Install.AddProbe("longname.so", {{"id", "0x00040000"}, {"open.run", "log 25 1 long name"}});
    WriteFile(Install.PluginDir() + "/" + BROKEN_PLUGIN, "");

    CoreRun::Options options;
    options.Environment = {"TZ=IST-5:30"};
    Before = time(nullptr);
    CoreRun run(Install, options);
    if (run.Started()) {
      auto status = run.Stop();
      Stopped = status && *status == 0;
    }
    After = time(nullptr);
    Text = DrainedText(run.Out());
  }

  static std::string BandText(int level) { return "band level " + std::to_string(level); }

  // The whole line (newline included) that ends in " <text>\n", or "".
  std::string LineOf(const std::string& text) const {
    std::size_t at = Text.find(" " + text + "\n");
    if (at == std::string::npos) return "";
    std::size_t begin = Text.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return Text.substr(begin, at + text.size() + 2 - begin);
  }
};

// Shared by every case: the core runs once per test program.
ConsoleRun& Shared() {
  static std::unique_ptr<ConsoleRun> run = std::make_unique<ConsoleRun>();
  return *run;
}

// Expects `text` on one console line in `colour` (-1: uncoloured) with
// the six-character name field `field`, stamped with the UTC time.
void ExpectLine(const std::string& text, int colour, const std::string& field) {
  ConsoleRun& run = Shared();
  ASSERT_TRUE(run.Stopped) << run.Text;
  std::string line = run.LineOf(text);
  ASSERT_FALSE(line.empty()) << "no line with \"" << text << "\" in:\n" << run.Text;
  std::string stamp = StampOf(line);
  ASSERT_FALSE(stamp.empty()) << line;
  EXPECT_EQ(line, colour >= 0 ? ColouredLine(colour, stamp, field, text) : PlainLine(stamp, field, text));
  EXPECT_TRUE(StampWithin(SecondsOfStamp(stamp), run.Before, run.After)) << "not UTC now: " << line;
}

struct LineCase {
  const char* Name;
  std::string Text;
  int Colour;  // -1: no colour
  const char* Field;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.Name; }

class ConsoleLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ConsoleLineTest, PrintsExactLine) { ExpectLine(GetParam().Text, GetParam().Colour, GetParam().Field); }

LineCase Band(const char* name, int level, int colour) {
  return LineCase{name, ConsoleRun::BandText(level), colour, "bands "};
}

INSTANTIATE_TEST_SUITE_P(
    Console, ConsoleLineTest,
    ::testing::Values(Band("Level0Magenta", 0, 5), Band("Level24Magenta", 24, 5), Band("Level25Green", 25, 2),
                      Band("Level49Green", 49, 2), Band("Level50Yellow", 50, 3), Band("Level74Yellow", 74, 3),
                      Band("Level75Red", 75, 1), Band("Level99Red", 99, 1), Band("Level100Red", 100, 1),
                      Band("Level101Uncoloured", 101, -1), Band("Level150Uncoloured", 150, -1),
                      LineCase{"CoreStartLine", "successfully started core version 19.03.6.152839", 2, "core  "},
                      LineCase{"ShortNamePadded", "short name", 2, "ab    "},
                      LineCase{"SixLetterNameWhole", "six letters", 2, "sixchr"},
                      LineCase{"LongNameCutToSix", "long name", 2, "longna"},
                      LineCase{"UnknownModuleIsQuestionMark", "from nobody we know", 2, "?     "}),
    [](const auto& info) { return std::string(info.param.Name); });

// The core's own messages are cut to 511 characters when they are
// formatted: here the loader's failure message for the broken file.
TEST(Console, CoreMessageIsCutTo511Characters) {
  ConsoleRun& run = Shared();
  std::string path = run.Install.PluginDir() + "/" + BROKEN_PLUGIN;
  std::string full = "Core: Failed to load plugin '" + BROKEN_PLUGIN + "': " + path + ": ";
  ASSERT_GT(full.size(), 511u);
  ExpectLine(full.substr(0, 511), 1, "core  ");
}

// A plugin's own record is not formatted by the core: its text prints whole.
TEST(Console, PluginTextPrintsWhole) {
  std::string digits;
  for (int i = 0; i < 600; ++i) digits.push_back(static_cast<char>('0' + i % 10));
  ExpectLine(digits, 3, "bands ");
}

// Every byte on the console belongs to a well-formed line.
TEST(Console, HoldsOnlyWellFormedLines) {
  ConsoleRun& run = Shared();
  ASSERT_TRUE(run.Stopped) << run.Text;
  std::size_t at = 0;
  while (at < run.Text.size()) {
    std::size_t end = run.Text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "unterminated: " << run.Text.substr(at);
    std::string one = run.Text.substr(at, end + 1 - at);
    EXPECT_TRUE(IsConsoleLine(one)) << one;
    at = end + 1;
  }
}

struct QuietCase {
  const char* Name;
  bool Pipe;  // else a file
};

void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.Name; }

class QuietConsoleTest : public ::testing::TestWithParam<QuietCase> {};

// Without a terminal the core writes nothing to standard output, not even
// uncoloured lines.
TEST_P(QuietConsoleTest, WritesNothingToStandardOutput) {
  CoreInstall install;
  install.AddProbe("talker.so", {{"id", "0x00010000"},
                                 {"open.run", "log 0 1 debug text; log 50 1 warning text; log 150 1 high text"}});
  int pipe[2] = {-1, -1};
  CoreRun::Options options;
  options.Pipe = false;
  options.ConsoleOnPty = false;
  if (GetParam().Pipe) {
    ASSERT_EQ(pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
    options.InChild = [out = pipe[1]] { dup2(out, STDOUT_FILENO); };
  }
  CoreRun run(install, options);
  if (GetParam().Pipe) close(pipe[1]);
  ASSERT_TRUE(WaitUntil([&] { return !install.CallsTo("talker.so", "Open").empty(); }, 20000));
  auto status = run.Stop(20000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(run.Stderr(), "");
  if (GetParam().Pipe) {
    char byte;
    EXPECT_EQ(read(pipe[0], &byte, 1), 0) << "the core wrote to the pipe";
    close(pipe[0]);
  } else {
    EXPECT_EQ(ReadFile(install.Root() + "/stdout"), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Console, QuietConsoleTest,
                         ::testing::Values(QuietCase{"File", false}, QuietCase{"Pipe", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
