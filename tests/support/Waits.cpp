/*
 * Polling waits for work done by other threads or processes. Each wait takes a steady_clock
 * deadline from DeadlineIn, checks, and sleeps for a fixed or growing interval until it succeeds
 * or the deadline passes. The condition and line waits return at the first success. The counting
 * waits return whatever they found at the deadline, and the caller compares the size. DrainedText
 * and StartedWithIdentity drive the console and a core run through the CoreInstall types.
 */
#include "Waits.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// steady_clock, so wall-clock changes neither shorten nor stretch a wait.
Clock::time_point DeadlineIn(int timeoutMs) { return Clock::now() + std::chrono::milliseconds(timeoutMs); }

}  // namespace

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  Clock::time_point deadline = DeadlineIn(timeoutMs);
  std::chrono::milliseconds pause(1);
  for (;;) {
    // Checked before the deadline, so a timeout of 0 still checks once.
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    // The pauses run 1, 2, 4, 8 ms and then 10 ms each time.
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
}

void PauseForAFaultToShow() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

std::vector<ProbeCall> WaitForCalls(const CoreInstall& install, const std::string& file,
                                    const std::function<bool(const ProbeCall&)>& wanted, std::size_t count,
                                    int timeoutMs, const std::string& folder) {
  Clock::time_point deadline = DeadlineIn(timeoutMs);
  for (;;) {
    // Rebuilt from a fresh read of the calls each round, so no call is counted twice.
    std::vector<ProbeCall> found;
    for (ProbeCall& call : install.Calls(file, folder)) {
      if (wanted(call)) found.push_back(std::move(call));
    }
    // A count of 0 returns after the first read.
    if (found.size() >= count || Clock::now() >= deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<ProbeCall> CallsMatching(const CoreInstall& install, const std::string& file,
                                     const std::function<bool(const ProbeCall&)>& wanted) {
  // Count 0 and timeout 0 give exactly one read and no sleep.
  return WaitForCalls(install, file, wanted, 0, 0);
}

int LineIndex(const std::vector<std::string>& lines, const std::string& line) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == line) return static_cast<int>(i);
  }
  return -1;
}

std::size_t CountLines(const std::vector<std::string>& lines, const std::string& needle) {
  std::size_t count = 0;
  // Substring match, and the bool adds 0 or 1, so a line holding the needle twice counts once.
  for (const std::string& line : lines) count += line.find(needle) != std::string::npos;
  return count;
}

bool WaitForLine(Console& console, const std::string& line, int timeoutMs) {
  Clock::time_point deadline = DeadlineIn(timeoutMs);
  for (;;) {
    if (LineIndex(console.Lines(), line) >= 0) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::size_t WaitForLines(Console& console, const std::string& needle, std::size_t count, int timeoutMs) {
  Clock::time_point deadline = DeadlineIn(timeoutMs);
  for (;;) {
    std::size_t found = CountLines(console.Lines(), needle);
    if (found >= count || Clock::now() >= deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string DrainedText(Console& console) {
  static const std::string MARKER = "\n<end of console>\n";
  // The marker goes into the terminal's slave side; a failed or short write gives "".
  if (write(console.SlaveFd(), MARKER.data(), MARKER.size()) != static_cast<ssize_t>(MARKER.size())) return "";
  if (!console.WaitFor(MARKER, 10000)) return "";
  std::string text = console.Text();
  // Only the text before the first marker is kept.
  return text.substr(0, text.find(MARKER));
}

bool StartedWithIdentity(CoreRun& run, const std::string& name, const std::string& version, int timeoutMs) {
  Clock::time_point deadline = DeadlineIn(timeoutMs);
  // do-while sends the identity at least once even with a timeout of 0; each round waits 100 ms
  // for the start line.
  do {
    // A failed send ends the wait at once.
    if (!run.Parent().SendIdentity(name, version)) return false;
    if (run.Out().WaitFor("successfully started core version", 100)) return true;
  } while (Clock::now() < deadline);
  return false;
}

}  // namespace testing_support
