// dvrparent: stands in for the parent daemon when the core runs here.
//
// Starts the core on a sequenced-packet socket pair with its console on a
// pseudo-terminal, relays the core's console lines, sends its identity,
// shows the plugin table once the core has published it, shows every block
// the core sends back, sends the packets it is given, and stops the core on
// Ctrl-C, on "stop" or after a time limit. Exits with the core's status.
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <libgen.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Numbers.h"
#include "PluginTable.h"
#include "Script.h"
#include "StandInParent.h"
#include "dvrcore/plugin.h"

namespace {

using Clock = std::chrono::steady_clock;

// Lets a Dir close its stream at the end of its scope, including the early returns in LiveThreads
// and Unlisted.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Exit status for the tool's own errors: usage, script, start of the core.
constexpr int STATUS_TOOL_ERROR = 2;
// Bytes of a payload shown as text on a block's line.
constexpr std::size_t TEXT_VIEW_BYTES = 64;
// Seconds after a stop or a lost link before the core's live threads are
// named, and between two such reports.
constexpr double FIRST_REPORT_SECONDS = 3;
// The first report of live threads comes 3 s after a stop, the next ones every 10 s, until the
// core ends or is killed at KillAfter.
constexpr double REPORT_EVERY_SECONDS = 10;
// Default of --kill-after: past the core's one-minute grace after a lost link.
constexpr double DEFAULT_KILL_AFTER = 90;

// Signals reach the loop through this pipe, one byte each.
int SignalPipe[2] = {-1, -1};

// Only writes one byte, keeping the handler to an async-signal-safe call; errno is restored so the
// interrupted code sees its own value, and the pipe is non-blocking so a full pipe drops the byte
// instead of stalling the handler.
void OnSignal(int signal) {
  int saved = errno;
  char byte = static_cast<char>(signal);
  ssize_t written = write(SignalPipe[1], &byte, 1);
  (void)written;
  errno = saved;
}

const char USAGE[] =
    "NAME\n"
    "    dvrparent - stand in for the core's parent daemon\n"
    "\n"
    "SYNOPSIS\n"
    "    dvrparent [OPTION]...\n"
    "\n"
    "DESCRIPTION\n"
    "    Starts the core on one end of a sequenced-packet socket pair, sends its\n"
    "    identity, relays its console lines, prints the plugin table once the core\n"
    "    has published plugins.xml, shows every block the core sends back (a line\n"
    "    with its text, then a hex dump) and sends the packets it is given. The\n"
    "    core runs in the current folder. The tool's own lines begin with \"--\",\n"
    "    \"->\" (sent) or \"<-\" (received) and dump lines with an offset; the\n"
    "    core's console lines begin with their time.\n"
    "\n"
    "OPTIONS\n"
    "    --core PROGRAM      the core (default: dvrcore beside this program);\n"
    "                        looked up in PATH when it names no folder\n"
    "    --emulator PROGRAM  run the core under PROGRAM, e.g. qemu-arm for an ARM\n"
    "                        build (default: $DVRCORE_EMULATOR); looked up in PATH\n"
    "    --name NAME         file name sent in the identity packet (default: dvrparent)\n"
    "    --version TEXT      version sent in the identity packet (default: 1.0)\n"
    "    --no-identity       send no identity packet\n"
    "    --send T:TYPE:DATA  send a packet to target T after the identity (repeatable)\n"
    "    --script FILE       play the commands of FILE ('-': standard input)\n"
    "    --time-limit SEC    send a stop packet after SEC seconds\n"
    "    --lose-after SEC    close the parent's end after SEC seconds\n"
    "    --kill-after SEC    kill the core when it still runs SEC seconds after a\n"
    "                        stop or a lost link (default: 90)\n"
    "    --no-console        run the core without a terminal: it prints no console\n"
    "                        lines\n"
    "    --quiet             a line per block with its text, no hex dump\n"
    "    --help              show this text\n"
    "\n"
    "NUMBERS\n"
    "    Targets, types and milliseconds, here and in scripts: 0x and hex digits,\n"
    "    or decimal digits. IDs and targets are shown in hex. DATA is text, or\n"
    "    hex bytes after 0x.\n"
    "\n"
    "SCRIPT COMMANDS\n"
    "    One a line; '#' starts a comment. A script file is read whole first: an\n"
    "    error names FILE:LINE and nothing is started.\n"
    "    send TARGET TYPE [DATA]   a packet\n"
    "    identity NAME [VERSION]   an identity packet\n"
    "    raw HEX                   bytes sent as one message, unframed\n"
    "    sleep MS                  wait, showing what arrives\n"
    "    await MS                  wait up to MS for the next block, showing it\n"
    "    stop                      a stop packet\n"
    "    lose                      close the parent's end\n"
    "\n"
    "SIGNALS\n"
    "    Ctrl-C or SIGTERM sends a stop packet; a second closes the parent's end;\n"
    "    a third kills the core. The core is killed when dvrparent dies.\n"
    "\n"
    "EXIT STATUS\n"
    "    The core's exit status, 128 + N when signal N ended it, or 2 for a\n"
    "    usage error, a script error or a core that could not be started.\n";

// Filled first from the environment, then from the options; a TimeLimit or LoseAfter of 0 leaves
// that timer off.
struct Settings {
  std::string Core;
  std::string Emulator;
  std::string Name = "dvrparent";
  std::string Version = "1.0";
  bool Identity = true;
  std::vector<Command> Sends;
  std::string Script;
  double TimeLimit = 0;
  double LoseAfter = 0;
  double KillAfter = DEFAULT_KILL_AFTER;
  bool Console = true;
  bool Quiet = false;
  bool Help = false;
};

// E.g. 9 gives "SIGKILL"; a number without a known name gives "signal N".
std::string SignalName(int signal) {
  const char* name = sigabbrev_np(signal);
  return name ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

// Printable bytes as they are, the others escaped, in quotes.
std::string TextView(const uint8_t* bytes, std::size_t length) {
  std::string text = "\"";
  char escape[8];
  // At most 64 bytes are shown and "..." follows when there are more; the bytes A, 0x01 and a
  // newline give "A\x01\n" in quotes.
  for (std::size_t i = 0; i < length && i < TEXT_VIEW_BYTES; ++i) {
    uint8_t c = bytes[i];
    if (c == '\n') {
      text += "\\n";
    } else if (c == '\t') {
      text += "\\t";
    } else if (c == '"' || c == '\\') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      text += static_cast<char>(c);
    } else {
      snprintf(escape, sizeof escape, "\\x%02x", c);
      text += escape;
    }
  }
  text += "\"";
  if (length > TEXT_VIEW_BYTES) text += "...";
  return text;
}

// The core's console: the master side of its pseudo-terminal.
class ConsoleRelay {
 public:
  // Opens a pseudo-terminal in raw mode; false when there is none.
  bool Open() {
    // O_NOCTTY keeps the terminal from becoming this process's controlling terminal; grantpt and
    // unlockpt are needed before the slave side can be opened.
    Master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0) return false;
    const char* name = ptsname(Master);
    if (!name) return false;
    Slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (Slave < 0) return false;
    termios mode;
    // Raw mode turns off output processing and echo, so the core's lines arrive as written; Print
    // still drops any carriage return.
    if (tcgetattr(Slave, &mode) == 0) {
      cfmakeraw(&mode);
      tcsetattr(Slave, TCSANOW, &mode);
    }
    // Non-blocking, so Relay's read loop ends when nothing is left instead of waiting.
    fcntl(Master, F_SETFL, fcntl(Master, F_GETFL) | O_NONBLOCK);
    // Colour sequences are passed on only when this tool's own output is a terminal.
    Colour = isatty(STDOUT_FILENO) == 1;
    return true;
  }
  int SlaveFd() const { return Slave; }
  int MasterFd() const { return Master; }
  // The core has its copy; ours would keep the terminal open after it ends.
  void CloseSlave() {
    if (Slave >= 0) close(Slave);
    Slave = -1;
  }

