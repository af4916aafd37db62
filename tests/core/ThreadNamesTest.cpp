// The names of the real core's threads, as top -H, ps -L and gdb show them.
#include <dirent.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "CoreInstall.h"
#include "Waits.h"

using namespace testing_support;

namespace {

// The names of the threads of process `pid`.
std::multiset<std::string> ThreadNames(int pid) {
  std::multiset<std::string> names;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* folder = opendir(tasks.c_str());
  if (!folder) return names;
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    std::string name = ReadFile(tasks + "/" + entry->d_name + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  closedir(folder);
  return names;
}

TEST(ThreadNames, EveryThreadTheCoreStartsIsNamedAfterItsRoleOrPlugin) {
  CoreInstall install;
  // Each plugin thread stays in its call until the plugin is closed; the
  // request readers serve the request the asker raises when it is opened.
  std::string waits = "waitclose";
  install.AddProbe("Camera.so", {{"id", "0x00010000"},
                                 {"worker", "1"},
                                 {"worker.run", waits},
                                 {"reader", "1"},
                                 {"reader.run", waits},
                                 {"mask6", "0xFFFFFFFF"},
                                 {"request.run", waits}});
  install.AddProbe("averylongpluginname.so", {{"id", "0x00020000"}, {"worker", "1"}, {"worker.run", waits}});
  install.AddProbe("asker.so", {{"id", "0x00030000"}, {"open.run", "event 0x40 0x1000002 source=0 text=q"}});
  CoreRun run(install);
  ASSERT_TRUE(run.Started());

  // A thread carries the process's name from its start until it names
  // itself: wait for every name, as a slow machine may show that moment.
  const std::set<std::string> expected = {"event loop",  "watchdog",   "camera:work",
                                          "camera:read", "camera:req", "averylongp:work"};
  int pid = run.Parent().Pid();
  std::multiset<std::string> names;
  bool complete = WaitUntil(
      [&] {
        names = ThreadNames(pid);
        for (const std::string& name : expected) {
          if (names.count(name) != 1) return false;
        }
        return true;
      },
      10000);
  EXPECT_TRUE(complete);
  for (const std::string& name : expected) EXPECT_EQ(names.count(name), 1u) << name;
  // The main thread, which runs the dispatch loop, keeps the executable's
  // name, which is the process's name in ps and top (under an emulator the
  // process is the emulator).
  if (Emulator().empty()) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's runtime runs a background thread of its own, which
    // keeps the process's name too.
    EXPECT_EQ(names.count("dvrcore"), 2u);
#else
    EXPECT_EQ(names.count("dvrcore"), 1u);
#endif
  }
  // Cut to 15 characters, the most a thread name holds.
  for (const std::string& name : names) EXPECT_LE(name.size(), 15u) << name;
  EXPECT_EQ(run.Stop(), 0);
}

}  // namespace
