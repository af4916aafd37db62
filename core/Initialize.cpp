#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/Core.h"
#include "core/Logging.h"

namespace {

constexpr int MAX_GROUPS = 256;

// The real user ID of the parent process; 0 when its status can't be read.
uid_t ParentUserId() {
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(getppid()));
  std::ifstream file(path);
  std::stringstream status;
  status << file.rdbuf();
  std::string line;
  while (std::getline(status, line)) {
    unsigned uid;
    if (sscanf(line.c_str(), "Uid: %u", &uid) == 1) return uid;
  }
  return 0;
}

}  // namespace

void SetCapabilities(uint32_t mask) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {{mask, mask, 0}, {0, 0, 0}};
  if (syscall(SYS_capset, &header, data) != 0) {
    LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_WARNING, "capset failed: %s", strerror(errno));
  }
}

void ReserveHeapSlack() {
  // Event data blocks are allocated by raising threads and freed in bursts
  // on the dispatch thread. Without slack, glibc gives the top of the heap
  // back after each burst and the next burst faults it in again, page by
  // page; 1 MiB kept above the top absorbs a burst of blocks at the cost of
  // that much address space.
  mallopt(M_TOP_PAD, 1 << 20);
}

bool dvrcore::Initialize(int pipe) {
  ModuleNames.Set(CORE_MODULE_ID, "core");
  umask(077);
  // Keeps the capability sets when the user changes from root below, so
  // that the group changes that follow are still permitted.
  prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP);

  uid_t target = ParentUserId();
  if (getuid() != target) {
    errno = 0;
    const passwd* user = getpwuid(target);
    if (!user) {
      LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_ERROR, "getpwuid failed: %s", strerror(errno));
      return false;
    }
    if (setuid(user->pw_uid) != 0 || setgid(user->pw_gid) != 0) {
      LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_ERROR, "setuid/gid failed: %s", strerror(errno));
      return false;
    }
    gid_t groups[MAX_GROUPS];
    int count = MAX_GROUPS;
    if (getgrouplist(user->pw_name, user->pw_gid, groups, &count) < 0) {
      LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_ERROR, "getgrouplist failed");
      return false;
    }
    if (setgroups(count, groups) != 0) {
      LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_ERROR, "setgroups failed: %s", strerror(errno));
      return false;
    }
  }
  if (target != 0) SetCapabilities(INITIAL_CAPABILITIES);

  if (pipe == -1) return true;
  boost::system::error_code error;
  IpcSocket.assign(boost::asio::generic::seq_packet_protocol(AF_UNIX, 0), pipe, error);
  if (error) {
    LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_ERROR, "failed to open ipc pipe");
    return false;
  }
  // Sends never block the event loop: a full socket is waited for instead.
  boost::system::error_code ignored;
  IpcSocket.non_blocking(true, ignored);
  ParentLinked = true;
  return true;
}