  // Reads what is there and prints every complete line.
  void Relay() {
    char buffer[4096];
    for (;;) {
      ssize_t got = read(Master, buffer, sizeof buffer);
      if (got <= 0) break;
      Pending.append(buffer, static_cast<std::size_t>(got));
    }
    std::size_t end;
    while ((end = Pending.find('\n')) != std::string::npos) {
      Print(Pending.substr(0, end));
      Pending.erase(0, end + 1);
    }
  }

  // After the core ended: the rest, even without a line end.
  void Flush() {
    // Does nothing when the terminal was never opened.
    if (Master < 0) return;
    Relay();
    if (!Pending.empty()) Print(Pending);
    Pending.clear();
  }

 private:
  void Print(std::string line) {
    // Removes every carriage return, so CRLF line ends print as plain lines.
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    if (!Colour) {
      // Off a terminal the colour sequences would only be noise.
      std::string plain;
      for (std::size_t i = 0; i < line.size(); ++i) {
        // An escape sequence is skipped up to and including its first letter: "\033[31mred\033[0m"
        // prints as "red".
        if (line[i] == '\033') {
          while (i < line.size() && !isalpha(static_cast<unsigned char>(line[i]))) ++i;
          continue;
        }
        plain += line[i];
      }
      line = plain;
    }
    // Flushed at once so console lines keep their order among the tool's own lines.
    printf("%s\n", line.c_str());
    fflush(stdout);
  }

