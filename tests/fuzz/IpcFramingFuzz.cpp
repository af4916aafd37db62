// libFuzzer target for the framing of parent packets.
//
// The input is a program that builds a stream of bytes and cuts it into the
// messages the parent sends; each message is then received the way
// dvrcore::ProcessIPC receives it: into the free tail of a 65,536-byte
// buffer, a message longer than that room being cut and discarded whole
// with everything held, then framed by ScanIpcBuffer. A plain reference
// framer over a growing vector says which packets must come out.
//
// Program bytes, each command chosen by one byte:
//   0  LEN16 BYTES...      literal bytes onto the stream
//   1  LEN16 [TARGET TYPE] a packet of 16 + LEN16 % 65521 bytes (always valid)
//   2  WORD32 TARGET TYPE  a packet announcing WORD32, with up to 65,600 bytes
//   3  SIZE24              cut a message of SIZE24 % 140,000 bytes (at most
//                          what the stream holds; an empty cut sends nothing)
// What is left of the stream at the end goes as one last message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "dvrcore/plugin.h"
#include "parentlink/IpcFraming.h"

namespace {

// Aborts with a message libFuzzer shows next to the crash.
#define CHECK(condition)                                                              \
  do {                                                                                \
    if (!(condition)) {                                                               \
      std::fprintf(stderr, "invariant broken: %s (line %d)\n", #condition, __LINE__); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

class Reader {
 public:
  Reader(const uint8_t* data, std::size_t size) : Data(data), Size(size) {}
  bool Empty() const { return At >= Size; }
  uint32_t Take(int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= uint32_t(At < Size ? Data[At++] : 0) << (8 * i);
    return value;
  }
  std::size_t TakeBytes(std::vector<uint8_t>& into, std::size_t count) {
    std::size_t taken = std::min(count, Size - std::min(At, Size));
    into.insert(into.end(), Data + At, Data + At + taken);
    At += taken;
    return taken;
  }

 private:
  const uint8_t* Data;
  std::size_t Size;
  std::size_t At = 0;
};

// The framing rules written out plainly, over a vector that only grows at
// the back and shrinks at the front.
class ReferenceFramer {
 public:
  // Everything held is lost (a bad length or a cut message).
  void Discard() { Held.clear(); }

  // Appends a message and moves every packet it completes to `packets`.
  // False when a bad length threw everything away.
  bool Receive(const std::vector<uint8_t>& message, std::deque<std::vector<uint8_t>>& packets) {
    Held.insert(Held.end(), message.begin(), message.end());
    for (;;) {
      if (Held.size() < IPC_HEADER_SIZE) return true;
      uint32_t length = uint32_t(Held[0]) | uint32_t(Held[1]) << 8 | uint32_t(Held[2]) << 16 | uint32_t(Held[3]) << 24;
      if (length < IPC_HEADER_SIZE || length > IPC_MAX_PACKET) {
        Held.clear();
        return false;
      }
      if (Held.size() < length) return true;
      packets.emplace_back(Held.begin(), Held.begin() + length);
      Held.erase(Held.begin(), Held.begin() + length);
    }
  }

  const std::vector<uint8_t>& Bytes() const { return Held; }

 private:
  std::vector<uint8_t> Held;
};

// The core's receive buffer: exactly 65,536 bytes on the heap, so that the
// address sanitizer sees any step past its end.
uint8_t* Buffer() {
  static std::unique_ptr<uint8_t[]> buffer(new uint8_t[IPC_MAX_PACKET]);
  return buffer.get();
}

void AppendPacket(std::vector<uint8_t>& stream, uint32_t announced, std::size_t size, uint32_t target, uint32_t type,
                  uint32_t seed) {
  IpcHeader header = {announced, target, type, seed};
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&header);
  stream.insert(stream.end(), bytes, bytes + sizeof header);
  for (std::size_t i = sizeof header; i < size; ++i) stream.push_back(static_cast<uint8_t>(seed + i * 31 + (i >> 8)));
}

// One message through the core's receive path and through the reference.
void Deliver(const std::vector<uint8_t>& message, uint32_t& used, ReferenceFramer& reference) {
  if (message.empty()) return;  // an empty message is the parent's close
  uint8_t* buffer = Buffer();
  CHECK(used < IPC_MAX_PACKET);  // the receive always has room
  uint32_t room = IPC_MAX_PACKET - used;
  if (message.size() > room) {
    // The socket fills the room and cuts the rest; the core drops it all.
    std::memcpy(buffer + used, message.data(), room);
    used = 0;
    reference.Discard();
    return;
  }
  std::memcpy(buffer + used, message.data(), message.size());
  used += static_cast<uint32_t>(message.size());
  CHECK(used <= IPC_MAX_PACKET);

  std::deque<std::vector<uint8_t>> expected;
  bool expectedFramed = reference.Receive(message, expected);
  uint32_t heldBefore = used;
  bool framed = ScanIpcBuffer(buffer, used, [&](const uint8_t* packet, uint32_t length) {
    // Every packet is handed whole, 8-byte aligned, inside what is held.
    CHECK(packet >= buffer);
    std::size_t at = static_cast<std::size_t>(packet - buffer);
    CHECK(at % 8 == 0);
    CHECK(length >= IPC_HEADER_SIZE && length <= IPC_MAX_PACKET);
    CHECK(at + length <= used && used <= heldBefore);
    uint32_t announced;
    std::memcpy(&announced, packet, sizeof announced);
    CHECK(announced == length);
    CHECK(!expected.empty());
    CHECK(expected.front().size() == length);
    CHECK(std::memcmp(expected.front().data(), packet, length) == 0);
    expected.pop_front();
  });
  CHECK(framed == expectedFramed);
  CHECK(expected.empty());
  CHECK(framed || used == 0);
  CHECK(used < IPC_MAX_PACKET);
  CHECK(used == reference.Bytes().size());
  CHECK(used == 0 || std::memcmp(buffer, reference.Bytes().data(), used) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Reader program(data, size);
  std::vector<uint8_t> stream;
  std::size_t streamFront = 0;  // bytes of `stream` already sent
  uint32_t used = 0;
  ReferenceFramer reference;
  uint32_t seed = 0;

  while (!program.Empty()) {
    switch (program.Take(1) % 4) {
      case 0: {
        uint32_t length = program.Take(2);
        program.TakeBytes(stream, length);
        break;
      }
      case 1: {
        uint32_t size = IPC_HEADER_SIZE + program.Take(2) % (IPC_MAX_PACKET - IPC_HEADER_SIZE + 1);
        uint32_t target = program.Take(4);
        uint32_t type = program.Take(1);
        AppendPacket(stream, size, size, target, type, ++seed);
        break;
      }
      case 2: {
        uint32_t announced = program.Take(4);
        uint32_t target = program.Take(4);
        uint32_t type = program.Take(1);
        std::size_t size =
            std::max<std::size_t>(IPC_HEADER_SIZE, std::min<std::size_t>(announced, IPC_MAX_PACKET + 64));
        AppendPacket(stream, announced, size, target, type, ++seed);
        break;
      }
      case 3: {
        std::size_t want = program.Take(3) % 140000;
        std::size_t take = std::min(want, stream.size() - streamFront);
        std::vector<uint8_t> message(stream.begin() + streamFront, stream.begin() + streamFront + take);
        streamFront += take;
        Deliver(message, used, reference);
        break;
      }
    }
    // Keep the unsent part only.
    if (streamFront > (1u << 20)) {
      stream.erase(stream.begin(), stream.begin() + streamFront);
      streamFront = 0;
    }
  }
  std::vector<uint8_t> rest(stream.begin() + streamFront, stream.end());
  Deliver(rest, used, reference);
  return 0;
}
