/*
 * Records what the core logs, its clock readings and its status publishes for tests. The LogLine,
 * now() and PublishStatus overrides either fall through to dvrcore when Record is false, or append
 * to Lines and Trace under one Mutex. Tests read the results back through Logged, Texts, Journal
 * and TakeTrace. A gate set with HoldUntil makes the matching LogLine call wait on Grown until an
 * awaited text has been logged, and Opened records whether that happened within 20 s. SetClock
 * moves now() onto a test clock counted from one hour past TimePoint's epoch.
 */
#include "RecordingCore.h"

namespace testing_support {

namespace {

// The test clock's origin: far enough from zero that a few readings back
// are still valid time points.
const dvrcore::TimePoint CLOCK_ORIGIN = dvrcore::TimePoint(std::chrono::hours(1));

}  // namespace

RecordingCore::Options RecordingCore::OnTestClock() {
  Options options;
  options.ExecutablePath = "/nowhere/bin/dvrcore";
  options.RealStatus = false;
  options.TestClock = true;
  return options;
}

// TestClock stays false, so now() is still traced but returns dvrcore::now().
RecordingCore::Options RecordingCore::StatusTraced(const std::string& executablePath) {
  Options options;
  options.ExecutablePath = executablePath;
  options.RealStatus = false;
  return options;
}

// Default Options with only the path changed: Record and RealStatus stay true and TestClock false.
RecordingCore::RecordingCore(const std::string& executablePath)
    : RecordingCore([&] {
        Options options;
        options.ExecutablePath = executablePath;
        return options;
      }()) {}

// Clock starts at CLOCK_ORIGIN even when TestClock is false, so a later SetClock counts from the
// same origin.
RecordingCore::RecordingCore(const Options& options)
    : dvrcore(options.ExecutablePath),
      RealStatus(options.RealStatus),
      Record(options.Record),
      TestClock(options.TestClock),
      Clock(CLOCK_ORIGIN) {
  // What Initialize does first; the rest of it (user, capabilities) is not
  // for a test process.
  ModuleNames.Set(CORE_MODULE_ID, "core");
}

// One plugin with a non-null Handle is enough to close and unload the whole table once, and break
// stops a second call; an empty table or one without handles calls neither.
RecordingCore::~RecordingCore() {
  // Only plugins loaded from files: a table of fakes has nothing to close.
  for (const PLUGININFO& plugin : Plugins) {
    if (plugin.Handle) {
      ClosePlugins();
      UnloadPlugins();
      break;
    }
  }
}

void RecordingCore::LogLine(uint32_t module, uint32_t level, const char* text) {
  if (!Record) return dvrcore::LogLine(module, level, text);
  // Room for seven chars; the size is handed to CopyName with the buffer.
  char name[7];
  ModuleNames.CopyName(module, name, sizeof name);
  // The lock is held until return, and wait_for releases it only while waiting, which lets other
  // threads log the awaited text.
  std::unique_lock<std::mutex> lock(Mutex);
  // A null text is kept as an empty string.
  Lines.push_back(LoggedLine{module, level, name, text ? text : ""});
  // Only the core's warnings with text join Trace, between the "now" and "status" entries.
  if (module == CORE_MODULE_ID && level == LOG_LEVEL_WARNING && text) Trace.push_back(text);
  // Notified before the gate check, so threads held at their own gates re-check SeenLocked against
  // this line.
  Grown.notify_all();
  // The lookup uses the stored text, so a null text matches a gate set for "".
  auto gate = Gates.find(Lines.back().Text);
  if (gate == Gates.end()) return;
  // Copied before waiting, because wait_for drops the lock and HoldUntil may change this entry
  // meanwhile.
  std::string held = gate->first;
  std::string awaited = gate->second;
  // True when the awaited text was already logged or appears within 20 s, false on timeout; the
  // gate stays set, so every later line with this text waits again.
  Opened[held] = Grown.wait_for(lock, std::chrono::seconds(20), [&] { return SeenLocked(awaited); });
}

dvrcore::TimePoint RecordingCore::now() {
  if (!Record) return dvrcore::now();
  std::lock_guard<std::mutex> lock(Mutex);
  Trace.push_back("now");
  // TestClock is read under the lock because SetClock may turn it on from another thread.
  return TestClock ? Clock : dvrcore::now();
}

void RecordingCore::PublishStatus() {
  if (!Record) return dvrcore::PublishStatus();
  // The entry reflects Throttled at the moment of the call.
  TraceEntry(Throttled ? "status 1" : "status 0");
  if (RealStatus) dvrcore::PublishStatus();
}

// Returns a copy made under the lock, so callers iterate without blocking threads that log.
std::vector<LoggedLine> RecordingCore::Logged() const {
  std::lock_guard<std::mutex> lock(Mutex);
  return Lines;
}

std::vector<std::string> RecordingCore::Texts() const {
  std::vector<std::string> texts;
  for (const LoggedLine& line : Logged()) texts.push_back(line.Text);
  return texts;
}

// Keeps log order and duplicates: each matching record gives one pair.
std::vector<std::pair<uint32_t, std::string>> RecordingCore::Journal(const std::set<std::string>& texts) const {
  std::vector<std::pair<uint32_t, std::string>> journal;
  for (const LoggedLine& line : Logged()) {
    if (texts.count(line.Text)) journal.emplace_back(line.Module, line.Text);
  }
  return journal;
}

// Must be set before the gated line is logged, since only LogLine checks gates; setting the same
// text again replaces what it awaits.
void RecordingCore::HoldUntil(const std::string& text, const std::string& awaited) {
  std::lock_guard<std::mutex> lock(Mutex);
  Gates[text] = awaited;
}

// False both for a gate never reached and for one that timed out.
bool RecordingCore::GateOpened(const std::string& text) const {
  std::lock_guard<std::mutex> lock(Mutex);
  auto found = Opened.find(text);
  return found != Opened.end() && found->second;
}

// For example, SetClock(1500) makes now() return CLOCK_ORIGIN plus 1.5 s until the next call.
void RecordingCore::SetClock(long long ms) {
  std::lock_guard<std::mutex> lock(Mutex);
  TestClock = true;
  Clock = CLOCK_ORIGIN + std::chrono::milliseconds(ms);
}

std::vector<std::string> RecordingCore::TakeTrace() {
  std::lock_guard<std::mutex> lock(Mutex);
  std::vector<std::string> taken;
  // The swap leaves Trace empty, so successive calls return separate stretches of the trace.
  taken.swap(Trace);
  return taken;
}

// The caller must hold Mutex; this scans every line logged so far.
bool RecordingCore::SeenLocked(const std::string& text) const {
  for (const LoggedLine& line : Lines) {
    if (line.Text == text) return true;
  }
  return false;
}

// Takes the lock itself, so PublishStatus calls it without holding Mutex.
void RecordingCore::TraceEntry(std::string entry) {
  std::lock_guard<std::mutex> lock(Mutex);
  Trace.push_back(std::move(entry));
}

}  // namespace testing_support
