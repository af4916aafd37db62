#include "StandInParent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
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

int StatusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

StandInParent::~StandInParent() {
  CloseLink();
  if (Child > 0 && !Status) {
    kill(Child, SIGKILL);
    Wait(-1);
  }
}

bool StandInParent::Start(const Options& options) {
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
  arguments.push_back(options.CorePath);
  for (const std::string& argument : options.Arguments) {
    arguments.push_back(argument == "{pipe}" ? std::to_string(coreEnd) : argument);
  }
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // Everything the child needs is built before fork: a threaded caller's
  // child may not allocate.
  std::vector<std::string> variables(options.Environment);
  for (char** variable = environ; *variable; ++variable) variables.emplace_back(*variable);
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  pid_t child = fork();
  if (child < 0) {
    close(pair[0]);
    close(coreEnd);
    return false;
  }
  if (child == 0) {
    if (options.OwnProcessGroup) setpgid(0, 0);
    if (options.StdoutFd >= 0) dup2(options.StdoutFd, STDOUT_FILENO);
    if (options.StderrFd >= 0) dup2(options.StderrFd, STDERR_FILENO);
    if (!options.WorkingDirectory.empty() && chdir(options.WorkingDirectory.c_str()) != 0) _exit(126);
    if (options.InChild) options.InChild();
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(coreEnd);
  Socket = pair[0];
  Child = child;
  Status.reset();
  return true;
}

bool StandInParent::SendRaw(const void* bytes, std::size_t length) {
  if (Socket < 0) return false;
  return send(Socket, bytes, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

bool StandInParent::SendPacket(uint32_t target, uint32_t type, const void* payload, std::size_t length) {
  std::vector<uint8_t> packet(IPC_HEADER_SIZE + length);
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
  if (polled <= 0) return std::nullopt;
  std::vector<uint8_t> message(IPC_MAX_PACKET);
  ssize_t received = recv(Socket, message.data(), message.size(), 0);
  if (received <= 0) return std::nullopt;
  message.resize(static_cast<std::size_t>(received));
  return message;
}

void StandInParent::CloseLink() {
  if (Socket >= 0) close(Socket);
  Socket = -1;
}

bool StandInParent::Signal(int signal) const { return Child > 0 && !Status && kill(Child, signal) == 0; }

std::optional<int> StandInParent::Wait(int timeoutMs) {
  if (Status || Child <= 0) return Status;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int raw;
    pid_t done = waitpid(Child, &raw, timeoutMs < 0 ? 0 : WNOHANG);
    if (done == Child) {
      Status = StatusOf(raw);
      return Status;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (timeoutMs >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string HexDump(const uint8_t* bytes, std::size_t length) {
  std::string text;
  char line[100];
  for (std::size_t at = 0; at < length; at += 16) {
    int used = snprintf(line, sizeof line, "%08zx ", at);
    for (std::size_t i = 0; i < 16; ++i) {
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
