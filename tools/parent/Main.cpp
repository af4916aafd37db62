// dvrparent: stands in for the parent daemon when the core runs here.
//
// Starts the core on a sequenced-packet socket pair, sends its identity,
// shows every block the core sends back, sends the packets it is given, and
// stops the core with a stop packet on Ctrl-C, on "stop", or after a time
// limit. Exits with the core's status.
#include <getopt.h>
#include <libgen.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "StandInParent.h"
#include "dvrcore/plugin.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t Interrupted = 0;

void OnInterrupt(int) { Interrupted = 1; }

const char USAGE[] =
    "Usage: %s [options]\n"
    "  --core PATH          core executable (default: dvrcore beside this program)\n"
    "  --emulator PROG      run the core under PROG, e.g. qemu-arm for an ARM build\n"
    "                       (default: $DVRCORE_EMULATOR)\n"
    "  --name NAME          file name sent in the identity packet (default: dvrparent)\n"
    "  --version TEXT       version sent in the identity packet (default: 1.0)\n"
    "  --no-identity        send no identity packet\n"
    "  --send T:TYPE:DATA   send a packet to target T (hex) after the identity;\n"
    "                       DATA is text, or hex bytes after 0x (repeatable)\n"
    "  --script FILE        run the commands of FILE ('-': standard input)\n"
    "  --time-limit SEC     send a stop packet after SEC seconds\n"
    "  --lose-after SEC     close the parent's end after SEC seconds\n"
    "  --quiet              show only a line per block, no dump\n"
    "Script commands, one a line ('#' starts a comment):\n"
    "  send TARGET TYPE [DATA]   a packet; TARGET and TYPE in hex or decimal\n"
    "  identity NAME [VERSION]   an identity packet\n"
    "  raw HEX                   bytes sent as one message, unframed\n"
    "  sleep MS                  wait, showing what arrives\n"
    "  await MS                  wait up to MS for the next block, showing it\n"
    "  stop                      a stop packet\n"
    "  lose                      close the parent's end\n"
    "Ctrl-C sends a stop packet; a second Ctrl-C closes the link.\n";

struct Settings {
  std::string Core;
  std::string Emulator;
  std::string Name = "dvrparent";
  std::string Version = "1.0";
  bool Identity = true;
  std::vector<std::string> Sends;
  std::string Script;
  double TimeLimit = 0;
  double LoseAfter = 0;
  bool Quiet = false;
};

// Text as is, or the bytes of "0x..." hex.
std::string Payload(const std::string& text) {
  if (text.rfind("0x", 0) != 0) return text;
  std::string bytes;
  for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

uint32_t Number(const std::string& text) { return static_cast<uint32_t>(std::stoul(text, nullptr, 0)); }

class Session {
 public:
  Session(StandInParent& parent, bool quiet) : Parent(parent), Quiet(quiet) {}

  // Shows what arrives for `ms` milliseconds (or until the core is gone).
  void Pump(int ms) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      HandleInterrupt();
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      if (left <= 0 || CoreGone()) return;
      Show(Parent.Receive(std::min(left, 100)));
    }
  }

  // Shows the next block to arrive within `ms` milliseconds; false when
  // none came.
  bool Await(int ms) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      HandleInterrupt();
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      if (left <= 0 || !Parent.LinkOpen()) break;
      std::optional<std::vector<uint8_t>> block = Parent.Receive(std::min(left, 100));
      if (block) {
        Show(block);
        return true;
      }
      if (CoreGone()) break;
    }
    printf("-- nothing arrived\n");
    fflush(stdout);
    return false;
  }

  bool CoreGone() { return Parent.Wait(0).has_value(); }

  bool Run(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    if (!(words >> command) || command[0] == '#') return true;
    try {
      if (command == "send") {
        std::string target, type, data;
        words >> target >> type;
        std::getline(words >> std::ws, data);
        return Report(Parent.SendPacket(Number(target), Number(type), Payload(data)), line);
      }
      if (command == "identity") {
        std::string name, version;
        words >> name >> version;
        return Report(Parent.SendIdentity(name, version), line);
      }
      if (command == "raw") {
        std::string hex;
        words >> hex;
        std::string bytes = Payload("0x" + hex);
        return Report(Parent.SendRaw(bytes.data(), bytes.size()), line);
      }
      if (command == "sleep") {
        int ms = 0;
        words >> ms;
        Pump(ms);
        return true;
      }
      if (command == "await") {
        int ms = 0;
        words >> ms;
        return Await(ms);
      }
      if (command == "stop") return Report(Parent.SendStop(), line);
      if (command == "lose") {
        Parent.CloseLink();
        printf("-- closed the parent's end\n");
        fflush(stdout);
        return true;
      }
    } catch (const std::exception&) {
    }
    fprintf(stderr, "dvrparent: can't read: %s\n", line.c_str());
    return false;
  }

  void Show(const std::optional<std::vector<uint8_t>>& block) {
    if (!block) return;
    printf("<- %zu bytes from the core\n", block->size());
    if (!Quiet) fputs(HexDump(block->data(), block->size()).c_str(), stdout);
    fflush(stdout);
  }

  // First Ctrl-C: a stop packet; the next: the link closed.
  void HandleInterrupt() {
    if (!Interrupted) return;
    Interrupted = 0;
    if (!Stopping) {
      Stopping = true;
      printf("-- interrupted: sending a stop packet\n");
      Parent.SendStop();
    } else if (Parent.LinkOpen()) {
      printf("-- interrupted again: closing the parent's end\n");
      Parent.CloseLink();
    }
    fflush(stdout);
  }

 private:
  bool Report(bool sent, const std::string& what) {
    printf(sent ? "-> %s\n" : "-> %s: not sent\n", what.c_str());
    fflush(stdout);
    return sent;
  }

  StandInParent& Parent;
  bool Quiet;
  bool Stopping = false;
};

