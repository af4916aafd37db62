// Process-level test support: the real core, copied with its plugin folders
// into a temporary folder, run under a real parent.
#ifndef DVRCORE_TESTS_COREINSTALL_H
#define DVRCORE_TESTS_COREINSTALL_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "StandInParent.h"

namespace testing_support {

// Paths of the build's own artefacts.
std::string CoreBinary();
std::string ProbePlugin(const std::string& variant = "probe");
std::string ParentBinary();
// The program that runs the build's own executables on this machine (a
// user-mode emulator for a cross build), or empty.
std::string Emulator();

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return Root; }

 private:
  std::string Root;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);

// One recorded call of a probe plugin: "<Entry> key=value ...".
struct ProbeCall {
  std::string Entry;
  std::map<std::string, std::string> Fields;

  const std::string& Field(const std::string& key) const;
  long long Number(const std::string& key) const;
  // Bytes of a hex field ("raw", "out", "data").
  std::vector<uint8_t> Bytes(const std::string& key) const;
  // The 32-bit word at `offset` of the hex field `key`.
  uint32_t WordAt(const std::string& key, std::size_t offset) const;
};

// A core installed in a temporary folder: <root>/bin/dvrcore with
// bin/plugins and bin/protected-plugins, run in <root>/work.
class CoreInstall {
 public:
  CoreInstall();
  const std::string& Root() const { return Dir.Path(); }
  std::string BinDir() const { return Root() + "/bin"; }
  std::string CorePath() const { return BinDir() + "/dvrcore"; }
  std::string WorkDir() const { return Root() + "/work"; }
  std::string PluginDir(const std::string& folder = "plugins") const { return BinDir() + "/" + folder; }

  // Copies the module `source` as <folder>/<file>.
  void CopyPlugin(const std::string& source, const std::string& file, const std::string& folder = "plugins");
  // Copies it with its configuration, <folder>/<file>.conf.
  void AddPlugin(const std::string& source, const std::string& file, const std::map<std::string, std::string>& config,
                 const std::string& folder = "plugins");
  // Copies the probe plugin (or a variant) as <folder>/<file> with its
  // configuration. Returns the path of the plugin's call log.
  std::string AddProbe(const std::string& file, const std::map<std::string, std::string>& config,
                       const std::string& folder = "plugins", const std::string& variant = "probe");
  // Copies the sample plugin <name>.so of the build into <folder>.
  void AddSample(const std::string& name, const std::string& folder = "plugins");
  // The calls recorded by the probe installed as <folder>/<file>.
  std::vector<ProbeCall> Calls(const std::string& file, const std::string& folder = "plugins") const;
  // Only the calls of one entry point ("Write", "Read", ...).
  std::vector<ProbeCall> CallsTo(const std::string& file, const std::string& entry,
                                 const std::string& folder = "plugins") const;

 private:
  TempDir Dir;
};

// The core's console: the slave side of a pseudo-terminal in raw mode, the
// master read into memory by a thread of its own.
class Console {
 public:
  Console();
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  int SlaveFd() const { return Slave; }
  // Everything written so far; closes nothing.
  std::string Text();
  // Waits until the text contains `needle`, up to `timeoutMs`.
  bool WaitFor(const std::string& needle, int timeoutMs);
  // The lines so far with colours and time stamps removed: "name   text".
  std::vector<std::string> Lines();

 private:
  int Master = -1;
  int Slave = -1;
  int Wake[2] = {-1, -1};
  std::thread Reader;
  struct Shared;
  std::shared_ptr<Shared> State;
};

// A running core under a stand-in parent.
class CoreRun {
 public:
  struct Options {
    bool Pipe = true;                      // run with a parent link
    std::vector<std::string> Arguments;    // replace the descriptor argument
    bool ConsoleOnPty = true;              // standard output on a pseudo-terminal
    std::vector<std::string> Environment;  // added for the core
    std::function<void()> InChild;
  };

  CoreRun(const CoreInstall& install, Options options);
  CoreRun(const CoreInstall& install) : CoreRun(install, Options()) {}
  ~CoreRun();

  StandInParent& Parent() { return Link; }
  Console& Out() { return *ConsoleOut; }
  std::string Stderr() const;
  // Sends the identity and waits until the start line is on the console.
  bool Started(int timeoutMs = 15000);
  // Stop packet (or SIGTERM without a link), then the exit status.
  std::optional<int> Stop(int timeoutMs = 15000);
  std::optional<int> Wait(int timeoutMs) { return Link.Wait(timeoutMs); }

 private:
  const CoreInstall& Install;
  Options Settings;
  StandInParent Link;
  std::unique_ptr<Console> ConsoleOut;
  std::string StderrPath;
  int StdoutFile = -1;
};

}  // namespace testing_support

#endif  // DVRCORE_TESTS_COREINSTALL_H