  int Master = -1;
  int Slave = -1;
  bool Colour = false;
  std::string Pending;
};

// Drives one run of the core: sends commands, and through PollOnce handles signals, blocks from
// the core, console lines and changes of plugins.xml, while timers send the timed stop, close the
// link, report live threads and finally kill the core.
class Session {
 public:
  Session(StandInParent& parent, const Settings& settings, ConsoleRelay* console, int watch, std::string pluginFolder)
      : Parent(parent), Config(settings), Console(console), Watch(watch), PluginFolder(std::move(pluginFolder)) {}

  // Handles everything that arrives until `until`, or until `done` holds,
  // or until the core has ended.
  void PumpUntil(Clock::time_point until, const std::function<bool()>& done = nullptr) {
    for (;;) {
      CheckTimers();
      if (CoreGone() || (done && done())) return;
      auto now = Clock::now();
      if (now >= until) return;
      PollOnce(std::min(until, NextTimer()) - now, false);
    }
  }

  void Pump(int ms) { PumpUntil(Clock::now() + std::chrono::milliseconds(ms)); }

  // A value from a non-blocking Wait is taken as the core having ended.
  bool CoreGone() { return Parent.Wait(0).has_value(); }

  // Only packets sent with SEND are checked for an owning plugin; a stop also starts the clock for
  // reports and the kill.
  void Run(const Command& command) {
    switch (command.Kind) {
      case Command::SEND:
        Report(Parent.SendPacket(command.Target, command.Type, command.Bytes), command);
        CheckOwner(command);
        break;
      case Command::IDENTITY:
        Report(Parent.SendIdentity(command.Name, command.Version), command);
        break;
      case Command::RAW:
        Report(Parent.SendRaw(command.Bytes.data(), command.Bytes.size()), command);
        break;
      case Command::SLEEP:
        Pump(static_cast<int>(command.Milliseconds));
        break;
      case Command::AWAIT:
        Await(command.Milliseconds);
        break;
      case Command::STOP:
        Report(Parent.SendStop(), command);
        StopRequested();
        break;
      case Command::LOSE:
        Lose();
        break;
      case Command::NONE:
        break;
    }
  }

  // Plays standard input line by line, as the lines come.
  bool RunStandardInput() {
    // Non-blocking, so a read without a full line returns at once and the session waits in
    // WaitForInput, still handling the core's traffic and the timers. A bad line is reported as
    // "-:N", skipped, and makes the result false while playing goes on.
    fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    std::string buffer;
    int number = 0;
    bool clean = true;
    bool ended = false;
    while (!ended && !CoreGone()) {
      std::size_t end = buffer.find('\n');
      if (end == std::string::npos) {
        char chunk[1024];
        ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
        if (got > 0) {
          buffer.append(chunk, static_cast<std::size_t>(got));
          continue;
        }
        if (got == 0) {
          ended = true;
          // End of input with nothing buffered: done.
          if (buffer.empty()) break;
          end = buffer.size();
          // A last line without its newline gets one, so the code below handles it like any other.
          buffer.push_back('\n');
        } else {
          // Any read error other than EAGAIN or EINTR ends playing quietly.
          if (errno != EAGAIN && errno != EINTR) break;
          WaitForInput();
          continue;
        }
      }
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      ++number;
      Command command;
      std::string error;
      if (!ParseCommand(line, command, error)) {
        fprintf(stderr, "dvrparent: -:%d: %s\n", number, error.c_str());
        clean = false;
        continue;
      }
      Run(command);
    }
    return clean;
  }

  // Returns as soon as one more block has been shown, or when the time is up with none.
  void Await(uint32_t ms) {
    std::size_t before = BlocksShown;
    PumpUntil(Clock::now() + std::chrono::milliseconds(ms), [&] { return BlocksShown != before; });
    if (BlocksShown == before) Say("nothing arrived");
  }

  // Does nothing once the link is closed; closing it starts the same stop clock as a stop packet.
  void Lose() {
    if (!Parent.LinkOpen()) return;
    Parent.CloseLink();
    Say("closed the parent's end");
    StopRequested();
  }

  // After the core ended: what it sent and printed last.
  void Drain() {
    // Takes the blocks still queued without waiting, until none is left or the link is closed.
    while (Parent.LinkOpen()) {
      std::optional<std::vector<uint8_t>> block = Parent.Receive(0);
      if (!block) break;
      Show(*block);
    }
    if (Console) Console->Flush();
    // A table written just before the end; only a watch tells it from
    // the file of an earlier run.
    if (!TableShown && Watch >= 0) ReadWatch();
    // Without a watch the file's stamp decides whether it changed since the start.
    if (!TableShown && Watch < 0) CheckTableFile();
  }

