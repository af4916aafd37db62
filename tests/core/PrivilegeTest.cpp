// The user, groups, capabilities and file-creation mask of the real core,
// read from /proc while it runs.
//
// For the user change the core's parent must be another user than the core
// itself. The stand-in parent's child plays the parent daemon: it forks the
// core's process, becomes user nobody, and only then lets that process exec
// the core, which thus starts as root under a parent running as nobody.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ConsoleText.h"
#include "CoreInstall.h"
#include "NobodyParent.h"
#include "ProcessState.h"
#include "RecordingCore.h"
#include "Waits.h"

using namespace testing_support;

namespace {

const char NO_CAPABILITIES[] = "0000000000000000";
const char RUNNING_CAPABILITIES[] = "0000000000003000";  // NET_ADMIN, NET_RAW
const char EARLY_CAPABILITIES[] = "0000000000023000";    // and SYS_RAWIO

std::string FourTimes(unsigned id) {
  std::string number = std::to_string(id);
  return number + "\t" + number + "\t" + number + "\t" + number;
}

std::set<gid_t> GroupsField(const std::string& field) {
  std::set<gid_t> groups;
  std::istringstream words(field);
  unsigned long group;
  while (words >> group) groups.insert(static_cast<gid_t>(group));
  return groups;
}

std::set<gid_t> GroupsOf(const char* user, gid_t primary) {
  gid_t groups[256];
  int count = 256;
  if (getgrouplist(user, primary, groups, &count) < 0) return {};
  return std::set<gid_t>(groups, groups + count);
}

std::map<std::string, std::string> ThreadStatus(pid_t pid, long long tid) {
  return ReadStatus("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
}

// A probe whose worker thread (started while loading, before the second
// narrowing) and standing reader thread (started after it) stay alive until
// Close, and whose Open records the capabilities it runs with.
void AddThreadProbe(CoreInstall& install) {
  install.AddProbe("threads.so", {{"id", "0x00010000"},
                                  {"worker", "1"},
                                  {"reader", "1"},
                                  {"worker.run", "waitclose"},
                                  {"reader.run", "waitclose"},
                                  {"open.run", "caps"}});
}

long long WorkerTid(const CoreInstall& install) {
  for (const ProbeCall& call : install.CallsTo("threads.so", "IOCTL")) {
    if (call.Number("Code") == IOCTL_WORKER_THREAD) return call.Number("tid");
  }
  return -1;
}

long long ReaderTid(const CoreInstall& install) {
  for (const ProbeCall& call : install.CallsTo("threads.so", "Read")) {
    if (call.Number("RequestID") == 0) return call.Number("tid");
  }
  return -1;
}

class PrivilegeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "changing users needs root";
  }
};

TEST_F(PrivilegeTest, TakesOnParentUserAndNarrowsCapabilities) {
  CoreInstall install;
  AddThreadProbe(install);
  NobodyParent parent;
  CoreRun::Options options;
  options.InChild = [&parent] { parent.PlayParent(); };
  CoreRun run(install, options);
  pid_t pid = parent.WaitForCore(10000);
  ASSERT_GT(pid, 0) << "the parent reported no core; status " << run.Wait(0).value_or(-1);
  ASSERT_TRUE(run.Started()) << run.Out().Text();
  ASSERT_TRUE(WaitUntil([&] { return WorkerTid(install) > 0 && ReaderTid(install) > 0; }, 10000));

  std::map<std::string, std::string> leader = ReadStatus("/proc/" + std::to_string(pid) + "/status");
  EXPECT_EQ(leader["Uid"], FourTimes(parent.Uid));
  EXPECT_EQ(leader["Gid"], FourTimes(parent.Gid));
  EXPECT_EQ(GroupsField(leader["Groups"]), GroupsOf("nobody", parent.Gid)) << leader["Groups"];
  EXPECT_EQ(leader["CapEff"], RUNNING_CAPABILITIES);
  EXPECT_EQ(leader["CapPrm"], RUNNING_CAPABILITIES);
  EXPECT_EQ(leader["CapInh"], NO_CAPABILITIES);
  EXPECT_EQ(leader["Umask"], "0077");

  // Started before the second narrowing: keeps the first set.
  std::map<std::string, std::string> worker = ThreadStatus(pid, WorkerTid(install));
  EXPECT_EQ(worker["Uid"], FourTimes(parent.Uid));
  EXPECT_EQ(worker["CapEff"], EARLY_CAPABILITIES);
  EXPECT_EQ(worker["CapPrm"], EARLY_CAPABILITIES);
  EXPECT_EQ(worker["CapInh"], NO_CAPABILITIES);

  // Started after it.
  std::map<std::string, std::string> reader = ThreadStatus(pid, ReaderTid(install));
  EXPECT_EQ(reader["CapEff"], RUNNING_CAPABILITIES);
  EXPECT_EQ(reader["CapPrm"], RUNNING_CAPABILITIES);
  EXPECT_EQ(reader["CapInh"], NO_CAPABILITIES);

  // Open runs on the main thread before the second narrowing.
  std::vector<ProbeCall> caps = install.CallsTo("threads.so", "Caps");
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0].Number("tid"), pid);
  EXPECT_EQ(caps[0].Field("eff"), EARLY_CAPABILITIES);
  EXPECT_EQ(caps[0].Field("prm"), EARLY_CAPABILITIES);
  EXPECT_EQ(caps[0].Field("inh"), NO_CAPABILITIES);

  // The documents are created by the new user, for that user alone.
  for (const char* document : {"core.xml", "plugins.xml"}) {
    struct stat file;
    ASSERT_EQ(stat((install.WorkDir() + "/" + document).c_str(), &file), 0) << document;
    EXPECT_EQ(file.st_uid, parent.Uid) << document;
    EXPECT_EQ(file.st_mode & 0777, 0600u) << document;
  }

  auto status = run.Stop(20000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(install.CallsTo("threads.so", "Unload").size(), 1u);
}

