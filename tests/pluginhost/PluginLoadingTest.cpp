// Loading as the real core does it, seen on its console: which libraries
// are refused, with which lines, and what the refused ones are spared.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <algorithm>

#include "ConsoleText.h"
#include "CoreInstall.h"
#include "ProbeCalls.h"
#include "ProcessState.h"
#include "RecordingCore.h"
#include "Waits.h"

using namespace testing_support;

namespace {

using Config = std::map<std::string, std::string>;

// Every wish a plugin can make, so that a refused library that was kept
// after all would be called again.
Config Greedy(Config config) {
  // Sets every mask from 0 to ACCEPT_MASK_COUNT - 1 to all ones, on top of worker, reader and
  // writes.
  config["worker"] = "1";
  config["reader"] = "1";
  config["writes"] = "1";
  for (int i = 0; i < ACCEPT_MASK_COUNT; ++i) config["mask" + std::to_string(i)] = "0xFFFFFFFF";
  return config;
}

// Detail stays empty for refusals that come without a line naming a missing entry point; the test
// then checks that no such line appears anywhere.
struct RejectionCase {
  const char* Name;
  const char* Variant;      // of the probe installed as y.so
  Config Settings;          // of y.so
  std::string Refusal;      // the line after "Core: Loaded plugin: y.so"
  char Colour;              // of the refusal: '1' level 100, '3' level 50
  std::string Detail = "";  // the line after the refusal that says what is missing, if any
};

class RejectionTest : public ::testing::TestWithParam<RejectionCase> {};

TEST_P(RejectionTest, RefusedRightAfterMappingAndNeverCalledAgain) {
  const RejectionCase& param = GetParam();
  CoreInstall install;
  // a.so loads first, with the ID some cases reuse.
  install.AddProbe("a.so", {{"id", "0x00470000"}, {"open.run", "log 25 1 opened"}});
  install.AddProbe("y.so", Greedy(param.Settings), "plugins", param.Variant);

  CoreRun run(install);
  ASSERT_TRUE(run.Started());
  // A packet that would reach y.so, had it been kept with ID 0x00480000.
  run.Parent().SendPacket(0x00480000u << 4, 5, "ping");
  ASSERT_EQ(run.Stop(), 0);

  std::vector<std::string> lines = run.Out().Lines();
  // Core lines carry "core" padded to six characters and a space; the mapping line is found first,
  // and the refusal must follow it directly.
  int mapped = LineIndex(lines, "core   Core: Loaded plugin: y.so");
  ASSERT_GE(mapped, 0) << run.Out().Text();
  ASSERT_LT(mapped + 1, static_cast<int>(lines.size()));
  EXPECT_EQ(lines[mapped + 1], "core   " + param.Refusal);
  EXPECT_EQ(ColourOf(run.Out().Text(), param.Refusal), param.Colour);
  // The mapping line itself keeps colour '5' whatever the refusal.
  EXPECT_EQ(ColourOf(run.Out().Text(), "Core: Loaded plugin: y.so"), '5');
  if (!param.Detail.empty()) {
    ASSERT_LT(mapped + 2, static_cast<int>(lines.size()));
    EXPECT_EQ(lines[mapped + 2], "core   " + param.Detail);
    EXPECT_EQ(ColourOf(run.Out().Text(), param.Detail), '1');
  } else {
    for (const std::string& line : lines) EXPECT_EQ(line.find("exports no"), std::string::npos) << line;
  }
  // The first plugin keeps its ID and its name.
  EXPECT_GE(LineIndex(lines, "a      opened"), 0);
  EXPECT_EQ(Entries(install.Calls("a.so"), {"Load", "Open", "Close", "Unload"}),
            (std::vector<std::string>{"Load", "Open", "Close", "Unload"}));

  std::vector<ProbeCall> calls = install.Calls("y.so");
  // probe_noload and probe_cxx export no Load, so nothing of y.so is recorded; the plain probe
  // records its Load and must record nothing after it.
  if (std::string(param.Variant) != "probe") {
    EXPECT_TRUE(calls.empty()) << "a library without Load was called";
  } else {
    ASSERT_EQ(calls.size(), 1u) << "a refused library was called after Load";
    EXPECT_EQ(calls[0].Entry, "Load");
  }
}

INSTANTIATE_TEST_SUITE_P(
    PluginLoading, RejectionTest,
    ::testing::Values(
        RejectionCase{"MissingLoad",
                      "probe_noload",
                      {{"id", "0x00480000"}},
                      "Core: Failed to load plugin: y.so (missing symbol)",
                      '1',
                      "Core: plugin y.so exports no \"Load\""},
        // Entry points written in C++ without extern "C".
        RejectionCase{"LoadUnderItsCxxName",
                      "probe_cxx",
                      {{"id", "0x00480000"}},
                      "Core: Failed to load plugin: y.so (missing symbol)",
                      '1',
                      "Core: plugin y.so exports no \"Load\", only the C++ name _Z4LoadPvS_ (Load(void*, void*)): "
                      "declare the entry points extern \"C\""},
        RejectionCase{"LoadReturnsNonzero",
                      "probe",
                      {{"id", "0x00480000"}, {"load.return", "3"}},
                      "plugin y.so load returned 3 error 0",
                      '1'},
        RejectionCase{"LoadSetsErrorOnly",
                      "probe",
                      {{"id", "0x00480000"}, {"load.error", "7"}},
                      "plugin y.so load returned 0 error 7",
                      '1'},
        RejectionCase{"LoadReturnsAndSetsError",
                      "probe",
                      {{"id", "0x00480000"}, {"load.return", "-2"}, {"load.error", "9"}},
                      "plugin y.so load returned -2 error 9",
                      '1'},
        RejectionCase{"DuplicateId", "probe", {{"id", "0x00470000"}}, "plugin y.so ID 0x00470000 already loaded", '3'},
        RejectionCase{"CoreId", "probe", {{"id", "0x80000000"}}, "plugin y.so ID 0x80000000 already loaded", '3'}),
    [](const auto& info) { return std::string(info.param.Name); });

// The loader's text for a file it refuses, as this process's loader says it.
std::string LoaderError(const std::string& path) {
  // RTLD_NOW resolves every symbol at once, and the text comes from this process's dlerror, so the
  // test can build the expected console line from it; an empty string means the file did load.
  void* handle = dlopen(path.c_str(), RTLD_NOW);
  if (handle) {
    dlclose(handle);
    return "";
  }
  return dlerror();
}

// The core module's Plugin rows for `filename`.
std::vector<const TiXmlElement*> PluginRows(const TiXmlElement* core, const std::string& filename) {
  // Skips rows without a Filename attribute before comparing, since TinyXML's Attribute gives null
  // for a missing one.
  std::vector<const TiXmlElement*> rows;
  for (const TiXmlElement* row = core->FirstChildElement("Plugin"); row; row = row->NextSiblingElement("Plugin")) {
    if (row->Attribute("Filename") && filename == row->Attribute("Filename")) rows.push_back(row);
  }
  return rows;
}

TEST(PluginLoading, FileThatIsNoLibraryIsReportedAsFailed) {
  CoreInstall install;
  // Two files of the same name, one with text and one empty, make the loader fail with different
  // messages; this keeps their console lines apart and shows which failure plugins.xml keeps.
  std::string first = install.PluginDir() + "/bad.so";
  std::string second = install.PluginDir("protected-plugins") + "/bad.so";
  WriteFile(first, "this is not a shared library\n");
  WriteFile(second, "");
  std::string firstError = LoaderError(first);
  std::string secondError = LoaderError(second);
  ASSERT_FALSE(firstError.empty());
  ASSERT_FALSE(secondError.empty());
  ASSERT_NE(firstError, secondError);
  install.AddProbe("good.so", {{"id", "0x00100000"}});

  CoreRun run(install);
  ASSERT_TRUE(run.Started());
  ASSERT_EQ(run.Stop(), 0);

  std::vector<std::string> lines = run.Out().Lines();
  std::string firstLine = "Core: Failed to load plugin 'bad.so': " + firstError;
  std::string secondLine = "Core: Failed to load plugin 'bad.so': " + secondError;
  int firstAt = LineIndex(lines, "core   " + firstLine);
  int secondAt = LineIndex(lines, "core   " + secondLine);
  ASSERT_GE(firstAt, 0) << run.Out().Text();
  EXPECT_GT(secondAt, firstAt) << "plugins/ is tried before protected-plugins/";
  EXPECT_EQ(ColourOf(run.Out().Text(), firstLine), '1');
  // A file the loader rejects never reaches the mapping line, and good.so still loads after both
  // failures.
  EXPECT_EQ(LineIndex(lines, "core   Core: Loaded plugin: bad.so"), -1);
  EXPECT_GE(LineIndex(lines, "core   Core: Loaded plugin: good.so"), 0);

  // One entry per file name, with the text of the last failure.
  TiXmlDocument document;
  ASSERT_TRUE(document.LoadFile((install.WorkDir() + "/plugins.xml").c_str()));
  const TiXmlElement* modules = document.RootElement()->FirstChildElement("Modules");
  ASSERT_NE(modules, nullptr);
  const TiXmlElement* core = modules->FirstChildElement("Module");
  ASSERT_NE(core, nullptr);
  // Both failures share one Plugin row by file name, with OpenCode 79. One extra Module follows
  // the core's, and its Version holds the failure text from protected-plugins, the second file
  // tried.
  std::vector<const TiXmlElement*> failed = PluginRows(core, "bad.so");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_STREQ(failed[0]->Attribute("OpenCode"), "79");
  const TiXmlElement* failedModule = core->NextSiblingElement("Module");
  ASSERT_NE(failedModule, nullptr);
  EXPECT_STREQ(failedModule->Attribute("Name"), "bad.so");
  EXPECT_EQ(std::string(failedModule->Attribute("Version")), secondError);
  EXPECT_EQ(failedModule->NextSiblingElement("Module"), nullptr);
  std::vector<const TiXmlElement*> good = PluginRows(core, "good.so");
  ASSERT_EQ(good.size(), 1u);
  EXPECT_STREQ(good[0]->Attribute("OpenCode"), "0");
}

// With no plugin files at all, the core still starts, stops with code 0 and writes no line
// containing plugin.
TEST(PluginLoading, NoPluginFilesStillStartsAndStops) {
  CoreInstall install;
  CoreRun run(install);
  ASSERT_TRUE(run.Started());
  ASSERT_EQ(run.Stop(), 0);
  // Waiting for the stopping line ensures the whole output is in before the lines are searched.
  ASSERT_TRUE(run.Out().WaitFor("stopping core version", 10000));
  for (const std::string& line : run.Out().Lines()) {
    EXPECT_EQ(line.find("plugin"), std::string::npos) << line;
  }
}

TEST(PluginLoading, DisplayNameIsFileNameWithoutLastExtensionInLowerCase) {
  // Foo.so shows as foo padded to six characters. Cam.SO.so drops only the last .so and lowers the
  // rest to cam.so, which is six characters and gets no padding. dOZEre.so becomes dozere.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"Foo.so", "foo   "}, {"Cam.SO.so", "cam.so"}, {"X.Y.so", "x.y   "}, {"dOZEre.so", "dozere"}};
  CoreInstall install;
  // IDs are passed in decimal and step by 0x00010000 from 0x00100000, so Bar.so gets 0x00140000
  // and none of them clash.
  uint32_t id = 0x00100000;
  for (const auto& name : names) {
    install.AddProbe(name.first, {{"id", std::to_string(id)}, {"open.run", "log 25 1 hello"}});
    id += 0x00010000;
  }
  // Bar.so sits in protected-plugins to show the naming holds there too.
  install.AddProbe("Bar.so", {{"id", std::to_string(id)}, {"open.run", "log 25 1 hello"}}, "protected-plugins");

  CoreRun run(install);
  ASSERT_TRUE(run.Started());
  ASSERT_EQ(run.Stop(), 0);
  std::vector<std::string> lines = run.Out().Lines();
  for (const auto& name : names) {
    EXPECT_GE(LineIndex(lines, name.second + " hello"), 0) << name.first << " is not shown as " << name.second;
  }
  EXPECT_GE(LineIndex(lines, "bar    hello"), 0);
}

TEST(PluginLoading, PluginExportingOnlyLoadRunsAndIsNeverCalledElsewhere) {
  CoreInstall install;
  install.AddProbe("l.so", Greedy({{"id", "0x00500000"}}), "plugins", "probe_loadonly");
  // Gives l.so a log record to Write, a request to Read and a document to
  // take by IOCTL, had it those entry points.
  install.AddProbe("s.so",
                   {{"id", "0x00600000"}, {"open.run", "log 50 1 hello; event 0x40 0x1000002 source=0 text=request"}});

  CoreRun run(install);
  ASSERT_TRUE(run.Started());
  run.Parent().SendPacket(0x00500000u << 4, 5, "ping");
  ASSERT_EQ(run.Stop(), 0);

  std::vector<ProbeCall> calls = install.Calls("l.so");
  // Only Load reaches l.so, and no line says Failed, so lacking the other entry points is not a
  // load failure; l.so still gets its row in plugins.xml.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Entry, "Load");
  EXPECT_EQ(run.Stderr(), "");
  std::vector<std::string> lines = run.Out().Lines();
  EXPECT_GE(LineIndex(lines, "core   Core: Loaded plugin: l.so"), 0);
  for (const std::string& line : lines) EXPECT_EQ(line.find("Failed"), std::string::npos) << line;
  EXPECT_NE(ReadFile(install.WorkDir() + "/plugins.xml").find("Filename=\"l.so\""), std::string::npos);
  // Each wish it can't be granted is named once, with the entry point it lacks.
  for (const char* warning : {"Core: plugin l.so asks for writes but exports no \"Write\"",
                              "Core: plugin l.so asks for a reader but exports no \"Read\"",
                              "Core: plugin l.so asks for a worker thread but exports no \"IOCTL\""}) {
    // Each warning appears exactly once and at colour '3', although l.so asks for every mask.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("core   ") + warning), 1) << warning;
    EXPECT_EQ(ColourOf(run.Out().Text(), warning), '3') << warning;
  }
  // s.so wishes for nothing it lacks.
  for (const std::string& line : lines) EXPECT_EQ(line.find("s.so asks"), std::string::npos) << line;
}

}  // namespace
