/*
 * Helpers that filter and interpret the ProbeCall records that CoreInstall reads from a probe's
 * log. They find call orders and positions, select ipc packets, configuration updates and status
 * writes, and turn hex data fields into text. LoggedLevels passes its filter to WaitForCalls to
 * gather the levels of log records that a listening probe was given.
 */
#include "ProbeCalls.h"

#include "Waits.h"
#include "dvrcore/plugin.h"

namespace testing_support {

std::vector<std::string> Entries(const std::vector<ProbeCall>& calls, const std::set<std::string>& keep) {
  std::vector<std::string> entries;
  for (const ProbeCall& call : calls) {
    if (keep.count(call.Entry)) entries.push_back(call.Entry);
  }
  return entries;
}

int Position(const std::vector<ProbeCall>& calls, const std::string& entry, const std::string& field,
             const std::string& value) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // With `field` empty, any call to `entry` matches. Field returns "" for a missing key, so a
    // given field with an empty value also matches calls that lack the field.
    if (calls[i].Entry == entry && (field.empty() || calls[i].Field(field) == value)) return static_cast<int>(i);
  }
  return -1;
}

// Number throws when an IOCTL record has no Code field.
bool IsIpcPacket(const ProbeCall& call) { return call.Entry == "IOCTL" && call.Number("Code") == IOCTL_IPC_PACKET; }

std::vector<ProbeCall> IpcCalls(const CoreInstall& install, const std::string& file) {
  return CallsMatching(install, file, IsIpcPacket);
}

std::function<bool(const ProbeCall&)> ConfigUpdates() {
  // Compares the text itself, so only a Code recorded exactly as "2" matches.
  return [](const ProbeCall& call) { return call.Entry == "IOCTL" && call.Field("Code") == "2"; };
}

std::function<bool(const ProbeCall&)> StatusWrites() {
  return [](const ProbeCall& call) { return call.Entry == "Write" && call.Field("Kind") == "4"; };
}

std::string DataText(const ProbeCall& call) {
  std::vector<uint8_t> bytes = call.Bytes("data");
  return std::string(bytes.begin(), bytes.end());
}

std::map<std::string, std::string> ListenerConfig(uint32_t id) {
  return {{"id", std::to_string(id)}, {"writes", "1"}, {"mask6", std::to_string(DISPATCH_MATCH_WORD(TYPE_LOG_TEXT))}};
}

std::string LogText(const ProbeCall& call) {
  std::vector<uint8_t> data = call.Bytes("data");
  std::string text(data.begin(), data.end());
  // Removes only one trailing NUL.
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::vector<long long> LoggedLevels(const CoreInstall& install, const std::string& file, const std::string& text,
                                    std::size_t count, int timeoutMs) {
  std::vector<long long> levels;
  auto match = [&](const ProbeCall& call) {
    return call.Entry == "Write" && call.Number("Kind") == EVENT_LOG && LogText(call) == text;
  };
  // The levels follow the order of the calls that WaitForCalls returns.
  for (const ProbeCall& call : WaitForCalls(install, file, match, count, timeoutMs)) {
    levels.push_back(call.Number("Level"));
  }
  return levels;
}

}  // namespace testing_support
