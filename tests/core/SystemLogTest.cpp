// The system log of the real core: level-100 texts, and only those, reach
// /dev/log with priority LOG_CRIT in the default user facility.
//
// The core runs in a mount namespace of its own in which /dev is a folder
// of the test: its "log" leads to a datagram socket the test reads, and the
// few devices a process may want are bound in from the real /dev. Nothing
// outside the test sees any of it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ConsoleText.h"
#include "CoreInstall.h"
#include "ProcessState.h"
#include "RecordingCore.h"
#include "Waits.h"
#include "core/CrashReport.h"

using namespace testing_support;

namespace {

constexpr int SETUP_FAILED = 125;  // exit status of a child that couldn't enter the namespace

class PrivateSystemLog {
 public:
  explicit PrivateSystemLog(const std::string& root)
      : SocketPath(root + "/syslog.sock"), DevDir(root + "/private-dev") {
    Socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (Socket < 0 || SocketPath.size() >= sizeof address.sun_path) throw std::runtime_error("no log socket");
    std::strcpy(address.sun_path, SocketPath.c_str());
    if (bind(Socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("can't bind the log socket");
    }
    mkdir(DevDir.c_str(), 0755);
    if (symlink(SocketPath.c_str(), (DevDir + "/log").c_str()) != 0) throw std::runtime_error("no log link");
    for (const char* device : {"null", "zero", "random", "urandom"}) {
      std::string source = std::string("/dev/") + device;
      if (!FileExists(source)) continue;
      WriteFile(DevDir + "/" + device, "");
      Sources.push_back(source);
      Targets.push_back(DevDir + "/" + device);
    }
  }

  ~PrivateSystemLog() { close(Socket); }

  // Runs in the core's process before exec; allocates nothing.
  void EnterNamespace() const {
    if (unshare(CLONE_NEWNS) != 0) _exit(SETUP_FAILED);
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(SETUP_FAILED);
    for (std::size_t i = 0; i < Sources.size(); ++i) {
      if (mount(Sources[i].c_str(), Targets[i].c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(SETUP_FAILED);
    }
    if (mount(DevDir.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0) _exit(SETUP_FAILED);
  }

  // Every message that has arrived, waiting up to `timeoutMs` for the first.
  std::vector<std::string> Messages(int timeoutMs) const {
    std::vector<std::string> messages;
    pollfd ready = {Socket, POLLIN, 0};
    while (poll(&ready, 1, messages.empty() ? timeoutMs : 0) > 0) {
      char buffer[2048];
      ssize_t got = recv(Socket, buffer, sizeof buffer, 0);
      if (got < 0) break;
      messages.emplace_back(buffer, static_cast<std::size_t>(got));
    }
    return messages;
  }

 private:
  int Socket = -1;
  std::string SocketPath;
  std::string DevDir;
  std::vector<std::string> Sources;
  std::vector<std::string> Targets;
};

std::string MountNamespace(const std::string& pid) {
  char link[PATH_MAX];
  ssize_t length = readlink(("/proc/" + pid + "/ns/mnt").c_str(), link, sizeof link);
  return length > 0 ? std::string(link, static_cast<std::size_t>(length)) : "";
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

struct LevelCase {
  const char* Name;
  bool Terminal;  // standard output on a pseudo-terminal, else a file
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.Name; }

class SystemLogTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(SystemLogTest, OnlyLevel100ReachesItAsCritical) {
  CoreInstall install;
  PrivateSystemLog log(install.Root());
  std::string script;
  for (int level : {0, 25, 50, 99, 100, 101, 150}) {
    script += "log " + std::to_string(level) + " 1 logged at " + std::to_string(level) + "; ";
  }
  install.AddProbe("talker.so", {{"id", "0x00010000"}, {"open.run", script + "mark logged"}});
  CoreRun::Options options;
  options.ConsoleOnPty = GetParam().Terminal;
  options.InChild = [&log] { log.EnterNamespace(); };
  CoreRun run(install, options);
  run.Parent().SendIdentity("zidave", "1.0");
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const ProbeCall& call : install.CallsTo("talker.so", "Mark")) {
          if (call.Field("text") == "logged") return true;
        }
        return false;
      },
      20000))
      << "status " << run.Wait(0).value_or(-1);
  std::string pid = std::to_string(run.Parent().Pid());
  EXPECT_NE(MountNamespace(pid), MountNamespace("self")) << "the core shares the test's mounts";
  auto status = run.Stop(20000);
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(*status, 0);

  std::vector<std::string> messages = log.Messages(5000);
  ASSERT_EQ(messages.size(), 1u) << (messages.empty() ? "" : messages[0]);
  EXPECT_EQ(messages[0].rfind("<10>", 0), 0u) << messages[0];
  EXPECT_TRUE(EndsWith(messages[0], ": logged at 100")) << messages[0];
}

INSTANTIATE_TEST_SUITE_P(SystemLog, SystemLogTest,
                         ::testing::Values(LevelCase{"ConsoleOnTerminal", true}, LevelCase{"ConsoleOnFile", false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The core's own level-100 failure goes there too, before the process ends.
TEST(SystemLog, PipeFailureReachesIt) {
  CoreInstall install;
  PrivateSystemLog log(install.Root());
  CoreRun::Options options;
  options.Arguments = {"7"};
  options.ConsoleOnPty = false;
  // 7 may be the core's end of the socket pair: closed, it names nothing.
  options.InChild = [&log] {
    close(7);
    log.EnterNamespace();
  };
  CoreRun run(install, options);
  auto status = run.Wait(10000);
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(*status, 2);

  std::vector<std::string> messages = log.Messages(5000);
  ASSERT_EQ(messages.size(), 1u) << (messages.empty() ? "" : messages[0]);
  EXPECT_EQ(messages[0].rfind("<10>", 0), 0u) << messages[0];
  EXPECT_TRUE(EndsWith(messages[0], ": failed to open ipc pipe")) << messages[0];
}

// A crash report without a terminal, as on the unit: every line of it goes
// there, at LOG_CRIT, before the core dies by the signal.
TEST(SystemLog, CrashReportReachesIt) {
#ifdef DVRCORE_SANITIZER_OWNS_FAULTS
  GTEST_SKIP() << "the sanitizer runtime handles the fault signals in this build, and reports them itself";
#endif
  CoreInstall install;
  PrivateSystemLog log(install.Root());
  install.AddProbe("crasher.so", {{"id", "0x00010000"}, {"open.run", "crash segv"}});
  CoreRun::Options options;
  options.ConsoleOnPty = false;
  options.InChild = [&log] { log.EnterNamespace(); };
  CoreRun run(install, options);
  run.Parent().SendIdentity("zidave", "1.0");
  auto status = run.Wait(20000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 128 + SIGSEGV);

  std::vector<std::string> messages = log.Messages(5000);
  ASSERT_GE(messages.size(), 2u);
  for (const std::string& message : messages) EXPECT_EQ(message.rfind("<10>", 0), 0u) << message;
  EXPECT_TRUE(EndsWith(messages[0],
                       ": fatal signal SIGSEGV in plugin crasher.so entry point Open (main thread), fault address 0x0"))
      << messages[0];
  EXPECT_NE(messages[1].find(":   #0 crasher.so+0x"), std::string::npos) << messages[1];
  EXPECT_EQ(run.Stderr().find("fatal signal"), std::string::npos);
}

}  // namespace
