// Helpers shared by the core's own tests: a core that records its log
// lines, a guard for the process state that Initialize changes, /proc
// status fields, waiting for a condition, and console time stamps.
#ifndef DVRCORE_TESTS_CORE_CORETESTSUPPORT_H
#define DVRCORE_TESTS_CORE_CORETESTSUPPORT_H

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CoreInstall.h"
#include "core/Core.h"

namespace core_tests {

struct LoggedLine {
  uint32_t Module;
  uint32_t Level;
  std::string Text;
};

// A core whose console is a list: every LogLine call is recorded, nothing
// is printed and nothing reaches the system log. Its destructor runs after
// the override is gone, so log records raised during destruction go to
// dvrcore::LogLine itself.
class RecordingCore : public dvrcore {
 public:
  explicit RecordingCore(const std::string& executablePath = "/nonexistent/bin/dvrcore") : dvrcore(executablePath) {}

  void LogLine(uint32_t module, uint32_t level, const char* text) override;
  std::vector<LoggedLine> Logged() const;
  // The texts logged so far, in order.
  std::vector<std::string> Texts() const;

 private:
  mutable std::mutex LinesMutex;
  std::vector<LoggedLine> Lines;  // guarded by LinesMutex
};

// Initialize changes the whole test process (umask, securebits); Start
// reads and writes its working directory. Restores all three.
class ProcessStateGuard {
 public:
  ProcessStateGuard();
  ~ProcessStateGuard();
  ProcessStateGuard(const ProcessStateGuard&) = delete;
  ProcessStateGuard& operator=(const ProcessStateGuard&) = delete;

 private:
  mode_t Mask;
  int SecureBits;
  std::string Directory;
};

// The real user ID of this process's parent, from its status file.
uid_t ParentUid();

// "Key:" fields of a /proc status file, the value without the tab.
std::map<std::string, std::string> ReadStatus(const std::string& path);

// Polls `condition` every few milliseconds until it holds or `timeoutMs`
// has passed; true when it held.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs);

// Everything the core wrote to `console` so far, once it has been read:
// a marker written behind it through the terminal comes out after it.
// Call it when the core has exited or has nothing more to say.
std::string DrainedText(testing_support::Console& console);

// Console lines as the core writes them, with the time stamp `stamp`
// ("HH:MM:SS") and the six-character name field `field`: coloured for
// levels up to 100 (`colour` the digit of the level's band), plain above.
std::string ColouredLine(int colour, const std::string& stamp, const std::string& field, const std::string& text);
std::string PlainLine(const std::string& stamp, const std::string& field, const std::string& text);

// The first "HH:MM:SS" in `line`, or "".
std::string StampOf(const std::string& line);
// Seconds since midnight of a "HH:MM:SS" stamp.
int SecondsOfStamp(const std::string& stamp);

// True when `line` (newline included) has the shape of a console line of
// either kind: one of the four colours, a stamp, a six-character name.
bool IsConsoleLine(const std::string& line);

// Seconds since midnight UTC of `when`.
int SecondOfDayUtc(time_t when);

// True when the seconds-of-day `stamp` lies between `from` and `to`
// (seconds since the epoch), one second of slack on either side, midnight
// wrap included.
bool StampWithin(int stamp, time_t from, time_t to);

}  // namespace core_tests

#endif  // DVRCORE_TESTS_CORE_CORETESTSUPPORT_H