TEST_F(PrivilegeTest, RequestReaderRaisedFromTheWorkerRunsNarrowed) {
  // The worker keeps the first set; a request it raises after the second
  // narrowing must not hand that set on to the reader serving it.
  CoreInstall install;
  install.AddProbe(
      "a-raiser.so",
      {{"id", "0x00010000"}, {"worker", "1"}, {"worker.run", "waitfile go;event 0x40 0x1000002 source=0 request=7"}});
  install.AddProbe("b-answerer.so",
                   {{"id", "0x00020000"}, {"reader", "1"}, {"mask6", "0x00800002"}, {"request.run", "caps"}});
  NobodyParent parent;
  CoreRun::Options options;
  options.InChild = [&parent] { parent.PlayParent(); };
  CoreRun run(install, options);
  pid_t pid = parent.WaitForCore(10000);
  ASSERT_GT(pid, 0) << "the parent reported no core; status " << run.Wait(0).value_or(-1);
  ASSERT_TRUE(run.Started()) << run.Out().Text();
  WriteFile(install.PluginDir() + "/go", "");
  ASSERT_TRUE(WaitUntil([&] { return !install.CallsTo("b-answerer.so", "Caps").empty(); }, 10000));

  ProbeCall caps = install.CallsTo("b-answerer.so", "Caps")[0];
  EXPECT_NE(caps.Number("tid"), pid);
  EXPECT_EQ(caps.Field("eff"), RUNNING_CAPABILITIES);
  EXPECT_EQ(caps.Field("prm"), RUNNING_CAPABILITIES);
  EXPECT_EQ(caps.Field("inh"), NO_CAPABILITIES);

  auto status = run.Stop(20000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

TEST_F(PrivilegeTest, RootUnderRootKeepsUserGroupsAndCapabilities) {
  CoreInstall install;
  AddThreadProbe(install);
  CoreRun run(install);
  ASSERT_TRUE(run.Started()) << run.Out().Text();
  ASSERT_TRUE(WaitUntil([&] { return WorkerTid(install) > 0 && ReaderTid(install) > 0; }, 10000));
  pid_t pid = run.Parent().Pid();
  std::map<std::string, std::string> own = ReadStatus("/proc/self/status");

  std::map<std::string, std::string> leader = ReadStatus("/proc/" + std::to_string(pid) + "/status");
  for (const char* field : {"Uid", "Gid", "Groups", "CapEff", "CapPrm", "CapInh"}) {
    EXPECT_EQ(leader[field], own[field]) << field;
  }
  EXPECT_EQ(leader["Umask"], "0077");
  for (long long tid : {WorkerTid(install), ReaderTid(install)}) {
    std::map<std::string, std::string> thread = ThreadStatus(pid, tid);
    for (const char* field : {"CapEff", "CapPrm", "CapInh"}) EXPECT_EQ(thread[field], own[field]) << field;
  }
  std::vector<ProbeCall> caps = install.CallsTo("threads.so", "Caps");
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0].Field("eff"), own["CapEff"]);

  auto status = run.Stop(20000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

}  // namespace
