// The test process and others as /proc shows them, and a guard for the
// process state that the core's Initialize and Start change.
#ifndef DVRCORE_TESTS_SUPPORT_PROCESSSTATE_H
#define DVRCORE_TESTS_SUPPORT_PROCESSSTATE_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace testing_support {

// Initialize changes the whole test process (umask, securebits); Start
// reads and writes its working directory. Restores all three.
class ProcessStateGuard {
 public:
  ProcessStateGuard();
  ~ProcessStateGuard();
  ProcessStateGuard(const ProcessStateGuard&) = delete;
  ProcessStateGuard& operator=(const ProcessStateGuard&) = delete;

 private:
  mode_t Mask;
  int SecureBits;
  std::string Directory;
};

// The real user ID of this process's parent, from its status file.
uid_t ParentUid();

// "Key:" fields of a /proc status file, the value without the tab.
std::map<std::string, std::string> ReadStatus(const std::string& path);

// The paths of the files this process has mapped.
std::set<std::string> MappedFiles();

// The permission bits of `path`, 0 when it can't be read.
unsigned FileMode(const std::string& path);

// The resident size of process `pid` in bytes, 0 when it can't be read.
uint64_t ResidentBytesOf(pid_t pid);

}  // namespace testing_support

#endif  // DVRCORE_TESTS_SUPPORT_PROCESSSTATE_H
