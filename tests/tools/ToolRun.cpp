/*
 * Starts a tool as a child process with its standard streams on files in the output folder, and
 * lets tests wait for it, read what it wrote, signal it and look at processes through /proc.
 * ToolRun forks in its constructor, so the process runs as soon as the object exists. Wait caches
 * the exit status, and Signal and the destructor check that cache, so a pid that has already been
 * reaped is never signalled. Output and Errors reread the files on every call, which is what lets
 * WaitForOutput poll them while the tool runs.
 */
#include "ToolRun.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "CoreInstall.h"

namespace testing_support {

std::string InspectBinary() { return DVRCORE_BUILD_BIN "/dvrinspect"; }
std::string ToolPlugin(const std::string& name) { return DVRCORE_TOOL_PLUGINS "/" + name + ".so"; }

ToolRun::ToolRun(const std::string& program, const Options& options)
    : OutPath(options.OutputDir + "/tool.out"), ErrPath(options.OutputDir + "/tool.err") {
  std::vector<std::string> arguments{program};
  // A cross build: the tool runs under the emulator.
  if (!Emulator().empty()) arguments.insert(arguments.begin(), Emulator());
  arguments.insert(arguments.end(), options.Arguments.begin(), options.Arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // Names given replace the inherited ones: an emulator may keep the last
  // of two entries, the C library the first.
  std::vector<std::string> variables(options.Environment);
  for (char** variable = environ; *variable; ++variable) {
    std::string entry = *variable;
    // The name keeps its '=', so a given "PATH=..." replaces only PATH and not a variable such as
    // PATHX; an entry without '=' gives an empty name, which every given entry starts with, so it
    // is dropped whenever Environment is not empty.
    std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& given : options.Environment) replaced = replaced || given.rfind(name, 0) == 0;
    if (!replaced) variables.push_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  // O_CLOEXEC keeps these descriptors out of the exec'd program; dup2 in the child makes fresh
  // descriptors 0, 1 and 2, which stay open across exec.
  int out = open(OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = open(ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string inPath = options.OutputDir + "/tool.in";
  WriteFile(inPath, options.Input);
  int in = open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
  Child = fork();
  if (Child == 0) {
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // 126 for a bad working folder and 127 for a failed execve, both visible through Wait; argv
    // and envp were built before fork, so the child only calls dup2, chdir, execve and _exit.
    if (!options.WorkDir.empty() && chdir(options.WorkDir.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out);
  close(err);
  close(in);
}

ToolRun::~ToolRun() {
  // Kills and reaps a child that was never waited for, so no tool outlives its test.
  if (Child > 0 && !Status) {
    kill(Child, SIGKILL);
    Wait(-1);
  }
}

std::optional<int> ToolRun::Wait(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!Status) {
    int raw;
    // A negative timeout blocks in waitpid; zero or more polls with WNOHANG every 10 ms, and
    // Wait(0) checks exactly once.
    pid_t done = waitpid(Child, &raw, timeoutMs < 0 ? 0 : WNOHANG);
    if (done == Child) {
      // A death by signal becomes 128 plus its number, as a shell reports it: SIGKILL gives 137,
      // the same as a plain exit with 137.
      Status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    } else if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return Status;
}

bool ToolRun::WaitForOutput(const std::string& needle, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Output().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string ToolRun::Output() const { return ReadFile(OutPath); }
std::string ToolRun::Errors() const { return ReadFile(ErrPath); }
bool ToolRun::Signal(int signal) const { return Child > 0 && !Status && kill(Child, signal) == 0; }

::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& fragments) {
  std::size_t at = 0;
  for (const std::string& fragment : fragments) {
    std::size_t found = text.find(fragment, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "\"" << fragment << "\" missing after offset " << at << " in:\n" << text;
    }
    at = found + fragment.size();
  }
  return ::testing::AssertionSuccess();
}

namespace {

// The fields of /proc/PID/stat after the command name.
std::vector<std::string> StatFields(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The last ')' ends the command name even when the name itself holds ')' or spaces; close + 2
  // skips ") ", so index 0 is the state field.
  std::size_t close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream words(stat.substr(close + 2));
  std::string word;
  while (words >> word) fields.push_back(word);
  return fields;
}

}  // namespace

double CpuSeconds(pid_t pid) {
  std::vector<std::string> fields = StatFields(pid);
  // utime and stime are fields 14 and 15 of the whole line.
  if (fields.size() < 13) return -1;
  // Field n of the line is at index n - 3, so utime (14) is index 11 and stime (15) is index 12,
  // given in clock ticks.
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool ProcessRuns(pid_t pid) {
  std::vector<std::string> fields = StatFields(pid);
  // Z (zombie) and X (dead) count as not running; an unreadable stat, as for a pid that is gone,
  // gives no fields and false.
  return !fields.empty() && fields[0] != "Z" && fields[0] != "X";
}

}  // namespace testing_support
