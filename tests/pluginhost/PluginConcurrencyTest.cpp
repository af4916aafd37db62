// The plugin table and the name table while other threads use them: worker
// threads that raise events while later plugins are still loading, and
// parent packets routed while the plugins are being closed. These tests
// earn their keep under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "ConsoleText.h"
#include "CoreInstall.h"
#include "ProbeCalls.h"
#include "ProcessState.h"
#include "RecordingCore.h"
#include "Waits.h"

using namespace testing_support;

namespace {

using Config = std::map<std::string, std::string>;

constexpr int PLUGIN_COUNT = 10;

std::string PluginFile(int i) {
  char name[16];
  snprintf(name, sizeof name, "p%02d.so", i);
  return name;
}

uint32_t PluginId(int i) { return static_cast<uint32_t>(0x10 + i) << 16; }

// A worker that logs (to the plugins, and to the console only), queues
// events, raises requests and sends to the parent, then stays until its
// plugin is closed. Every third plugin also takes the requests on reader
// threads and the events by Write.
Config BusyWorker(int i) {
  Config config = {{"id", std::to_string(PluginId(i))},
                   {"worker", "1"},
                   {"worker.run",
                    "log 50 10 busy; event 0x2 0x5 count=10 size=16; event 0x2 0x5 source=0 count=3 size=8; "
                    "send 24 count=3; log 0 10 quiet; waitclose"}};
  if (i % 3 == 0) {
    config["reader"] = "1";
    config["writes"] = "1";
    config["mask1"] = "0xFFFFFFFF";
  }
  return config;
}

void ExpectWorkerEndedBeforeUnload(const CoreInstall& install, const std::string& file) {
  SCOPED_TRACE(file);
  std::vector<ProbeCall> calls = install.Calls(file);
  EXPECT_EQ(Entries(calls, {"Load", "Open", "Close", "Unload"}),
            (std::vector<std::string>{"Load", "Open", "Close", "Unload"}));
  int workerEnd = Position(calls, "WorkerEnd");
  EXPECT_GT(workerEnd, Position(calls, "Close"));
  EXPECT_LT(workerEnd, Position(calls, "Unload"));
}

TEST(PluginConcurrency, WorkersRaiseEventsWhileLaterPluginsLoad) {
  CoreInstall install;
  for (int i = 0; i < PLUGIN_COUNT; ++i) {
    Config config = BusyWorker(i);
    // The last one loads only once an earlier worker is busy.
    if (i == PLUGIN_COUNT - 1) config["load.run"] = "waitfile go 60000";
    install.AddProbe(PluginFile(i), config);
  }

  CoreRun run(install);
  // Only the workers of earlier plugins can be busy yet.
  ASSERT_TRUE(run.Out().WaitFor(" busy\n", 30000)) << run.Out().Text();
  WriteFile(install.PluginDir() + "/go", "");
  ASSERT_TRUE(run.Started(60000)) << run.Out().Text();
  ASSERT_EQ(run.Stop(60000), 0);
  EXPECT_EQ(run.Stderr(), "");

  std::vector<ProbeCall> waited = install.CallsTo(PluginFile(PLUGIN_COUNT - 1), "WaitFile");
  ASSERT_EQ(waited.size(), 1u);
  EXPECT_EQ(waited[0].Field("found"), "1");
  for (int i = 0; i < PLUGIN_COUNT; ++i) ExpectWorkerEndedBeforeUnload(install, PluginFile(i));
}

// The same on a core in this process, where the sanitizer also sees the
// test's own view of the tables.
TEST(PluginConcurrency, WorkersLogUnderTheirNamesWhileLaterPluginsLoadInProcess) {
  CoreInstall install;
  for (int i = 0; i < PLUGIN_COUNT; ++i) {
    Config config = BusyWorker(i);
    if (i == PLUGIN_COUNT - 1) config["load.run"] = "log 25 1 last loading";
    install.AddProbe(PluginFile(i), config);
  }
  auto core = std::make_unique<RecordingCore>(RecordingCore::StatusTraced(install.CorePath()));
  core->HoldUntil("last loading", "busy");

  core->LoadPlugins();
  EXPECT_TRUE(core->GateOpened("last loading"));
  ASSERT_EQ(core->Plugins.size(), static_cast<std::size_t>(PLUGIN_COUNT));
  core->OpenPlugins();
  core->ClosePlugins();
  core->UnloadPlugins();

  // A worker runs only once its plugin has a name.
  int busy = 0;
  for (const LoggedLine& entry : core->Logged()) {
    if (entry.Text != "busy") continue;
    ++busy;
    int i = static_cast<int>(entry.Module >> 16) - 0x10;
    EXPECT_EQ(entry.Name, PluginFile(i).substr(0, 3));
  }
  EXPECT_EQ(busy, PLUGIN_COUNT * 10);
  for (int i = 0; i < PLUGIN_COUNT; ++i) ExpectWorkerEndedBeforeUnload(install, PluginFile(i));
}

// How many parent packets the plugin installed as `file` has been handed.
int Packets(const CoreInstall& install, const std::string& file) {
  int packets = 0;
  for (const ProbeCall& call : install.CallsTo(file, "IOCTL")) packets += call.Field("Code") == "4";
  return packets;
}

TEST(PluginConcurrency, PacketsRoutedWhilePluginsClose) {
  constexpr int COUNT = 4;
  CoreInstall install;
  for (int i = 0; i < COUNT; ++i) {
    // Slow closes leave the event loop time to route into a closing table.
    install.AddProbe(PluginFile(i), {{"id", std::to_string(PluginId(i))}, {"close.run", "sleep 100"}});
  }
  CoreRun run(install);
  ASSERT_TRUE(run.Started());

  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int n = 0; !done; ++n) {
      if (!run.Parent().SendPacket(PluginId(n % COUNT) << 4, 5, "packet " + std::to_string(n))) break;
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Packets for every plugin are flowing before the stop.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < COUNT && std::chrono::steady_clock::now() < deadline; ++i) {
    while (Packets(install, PluginFile(i)) < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::optional<int> status = run.Stop(60000);
  done = true;
  sender.join();
  ASSERT_EQ(status, 0);
  EXPECT_EQ(run.Stderr(), "");
  EXPECT_GT(sent.load(), 0);

  // The first plugin closed while the others took their time: packets kept
  // reaching it through the reordered table.
  std::vector<ProbeCall> first = install.Calls(PluginFile(0));
  int close = Position(first, "Close");
  ASSERT_GE(close, 0);
  bool routedAfterClose = false;
  for (std::size_t i = close + 1; i < first.size(); ++i) {
    routedAfterClose = routedAfterClose || (first[i].Entry == "IOCTL" && first[i].Field("Code") == "4");
  }
  EXPECT_TRUE(routedAfterClose);
  for (int i = 0; i < COUNT; ++i) {
    EXPECT_EQ(Entries(install.Calls(PluginFile(i)), {"Load", "Open", "Close", "Unload"}),
              (std::vector<std::string>{"Load", "Open", "Close", "Unload"}));
  }
}

}  // namespace
