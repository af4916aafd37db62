// Helpers of the housekeeping process tests: waiting on probe call logs,
// the texts of the documents and the core's own resident size.
#ifndef DVRCORE_TESTS_HOUSEKEEPINGRUN_H
#define DVRCORE_TESTS_HOUSEKEEPINGRUN_H

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CoreInstall.h"

namespace housekeeping {

using testing_support::CoreInstall;
using testing_support::ProbeCall;

// Generous: the tests also run under the sanitizers on a loaded machine. The
// start-up wait for the parent's identity alone may take 10 s.
constexpr int START_TIMEOUT_MS = 60000;
constexpr int WAIT_TIMEOUT_MS = 60000;

// Sends the parent's identity until the core's start line appears, so that
// the core's one start-up wait ends soon whether the first packet comes
// before or during it. Repeats are harmless: each carries the same texts.
inline bool StartedWithIdentity(testing_support::CoreRun& run, const std::string& name = "zidave",
                                const std::string& version = "1.0", int timeoutMs = START_TIMEOUT_MS) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    if (!run.Parent().SendIdentity(name, version)) return false;
    if (run.Out().WaitFor("successfully started core version", 100)) return true;
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// The calls of the probe <file> that satisfy `wanted`, once there are at
// least `count` of them or the timeout has passed.
inline std::vector<ProbeCall> WaitForCalls(const CoreInstall& install, const std::string& file,
                                           const std::function<bool(const ProbeCall&)>& wanted, std::size_t count,
                                           int timeoutMs = WAIT_TIMEOUT_MS, const std::string& folder = "plugins") {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::vector<ProbeCall> found;
    for (ProbeCall& call : install.Calls(file, folder)) {
      if (wanted(call)) found.push_back(std::move(call));
    }
    if (found.size() >= count || std::chrono::steady_clock::now() >= deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The calls of the probe <file> so far that satisfy `wanted`.
inline std::vector<ProbeCall> CallsMatching(const CoreInstall& install, const std::string& file,
                                            const std::function<bool(const ProbeCall&)>& wanted) {
  return WaitForCalls(install, file, wanted, 0, 0);
}

inline std::function<bool(const ProbeCall&)> ConfigUpdates() {
  return [](const ProbeCall& call) { return call.Entry == "IOCTL" && call.Field("Code") == "2"; };
}

inline std::function<bool(const ProbeCall&)> StatusWrites() {
  return [](const ProbeCall& call) { return call.Entry == "Write" && call.Field("Kind") == "4"; };
}

// The data bytes a probe recorded, as text.
inline std::string DataText(const ProbeCall& call) {
  std::vector<uint8_t> bytes = call.Bytes("data");
  return std::string(bytes.begin(), bytes.end());
}

// The saved form of a document printed compactly, as it is published: line
// breaks and the indentation after them removed.
inline std::string Compact(const std::string& saved) {
  std::string compact;
  for (std::size_t i = 0; i < saved.size(); ++i) {
    if (saved[i] != '\n') {
      compact.push_back(saved[i]);
      continue;
    }
    while (i + 1 < saved.size() && saved[i + 1] == ' ') ++i;
  }
  return compact;
}

// core.xml as the core saves it.
inline std::string SavedCoreDocument(int throttling) {
  return "<?xml ?>\n<mDVR Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"" + std::to_string(throttling) +
         "\" />\n</mDVR>\n";
}

// The core document as published: the saved one with the product added.
inline std::string PublishedCoreDocument(int throttling, const std::string& family, const std::string& version) {
  return "<?xml ?><mDVR Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"" + std::to_string(throttling) +
         "\" /><Product Family=\"" + family + "\" Version=\"" + version + "\" /></mDVR>";
}

inline unsigned FileMode(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// The resident size of process `pid` in bytes, 0 when it can't be read.
inline uint64_t ResidentBytesOf(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/statm";
  FILE* file = fopen(path.c_str(), "r");
  if (!file) return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  int read = fscanf(file, "%lu %lu", &size, &resident);
  fclose(file);
  return read == 2 ? uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace housekeeping

#endif  // DVRCORE_TESTS_HOUSEKEEPINGRUN_H
