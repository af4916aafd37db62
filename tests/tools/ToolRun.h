// Runs one of the build's tools as a process, its output in files.
#ifndef DVRCORE_TESTS_TOOLRUN_H
#define DVRCORE_TESTS_TOOLRUN_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

std::string InspectBinary();
// The folder the tools' own test plugins are built in.
std::string ToolPlugin(const std::string& name);

class ToolRun {
 public:
  struct Options {
    std::vector<std::string> Arguments;    // after the program
    std::string WorkDir;                   // where it runs
    std::string OutputDir;                 // where tool.out and tool.err go
    std::vector<std::string> Environment;  // "NAME=value", added
    std::string Input;                     // standard input, from a file in OutputDir
  };

  ToolRun(const std::string& program, const Options& options);
  ~ToolRun();
  ToolRun(const ToolRun&) = delete;
  ToolRun& operator=(const ToolRun&) = delete;

  // The exit status (128 + signal when killed), or nothing while it still
  // runs after `timeoutMs`.
  std::optional<int> Wait(int timeoutMs);
  bool WaitForOutput(const std::string& needle, int timeoutMs);
  std::string Output() const;
  std::string Errors() const;
  pid_t Pid() const { return Child; }
  bool Signal(int signal) const;

 private:
  std::string OutPath;
  std::string ErrPath;
  pid_t Child = -1;
  std::optional<int> Status;
};

// Checks that `fragments` appear in `text` in this order.
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& fragments);

// User plus system CPU seconds a process has used, from /proc.
double CpuSeconds(pid_t pid);
// Whether `pid` names a process that still runs (not gone, not a zombie).
bool ProcessRuns(pid_t pid);

}  // namespace testing_support

#endif  // DVRCORE_TESTS_TOOLRUN_H