  void Say(const std::string& text) {
    printf("-- %s\n", text.c_str());
    fflush(stdout);
  }

  // Only the first stop sets the clock, so later stops don't push the kill back: a stop at 0 s
  // gives reports at 3, 13, 23 s and so on, and the kill at 90 s by default.
  void StopRequested() {
    if (!StopAt) {
      StopAt = Clock::now();
      NextReport = *StopAt + Seconds(FIRST_REPORT_SECONDS);
    }
  }

  // Set by main when the options ask for them, and cleared here once they have fired.
  std::optional<Clock::time_point> TimeLimitAt;
  std::optional<Clock::time_point> LoseAt;

 private:
  // Converts fractional seconds, e.g. 0.5, to the clock's own duration.
  static Clock::duration Seconds(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }

  // With no timer pending the result is the maximum time point; the lose timer no longer counts
  // once the link is closed, and the report and kill timers count only after a stop and before a
  // kill.
  Clock::time_point NextTimer() const {
    Clock::time_point next = Clock::time_point::max();
    if (TimeLimitAt) next = std::min(next, *TimeLimitAt);
    if (LoseAt && Parent.LinkOpen()) next = std::min(next, *LoseAt);
    if (StopAt && !Killed) {
      next = std::min(next, NextReport);
      next = std::min(next, *StopAt + Seconds(Config.KillAfter));
    }
    return next;
  }

  void CheckTimers() {
    auto now = Clock::now();
    // Cleared before the stop runs, so the time limit fires once.
    if (TimeLimitAt && now >= *TimeLimitAt) {
      TimeLimitAt.reset();
      Command stop;
      stop.Kind = Command::STOP;
      Run(stop);
    }
    if (LoseAt && now >= *LoseAt) {
      LoseAt.reset();
      Lose();
    }
    // No report or kill before a stop, after a kill, or once the core has ended.
    if (!StopAt || Killed || CoreGone()) return;
    double since = std::chrono::duration<double>(now - *StopAt).count();
    // The kill is tested before the report, so at kill time no thread report is printed.
    if (now >= *StopAt + Seconds(Config.KillAfter)) {
      char text[128];
      snprintf(text, sizeof text, "the core still runs %.0f s after the stop: killing it", since);
      Say(text);
      Killed = true;
      Parent.Signal(SIGKILL);
    } else if (now >= NextReport) {
      char text[128];
      snprintf(text, sizeof text, "the core still runs %.0f s after the stop; its threads: ", since);
      Say(text + LiveThreads());
      NextReport = now + Seconds(REPORT_EVERY_SECONDS);
    }
  }

  // The names of the core's threads, from /proc.
  std::string LiveThreads() {
    // Each thread of the core has a folder under task named by its ID, whose comm file holds its
    // name; the result is sorted by ID, as "name (ID), name (ID)".
    std::string folder = "/proc/" + std::to_string(Parent.Pid()) + "/task";
    Dir tasks(opendir(folder.c_str()));
    if (!tasks) return "(unknown)";
    std::vector<std::pair<long, std::string>> threads;
    while (dirent* entry = readdir(tasks.get())) {
      // Skips "." and "..".
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(folder + "/" + entry->d_name + "/comm");
      std::string name;
      if (!std::getline(comm, name)) continue;
      threads.emplace_back(atol(entry->d_name), name);
    }
    std::sort(threads.begin(), threads.end());
    std::string text;
    for (const auto& thread : threads) {
      if (!text.empty()) text += ", ";
      text += thread.second + " (" + std::to_string(thread.first) + ")";
    }
    return text.empty() ? "(none)" : text;
  }

  // Handles what arrives until standard input has something to read.
  void WaitForInput() {
    // Returns when standard input can be read or the core has ended; an empty timer list just
    // makes PollOnce wait its 500 ms bound.
    for (;;) {
      CheckTimers();
      if (CoreGone()) return;
      if (PollOnce(NextTimer() - Clock::now(), true)) return;
    }
  }

