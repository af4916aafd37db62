// The dvrparent tool driving the real core: its script commands, what it
// shows of the core's console, plugin table and blocks, its errors, and how
// it ends the core.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "CoreInstall.h"
#include "ToolRun.h"

using namespace testing_support;

namespace {

// Upper bound for each Wait and WaitForOutput below; a passing run ends well before it, so only a
// hung tool uses it up.
constexpr int LONG_MS = 30000;

// Everything one dvrparent run needs; the three-argument ParentRun constructor fills it with the
// core, no extra environment and empty input.
struct ParentOptions {
  std::vector<std::string> Options;
  std::string Script;
  bool WithCore = true;  // --core of the install
  // Entries of the form NAME=value; ToolRun lets each replace the inherited variable of the same
  // name.
  std::vector<std::string> Environment;
  std::string Input;  // standard input
};

// One run of dvrparent in the install's working folder; the script, when
// there is one, in a file beside it.
class ParentRun : public ToolRun {
 public:
  // Shorthand for the common case: the install's core, no environment changes and nothing on
  // standard input.
  ParentRun(const CoreInstall& install, std::vector<std::string> options, const std::string& script)
      : ParentRun(install, ParentOptions{std::move(options), script, true, {}, ""}) {}
  // Settings runs before the ToolRun base forks, so the script file is written before the tool can
  // look for it.
  ParentRun(const CoreInstall& install, const ParentOptions& options)
      : ToolRun(ParentBinary(), Settings(install, options)) {}

  // One fixed path per install, so ToolErrorTest can put it in place of {script} before the tool
  // runs.
  static std::string ScriptPath(const CoreInstall& install) { return install.Root() + "/script.txt"; }

  // The core's pid, from the "started" line.
  std::optional<pid_t> CorePid() const {
    // Reads the output as it stands, so it gives nullopt until the started line is written;
    // std::stol reads the digits after " as pid " and stops at the newline, so "... as pid 4242\n"
    // gives 4242.
    std::string output = Output();
    const std::string started = " as pid ";
    std::size_t at = output.find(started);
    if (at == std::string::npos) return std::nullopt;
    return static_cast<pid_t>(std::stol(output.substr(at + started.size())));
  }

 private:
  // Output and errors go to the install's root while the tool runs in WorkDir, so the tool's files
  // never mix with the plugins.xml the core writes there.
  static Options Settings(const CoreInstall& install, const ParentOptions& options) {
    Options settings;
    settings.WorkDir = install.WorkDir();
    settings.OutputDir = install.Root();
    settings.Environment = options.Environment;
    settings.Input = options.Input;
    // Tests that pass their own --core, or none as for --help, set WithCore to false so only one
    // --core is given.
    if (options.WithCore) settings.Arguments = {"--core", install.CorePath()};
    // An empty script adds no --script, which leaves room for "--script -" in Options or for no
    // script at all.
    if (!options.Script.empty()) {
      WriteFile(ScriptPath(install), options.Script);
      settings.Arguments.insert(settings.Arguments.end(), {"--script", ScriptPath(install)});
    }
    // A cross build runs the core under the emulator too.
    if (!Emulator().empty()) settings.Arguments.insert(settings.Arguments.end(), {"--emulator", Emulator()});
    // The test's own options come last, after every argument Settings adds.
    settings.Arguments.insert(settings.Arguments.end(), options.Options.begin(), options.Options.end());
    return settings;
  }
};

struct ToolCase {
  const char* Name;
  std::vector<std::string> Options;
  std::string Script;
  std::vector<std::string> Output;  // in this order
  // Fragments that must appear nowhere in the output, in any order.
  std::vector<std::string> Absent;
  std::string Errors;  // all of standard error
};

// gtest calls this PrintTo for the parameter, so a failure names the case instead of dumping the
// struct's bytes.
void PrintTo(const ToolCase& param, std::ostream* os) { *os << param.Name; }

class ToolTest : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ToolTest, DrivesTheCoreAndShowsWhatComesBack) {
  CoreInstall install;
  // The echo probe has ID 0x00470000; the table test shows that ID owning targets
  // 0x04700000-0x047FFFFF, so every send in these cases is to an owned target and should come
  // back.
  install.AddProbe("echo.so", {{"id", "0x00470000"}, {"ipc.echo", "1"}});
  ParentRun tool(install, GetParam().Options, GetParam().Script);
  // Status 0 is required first; on failure the whole output and errors are printed to show where
  // the run went wrong.
  ASSERT_EQ(tool.Wait(LONG_MS), std::optional<int>(0)) << tool.Output() << tool.Errors();

