// Helpers of the plugin host tests: a core driven in the test process that
// records its log lines, and readers of console text, probe logs and the
// process's own mappings.
#ifndef DVRCORE_TESTS_PLUGINHOST_HOSTTESTSUPPORT_H
#define DVRCORE_TESTS_PLUGINHOST_HOSTTESTSUPPORT_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CoreInstall.h"
#include "core/Core.h"

namespace host_testing {

// One log record as the core's console would show it.
struct LogEntry {
  uint32_t Module;
  uint32_t Level;
  std::string Name;  // the console's name field, looked up when the record is raised
  std::string Text;
};

// A core in the test process whose log lines are kept instead of printed.
// Plugins log through it from any thread.
class RecordingCore : public dvrcore {
 public:
  explicit RecordingCore(const std::string& executablePath) : dvrcore(executablePath) {
    // What Initialize does first; the rest of it (user, capabilities) is
    // not for a test process.
    ModuleNames.Set(CORE_MODULE_ID, "core");
  }
  ~RecordingCore() override {
    // A test that failed half way must not leave threads inside plugins.
    if (!Plugins.empty()) {
      ClosePlugins();
      UnloadPlugins();
    }
  }

  void LogLine(uint32_t module, uint32_t level, const char* text) override {
    char name[7];
    ModuleNames.CopyName(module, name, sizeof name);
    std::unique_lock<std::mutex> lock(Mutex);
    Entries.push_back(LogEntry{module, level, name, text ? text : ""});
    Grown.notify_all();
    auto gate = Gates.find(Entries.back().Text);
    if (gate == Gates.end()) return;
    std::string held = gate->first;
    std::string awaited = gate->second;
    Opened[held] = Grown.wait_for(lock, std::chrono::seconds(20), [&] { return SeenLocked(awaited); });
  }

  void PublishStatus() override {}

  // A record with text `text` keeps its thread inside the log call until a
  // record with text `awaited` has been seen (or 20 s have passed).
  void HoldUntil(const std::string& text, const std::string& awaited) {
    std::lock_guard<std::mutex> lock(Mutex);
    Gates[text] = awaited;
  }
  // Whether the gate of `text` was reached and then opened in time.
  bool GateOpened(const std::string& text) {
    std::lock_guard<std::mutex> lock(Mutex);
    auto found = Opened.find(text);
    return found != Opened.end() && found->second;
  }

  std::vector<LogEntry> Log() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Entries;
  }
  // "<module id> <text>" of every record whose text is one of `texts`.
  std::vector<std::pair<uint32_t, std::string>> Journal(const std::set<std::string>& texts) {
    std::vector<std::pair<uint32_t, std::string>> journal;
    for (const LogEntry& entry : Log()) {
      if (texts.count(entry.Text)) journal.emplace_back(entry.Module, entry.Text);
    }
    return journal;
  }

 private:
  bool SeenLocked(const std::string& text) const {
    for (const LogEntry& entry : Entries) {
      if (entry.Text == text) return true;
    }
    return false;
  }

  std::mutex Mutex;
  std::condition_variable Grown;
  std::vector<LogEntry> Entries;             // guarded by Mutex
  std::map<std::string, std::string> Gates;  // guarded by Mutex
  std::map<std::string, bool> Opened;        // guarded by Mutex
};

// The paths of the files this process has mapped.
inline std::set<std::string> MappedFiles() {
  std::set<std::string> files;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::size_t slash = line.find('/');
    if (slash != std::string::npos) files.insert(line.substr(slash));
  }
  return files;
}

// The entry names of a probe's calls, in call order, keeping only `keep`.
inline std::vector<std::string> Entries(const std::vector<testing_support::ProbeCall>& calls,
                                        const std::set<std::string>& keep) {
  std::vector<std::string> entries;
  for (const testing_support::ProbeCall& call : calls) {
    if (keep.count(call.Entry)) entries.push_back(call.Entry);
  }
  return entries;
}

// Position of the first call to `entry` (and with `field`=`value` when
// given), or -1.
inline int Position(const std::vector<testing_support::ProbeCall>& calls, const std::string& entry,
                    const std::string& field = "", const std::string& value = "") {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].Entry == entry && (field.empty() || calls[i].Field(field) == value)) return static_cast<int>(i);
  }
  return -1;
}

// Position of the console line `line` ("name   text"), or -1.
inline int LineIndex(const std::vector<std::string>& lines, const std::string& line) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == line) return static_cast<int>(i);
  }
  return -1;
}

// Waits until the console shows the line `line` ("name   text"); the
// console is read on a thread of its own, so the core's last lines may
// still be on their way when it has exited.
inline bool WaitForLine(testing_support::Console& console, const std::string& line, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (LineIndex(console.Lines(), line) >= 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The colour digit that opens the console line ending in `text`: '5' for
// level 0, '2' for 25, '3' for 50, '1' for 100; 0 when there is none.
inline char ColourOf(const std::string& console, const std::string& text) {
  std::size_t at = console.find("\033[0m " + text + "\n");
  if (at == std::string::npos) return 0;
  std::size_t start = console.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  if (console.compare(start, 3, "\033[3") != 0 || start + 3 >= console.size()) return 0;
  return console[start + 3];
}

}  // namespace host_testing

#endif  // DVRCORE_TESTS_PLUGINHOST_HOSTTESTSUPPORT_H