  // One round: waits up to `wait` for any source and handles what is
  // ready. True when standard input, if watched, can be read.
  bool PollOnce(Clock::duration wait, bool withInput) {
    // One millisecond is added so that a timer due in under a millisecond isn't polled with 0
    // again and again; the bound of 500 ms also covers the case of no timer at all, where the wait
    // would be huge.
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() + 1;
    // A bound on the wait, in case the end of the core is missed.
    ms = std::max(0L, std::min(ms, 500L));
    std::vector<pollfd> fds;
    fds.push_back({SignalPipe[0], POLLIN, 0});
    // The link is polled only while it is open.
    if (Parent.LinkOpen()) fds.push_back({Parent.Descriptor(), POLLIN, 0});
    if (Console && !ConsoleEnded) fds.push_back({Console->MasterFd(), POLLIN, 0});
    if (Watch >= 0) fds.push_back({Watch, POLLIN, 0});
    if (withInput) fds.push_back({STDIN_FILENO, POLLIN, 0});
    bool input = false;
    // A failed poll, e.g. interrupted by a signal, handles nothing; the caller loops.
    if (poll(fds.data(), fds.size(), static_cast<int>(ms)) < 0) return false;
    for (const pollfd& fd : fds) {
      if (!fd.revents) continue;
      if (fd.fd == SignalPipe[0]) {
        HandleSignals();
      } else if (withInput && fd.fd == STDIN_FILENO) {
        input = true;
      } else if (fd.fd == Parent.Descriptor()) {
        ReceiveBlocks();
      } else if (Console && fd.fd == Console->MasterFd()) {
        Console->Relay();
        // A hang-up without data: nothing holds the terminal any more.
        if (!(fd.revents & POLLIN)) ConsoleEnded = true;
      } else if (fd.fd == Watch) {
        ReadWatch();
      }
    }
    // Without a watch, plugins.xml is checked by stat after every round, that is at least every
    // 500 ms.
    if (Watch < 0) CheckTableFile();
    return input;
  }

  // Takes up to 16 signal bytes per call; SIGCHLD bytes do nothing here beyond having woken the
  // poll.
  void HandleSignals() {
    char signals[16];
    ssize_t got = read(SignalPipe[0], signals, sizeof signals);
    for (ssize_t i = 0; i < got; ++i) {
      if (signals[i] == SIGINT || signals[i] == SIGTERM) Interrupt();
    }
  }

  // First: a stop packet (SIGTERM without a link); next: the link closed;
  // then: the core killed.
  void Interrupt() {
    ++Interrupts;
    if (Interrupts == 1) {
      if (Parent.LinkOpen()) {
        Say("interrupted: sending a stop packet");
        Parent.SendStop();
      } else {
        Say("interrupted: sending SIGTERM to the core");
        Parent.Signal(SIGTERM);
      }
      StopRequested();
    } else if (Interrupts == 2 && Parent.LinkOpen()) {
      Say("interrupted again: closing the parent's end");
      Parent.CloseLink();
    } else {
      Say("interrupted again: killing the core");
      Killed = true;
      Parent.Signal(SIGKILL);
    }
  }

