// Helpers of the parent link's process tests: packets as bytes, waits on
// probe call logs, and the log records a listening probe was given.
#ifndef DVRCORE_TESTS_PARENTLINK_LINKTESTSUPPORT_H
#define DVRCORE_TESTS_PARENTLINK_LINKTESTSUPPORT_H

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CoreInstall.h"
#include "dvrcore/plugin.h"

namespace linktest {

using Bytes = std::vector<uint8_t>;
using testing_support::CoreInstall;
using testing_support::ProbeCall;

// A packet whose header announces `length` (0: its real length).
inline Bytes Packet(uint32_t target, uint32_t type, const std::string& payload, uint32_t length = 0) {
  Bytes bytes(IPC_HEADER_SIZE + payload.size());
  IpcHeader header = {length ? length : static_cast<uint32_t>(bytes.size()), target, type, 0};
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + IPC_HEADER_SIZE, payload.data(), payload.size());
  return bytes;
}

// A whole packet of `length` bytes whose payload is a counting pattern.
inline Bytes PatternPacket(uint32_t target, uint32_t type, uint32_t length) {
  std::string payload(length - IPC_HEADER_SIZE, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return Packet(target, type, payload);
}

inline Bytes Join(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

inline Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t count) {
  return Bytes(bytes.begin() + from, bytes.begin() + from + count);
}

// The calls of `file` that `match` accepts, once there are at least
// `count` of them or `timeoutMs` has passed.
inline std::vector<ProbeCall> WaitForCalls(const CoreInstall& install, const std::string& file,
                                           const std::function<bool(const ProbeCall&)>& match, std::size_t count,
                                           int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::vector<ProbeCall> found;
    for (ProbeCall& call : install.Calls(file)) {
      if (match(call)) found.push_back(std::move(call));
    }
    if (found.size() >= count || std::chrono::steady_clock::now() >= deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline bool IsIpcPacket(const ProbeCall& call) {
  return call.Entry == "IOCTL" && call.Number("Code") == IOCTL_IPC_PACKET;
}

// The ipc packets `file` has been handed so far.
inline std::vector<ProbeCall> IpcCalls(const CoreInstall& install, const std::string& file) {
  return WaitForCalls(install, file, IsIpcPacket, 0, 0);
}

// A probe that takes every log record the dispatch loop delivers.
inline std::map<std::string, std::string> ListenerConfig(uint32_t id) {
  return {{"id", std::to_string(id)}, {"writes", "1"}, {"mask6", std::to_string(DISPATCH_MATCH_WORD(TYPE_LOG_TEXT))}};
}

// The text of a log record delivered to a listener, without its NUL.
inline std::string LogText(const ProbeCall& call) {
  Bytes data = call.Bytes("data");
  std::string text(data.begin(), data.end());
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// The levels of the records with `text` that the listener `file` was given,
// once there are `count` of them or `timeoutMs` has passed.
inline std::vector<long long> LoggedLevels(const CoreInstall& install, const std::string& file, const std::string& text,
                                           std::size_t count, int timeoutMs) {
  std::vector<long long> levels;
  auto match = [&](const ProbeCall& call) {
    return call.Entry == "Write" && call.Number("Kind") == EVENT_LOG && LogText(call) == text;
  };
  for (const ProbeCall& call : WaitForCalls(install, file, match, count, timeoutMs)) {
    levels.push_back(call.Number("Level"));
  }
  return levels;
}

// Console lines ("name   text") whose text contains `needle`.
inline std::size_t CountLines(const std::vector<std::string>& lines, const std::string& needle) {
  std::size_t count = 0;
  for (const std::string& line : lines) count += line.find(needle) != std::string::npos;
  return count;
}

// Waits until at least `count` console lines contain `needle`; the count.
// Lines come in the order the core wrote them, so every line written
// before those is then in as well.
inline std::size_t WaitForLines(testing_support::Console& console, const std::string& needle, std::size_t count,
                                int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::size_t found = CountLines(console.Lines(), needle);
    if (found >= count || std::chrono::steady_clock::now() >= deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Stops the core with a stop packet (SIGTERM without a link) and checks that
// it ended cleanly: status 0 and nothing on its standard error, where the
// sanitizers of an instrumented build report.
inline void ExpectCleanStop(testing_support::CoreRun& run) {
  EXPECT_EQ(run.Stop(30000), std::optional<int>(0));
  EXPECT_EQ(run.Stderr(), "");
}

}  // namespace linktest

#endif  // DVRCORE_TESTS_PARENTLINK_LINKTESTSUPPORT_H
