// The load, open, close and unload passes, driven on a core in the test
// process over real probe libraries in a temporary install. Each probe logs
// from inside its entry points, so the core's own log gives one journal of
// the calls of all plugins, in the order they happened.
#include <gtest/gtest.h>

#include <memory>

#include "ConsoleText.h"
#include "CoreInstall.h"
#include "ProbeCalls.h"
#include "ProcessState.h"
#include "RecordingCore.h"
#include "Waits.h"

using namespace testing_support;

namespace {

using Config = std::map<std::string, std::string>;

const std::set<std::string> PASS_TEXTS = {"load", "open", "close", "unload"};

// A probe that says "load", "open", "close" and "unload" from those calls.
Config Announcing(Config config) {
  config["load.run"] = "log 25 1 load";
  config["open.run"] = "log 25 1 open";
  config["close.run"] = "log 25 1 close";
  config["unload.run"] = "log 25 1 unload";
  return config;
}

class PluginPassesTest : public ::testing::Test {
 protected:
  std::string PluginPath(const std::string& file) const { return Install.PluginDir() + "/" + file; }

  std::vector<std::string> TableFiles() const {
    std::vector<std::string> files;
    for (const PLUGININFO& plugin : Core->Plugins) files.push_back(plugin.Filename);
    return files;
  }

  // The journal of pass calls as "<file> <call>", files named by their ID.
  std::vector<std::string> PassJournal(const std::map<uint32_t, std::string>& files) {
    std::vector<std::string> journal;
    for (const auto& entry : Core->Journal(PASS_TEXTS)) {
      auto file = files.find(entry.first);
      journal.push_back((file == files.end() ? "?" : file->second) + " " + entry.second);
    }
    return journal;
  }

  CoreInstall Install;
  std::unique_ptr<RecordingCore> Core =
      std::make_unique<RecordingCore>(RecordingCore::StatusTraced(Install.CorePath()));
};

TEST_F(PluginPassesTest, TableOrderThenCloseOrderForCloseAndUnload) {
  // File order a..e; c is the front plugin; close keys 0x10, 0x3, max, 0x10, 0x3.
  const std::map<uint32_t, std::string> files = {
      {0x00500000, "a"}, {0x00100000, "b"}, {0x00060000, "c"}, {0x00200000, "d"}, {0x00470000, "e"}};
  Install.AddProbe("a.so", Announcing({{"id", "0x00500000"}, {"mask5", "0x10"}}));
  Install.AddProbe("b.so", Announcing({{"id", "0x00100000"}, {"mask5", "0x3"}}));
  Install.AddProbe("c.so", Announcing({{"id", "0x00060000"}, {"mask5", "0xFFFFFFFF"}}));
  Install.AddProbe("d.so", Announcing({{"id", "0x00200000"}, {"mask5", "0x10"}}));
  Install.AddProbe("e.so", Announcing({{"id", "0x00470000"}, {"mask5", "0x3"}}));

  Core->LoadPlugins();
  EXPECT_EQ(TableFiles(), (std::vector<std::string>{"c.so", "a.so", "b.so", "d.so", "e.so"}));
  std::set<std::string> mapped = MappedFiles();
  for (const char* file : {"a.so", "b.so", "c.so", "d.so", "e.so"}) {
    EXPECT_TRUE(mapped.count(PluginPath(file))) << file << " is not mapped after loading";
  }

  Core->OpenPlugins();
  Core->ClosePlugins();
  // Largest key first; a before d and b before e, as in the table.
  EXPECT_EQ(TableFiles(), (std::vector<std::string>{"c.so", "a.so", "d.so", "b.so", "e.so"}));
  Core->UnloadPlugins();
  EXPECT_TRUE(Core->Plugins.empty());

  // clang-format off
  EXPECT_EQ(PassJournal(files),
            (std::vector<std::string>{"a load",   "b load",   "c load",   "d load",   "e load",
                                      "c open",   "a open",   "b open",   "d open",   "e open",
                                      "c close",  "a close",  "d close",  "b close",  "e close",
                                      "c unload", "a unload", "d unload", "b unload", "e unload"}));
  // clang-format on

  // Only the library of 0x00470000 stays mapped.
  mapped = MappedFiles();
  EXPECT_TRUE(mapped.count(PluginPath("e.so")));
  for (const char* file : {"a.so", "b.so", "c.so", "d.so"}) {
    EXPECT_FALSE(mapped.count(PluginPath(file))) << file << " is still mapped after unloading";
  }
}

TEST_F(PluginPassesTest, FailuresAreLoggedAndNoPassStops) {
  Install.AddProbe(
      "a.so", Announcing({{"id", "0x00100000"}, {"open.return", "-1"}, {"close.error", "2"}, {"unload.error", "9"}}));
  Install.AddProbe("b.so", Announcing({{"id", "0x00200000"},
                                       {"open.return", "5"},
                                       {"close.return", "3"},
                                       {"close.error", "4"},
                                       {"unload.return", "-6"}}));
  Install.AddProbe("c.so", Announcing({{"id", "0x00300000"}}));

  Core->LoadPlugins();
  Core->OpenPlugins();
  ASSERT_EQ(Core->Plugins.size(), 3u);
  EXPECT_EQ(Core->Plugins[0].OpenCode, -1);
  EXPECT_EQ(Core->Plugins[1].OpenCode, 5);
  EXPECT_EQ(Core->Plugins[2].OpenCode, 0);
  Core->ClosePlugins();
  Core->UnloadPlugins();

  const std::map<uint32_t, std::string> files = {{0x00100000, "a"}, {0x00200000, "b"}, {0x00300000, "c"}};
  EXPECT_EQ(PassJournal(files),
            (std::vector<std::string>{"a load", "b load", "c load", "a open", "b open", "c open", "a close", "b close",
                                      "c close", "a unload", "b unload", "c unload"}));

  // The core's own lines apart from the loader's: an Open result is never
  // logged, Close and Unload failures are, at level 0.
  std::vector<std::string> lines;
  for (const LoggedLine& entry : Core->Logged()) {
    if (entry.Module != CORE_MODULE_ID || entry.Text.rfind("Core: Loaded plugin: ", 0) == 0) continue;
    EXPECT_EQ(entry.Level, LOG_LEVEL_DEBUG) << entry.Text;
    lines.push_back(entry.Text);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "plugin a.so close returned 0 error 2", "plugin b.so close returned 3 error 4",
                       "plugin a.so unload returned 0 error 9", "plugin b.so unload returned -6 error 0"}));

  // A failed Unload still unmaps the library.
  std::set<std::string> mapped = MappedFiles();
  for (const char* file : {"a.so", "b.so", "c.so"}) EXPECT_FALSE(mapped.count(PluginPath(file))) << file;
}

