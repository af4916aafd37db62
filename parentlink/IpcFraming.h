// Framing of the packets the parent sends: a pure step over the receive
// buffer, so that it is tested and fuzzed without a socket.
#ifndef DVRCORE_PARENTLINK_IPCFRAMING_H
#define DVRCORE_PARENTLINK_IPCFRAMING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class IpcFrame {
  NeedMore,   // no whole packet at the front yet
  Packet,     // a whole packet of Length bytes at the front
  BadLength,  // the header announces a length outside 16 to 65536
};

struct IpcFrameResult {
  IpcFrame Kind;
  uint32_t Length;  // the packet's length, for IpcFrame::Packet
};

// Looks at the `used` bytes at the front of `buffer`. The length is judged
// as soon as the header is complete, before the rest of the packet arrives.
IpcFrameResult NextIpcFrame(const uint8_t* buffer, uint32_t used);

// Removes the first `length` bytes, moving the rest to the front.
void ConsumeIpcFrame(uint8_t* buffer, uint32_t& used, uint32_t length);

// Hands every whole packet at the front of `buffer` to `handle` (start,
// length), in order, then removes the packets handled. Each packet is
// handed over 8-byte aligned, as plugins may read it in place with wide
// loads (the buffer itself is aligned). Returns false, with the buffer
// emptied, when a header announces a bad length. `used` may not exceed
// IPC_MAX_PACKET.
//
// Cost: the packets are walked with an offset and the unframed rest moves
// to the front once per call, so a message of n packets costs O(n) plus one
// move; only a packet whose length isn't a multiple of 8 moves the rest
// early, to keep the next one aligned.
template <typename Handler>
bool ScanIpcBuffer(uint8_t* buffer, uint32_t& used, Handler&& handle) {
  uint32_t offset = 0;
  for (;;) {
    IpcFrameResult frame = NextIpcFrame(buffer + offset, used - offset);
    if (frame.Kind == IpcFrame::NeedMore) break;
    if (frame.Kind == IpcFrame::BadLength) {
      used = 0;
      return false;
    }
    handle(static_cast<const uint8_t*>(buffer + offset), frame.Length);
    offset += frame.Length;
    if (offset % 8 != 0) {
      ConsumeIpcFrame(buffer, used, offset);
      offset = 0;
    }
  }
  if (offset != 0) ConsumeIpcFrame(buffer, used, offset);
  return true;
}

// The pieces of [start, start + length) between `separator` bytes, in
// order; the piece after the last separator is always produced.
std::vector<std::string> SplitFields(const uint8_t* start, std::size_t length, uint8_t separator);

#endif  // DVRCORE_PARENTLINK_IPCFRAMING_H