  std::string output = tool.Output();
  EXPECT_TRUE(InOrder(output, GetParam().Output));
  for (const std::string& absent : GetParam().Absent) EXPECT_EQ(output.find(absent), std::string::npos) << absent;
  // Exact match: the core's own standard error lands in the same file, so any output on it from
  // the core fails this too.
  EXPECT_EQ(tool.Errors(), GetParam().Errors) << "the core's standard error is here as well";
  // No case may show the tool's "-- nothing arrived" line.
  EXPECT_EQ(output.find("-- nothing arrived"), std::string::npos);
}

// The name generator uses each case's Name, so these must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    StandInParentTool, ToolTest,
    ::testing::Values(
        ToolCase{
            "ScriptPacketsEchoedWithTextAndDump",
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
             "<- 21 bytes from the core: target 0x04700000 type 5 \"hello\"\n",
             "00000000  15 00 00 00 00 00 70 04 05 00 00 00 00 00 00 00  |......p.........|\n",
             "00000010  68 65 6c 6c 6f                                   |hello|\n", "-> send 0x04712345 9 0x00ff41\n",
             "<- 19 bytes from the core: target 0x04712345 type 9 \"\\x00\\xffA\"\n",
             "00000000  13 00 00 00 45 23 71 04 09 00 00 00 00 00 00 00  |....E#q.........|\n",
             "00000010  00 ff 41                                         |..A|\n",
             "-> raw 1400000000007004050000000000000041424344\n",
             "<- 20 bytes from the core: target 0x04700000 type 5 \"ABCD\"\n",
             "00000010  41 42 43 44                                      |ABCD|\n", "-> stop\n",
             "-- core exited with status 0\n"},
            {},
            ""},
        ToolCase{"QuietKeepsTheTextDropsTheDump",
                 {"--quiet"},
                 "send 0x04700000 5 hello\nawait 20000\nstop\n",
                 {"<- 21 bytes from the core: target 0x04700000 type 5 \"hello\"\n", "-- core exited with status 0\n"},
                 {"00000000 "},
                 ""},
        ToolCase{"SendOptionInHexBeforeScript",
                 {"--send", "0x04700000:5:hi"},
                 "await 20000\nstop\n",
                 {"-> identity dvrparent 1.0\n", "-> send 0x04700000 5 hi\n",
                  "<- 18 bytes from the core: target 0x04700000 type 5 \"hi\"\n", "|hi|\n",
                  "-- core exited with status 0\n"},
                 {},
                 ""},
        // 74448896 is 0x04700000; 0x5 is 5: both forms everywhere.
        ToolCase{"SendOptionInDecimalAndScriptTypeInHex",
                 {"--send", "74448896:0x5:hi"},
                 "await 20000\nsend 74448896 0x9 ho\nawait 20000\nstop\n",
                 {"-> send 0x04700000 5 hi\n", "<- 18 bytes from the core: target 0x04700000 type 5 \"hi\"\n",
                  "-> send 0x04700000 9 ho\n", "<- 18 bytes from the core: target 0x04700000 type 9 \"ho\"\n",
                  "-- core exited with status 0\n"},
                 {"warning"},
                 ""},
        ToolCase{"TimeLimitSendsTheStop",
                 {"--time-limit", "0.5"},
                 "",
                 {"-> identity dvrparent 1.0\n", "-> stop\n", "-- core exited with status 0\n"},
                 {},
                 ""}),
    [](const auto& info) { return std::string(info.param.Name); });