  void ReceiveBlocks() {
    // Each recv returns one whole message of the sequenced-packet socket, so the buffer holds the
    // largest packet there is.
    std::vector<uint8_t> block(IPC_MAX_PACKET);
    for (;;) {
      ssize_t got = recv(Parent.Descriptor(), block.data(), block.size(), MSG_DONTWAIT);
      if (got > 0) {
        Show(std::vector<uint8_t>(block.begin(), block.begin() + got));
        continue;
      }
      // Zero means the core closed its end; EAGAIN means everything has been read; any other error
      // is handled as a close.
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        // The core closed its end: it is ending.
        Parent.CloseLink();
      }
      return;
    }
  }

 public:
  // The header is decoded only when its Length equals the block's size: a 20-byte block whose
  // header says 20 shows target, type and payload, one whose header says 30 shows all its bytes as
  // text.
  void Show(const std::vector<uint8_t>& block) {
    ++BlocksShown;
    std::string line = "<- " + std::to_string(block.size()) + " bytes from the core";
    IpcHeader header;
    if (block.size() >= sizeof header) {
      memcpy(&header, block.data(), sizeof header);
      if (header.Length == block.size()) {
        line += ": target " + Hex32(header.Target) + " type " + std::to_string(header.Type) + " " +
                TextView(block.data() + sizeof header, block.size() - sizeof header);
      } else {
        line += ": " + TextView(block.data(), block.size());
      }
    } else {
      line += ": " + TextView(block.data(), block.size());
    }
    printf("%s\n", line.c_str());
    if (!Config.Quiet) fputs(HexDump(block.data(), block.size()).c_str(), stdout);
    fflush(stdout);
  }

 private:
  void Report(bool sent, const Command& command) {
    // "not sent" when the send reported failure.
    printf(sent ? "-> %s\n" : "-> %s: not sent\n", Describe(command).c_str());
    fflush(stdout);
  }

  // Packets for plugins (all but stop and identity) go to the first plugin
  // that owns the target; the core drops the others without a word.
  void CheckOwner(const Command& command) {
    // Stop packets and identity-type packets with data are not checked; an identity-type packet
    // without data is.
    if (command.Type == IPC_TYPE_STOP || (command.Type == IPC_TYPE_IDENTITY && !command.Bytes.empty())) return;
    // Before the table is known the target is kept and checked when ShowTable runs.
    if (!Table) {
      Unchecked.push_back(command.Target);
      return;
    }
    WarnIfUnowned(command.Target);
  }

  void WarnIfUnowned(uint32_t target) {
    if (Table->Owner(target)) return;
    Say("warning: no loaded plugin owns target " + Hex32(target) + ": the core drops the packet");
  }

  void ReadWatch() {
    // inotify records vary in length: a header followed by len bytes of name, hence the step of
    // sizeof(inotify_event) + len. Reading goes on until nothing is left, and the table is shown
    // once however many events named plugins.xml.
    alignas(inotify_event) char buffer[4096];
    bool changed = false;
    for (;;) {
      ssize_t got = read(Watch, buffer, sizeof buffer);
      if (got <= 0) break;
      for (char* at = buffer; at < buffer + got;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        if (event->len && strcmp(event->name, "plugins.xml") == 0) changed = true;
        at += sizeof(inotify_event) + event->len;
      }
    }
    if (changed) ShowTable();
  }

 public:
  // Without a watch: a change of the file's time or size since the start.
  void RememberTableFile() {
    // The baseline, so that a plugins.xml left by an earlier run isn't taken for the core's;
    // without the file the stamp stays empty and any later file counts as new.
    struct stat status;
    if (stat("plugins.xml", &status) == 0) TableStamp = Stamp(status);
  }

 private:
  // Time to the nanosecond, size and inode, so a file renamed into place shows as a change even
  // with the same time and size.
  static std::string Stamp(const struct stat& status) {
    return std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec) + ":" +
           std::to_string(status.st_size) + ":" + std::to_string(status.st_ino);
  }

  void CheckTableFile() {
    struct stat status;
    if (stat("plugins.xml", &status) != 0) return;
    std::string stamp = Stamp(status);
    if (stamp == TableStamp) return;
    TableStamp = stamp;
    ShowTable();
  }

  void ShowTable() {
    // A file that doesn't parse leaves the earlier table and TableShown as they were.
    std::ifstream file("plugins.xml");
    std::string xml((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::optional<PluginTable> table = PluginTable::Parse(xml);
    if (!table) return;
    Table = table;
    TableShown = true;
    for (const std::string& line : Table->Describe()) Say(line);
    for (const std::string& file : Unlisted()) {
      Say("  not loaded: " + file + " (rejected after mapping; the core's log says why)");
    }
    for (uint32_t target : Unchecked) WarnIfUnowned(target);
    Unchecked.clear();
  }

  // Plugin files beside the core that are in neither list of the table.
  std::vector<std::string> Unlisted() {
    std::vector<std::string> files;
    // PluginFolder is the core's own folder; both subfolders are searched and a missing one is
    // skipped.
    for (const char* folder : {"/plugins", "/protected-plugins"}) {
      std::string path = PluginFolder + folder;
      Dir entries(opendir(path.c_str()));
      if (!entries) continue;
      while (dirent* entry = readdir(entries.get())) {
        std::string name = entry->d_name;
        struct stat status;
        // Only names ending in ".so" with at least one character before it, and only regular
        // files; stat follows links, so a link to a regular file counts.
        if (name.size() < 4 || name.compare(name.size() - 3, 3, ".so") != 0) continue;
        if (stat((path + "/" + name).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        if (!Table->Lists(name)) files.push_back(name);
      }
    }
    // Sorted so the output doesn't depend on the order readdir gives.
    std::sort(files.begin(), files.end());
    return files;
  }

  StandInParent& Parent;
  const Settings& Config;
  ConsoleRelay* Console;
  bool ConsoleEnded = false;
  int Watch;
  std::string PluginFolder;
  std::string TableStamp;
  std::optional<PluginTable> Table;
  bool TableShown = false;
  std::vector<uint32_t> Unchecked;  // targets sent before the table was known
  std::size_t BlocksShown = 0;
  int Interrupts = 0;
  // Empty until the first stop or lose.
  std::optional<Clock::time_point> StopAt;
  Clock::time_point NextReport;
  // Set once a kill was sent, which ends both the reports and the kill timer.
  bool Killed = false;
};

bool SecondsOption(const char* name, const char* text, double& value) {
  if (ParseSeconds(text, value)) return true;
  fprintf(stderr, "dvrparent: --%s: invalid number of seconds '%s'\n", name, text);
  return false;
}

// A later option overrides an earlier one, except --send, which adds one packet each time; any
// argument that isn't an option is refused.
bool ParseArguments(int argc, char** argv, Settings& settings) {
  enum {
    CORE = 1,
    EMULATOR,
    NAME,
    VERSION,
    NO_IDENTITY,
    SEND,
    SCRIPT,
    TIME_LIMIT,
    LOSE_AFTER,
    KILL_AFTER,
    NO_CONSOLE,
    QUIET,
    HELP
  };
  static const option options[] = {{"core", required_argument, nullptr, CORE},
                                   {"emulator", required_argument, nullptr, EMULATOR},
                                   {"name", required_argument, nullptr, NAME},
                                   {"version", required_argument, nullptr, VERSION},
                                   {"no-identity", no_argument, nullptr, NO_IDENTITY},
                                   {"send", required_argument, nullptr, SEND},
                                   {"script", required_argument, nullptr, SCRIPT},
                                   {"time-limit", required_argument, nullptr, TIME_LIMIT},
                                   {"lose-after", required_argument, nullptr, LOSE_AFTER},
                                   {"kill-after", required_argument, nullptr, KILL_AFTER},
                                   {"no-console", no_argument, nullptr, NO_CONSOLE},
                                   {"quiet", no_argument, nullptr, QUIET},
                                   {"help", no_argument, nullptr, HELP},
                                   {nullptr, 0, nullptr, 0}};
  int choice;
  std::string error;
  Command send;
  while ((choice = getopt_long(argc, argv, "", options, nullptr)) != -1) {
    switch (choice) {
      case CORE:
        settings.Core = optarg;
        break;
      case EMULATOR:
        settings.Emulator = optarg;
        break;
      case NAME:
        settings.Name = optarg;
        break;
      case VERSION:
        settings.Version = optarg;
        break;
      case NO_IDENTITY:
        settings.Identity = false;
        break;
      case SEND:
        if (!ParseSendOption(optarg, send, error)) {
          fprintf(stderr, "dvrparent: --send %s: %s\n", optarg, error.c_str());
          return false;
        }
        settings.Sends.push_back(send);
        break;
      case SCRIPT:
        settings.Script = optarg;
        break;
      case TIME_LIMIT:
        if (!SecondsOption("time-limit", optarg, settings.TimeLimit)) return false;
        break;
      case LOSE_AFTER:
        if (!SecondsOption("lose-after", optarg, settings.LoseAfter)) return false;
        break;
      case KILL_AFTER:
        if (!SecondsOption("kill-after", optarg, settings.KillAfter)) return false;
        break;
      case NO_CONSOLE:
        settings.Console = false;
        break;
      case QUIET:
        settings.Quiet = true;
        break;
      case HELP:
        settings.Help = true;
        break;
      default:
        // getopt_long has already printed its message for an unknown option; main adds the hint.
        return false;
    }
  }
  if (optind != argc) {
    fprintf(stderr, "dvrparent: unexpected argument '%s'\n", argv[optind]);
    return false;
  }
  return true;
}

// A script file read whole: every error with its file and line.
bool ReadScript(const std::string& path, std::vector<Command>& commands) {
  std::ifstream file(path);
  if (!file) {
    fprintf(stderr, "dvrparent: can't open script %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  std::string line;
  int number = 0;
  bool clean = true;
  // Goes on after a bad line so every error is reported at once; empty and comment lines, parsed
  // as NONE, are dropped. Nothing is started when any line fails.
  while (std::getline(file, line)) {
    ++number;
    Command command;
    std::string error;
    if (!ParseCommand(line, command, error)) {
      fprintf(stderr, "dvrparent: %s:%d: %s\n", path.c_str(), number, error.c_str());
      clean = false;
    } else if (command.Kind != Command::NONE) {
      commands.push_back(command);
    }
  }
  return clean;
}

// dirname may change the buffer it is given, hence the copy: "dir/sub/dvrcore" gives "dir/sub",
// "dvrcore" gives ".".
std::string Folder(const std::string& path) {
  std::string copy = path;
  return dirname(copy.data());
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  // Read before the options, so --emulator overrides the environment.
  if (const char* emulator = getenv("DVRCORE_EMULATOR")) settings.Emulator = emulator;
  if (!ParseArguments(argc, argv, settings)) {
    fprintf(stderr, "Try 'dvrparent --help'.\n");
    return STATUS_TOOL_ERROR;
  }
  if (settings.Help) {
    fputs(USAGE, stdout);
    return 0;
  }
  if (settings.Core.empty()) {
    // By default the core is the dvrcore in the folder of this program's own executable, or in the
    // current folder when that can't be resolved.
    std::unique_ptr<char, decltype(&free)> self(realpath("/proc/self/exe", nullptr), free);
    settings.Core = (self ? Folder(self.get()) : std::string(".")) + "/dvrcore";
    // Shown, and passed on, relative to where the core runs.
    std::error_code ignored;
    std::filesystem::path relative = std::filesystem::proximate(settings.Core, ignored);
    // On an error or an empty result the absolute path stays.
    if (!ignored && !relative.empty()) settings.Core = relative.string();
  }
  std::vector<Command> script;
  // A script of "-" is read live from standard input after the core has started; a file is parsed
  // whole before anything starts.
  if (!settings.Script.empty() && settings.Script != "-" && !ReadScript(settings.Script, script)) {
    return STATUS_TOOL_ERROR;
  }

  // The pipe exists before any handler is installed, so the handler never writes to -1;
  // non-blocking so the handler can't stall on it.
  if (pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    perror("dvrparent: pipe");
    return STATUS_TOOL_ERROR;
  }
  struct sigaction handler = {};
  handler.sa_handler = OnSignal;
  handler.sa_flags = SA_RESTART;
  sigaction(SIGINT, &handler, nullptr);
  sigaction(SIGTERM, &handler, nullptr);
  // SIGCHLD writes a byte too, which wakes the poll when the core ends.
  sigaction(SIGCHLD, &handler, nullptr);

  ConsoleRelay console;
  // Without a pseudo-terminal the core's standard output is left as it is.
  bool relay = settings.Console && console.Open();
  if (settings.Console && !relay) fprintf(stderr, "dvrparent: no pseudo-terminal for the core: %s\n", strerror(errno));

  // Watched before the core starts, so that only its own write is seen.
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // When the watch can't be added, the tool falls back to comparing the file's stamp.
  if (watch >= 0 && inotify_add_watch(watch, ".", IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    close(watch);
    watch = -1;
  }

  // The resolved path serves only to find the plugin folders; the core is started by the name as
  // given.
  std::string corePath = FindProgram(settings.Core);
  StandInParent parent;
  StandInParent::Options options;
  options.CorePath = settings.Core;
  options.Emulator = settings.Emulator;
  options.DieWithParent = true;
  if (relay) options.StdoutFd = console.SlaveFd();
  if (!parent.Start(options)) {
    int error = errno;
    fprintf(stderr, "dvrparent: can't run %s: %s%s\n", parent.FailedName().c_str(), strerror(error),
            error == ENOEXEC ? " (built for another machine? try --emulator qemu-arm)" : "");
    return STATUS_TOOL_ERROR;
  }
  if (relay) console.CloseSlave();
  std::string shown = settings.Emulator.empty() ? settings.Core : settings.Emulator + " " + settings.Core;
  printf("-- started %s as pid %d\n", shown.c_str(), static_cast<int>(parent.Pid()));
  fflush(stdout);

  Session session(parent, settings, relay ? &console : nullptr, watch,
                  Folder(corePath.empty() ? settings.Core : corePath));
  // Only without a watch is a baseline stamp needed.
  if (watch < 0) session.RememberTableFile();
  auto started = Clock::now();
  // The time limit and the lose time count from the start of the core.
  auto after = [&](double seconds) {
    return started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  };
  if (settings.TimeLimit > 0) session.TimeLimitAt = after(settings.TimeLimit);
  if (settings.LoseAfter > 0) session.LoseAt = after(settings.LoseAfter);

  bool scriptClean = true;
  // The order is fixed: identity first, then the --send packets, then the script.
  if (settings.Identity) {
    Command identity;
    identity.Kind = Command::IDENTITY;
    identity.Name = settings.Name;
    identity.Version = settings.Version;
    session.Run(identity);
  }
  for (const Command& send : settings.Sends) session.Run(send);
  if (settings.Script == "-") {
    scriptClean = session.RunStandardInput();
  } else {
    for (const Command& command : script) {
      // A script stops at the first command after the core has ended.
      if (session.CoreGone()) break;
      session.Run(command);
    }
  }

  while (!session.CoreGone()) session.PumpUntil(Clock::time_point::max());
  // Drained after the core has ended so its last blocks, console lines and table are still shown.
  session.Drain();
  // Blocks until the core has ended; no status at all gives the tool's error status.
  int status = parent.Wait(-1).value_or(STATUS_TOOL_ERROR);
  if (parent.KilledBy()) {
    session.Say("core killed by " + SignalName(parent.KilledBy()));
  } else {
    session.Say("core exited with status " + std::to_string(status));
  }
  // A bad line on standard input makes the exit status 2 even when the core itself exited with 0.
  return scriptClean ? status : STATUS_TOOL_ERROR;
}
