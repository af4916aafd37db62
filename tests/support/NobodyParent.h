// A parent daemon that runs as user nobody while the core it starts runs as
// root, so that the core takes on nobody's user in its initialisation.
//
// The stand-in parent's child plays the parent daemon: it forks the core's
// process, becomes user nobody, and only then lets that process exec the
// core.
#ifndef DVRCORE_TESTS_NOBODYPARENT_H
#define DVRCORE_TESTS_NOBODYPARENT_H

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {

constexpr int PARENT_SETUP_FAILED = 125;  // exit status of a parent that couldn't play its part

class NobodyParent {
 public:
  NobodyParent() {
    const passwd* user = getpwnam("nobody");
    if (!user) throw std::runtime_error("no user nobody");
    Uid = user->pw_uid;
    Gid = user->pw_gid;
    if (pipe2(Report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }

  ~NobodyParent() {
    close(Report[0]);
    close(Report[1]);
    // A core left behind by a failed test: its parent may be gone already.
    if (CorePid > 0 && kill(CorePid, 0) == 0) kill(CorePid, SIGKILL);
  }

  // Runs in the stand-in parent's child; returns only in the core's
  // process, which then execs the core. Allocates nothing.
  void PlayParent() const {
    int go[2];
    if (pipe(go) != 0) _exit(PARENT_SETUP_FAILED);
    pid_t core = fork();
    if (core < 0) _exit(PARENT_SETUP_FAILED);
    if (core == 0) {
      close(go[1]);
      char byte;
      while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
      }
      close(go[0]);
      return;
    }
    close(go[0]);
    if (setgroups(1, &Gid) != 0 || setgid(Gid) != 0 || setuid(Uid) != 0) {
      kill(core, SIGKILL);
      _exit(PARENT_SETUP_FAILED);
    }
    if (write(Report[1], &core, sizeof core) != sizeof core || write(go[1], "x", 1) != 1) _exit(PARENT_SETUP_FAILED);
    close(go[1]);
    int status;
    while (waitpid(core, &status, 0) < 0) {
      if (errno != EINTR) _exit(PARENT_SETUP_FAILED);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }

  // The core's process ID, as the parent reports it.
  pid_t WaitForCore(int timeoutMs) {
    pollfd ready = {Report[0], POLLIN, 0};
    if (poll(&ready, 1, timeoutMs) == 1 && read(Report[0], &CorePid, sizeof CorePid) != sizeof CorePid) CorePid = -1;
    return CorePid;
  }

  uid_t Uid;
  gid_t Gid;

 private:
  int Report[2] = {-1, -1};
  pid_t CorePid = -1;
};

}  // namespace testing_support

#endif  // DVRCORE_TESTS_NOBODYPARENT_H