TEST_F(PluginPassesTest, RejectedLibrariesAreUnmappedAndLeaveNoRecord) {
  Install.AddProbe("a.so", {{"id", "0x00470000"}});
  Install.AddProbe("b.so", {{"id", "0x00480000"}, {"load.return", "1"}});
  Install.AddProbe("c.so", {{"id", "0x00470000"}});
  Install.AddProbe("d.so", {{"id", "0x80000000"}});
  Install.AddProbe("e.so", {{"id", "0x00490000"}}, "plugins", "probe_noload");

  Core->LoadPlugins();
  EXPECT_EQ(TableFiles(), std::vector<std::string>{"a.so"});
  EXPECT_EQ(Core->ModuleNames.Find(0x00470000), "a");
  EXPECT_EQ(Core->ModuleNames.Find(CORE_MODULE_ID), "core");
  EXPECT_FALSE(Core->ModuleNames.Contains(0x00480000));
  EXPECT_FALSE(Core->ModuleNames.Contains(0x00490000));
  // Mapped and refused by the core, not by the loader.
  EXPECT_TRUE(Core->FailedPlugins.empty());

  std::set<std::string> mapped = MappedFiles();
  EXPECT_TRUE(mapped.count(PluginPath("a.so")));
  for (const char* file : {"b.so", "c.so", "d.so", "e.so"}) {
    EXPECT_FALSE(mapped.count(PluginPath(file))) << file << " is still mapped after its rejection";
  }
}

TEST_F(PluginPassesTest, WorkerThreadStartsBeforeTheNextLibraryLoads) {
  Install.AddProbe("a.so", {{"id", "0x00100000"}, {"worker", "1"}, {"worker.run", "log 25 1 working; waitclose"}});
  Install.AddProbe("b.so", {{"id", "0x00200000"}, {"load.run", "log 25 1 loading"}});
  Install.AddProbe("c.so", {{"id", "0x00300000"}, {"reader", "1"}, {"writes", "1"}});
  // b's Load stays inside its log call until a's worker is running: a core
  // that started workers any later would keep it there.
  Core->HoldUntil("loading", "working");

  Core->LoadPlugins();
  EXPECT_TRUE(Core->GateOpened("loading")) << "a's worker did not run while b was loading";
  Core->OpenPlugins();
  Core->ClosePlugins();
  Core->UnloadPlugins();

  std::vector<ProbeCall> calls = Install.Calls("a.so");
  std::vector<ProbeCall> ioctls = Install.CallsTo("a.so", "IOCTL");
  ASSERT_EQ(ioctls.size(), 1u);
  EXPECT_EQ(ioctls[0].Number("Code"), IOCTL_WORKER_THREAD);
  EXPECT_NE(ioctls[0].Field("tid"), calls.at(Position(calls, "Load")).Field("tid"));
  // The worker's call is over before its plugin is unloaded.
  EXPECT_LT(Position(calls, "Close"), Position(calls, "WorkerEnd"));
  EXPECT_LT(Position(calls, "WorkerEnd"), Position(calls, "Unload"));
  // No worker wished, none given.
  EXPECT_TRUE(Install.CallsTo("b.so", "IOCTL").empty());
  EXPECT_TRUE(Install.CallsTo("c.so", "IOCTL").empty());
}

}  // namespace
