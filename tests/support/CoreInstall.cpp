/*
 * Sets up a real core for process-level tests and watches it run. TempDir gives a private root,
 * CoreInstall copies the core binary and plugins into its bin folders, and the probe's call log is
 * parsed back into ProbeCall records. Console is a pseudo-terminal whose master side a reader
 * thread copies into shared text, and WaitFor waits on that text. CoreRun joins these together: it
 * starts the core through StandInParent with its standard output on the console or a file and its
 * standard error in a file, and its destructor kills the core if it is still running.
 */
#include "CoreInstall.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace fs = boost::filesystem;

namespace testing_support {

std::string CoreBinary() { return DVRCORE_BUILD_BIN "/dvrcore"; }
std::string ParentBinary() { return DVRCORE_BUILD_BIN "/dvrparent"; }
std::string Emulator() { return DVRCORE_TEST_EMULATOR; }
std::string ProbePlugin(const std::string& variant) { return DVRCORE_TEST_PLUGINS "/" + variant + ".so"; }

TempDir::TempDir() {
  // mkdtemp fills in the X characters of the buffer in place, so after the call the pattern holds
  // the real path.
  std::string pattern = (fs::temp_directory_path() / "dvrcore-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  // Canonical, so that the core's own canonical path agrees with ours.
  Root = fs::canonical(pattern).string();
  // mkdtemp creates the folder with mode 0700; 0755 lets a core running as another user reach the
  // folders below it.
  chmod(Root.c_str(), 0755);
}

TempDir::~TempDir() {
  boost::system::error_code ignored;
  fs::remove_all(Root, ignored);
}

// A file that can't be opened reads as an empty string, so a probe log that doesn't exist yet
// gives no calls.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
}

bool FileExists(const std::string& path) { return fs::exists(path); }

const std::string& ProbeCall::Field(const std::string& key) const {
  // A static empty string, so a missing key can still be returned by reference and the reference
  // stays valid.
  static const std::string none;
  auto found = Fields.find(key);
  return found == Fields.end() ? none : found->second;
}

// Base 0 takes "0x1f" as hex, "017" as octal and anything else as decimal; an empty or missing
// field makes std::stoll throw.
long long ProbeCall::Number(const std::string& key) const { return std::stoll(Field(key), nullptr, 0); }

std::vector<uint8_t> ProbeCall::Bytes(const std::string& key) const {
  const std::string& hex = Field(key);
  std::vector<uint8_t> bytes;
  // Takes two hex digits at a time and drops a final odd digit: "0a1" gives one byte, 0x0a.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

uint32_t ProbeCall::WordAt(const std::string& key, std::size_t offset) const {
  std::vector<uint8_t> bytes = Bytes(key);
  // With 8 bytes, offset 4 reads the last word and offset 5 throws.
  if (offset + 4 > bytes.size()) throw std::out_of_range(key + " too short for offset " + std::to_string(offset));
  uint32_t word;
  // Copied in host byte order and without any alignment requirement.
  std::memcpy(&word, bytes.data() + offset, sizeof word);
  return word;
}

CoreInstall::CoreInstall() {
  // create_directories also creates bin, the parent of both plugin folders.
  fs::create_directories(PluginDir("plugins"));
  fs::create_directories(PluginDir("protected-plugins"));
  fs::create_directories(WorkDir());
  fs::copy_file(CoreBinary(), CorePath());
  // A core running as root maps plugins only from folders that no one else
  // may write; a core that has become another user writes its documents.
  for (const std::string& dir : {BinDir(), PluginDir("plugins"), PluginDir("protected-plugins")}) {
    chmod(dir.c_str(), 0755);
  }
  // Open to every user: the root and the working folder are where a core running as another user
  // writes its documents.
  for (const std::string& dir : {Root(), WorkDir()}) chmod(dir.c_str(), 0777);
}

void CoreInstall::CopyPlugin(const std::string& source, const std::string& file, const std::string& folder) {
  std::string path = PluginDir(folder) + "/" + file;
  fs::copy_file(source, path, fs::copy_option::overwrite_if_exists);
  // Not writable by others: a core running as root refuses such files.
  chmod(path.c_str(), 0755);
}

void CoreInstall::AddPlugin(const std::string& source, const std::string& file,
                            const std::map<std::string, std::string>& config, const std::string& folder) {
  CopyPlugin(source, file, folder);
  std::string text;
  // One key=value line per entry, in the map's sorted key order; an empty map writes an empty
  // .conf.
  for (const auto& entry : config) text += entry.first + "=" + entry.second + "\n";
  WriteFile(PluginDir(folder) + "/" + file + ".conf", text);
}

std::string CoreInstall::AddProbe(const std::string& file, const std::map<std::string, std::string>& config,
                                  const std::string& folder, const std::string& variant) {
  AddPlugin(ProbePlugin(variant), file, config, folder);
  // Created here, so that a core running as another user can append to it.
  std::string log = PluginDir(folder) + "/" + file + ".log";
  // Truncated, so calls from an earlier probe in the same place don't remain; chmod sets 0666
  // regardless of the umask.
  WriteFile(log, "");
  chmod(log.c_str(), 0666);
  return log;
}

void CoreInstall::AddSample(const std::string& name, const std::string& folder) {
  CopyPlugin(DVRCORE_BUILD_BIN "/plugins/" + name + ".so", name + ".so", folder);
}

std::vector<ProbeCall> CoreInstall::Calls(const std::string& file, const std::string& folder) const {
  std::vector<ProbeCall> calls;
  std::istringstream lines(ReadFile(PluginDir(folder) + "/" + file + ".log"));
  std::string line;
  // Each line is the entry name followed by key=value words. A value keeps everything after the
  // first '=', words without '=' are ignored, a repeated key keeps its last value, and an empty
  // line gives a call with an empty Entry.
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    ProbeCall call;
    words >> call.Entry;
    std::string word;
    while (words >> word) {
      std::size_t equals = word.find('=');
      if (equals != std::string::npos) call.Fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<ProbeCall> CoreInstall::CallsTo(const std::string& file, const std::string& entry,
                                            const std::string& folder) const {
  std::vector<ProbeCall> calls;
  for (ProbeCall& call : Calls(file, folder)) {
    if (call.Entry == entry) calls.push_back(std::move(call));
  }
  return calls;
}

// Held by shared_ptr, so the reader thread owns its own reference to the text, the mutex and the
// condition variable.
struct Console::Shared {
  std::mutex Mutex;
  std::condition_variable Grown;
  std::string Text;
};

Console::Console() : State(std::make_shared<Shared>()) {
  Master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0) throw std::runtime_error("no pseudo-terminal");
  Slave = open(ptsname(Master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (Slave < 0) throw std::runtime_error("can't open the pseudo-terminal");
  // Raw, so that the bytes arrive exactly as the core wrote them.
  termios mode;
  tcgetattr(Slave, &mode);
  cfmakeraw(&mode);
  tcsetattr(Slave, TCSANOW, &mode);
  if (pipe2(Wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The thread captures copies of the descriptors and of State, so it never touches the Console
  // object itself.
  Reader = std::thread([master = Master, wake = Wake[0], state = State] {
    char buffer[4096];
    for (;;) {
      pollfd ready[2] = {{master, POLLIN, 0}, {wake, POLLIN, 0}};
      // A failed poll, for example one interrupted by a signal, is simply retried.
      if (poll(ready, 2, -1) < 0) continue;
      if (ready[0].revents & POLLIN) {
        ssize_t got = read(master, buffer, sizeof buffer);
        if (got > 0) {
          std::lock_guard<std::mutex> lock(state->Mutex);
          state->Text.append(buffer, static_cast<std::size_t>(got));
          state->Grown.notify_all();
          // Data comes before the wake-up: the thread exits only on a pass where no output was
          // read, so output that is already waiting is stored before the thread ends.
          continue;
        }
      }
      if (ready[1].revents) return;
      // A hung-up or failing master keeps poll returning at once, so the short sleep stops the
      // loop from spinning.
      if (ready[0].revents & (POLLHUP | POLLERR)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

Console::~Console() {
  // The byte only makes the wake pipe readable, and a failed write is ignored; the thread is
  // joined before any descriptor it polls is closed.
  if (write(Wake[1], "x", 1) < 0) {
  }
  Reader.join();
  for (int fd : {Master, Slave, Wake[0], Wake[1]}) close(fd);
}

std::string Console::Text() {
  std::lock_guard<std::mutex> lock(State->Mutex);
  return State->Text;
}

bool Console::WaitFor(const std::string& needle, int timeoutMs) {
  std::unique_lock<std::mutex> lock(State->Mutex);
  // The predicate is checked before waiting and after each wake-up, so text that arrived earlier
  // counts too and spurious wake-ups do no harm.
  return State->Grown.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return State->Text.find(needle) != std::string::npos; });
}

std::vector<std::string> Console::Lines() {
  std::string text = Text();
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\033') {
      while (i < text.size() && text[i] != 'm') ++i;
    } else if (c == '\n') {
      // The first 9 characters are the "HH:MM:SS " time stamp; a line of 9 characters or fewer is
      // kept whole.
      lines.push_back(line.size() > 9 ? line.substr(9) : line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  return lines;
}

CoreRun::CoreRun(const CoreInstall& install, Options options) : Install(install), Settings(std::move(options)) {
  StandInParent::Options start;
  start.CorePath = Install.CorePath();
  start.Emulator = Emulator();
  start.WorkingDirectory = Install.WorkDir();
  start.Environment = Settings.Environment;
  start.InChild = Settings.InChild;
  // Arguments given by the caller replace the default ones, and a run without a link gets none;
  // with a link and no arguments given, the StandInParent::Options default stays in place.
  if (!Settings.Arguments.empty()) {
    start.Arguments = Settings.Arguments;
  } else if (!Settings.Pipe) {
    start.Arguments.clear();
  }
  if (Settings.ConsoleOnPty) {
    ConsoleOut = std::make_unique<Console>();
    start.StdoutFd = ConsoleOut->SlaveFd();
  } else {
    StdoutFile = open((Install.Root() + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    start.StdoutFd = StdoutFile;
  }
  StderrPath = Install.Root() + "/stderr";
  int stderrFile = open(StderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  start.StderrFd = stderrFile;
  // Start runs before the stderr descriptor is closed, and the descriptor is closed whether or not
  // the start succeeded.
  bool started = Link.Start(start);
  close(stderrFile);
  if (!started) throw std::runtime_error("can't start the core");
  if (!Settings.Pipe) Link.CloseLink();
}

CoreRun::~CoreRun() {
  // Wait(0) only checks for an exit status; a core that hasn't exited is killed and then waited
  // for with no time limit.
  if (!Link.Wait(0)) {
    Link.Signal(SIGKILL);
    Link.Wait(-1);
  }
  if (StdoutFile >= 0) close(StdoutFile);
}

std::string CoreRun::Stderr() const { return ReadFile(StderrPath); }

bool CoreRun::Started(int timeoutMs) {
  if (Settings.Pipe) Link.SendIdentity("zidave", "1.0");
  // Without a console (ConsoleOnPty false) this is always false, even after the identity has been
  // sent.
  return ConsoleOut && ConsoleOut->WaitFor("successfully started core version", timeoutMs);
}

std::optional<int> CoreRun::Stop(int timeoutMs) {
  // The stop packet is used when the link is open, and SIGTERM is sent otherwise.
  if (Link.LinkOpen()) {
    Link.SendStop();
  } else {
    Link.Signal(SIGTERM);
  }
  return Link.Wait(timeoutMs);
}

}  // namespace testing_support
