// Waiting for what another thread or process does: a condition, probe
// calls, console lines, the core's start.
#ifndef DVRCORE_TESTS_SUPPORT_WAITS_H
#define DVRCORE_TESTS_SUPPORT_WAITS_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "CoreInstall.h"

namespace testing_support {

// Generous: the tests also run under the sanitizers on a loaded machine. The
// start-up wait for the parent's identity alone may take 10 s.
constexpr int START_TIMEOUT_MS = 60000;
constexpr int WAIT_TIMEOUT_MS = 60000;

// Polls `condition` until it holds or `timeoutMs` has passed; true when it
// held. Polls every millisecond at first and then less often, so that a
// cheap condition is seen at once and a costly one (a file read) doesn't
// take a CPU.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 10000);

// Gives a faulty core the time to do what must not happen (a waiter that
// wakes too early); a correct core passes whatever the pause.
void PauseForAFaultToShow();

// The calls of the probe <folder>/<file> that satisfy `wanted`, once there
// are at least `count` of them or `timeoutMs` has passed.
std::vector<ProbeCall> WaitForCalls(const CoreInstall& install, const std::string& file,
                                    const std::function<bool(const ProbeCall&)>& wanted, std::size_t count,
                                    int timeoutMs = WAIT_TIMEOUT_MS, const std::string& folder = "plugins");
// The calls of the probe <file> so far that satisfy `wanted`.
std::vector<ProbeCall> CallsMatching(const CoreInstall& install, const std::string& file,
                                     const std::function<bool(const ProbeCall&)>& wanted);

// Position of the console line `line` ("name   text"), or -1.
int LineIndex(const std::vector<std::string>& lines, const std::string& line);
// Console lines ("name   text") whose text contains `needle`.
std::size_t CountLines(const std::vector<std::string>& lines, const std::string& needle);

// Waits until the console shows the line `line` ("name   text"); the
// console is read on a thread of its own, so the core's last lines may
// still be on their way when it has exited.
bool WaitForLine(Console& console, const std::string& line, int timeoutMs);
// Waits until at least `count` console lines contain `needle`; the count.
// Lines come in the order the core wrote them, so every line written
// before those is then in as well.
std::size_t WaitForLines(Console& console, const std::string& needle, std::size_t count, int timeoutMs);

// Everything the core wrote to `console` so far, once it has been read:
// a marker written behind it through the terminal comes out after it.
// Call it when the core has exited or has nothing more to say.
std::string DrainedText(Console& console);

// Sends the parent's identity until the core's start line appears, so that
// the core's one start-up wait ends soon whether the first packet comes
// before or during it. Repeats are harmless: each carries the same texts.
bool StartedWithIdentity(CoreRun& run, const std::string& name = "zidave", const std::string& version = "1.0",
                         int timeoutMs = START_TIMEOUT_MS);

}  // namespace testing_support

#endif  // DVRCORE_TESTS_SUPPORT_WAITS_H
