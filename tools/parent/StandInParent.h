// The parent's end of the ipc pipe: starts the core on one end of a
// sequenced-packet socket pair and talks to it. Used by the dvrparent tool
// and by the process-level tests.
#ifndef DVRCORE_TOOLS_STANDINPARENT_H
#define DVRCORE_TOOLS_STANDINPARENT_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class StandInParent {
 public:
  struct Options {
    std::string CorePath;  // the core executable
    // The core's arguments; "{pipe}" stands for the number of its end of
    // the socket pair.
    std::vector<std::string> Arguments{"{pipe}"};
    std::string WorkingDirectory;          // empty: inherit
    std::vector<std::string> Environment;  // added to the inherited environment, "NAME=value"
    int StdoutFd = -1;                     // dup'ed onto the core's standard output when >= 0
    int StderrFd = -1;                     // dup'ed onto the core's standard error when >= 0
    bool OwnProcessGroup = true;           // so a terminal's Ctrl-C reaches only the parent
    // Runs in the child just before exec. With it, a failed exec shows only
    // as exit status 127: the hook may fork a process that never executes.
    std::function<void()> InChild;
    // Runs the core under this program (a user-mode emulator such as
    // qemu-arm, for a core built for another machine); empty: directly.
    // Both it and the core are looked up in PATH when they name no folder.
    std::string Emulator;
    // The core is killed when the thread that started it ends, so that no
    // core outlives a parent that was itself killed.
    bool DieWithParent = false;
  };

  StandInParent() = default;
  ~StandInParent();  // closes the link and kills a core still running
  StandInParent(const StandInParent&) = delete;
  StandInParent& operator=(const StandInParent&) = delete;

  // Creates the socket pair and starts the core, by default with the
  // descriptor number of its end as the only argument. Returns once the
  // program has been executed. False (with errno) on failure, with the
  // program or folder that failed in FailedName().
  bool Start(const Options& options);
  const std::string& FailedName() const { return Failed; }

  // Sends one packet: a 16-byte header, then the payload.
  bool SendPacket(uint32_t target, uint32_t type, const void* payload, std::size_t length);
  bool SendPacket(uint32_t target, uint32_t type, const std::string& payload);
  // The identity packet: name, NUL, version.
  bool SendIdentity(const std::string& name, const std::string& version);
  bool SendStop();
  // Sends bytes as one message, framed or not.
  bool SendRaw(const void* bytes, std::size_t length);

  // The next message the core sent, or nothing after `timeoutMs` or when
  // the link is closed.
  std::optional<std::vector<uint8_t>> Receive(int timeoutMs);

  // Closes the parent's end: to the core, the parent is lost.
  void CloseLink();
  bool LinkOpen() const { return Socket >= 0; }
  int Descriptor() const { return Socket; }

  pid_t Pid() const { return Child; }
  bool Signal(int signal) const;
  // The core's exit status (128 + signal when it was killed), or nothing
  // when it is still running after `timeoutMs` (-1: wait for ever).
  std::optional<int> Wait(int timeoutMs);
  // The signal that ended the core, or 0 (it exited, or still runs).
  int KilledBy() const { return Signalled; }

 private:
  int Socket = -1;
  pid_t Child = -1;
  std::optional<int> Status;
  int Signalled = 0;
  std::string Failed;
};

// The path to run for `program`: itself when it names a folder, else the
// first executable file of that name in PATH. Empty (with errno) when
// there is none.
std::string FindProgram(const std::string& program);

// A hex and text dump of `bytes`, 16 bytes a line.
std::string HexDump(const uint8_t* bytes, std::size_t length);

#endif  // DVRCORE_TOOLS_STANDINPARENT_H