bool ParseArguments(int argc, char** argv, Settings& settings) {
  enum { CORE = 1, EMULATOR, NAME, VERSION, NO_IDENTITY, SEND, SCRIPT, TIME_LIMIT, LOSE_AFTER, QUIET, HELP };
  static const option options[] = {{"core", required_argument, nullptr, CORE},
                                   {"emulator", required_argument, nullptr, EMULATOR},
                                   {"name", required_argument, nullptr, NAME},
                                   {"version", required_argument, nullptr, VERSION},
                                   {"no-identity", no_argument, nullptr, NO_IDENTITY},
                                   {"send", required_argument, nullptr, SEND},
                                   {"script", required_argument, nullptr, SCRIPT},
                                   {"time-limit", required_argument, nullptr, TIME_LIMIT},
                                   {"lose-after", required_argument, nullptr, LOSE_AFTER},
                                   {"quiet", no_argument, nullptr, QUIET},
                                   {"help", no_argument, nullptr, HELP},
                                   {nullptr, 0, nullptr, 0}};
  int choice;
  while ((choice = getopt_long(argc, argv, "", options, nullptr)) != -1) {
    switch (choice) {
      case CORE: settings.Core = optarg; break;
      case EMULATOR: settings.Emulator = optarg; break;
      case NAME: settings.Name = optarg; break;
      case VERSION: settings.Version = optarg; break;
      case NO_IDENTITY: settings.Identity = false; break;
      case SEND: settings.Sends.push_back(optarg); break;
      case SCRIPT: settings.Script = optarg; break;
      case TIME_LIMIT: settings.TimeLimit = atof(optarg); break;
      case LOSE_AFTER: settings.LoseAfter = atof(optarg); break;
      case QUIET: settings.Quiet = true; break;
      default: return false;
    }
  }
  return optind == argc;
}

// "T:TYPE:DATA" as a script line.
std::string SendLine(const std::string& option) {
  std::size_t first = option.find(':');
  std::size_t second = first == std::string::npos ? first : option.find(':', first + 1);
  if (second == std::string::npos) return "send " + option;
  return "send 0x" + option.substr(0, first) + " " + option.substr(first + 1, second - first - 1) + " " +
         option.substr(second + 1);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (const char* emulator = getenv("DVRCORE_EMULATOR")) settings.Emulator = emulator;
  if (!ParseArguments(argc, argv, settings)) {
    fprintf(stderr, USAGE, argv[0]);
    return 2;
  }
  if (settings.Core.empty()) {
    std::unique_ptr<char, decltype(&free)> self(realpath("/proc/self/exe", nullptr), free);
    settings.Core = std::string(self ? dirname(self.get()) : ".") + "/dvrcore";
  }

  struct sigaction interrupt = {};
  interrupt.sa_handler = OnInterrupt;
  sigaction(SIGINT, &interrupt, nullptr);
  sigaction(SIGTERM, &interrupt, nullptr);

  StandInParent parent;
  StandInParent::Options options;
  options.CorePath = settings.Core;
  options.Emulator = settings.Emulator;
  if (!parent.Start(options)) {
    fprintf(stderr, "dvrparent: can't start %s: %s\n", settings.Core.c_str(), strerror(errno));
    return 2;
  }
  printf("-- started %s as pid %d\n", settings.Core.c_str(), static_cast<int>(parent.Pid()));
  fflush(stdout);

  Session session(parent, settings.Quiet);
  if (settings.Identity) session.Run("identity " + settings.Name + " " + settings.Version);
  for (const std::string& send : settings.Sends) session.Run(SendLine(send));
  if (!settings.Script.empty()) {
    std::ifstream file;
    std::istream* script = &std::cin;
    if (settings.Script != "-") {
      file.open(settings.Script);
      if (!file) fprintf(stderr, "dvrparent: can't open %s\n", settings.Script.c_str());
      script = &file;
    }
    std::string line;
    while (!session.CoreGone() && std::getline(*script, line)) session.Run(line);
  }

  auto started = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
  bool stopSent = false;
  while (!session.CoreGone()) {
    if (settings.TimeLimit > 0 && !stopSent && elapsed() >= settings.TimeLimit) {
      stopSent = true;
      session.Run("stop");
    }
    if (settings.LoseAfter > 0 && parent.LinkOpen() && elapsed() >= settings.LoseAfter) session.Run("lose");
    session.Pump(100);
  }
  // Whatever the core sent before it ended.
  while (parent.LinkOpen()) {
    auto block = parent.Receive(0);
    if (!block) break;
    session.Show(block);
  }
  int status = parent.Wait(-1).value_or(2);
  printf("-- core exited with status %d\n", status);
  return status;
}
