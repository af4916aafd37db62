// The core driven in the test process: what it logs is recorded instead of
// printed, its clock may be the test's, a log line can hold its thread until
// another has been seen, and its state is reachable for checks.
#ifndef DVRCORE_TESTS_SUPPORT_RECORDINGCORE_H
#define DVRCORE_TESTS_SUPPORT_RECORDINGCORE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/Core.h"

namespace testing_support {

// Where a core in the test process believes it was started from.
constexpr const char* IN_PROCESS_CORE_PATH = "/nonexistent/bin/dvrcore";

// One log record as the core's console would show it.
struct LoggedLine {
  uint32_t Module;
  uint32_t Level;
  std::string Name;  // the console's name field, looked up when the record is raised
  std::string Text;
};

// Every LogLine call is recorded, nothing is printed and nothing reaches the
// system log; the core's own warnings are also traced by their text. Every
// call of now() is traced as "now" (CheckMemory takes the time once per
// reading, so the "now" entries count the memory checks of a tick), and
// PublishStatus as "status 0" or "status 1" (the Throttled value its
// document would carry). Plugins and threads log through it from any thread.
// Its destructor runs after the overrides are gone, so records raised
// during destruction go to dvrcore::LogLine itself.
class RecordingCore : public dvrcore {
 public:
  struct Options {
    std::string ExecutablePath = IN_PROCESS_CORE_PATH;
    bool RealStatus = true;  // PublishStatus also builds and queues the real document
    bool TestClock = false;  // now() reads the test's clock (SetClock) from the start
    // false: the core's own LogLine, now() and PublishStatus, nothing
    // recorded or traced; only the state is reachable (the benchmarks
    // measure those paths).
    bool Record = true;
  };
  // The housekeeping tests' core: the test's clock, status only traced.
  static Options OnTestClock();
  // The plugin host tests' core: started from `executablePath`, status only
  // traced.
  static Options StatusTraced(const std::string& executablePath);

  explicit RecordingCore(const std::string& executablePath = IN_PROCESS_CORE_PATH);
  explicit RecordingCore(const Options& options);
  // A test that failed half way must not leave threads inside plugins it
  // loaded.
  ~RecordingCore() override;

  void LogLine(uint32_t module, uint32_t level, const char* text) override;
  TimePoint now() override;
  void PublishStatus() override;

  // ---- log capture ----
  std::vector<LoggedLine> Logged() const;
  // The texts logged so far, in order.
  std::vector<std::string> Texts() const;
  // "<module id> <text>" of every record whose text is one of `texts`.
  std::vector<std::pair<uint32_t, std::string>> Journal(const std::set<std::string>& texts) const;

  // ---- gates ----
  // A record with text `text` keeps its thread inside the log call until a
  // record with text `awaited` has been seen (or 20 s have passed).
  void HoldUntil(const std::string& text, const std::string& awaited);
  // Whether the gate of `text` was reached and then opened in time.
  bool GateOpened(const std::string& text) const;

  // ---- clock and trace ----
  // Moves the test's clock to `ms` milliseconds after an arbitrary origin
  // and makes now() read it.
  void SetClock(long long ms);
  // The trace since the last call, emptied.
  std::vector<std::string> TakeTrace();

  bool RealStatus;  // set before the core runs threads

  // ---- state the tests check and arrange ----
  using dvrcore::Allocations;
  using dvrcore::CancelledRequests;
  using dvrcore::EventQueue;
  using dvrcore::FailedPlugins;
  using dvrcore::IoService;
  using dvrcore::IpcSocket;
  using dvrcore::MainThreadPlugins;
  using dvrcore::ModuleNames;
  using dvrcore::ParentLinked;
  using dvrcore::Plugins;
  using dvrcore::PluginsMutex;
  using dvrcore::QueueCondition;
  using dvrcore::QueueMutex;
  using dvrcore::SendQueue;
  using dvrcore::StopRequested;
  using dvrcore::Throttled;
  using dvrcore::ThrottlingEnabled;
  using dvrcore::WaitMutex;

 private:
  bool SeenLocked(const std::string& text) const;
  void TraceEntry(std::string entry);

  mutable std::mutex Mutex;
  std::condition_variable Grown;
  std::vector<LoggedLine> Lines;             // guarded by Mutex
  std::map<std::string, std::string> Gates;  // guarded by Mutex
  std::map<std::string, bool> Opened;        // guarded by Mutex
  std::vector<std::string> Trace;            // guarded by Mutex
  const bool Record;
  bool TestClock;   // guarded by Mutex
  TimePoint Clock;  // guarded by Mutex
};

}  // namespace testing_support

#endif  // DVRCORE_TESTS_SUPPORT_RECORDINGCORE_H