// The core's console on a pseudo-terminal, relayed to a file without its
// colours; none with --no-console.
TEST(StandInParentTool, RelaysTheConsoleLinesOffATerminal) {
  CoreInstall install;
  // The probe's open.run line makes it log "talker is open", which the relay must show under the
  // column " talker ".
  install.AddProbe("talker.so", {{"id", "0x00200000"}, {"open.run", "log 50 1 talker is open"}});
  ParentRun tool(install, {}, "stop\n");
  ASSERT_EQ(tool.Wait(LONG_MS), std::optional<int>(0)) << tool.Output() << tool.Errors();
  std::string output = tool.Output();
  // The source sits in a column after the time, " core   " for the core, and the lines must keep
  // the order in which the core wrote them.
  EXPECT_TRUE(InOrder(output, {"-- started ", " core   Core: Loaded plugin: talker.so\n", " talker talker is open\n",
                               " core   successfully started core version ", " core   stopping core version ",
                               "-- core exited with status 0\n"}));
  // 033 is ESC, which starts every terminal colour sequence, so not finding it means no colour
  // codes were relayed.
  EXPECT_EQ(output.find('\033'), std::string::npos) << "colours off a terminal";

  // A fresh install, so nothing the first run wrote counts for the second.
  CoreInstall quiet;
  ParentRun silent(quiet, {"--no-console"}, "stop\n");
  ASSERT_EQ(silent.Wait(LONG_MS), std::optional<int>(0)) << silent.Output() << silent.Errors();
  // With --no-console not even the start line of the core reaches the output, yet the tool's own
  // lines still do.
  EXPECT_EQ(silent.Output().find("successfully started core version"), std::string::npos) << silent.Output();
  EXPECT_TRUE(InOrder(silent.Output(), {"-> stop\n", "-- core exited with status 0\n"}));
}

