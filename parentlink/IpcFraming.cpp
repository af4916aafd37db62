/*
 * Splits the parent's byte stream into packets, using the length word at each packet's front, and
 * splits packets into fields; NextIpcFrame only classifies the front and ConsumeIpcFrame drops
 * what was handled.
 */
#include "parentlink/IpcFraming.h"

#include <algorithm>
#include <cstring>

#include "dvrcore/plugin.h"

IpcFrameResult NextIpcFrame(const uint8_t* buffer, uint32_t used) {
  if (used < IPC_HEADER_SIZE) return {IpcFrame::NeedMore, 0};
  uint32_t length;
  // The length is the packet's first four bytes, in host byte order.
  std::memcpy(&length, buffer, sizeof length);
  // Below the header size a packet would never be consumed.
  if (length < IPC_HEADER_SIZE || length > IPC_MAX_PACKET) return {IpcFrame::BadLength, length};
  // NeedMore still reports the announced length, for example 40 with 20 bytes used.
  if (used < length) return {IpcFrame::NeedMore, length};
  return {IpcFrame::Packet, length};
}

void ConsumeIpcFrame(uint8_t* buffer, uint32_t& used, uint32_t length) {
  used -= length;
  std::memmove(buffer, buffer + length, used);
}

std::vector<std::string> SplitFields(const uint8_t* start, std::size_t length, uint8_t separator) {
  std::vector<std::string> fields;
  const uint8_t* end = start + length;
  for (;;) {
    // Adjacent separators yield an empty field: "a||b" splits into "a", "", "b".
    const uint8_t* stop = std::find(start, end, separator);
    fields.emplace_back(reinterpret_cast<const char*>(start), stop - start);
    if (stop == end) return fields;
    start = stop + 1;
  }
}
