/*
 * Starts the core as a child process, directly or under an emulator, holding one end of a
 * sequenced-packet socket pair, then sends framed packets, receives messages and collects its exit
 * status. Start must succeed before sending, receiving, signalling or waiting do anything, since
 * Socket and Child are set only then. A close-on-exec pipe carries a failed chdir or exec back to
 * the parent before Start returns. Wait caches the status, and Signal and the destructor check it,
 * so a reaped pid is never signalled or waited on again. FindProgram does the PATH lookup and
 * HexDump formats received bytes.
 */
#include "StandInParent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "dvrcore/plugin.h"

namespace {

// Example: an exit(3) gives 3, a SIGKILL (9) gives 137.
int StatusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

// What the child reports through its close-on-exec pipe when it can't
// become the core; an exec that succeeds closes the pipe unwritten.
struct ChildFailure {
  int Stage;  // 0: working folder, 1: exec
  int Error;
};

// A regular file this process may execute; a folder with the execute bit does not count.
bool Executable(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string FindProgram(const std::string& program) {
  if (program.empty()) {
    errno = ENOENT;
    return "";
  }
  // A path is taken as it is; exec reports what is wrong with it.
  if (program.find('/') != std::string::npos) return program;
  const char* path = getenv("PATH");
  // This folder list is used only when PATH is unset.
  std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t at = 0;
  for (;;) {
    std::size_t end = folders.find(':', at);
    std::string folder = folders.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // An empty PATH entry, as in "::" or a leading colon, means the current folder.
    std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
    if (Executable(candidate)) return candidate;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  errno = ENOENT;
  return "";
}

StandInParent::~StandInParent() {
  CloseLink();
  // Only a child not yet reaped is killed, and Wait(-1) reaps it so no zombie is left.
  if (Child > 0 && !Status) {
    kill(Child, SIGKILL);
    Wait(-1);
  }
}

bool StandInParent::Start(const Options& options) {
  // Cleared so a name from an earlier failed Start is not reported for this one.
  Failed.clear();
  // The program is found here, not by execvp, which would hand a file of
  // another machine to the shell instead of reporting it.
  const std::string& name = options.Emulator.empty() ? options.CorePath : options.Emulator;
  std::string program = FindProgram(name);
  if (program.empty()) {
    Failed = name;
    return false;
  }
  // An emulator is handed a path: it does no PATH lookup of its own, and
  // would report a missing core only after it started.
  std::string core = options.CorePath;
  if (!options.Emulator.empty()) {
    core = FindProgram(options.CorePath);
    // A relative core path is opened by the emulator after the chdir, so readability is checked
    // against the working folder; read access suffices because the emulator loads the file.
    std::string seen = core.empty() || core[0] == '/' || options.WorkingDirectory.empty()
                           ? core
                           : options.WorkingDirectory + "/" + core;
    if (core.empty() || access(seen.c_str(), R_OK) != 0) {
      Failed = options.CorePath;
      return false;
    }
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  // The core's end must survive exec; ours must not.
  int coreEnd = fcntl(pair[1], F_DUPFD, 3);
  close(pair[1]);
  if (coreEnd < 0) {
    close(pair[0]);
    return false;
  }

  std::vector<std::string> arguments;
  if (!options.Emulator.empty()) arguments.push_back(options.Emulator);
  arguments.push_back(core);
  for (const std::string& argument : options.Arguments) {
    // Every "{pipe}" argument becomes the number of the core's end.
    arguments.push_back(argument == "{pipe}" ? std::to_string(coreEnd) : argument);
  }
  std::vector<char*> argv;
  // The pointers stay valid because arguments is not resized after this.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // Everything the child needs is built before fork: a threaded caller's
  // child may not allocate.
  std::vector<std::string> variables(options.Environment);
  // The given variables come first in envp, the inherited ones after them.
  for (char** variable = environ; *variable; ++variable) variables.emplace_back(*variable);
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    close(pair[0]);
    close(coreEnd);
    return false;
  }
  // Taken before fork so the child can tell whether its parent already changed.
  pid_t self = getpid();
  pid_t child = fork();
  if (child < 0) {
    // errno is saved because the close calls may overwrite it.
    int error = errno;
    close(pair[0]);
    close(coreEnd);
    close(report[0]);
    close(report[1]);
    errno = error;
    return false;
  }
  if (child == 0) {
    if (options.DieWithParent) {
      // Exit status 126 marks a child that found its parent gone and never ran the core.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The parent may have gone before the request took effect.
      if (getppid() != self) _exit(126);
    }
    if (options.OwnProcessGroup) setpgid(0, 0);
    if (options.StdoutFd >= 0) dup2(options.StdoutFd, STDOUT_FILENO);
    if (options.StderrFd >= 0) dup2(options.StderrFd, STDERR_FILENO);
    ChildFailure failure = {0, 0};
    if (!options.WorkingDirectory.empty() && chdir(options.WorkingDirectory.c_str()) != 0) {
      failure = {0, errno};
    } else {
      if (options.InChild) {
        // The hook may fork and keep a process that never executes: the
        // report would then never end, so it is given up.
        close(report[1]);
        report[1] = -1;
        options.InChild();
      }
      execve(program.c_str(), argv.data(), envp.data());
      failure = {1, errno};
    }
    if (report[1] >= 0) {
      ssize_t written = write(report[1], &failure, sizeof failure);
      (void)written;
    }
    // _exit skips atexit handlers and the stdio buffers copied from the parent.
    _exit(127);
  }
  // Dropping our copies makes the read below end when exec closes the child's copy, and leaves the
  // core as sole holder of its socket end.
  close(coreEnd);
  close(report[1]);
  ChildFailure failure;
  ssize_t got;
  do {
    got = read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  // A full record means chdir or exec failed; zero bytes means exec succeeded or the hook gave up
  // the pipe.
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int raw;
    // The failed child is reaped so it leaves no zombie.
    while (waitpid(child, &raw, 0) < 0 && errno == EINTR) {
    }
    close(pair[0]);
    // Stage 0 blames the working folder; stage 1 the program run, the emulator when one is set.
    Failed = failure.Stage == 0 ? options.WorkingDirectory : name;
    errno = failure.Error;
    return false;
  }
  Socket = pair[0];
  Child = child;
  Status.reset();
  Signalled = 0;
  return true;
}

bool StandInParent::SendRaw(const void* bytes, std::size_t length) {
  if (Socket < 0) return false;
  // MSG_NOSIGNAL turns a core that closed its end into a false return instead of SIGPIPE; a
  // partial send also returns false.
  return send(Socket, bytes, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

bool StandInParent::SendPacket(uint32_t target, uint32_t type, const void* payload, std::size_t length) {
  std::vector<uint8_t> packet(IPC_HEADER_SIZE + length);
  // The first header field counts header and payload: with the 16-byte header, 5 payload bytes
  // give 21.
  IpcHeader header = {static_cast<uint32_t>(packet.size()), target, type, 0};
  std::memcpy(packet.data(), &header, sizeof header);
  if (length) std::memcpy(packet.data() + IPC_HEADER_SIZE, payload, length);
  return SendRaw(packet.data(), packet.size());
}

bool StandInParent::SendPacket(uint32_t target, uint32_t type, const std::string& payload) {
  return SendPacket(target, type, payload.data(), payload.size());
}

bool StandInParent::SendIdentity(const std::string& name, const std::string& version) {
  std::string payload = name;
  // "core" and "1.2" give the 8 bytes "core", NUL, "1.2"; an empty version leaves the name and
  // NUL.
  payload.push_back('\0');
  payload += version;
  return SendPacket(0, IPC_TYPE_IDENTITY, payload);
}

bool StandInParent::SendStop() { return SendPacket(0, IPC_TYPE_STOP, nullptr, 0); }

std::optional<std::vector<uint8_t>> StandInParent::Receive(int timeoutMs) {
  if (Socket < 0) return std::nullopt;
  pollfd ready = {Socket, POLLIN, 0};
  int polled;
  do {
    polled = poll(&ready, 1, timeoutMs);
  } while (polled < 0 && errno == EINTR);
  // Zero is a timeout and negative an error; a negative timeoutMs makes poll wait without limit.
  if (polled <= 0) return std::nullopt;
  // A sequenced packet longer than this buffer would be cut to IPC_MAX_PACKET bytes.
  std::vector<uint8_t> message(IPC_MAX_PACKET);
  ssize_t received = recv(Socket, message.data(), message.size(), 0);
  // Zero means the core closed its end.
  if (received <= 0) return std::nullopt;
  message.resize(static_cast<std::size_t>(received));
  return message;
}

void StandInParent::CloseLink() {
  if (Socket >= 0) close(Socket);
  Socket = -1;
}

// After reaping, the pid may belong to another process, so no signal is sent.
bool StandInParent::Signal(int signal) const { return Child > 0 && !Status && kill(Child, signal) == 0; }

std::optional<int> StandInParent::Wait(int timeoutMs) {
  // Before a successful Start, Child is -1 and nothing is returned.
  if (Status || Child <= 0) return Status;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int raw;
    // A negative timeout blocks in waitpid; otherwise it polls every 5 ms until the deadline.
    pid_t done = waitpid(Child, &raw, timeoutMs < 0 ? 0 : WNOHANG);
    if (done == Child) {
      Status = StatusOf(raw);
      Signalled = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
      return Status;
    }
    // EINTR retries; any other error gives up without setting Status.
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (timeoutMs >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string HexDump(const uint8_t* bytes, std::size_t length) {
  std::string text;
  char line[100];
  for (std::size_t at = 0; at < length; at += 16) {
    // A line is an 8-digit offset, sixteen 3-character hex cells, "  |", up to 16 characters and
    // "|\n", at most 78 characters, within the buffer.
    int used = snprintf(line, sizeof line, "%08zx ", at);
    for (std::size_t i = 0; i < 16; ++i) {
      // Cells past the end are blanks, so the text column of a short last line stays aligned.
      used += at + i < length ? snprintf(line + used, sizeof line - used, " %02x", bytes[at + i])
                              : snprintf(line + used, sizeof line - used, "   ");
    }
    used += snprintf(line + used, sizeof line - used, "  |");
    for (std::size_t i = 0; i < 16 && at + i < length; ++i) {
      uint8_t c = bytes[at + i];
      line[used++] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
    }
    line[used++] = '|';
    line[used++] = '\n';
    text.append(line, used);
  }
  return text;
}