// Loaded plugins with ID and targets, the library dlopen refused with its
// reason, the plugin file rejected after mapping; and a warning for each
// packet to a target no plugin owns, whether sent before or after the table.
TEST(StandInParentTool, ShowsThePluginTableAndWarnsAboutUnownedTargets) {
  CoreInstall install;
  install.AddProbe("Echo.so", {{"id", "0x00470000"}, {"ipc.echo", "1"}});
  // A second loaded plugin, in the protected-plugins folder, so the table lists plugins from both
  // folders.
  install.AddProbe("second.so", {{"id", "0x00123456"}}, "protected-plugins");
  install.AddProbe("noload.so", {}, "plugins", "probe_noload");
  // A file named like a plugin that holds text, not a library; it must show up as a failed entry.
  WriteFile(install.PluginDir() + "/broken.so", "not a library");
  // A stale table of an earlier run must not be shown.
  WriteFile(install.WorkDir() + "/plugins.xml", "<?xml ?><mDVR><Modules><Module ID=\"1\"/></Modules></mDVR>\n");
  // The early --send goes out before the table is known and the late send after the 2000 ms sleep;
  // both unowned targets must get a warning.
  ParentRun tool(install, {"--send", "0x05000000:1:early"},
                 "sleep 2000\nsend 0x04712345 1 owned\nawait 20000\nsend 0x06000000 1 late\nsleep 200\nstop\n");
  ASSERT_EQ(tool.Wait(LONG_MS), std::optional<int>(0)) << tool.Output() << tool.Errors();
  std::string output = tool.Output();
  EXPECT_TRUE(InOrder(output, {"-- plugin table: 2 loaded, 1 failed\n",
                               "--   ID          targets                name            file\n",
                               "--   0x00470000  0x04700000-0x047FFFFF  echo            Echo.so\n",
                               "--   0x00123456  0x01200000-0x012FFFFF  second          second.so\n",
                               "--   failed: broken.so: ", "--   not loaded: noload.so "}))
      << output;
  // Looks for a second "plugin table" after the first; when there is none at all, npos + 1 wraps
  // to 0 and the search still gives npos.
  EXPECT_EQ(output.find("plugin table", output.find("plugin table") + 1), std::string::npos) << "shown once";
  EXPECT_NE(output.find("-- warning: no loaded plugin owns target 0x05000000: the core drops the packet\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("-- warning: no loaded plugin owns target 0x06000000: the core drops the packet\n"),
            std::string::npos)
      << output;
  // 0x04712345 lies inside echo's 0x04700000-0x047FFFFF, so no warning may name it.
  EXPECT_EQ(output.find("owns target 0x04712345"), std::string::npos);
  EXPECT_NE(output.find("\"owned\""), std::string::npos) << "the owned target answered";
}

// A core that ends before writing plugins.xml: the file of an earlier run
// is not taken for its table.
TEST(StandInParentTool, TableOfAnEarlierRunIsNotShown) {
  CoreInstall install;
  // A stale table that names old.so; the new run must not show it.
  WriteFile(install.WorkDir() + "/plugins.xml",
            "<?xml ?><mDVR Delta=\"0\"><Modules><Module ID=\"-2147483648\" Name=\"Core\">"
            "<Plugin ID=\"4653056\" Filename=\"old.so\" Opened=\"1\" OpenCode=\"0\" /></Module></Modules></mDVR>\n");
  // /bin/false exits at once, before it can write plugins.xml.
  ParentRun tool(install, ParentOptions{{"--core", "/bin/false"}, "", false, {}, ""});
  // Only that the tool ends is checked; the status of a core that failed at once is not what this
  // test is about.
  EXPECT_TRUE(tool.Wait(LONG_MS).has_value());
  EXPECT_NE(tool.Output().find("-- core exited with status "), std::string::npos) << tool.Output();
  EXPECT_EQ(tool.Output().find("plugin table"), std::string::npos) << tool.Output();
}

// Commands from standard input run as they come; a bad line is reported
// with its number, skipped, and makes the status 2.
TEST(StandInParentTool, StandardInputScriptReportsBadLinesAndGoesOn) {
  CoreInstall install;
  install.AddProbe("echo.so", {{"id", "0x00470000"}, {"ipc.echo", "1"}});
  // "--script -" reads commands from standard input, fed here through the tool.in file that
  // ToolRun writes.
  ParentOptions options{{"--script", "-"}, "", true, {}, "sned 1 1\nsend 0x04700000 5 hi\nawait 20000\nstop\n"};
  ParentRun tool(install, options);
  // Status 2 although every good command ran and the core stopped with 0.
  EXPECT_EQ(tool.Wait(LONG_MS), std::optional<int>(2)) << tool.Output() << tool.Errors();
  EXPECT_EQ(tool.Errors(), "dvrparent: -:1: unknown command 'sned'\n");
  EXPECT_TRUE(InOrder(tool.Output(),
                      {"-> send 0x04700000 5 hi\n", "<- 18 bytes from the core: target 0x04700000 type 5 \"hi\"\n",
                       "-> stop\n", "-- core exited with status 0\n"}));
}

// Errors found before anything starts: the message, status 2, no core.
struct ErrorCase {
  const char* Name;
  std::vector<std::string> Options;
  // Empty scripts are not written, so MissingScript and the --send cases reach the tool with no
  // script file.
  std::string Script;    // written to the script file when not empty
  std::string Expected;  // in standard error, with {script} for the script's path
};

void PrintTo(const ErrorCase& param, std::ostream* os) { *os << param.Name; }

class ToolErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Each case must fail before the core is started, with status 2.
TEST_P(ToolErrorTest, ReportedWithStatusTwoAndNothingStarted) {
  CoreInstall install;
  std::string expected = GetParam().Expected;
  // Every "{script}" (8 characters long) is replaced; for example "dvrparent: {script}:2: ..."
  // becomes "dvrparent: <root>/script.txt:2: ...". The loop ends because the script path never
  // contains "{script}".
  for (std::size_t slot; (slot = expected.find("{script}")) != std::string::npos;) {
    expected.replace(slot, 8, ParentRun::ScriptPath(install));
  }
  ParentRun tool(install, GetParam().Options, GetParam().Script);
  EXPECT_EQ(tool.Wait(LONG_MS), std::optional<int>(2)) << tool.Output() << tool.Errors();
  // A substring match, so other lines around the message, such as usage text, are allowed.
  EXPECT_NE(tool.Errors().find(expected), std::string::npos) << tool.Errors();
  EXPECT_EQ(tool.Output().find("-- started"), std::string::npos) << tool.Output();
  // A fresh install has no plugins.xml, so finding one means the core ran.
  EXPECT_FALSE(FileExists(install.WorkDir() + "/plugins.xml")) << "the core ran";
}

// EveryBadLineReported shows that the whole script is checked, and each bad line reported, before
// anything starts; the --send targets must fit in 32 bits, so 0x123456789 and 4294967296 are both
// refused.
INSTANTIATE_TEST_SUITE_P(
    StandInParentTool, ToolErrorTest,
    ::testing::Values(
        ErrorCase{"UnknownCommandWithLine",
                  {},
                  "sleep 10\nsned 0x04700000 1 x\nstop\n",
                  "dvrparent: {script}:2: unknown command 'sned'\n"},
        ErrorCase{"EveryBadLineReported",
                  {},
                  "sleep abc\n# fine\nsend 0x0470000g 1 x\nsend -1 1 x\nraw 123\nstop now\n",
                  "dvrparent: {script}:1: invalid milliseconds 'abc'\n"
                  "dvrparent: {script}:3: invalid target '0x0470000g'\n"
                  "dvrparent: {script}:4: invalid target '-1'\n"
                  "dvrparent: {script}:5: invalid hex bytes '123'\n"
                  "dvrparent: {script}:6: unexpected 'now' after stop\n"},
        ErrorCase{"HexDataOddLength", {}, "send 1 1 0xabc\n", "dvrparent: {script}:1: invalid hex data '0xabc'\n"},
        ErrorCase{"MissingScript",
                  {"--script", "/nonexistent/script"},
                  "",
                  "dvrparent: can't open script /nonexistent/script: No such file or directory\n"},
        ErrorCase{"SendTargetTooLarge",
                  {"--send", "0x123456789:1:x"},
                  "",
                  "dvrparent: --send 0x123456789:1:x: invalid target '0x123456789'\n"},
        ErrorCase{"SendDecimalTooLarge",
                  {"--send", "4294967296:1:x"},
                  "",
                  "dvrparent: --send 4294967296:1:x: invalid target '4294967296'\n"},
        ErrorCase{"SendBareHexPrefix", {"--send", "0x:1:x"}, "", "dvrparent: --send 0x:1:x: invalid target '0x'\n"},
        ErrorCase{"SendTypeNotANumber", {"--send", "1:one:x"}, "", "dvrparent: --send 1:one:x: invalid type 'one'\n"},
        ErrorCase{"TimeLimitNotANumber",
                  {"--time-limit", "abc"},
                  "",
                  "dvrparent: --time-limit: invalid number of seconds 'abc'\n"},
        ErrorCase{"UnknownOption", {"--frobnicate"}, "", "Try 'dvrparent --help'.\n"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(StandInParentTool, HelpOnStandardOutputWithStatusZero) {
  CoreInstall install;
  // No core is given: help must not need one.
  ParentRun tool(install, ParentOptions{{"--help"}, "", false, {}, ""});
  EXPECT_EQ(tool.Wait(LONG_MS), std::optional<int>(0));
  EXPECT_TRUE(InOrder(tool.Output(), {"SYNOPSIS\n", "--kill-after SEC", "SCRIPT COMMANDS\n", "EXIT STATUS\n"}));
  EXPECT_EQ(tool.Errors(), "");
}

// Programs that can't be run are reported, and "started" is not claimed;
// both the core and the emulator are looked up in PATH.
TEST(StandInParentTool, ExecFailuresReportedAndPathSearched) {
  CoreInstall install;
  {
    // A missing core gives status 2 and no started line.
    ParentRun tool(install, ParentOptions{{"--core", "/nonexistent/dvrcore"}, "stop\n", false, {}, ""});
    EXPECT_EQ(tool.Wait(LONG_MS), std::optional<int>(2));
    EXPECT_NE(tool.Errors().find("dvrparent: can't run /nonexistent/dvrcore: No such file or directory\n"),
              std::string::npos)
        << tool.Errors();
    EXPECT_EQ(tool.Output().find("-- started"), std::string::npos) << tool.Output();
  }
  {
    // Here the core exists, but the emulator named cannot be found in PATH.
    ParentRun tool(install, ParentOptions{{"--emulator", "no-such-emulator"}, "stop\n", true, {}, ""});
    EXPECT_EQ(tool.Wait(LONG_MS), std::optional<int>(2));
    EXPECT_NE(tool.Errors().find("dvrparent: can't run no-such-emulator: No such file or directory\n"),
              std::string::npos)
        << tool.Errors();
    EXPECT_EQ(tool.Output().find("-- started"), std::string::npos) << tool.Output();
  }
  // Only without an emulator, since with one Settings adds --emulator and the file would not go to
  // exec directly.
  if (Emulator().empty()) {
    // A program of another machine: exec refuses it, and that is said.
    std::string foreign = install.Root() + "/foreign-core";
    // The start of an ELF header, padded with zeros to 52 bytes, which the kernel refuses with
    // ENOEXEC ("Exec format error").
    WriteFile(foreign, std::string("\177ELF\001\001\001", 7) + std::string(45, '\0'));
    // Executable, so the failure is the file's format and not its permissions.
    chmod(foreign.c_str(), 0755);
    ParentRun tool(install, ParentOptions{{"--core", foreign}, "stop\n", false, {}, ""});
    EXPECT_EQ(tool.Wait(LONG_MS), std::optional<int>(2));
    EXPECT_NE(tool.Errors().find("dvrparent: can't run " + foreign +
                                 ": Exec format error (built for another machine? try --emulator qemu-arm)\n"),
              std::string::npos)
        << tool.Errors();
    EXPECT_EQ(tool.Output().find("-- started"), std::string::npos) << tool.Output();
  }
  {
    // An emulator found in PATH that runs the core as it is (under the real
    // emulator in a cross build), and the core found in PATH by name.
    std::string tools = install.Root() + "/path";
    boost::filesystem::create_directories(tools);
    // With no emulator, Emulator() is empty and the script runs exec "$@", which starts the core
    // as it is.
    WriteFile(tools + "/pass-through", "#!/bin/sh\nexec " + Emulator() + " \"$@\"\n");
    chmod((tools + "/pass-through").c_str(), 0755);
    const char* path = getenv("PATH");
    // Given through Environment, this PATH replaces the inherited one: pass-through is found in
    // tools, dvrcore in BinDir, then the usual folders.
    std::string search = "PATH=" + tools + ":" + install.BinDir() + ":" + (path ? path : "/usr/bin:/bin");
    // WithCore is false, so --core dvrcore is the only core argument and is found by name in PATH.
    ParentOptions options{{"--core", "dvrcore", "--emulator", "pass-through"}, "stop\n", false, {search}, ""};
    ParentRun tool(install, options);
    EXPECT_EQ(tool.Wait(LONG_MS), std::optional<int>(0)) << tool.Output() << tool.Errors();
    // The started line names the emulator first and then the core as it was given.
    EXPECT_TRUE(InOrder(tool.Output(), {"-- started pass-through dvrcore as pid ", "successfully started core",
                                        "-- core exited with status 0\n"}));
  }
}

// A core that crashes: the last line names the signal.
TEST(StandInParentTool, NamesTheSignalThatEndedTheCore) {
  CoreInstall install;
  // The crasher plugin is copied into the plugin folder; the script later sends to 0x03000000 to
  // make the core crash.
  boost::filesystem::copy_file(ToolPlugin("crasher"), install.PluginDir() + "/crasher.so");
  // In a sanitizer build the core would report the fault and exit instead.
  auto noSegvHandler = [](const char* variable) {
    const char* value = getenv(variable);
    return std::string(variable) + "=" + (value ? std::string(value) + ":" : "") + "handle_segv=0";
  };
  // The final sleep of 20000 keeps the script from stopping the core before the crash.
  ParentRun tool(install, ParentOptions{{},
                                        "sleep 500\nsend 0x03000000 1 boom\nsleep 20000\n",
                                        true,
                                        {noSegvHandler("ASAN_OPTIONS"), noSegvHandler("TSAN_OPTIONS")},
                                        ""});
  // 128 + 11 = 139: the tool's status carries the core's signal.
  EXPECT_EQ(tool.Wait(LONG_MS), std::optional<int>(128 + SIGSEGV)) << tool.Output() << tool.Errors();
  EXPECT_TRUE(InOrder(tool.Output(), {"-> send 0x03000000 1 boom\n", "-- core killed by SIGSEGV\n"}));
}

// Killed itself, the tool takes the core with it: no process is left.
TEST(StandInParentTool, CoreEndsWhenTheToolIsKilled) {
  CoreInstall install;
  // The long sleep keeps the tool and core running while the test kills the tool.
  ParentRun tool(install, {}, "sleep 60000\n");
  // The table line comes after the started line, so by then CorePid can read the pid.
  ASSERT_TRUE(tool.WaitForOutput("-- plugin table", LONG_MS)) << tool.Output() << tool.Errors();
  std::optional<pid_t> core = tool.CorePid();
  ASSERT_TRUE(core);
  ASSERT_TRUE(ProcessRuns(*core));
  // SIGKILL cannot be caught, so the tool gets no chance to stop the core itself.
  ASSERT_TRUE(tool.Signal(SIGKILL));
  // The tool was killed, so Wait gives 128 + 9 = 137.
  EXPECT_EQ(tool.Wait(LONG_MS), std::optional<int>(128 + SIGKILL));
  // The core may take a moment to die once its parent is gone, so this polls every 20 ms for up to
  // 10 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ProcessRuns(*core) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(ProcessRuns(*core)) << "the core outlived its parent";
}

// After the link is closed the tool waits without spinning, names the
// core's threads, and kills the core at --kill-after.
TEST(StandInParentTool, WaitsIdleAfterALossThenNamesThreadsAndKills) {
  CoreInstall install;
  // With --kill-after 7 the tool waits 7 s after the stop before it kills the core; the thread
  // list comes at 3 s.
  ParentRun tool(install, {"--kill-after", "7"}, "lose\n");
  ASSERT_TRUE(tool.WaitForOutput("-- closed the parent's end\n", LONG_MS)) << tool.Output();
  // Lets the tool settle into its wait before the CPU time is measured.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double before = CpuSeconds(tool.Pid());
  std::this_thread::sleep_for(std::chrono::seconds(4));
  double used = CpuSeconds(tool.Pid()) - before;
  // CpuSeconds gives -1 when /proc could not be read, which would make used meaningless.
  ASSERT_GE(before, 0);
  // A resource bound, generous: a loop that polls a closed link burns the
  // whole four seconds.
  EXPECT_LT(used, 1.0) << "CPU seconds of dvrparent over 4 s";

  // 137 again, here because the tool passes on the SIGKILL it gave the core.
  EXPECT_EQ(tool.Wait(LONG_MS), std::optional<int>(128 + SIGKILL)) << tool.Output();
  std::string output = tool.Output();
  EXPECT_TRUE(
      InOrder(output, {"-- closed the parent's end\n", "-- the core still runs 3 s after the stop; its threads: ",
                       "-- the core still runs 7 s after the stop: killing it\n", "-- core killed by SIGKILL\n"}))
      << output;
  // Cuts out the rest of the thread line and looks for " (" in it: names with their IDs.
  std::size_t threads = output.find("its threads: ");
  ASSERT_NE(threads, std::string::npos);
  EXPECT_NE(output.substr(threads, output.find('\n', threads) - threads).find(" ("), std::string::npos)
      << "thread names with their IDs";
}

// Ctrl-C after a loss still works: with the link gone, the first one asks
// the core to stop with SIGTERM (it sits out its grace minute), the next
// kills it.
TEST(StandInParentTool, InterruptsAfterALossEndTheCore) {
  CoreInstall install;
  // The first sleep lets the core start before the link is lost.
  ParentRun tool(install, {}, "sleep 1000\nlose\n");
  // The core's stop signals are armed by the time it has started.
  ASSERT_TRUE(tool.WaitForOutput("successfully started core version", LONG_MS)) << tool.Output();
  ASSERT_TRUE(tool.WaitForOutput("-- closed the parent's end\n", LONG_MS)) << tool.Output();
  // The first interrupt, once the link is lost.
  ASSERT_TRUE(tool.Signal(SIGINT));
  ASSERT_TRUE(tool.WaitForOutput("-- interrupted: sending SIGTERM to the core\n", LONG_MS)) << tool.Output();
  // Still running 300 ms later: SIGTERM only makes the core begin its grace minute.
  EXPECT_FALSE(tool.Wait(300).has_value());
  // The second interrupt, here sent as SIGTERM, makes the tool kill the core.
  ASSERT_TRUE(tool.Signal(SIGTERM));
  EXPECT_EQ(tool.Wait(LONG_MS), std::optional<int>(128 + SIGKILL)) << tool.Output();
  EXPECT_TRUE(InOrder(tool.Output(), {"-- interrupted again: killing the core\n", "-- core killed by SIGKILL\n"}));
}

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
  ParentRun tool(install, GetParam().Options, GetParam().Script);
  ASSERT_EQ(tool.Wait(LONG_MS), std::optional<int>(0)) << tool.Output() << tool.Errors();
  // Nothing on standard error, not even from the core.
  EXPECT_EQ(tool.Errors(), "");

  TiXmlDocument document;
  // The core writes plugins.xml into WorkDir while it runs.
  ASSERT_TRUE(document.LoadFile(install.WorkDir() + "/plugins.xml"));
  // A TiXmlHandle chain yields null if any step is missing, so one null check covers all three
  // levels.
  const TiXmlElement* core =
      TiXmlHandle(&document).FirstChild("mDVR").FirstChild("Modules").FirstChild("Module").ToElement();
  ASSERT_NE(core, nullptr);
  const TiXmlElement* library = core->FirstChildElement("Library");
  ASSERT_NE(library, nullptr) << ReadFile(install.WorkDir() + "/plugins.xml");
  // EXPECT_STREQ treats a null attribute as a failed match.
  EXPECT_STREQ(library->Attribute("Filename"), GetParam().Filename.c_str());
  EXPECT_STREQ(library->Attribute("Version"), GetParam().Version.c_str());
}

// ScriptIdentityCommand passes --no-identity so that only the script's identity command reaches
// the core.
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
  ParentRun tool(install, GetParam().Options, GetParam().Script);
  // Both cases must print this line, whether the loss came from the script or from --lose-after.
  ASSERT_TRUE(tool.WaitForOutput("-- closed the parent's end\n", LONG_MS)) << tool.Output();
  std::optional<pid_t> core = tool.CorePid();
  ASSERT_TRUE(core) << tool.Output();
  // The core sits out its grace minute after the loss; the tool waits for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Wait(0) checks once without blocking: the tool must still be waiting for the core.
  EXPECT_FALSE(tool.Wait(0).has_value());
  // The core is killed directly, so the tool's status must pass on what happened to the core.
  ASSERT_EQ(kill(*core, SIGKILL), 0);

  // 128 + SIGKILL is 137: the core's end, passed on as the tool's status.
  EXPECT_EQ(tool.Wait(LONG_MS), std::optional<int>(128 + SIGKILL));
  EXPECT_TRUE(InOrder(tool.Output(), {"-- closed the parent's end\n", "-- core killed by SIGKILL\n"}));
}

// LoseAfterOption has no script at all, so only --lose-after 0.3 makes the loss.
INSTANTIATE_TEST_SUITE_P(StandInParentTool, ToolLossTest,
                         ::testing::Values(ToolLossCase{"ScriptCommand", {}, "lose\n"},
                                           ToolLossCase{"LoseAfterOption", {"--lose-after", "0.3"}, ""}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
