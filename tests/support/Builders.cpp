/*
 * Builds the inputs that tests feed the core. Event records start from a zeroed block with Size
 * and Version stamped, and LogEvent adds a level on top of Event. Packets are a header copied in
 * front of the payload, and PatternPacket feeds a generated payload through Packet. Join and Slice
 * splice and cut the resulting byte strings.
 */
#include "Builders.h"

#include <cstring>

namespace testing_support {

_EventParmsIn Event(uint32_t source, uint32_t kind, uint32_t typeCode, const void* data, uint32_t length,
                    uint32_t requestId) {
  _EventParmsIn event;
  // Zeroing first leaves every field Event does not set at 0, such as Level and SyncPoint, along
  // with any padding.
  std::memset(&event, 0, sizeof event);
  event.Size = sizeof event;
  event.Version = PARMS_VERSION;
  event.Source = source;
  event.Kind = kind;
  event.TypeCode = typeCode;
  event.Data = const_cast<void*>(data);
  event.Length = length;
  event.RequestID = requestId;
  return event;
}

_EventParmsIn LogEvent(uint32_t source, uint32_t level, const char* text) {
  // Length counts the terminating NUL, so "hi" gives a Length of 3.
  _EventParmsIn event = Event(source, EVENT_LOG, TYPE_LOG_TEXT, text, static_cast<uint32_t>(std::strlen(text) + 1));
  event.Level = level;
  return event;
}

Bytes Packet(uint32_t target, uint32_t type, const std::string& payload, uint32_t length) {
  Bytes bytes(IPC_HEADER_SIZE + payload.size());
  // A nonzero length lets a test build a header that announces a size other than the bytes it
  // carries.
  IpcHeader header = {length ? length : static_cast<uint32_t>(bytes.size()), target, type, 0};
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + IPC_HEADER_SIZE, payload.data(), payload.size());
  return bytes;
}

Bytes PatternPacket(uint32_t target, uint32_t type, uint32_t length) {
  std::string payload(length - IPC_HEADER_SIZE, '\0');
  // Byte i is (i * 7 + 3) mod 256, giving 3, 10, 17, and so on. A byte that is shifted or dropped
  // therefore shows up as a mismatch.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return Packet(target, type, payload);
}

Bytes Join(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t count) {
  return Bytes(bytes.begin() + from, bytes.begin() + from + count);
}

}  // namespace testing_support
