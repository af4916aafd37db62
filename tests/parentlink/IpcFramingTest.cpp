// The framing of parent packets, on plain byte buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "dvrcore/plugin.h"
#include "parentlink/IpcFraming.h"

namespace {

// Builds only the header of a packet announcing `length` bytes in all, header included; callers
// append any payload themselves. The cases below take the header to be 16 bytes, so an announced
// 20 means 4 payload bytes.
std::vector<uint8_t> Header(uint32_t length, uint32_t type = 5) {
  std::vector<uint8_t> bytes(IPC_HEADER_SIZE);
  IpcHeader header = {length, 0x00470000u << 4, type, 0};
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

// Announced and Held are set apart so that a header can promise more or fewer bytes than the
// buffer holds.
struct FrameCase {
  const char* Name;
  uint32_t Announced;  // the header's Length
  // Only this many bytes count for NextIpcFrame; the rest of the IPC_MAX_PACKET buffer stays zero.
  uint32_t Held;       // bytes in the buffer
  IpcFrame Kind;
};

// Lets gtest name a failing case instead of dumping the struct's bytes.
void PrintTo(const FrameCase& param, std::ostream* os) { *os << param.Name; }

class FrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameTest, JudgesTheFront) {
  std::vector<uint8_t> buffer(IPC_MAX_PACKET);
  std::vector<uint8_t> header = Header(GetParam().Announced);
  std::memcpy(buffer.data(), header.data(), header.size());
  IpcFrameResult result = NextIpcFrame(buffer.data(), GetParam().Held);
  EXPECT_EQ(result.Kind, GetParam().Kind);
  // A length is only meaningful for a whole packet, so the other verdicts are checked by kind
  // alone.
  if (result.Kind == IpcFrame::Packet) {
    EXPECT_EQ(result.Length, GetParam().Announced);
  }
}

// In WholePacketAndMore, 140 bytes are held but the header announces 100, so the frame is a Packet
// of 100 and the other 40 wait for the next call; in OversizedLength only the 16 header bytes are
// held, yet the verdict is already BadLength.
INSTANTIATE_TEST_SUITE_P(IpcFraming, FrameTest,
                         ::testing::Values(FrameCase{"EmptyBuffer", 16, 0, IpcFrame::NeedMore},
                                           FrameCase{"PartialHeader", 16, 15, IpcFrame::NeedMore},
                                           FrameCase{"HeaderOnlyPacket", 16, 16, IpcFrame::Packet},
                                           FrameCase{"PayloadStillComing", 100, 99, IpcFrame::NeedMore},
                                           FrameCase{"WholePacketAndMore", 100, 140, IpcFrame::Packet},
                                           FrameCase{"LargestPacket", IPC_MAX_PACKET, IPC_MAX_PACKET, IpcFrame::Packet},
                                           // Judged as soon as the header is complete.
                                           FrameCase{"OversizedLength", IPC_MAX_PACKET + 1, 16, IpcFrame::BadLength},
                                           FrameCase{"LengthBelowHeader", 15, 16, IpcFrame::BadLength},
                                           FrameCase{"ZeroLength", 0, 64, IpcFrame::BadLength}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A 20-byte packet followed by 9, 8, 7 gives 23 held bytes; consuming 20 must leave 3 and move
// them to offset 0.
TEST(IpcFraming, ConsumeMovesTheRestToTheFront) {
  std::vector<uint8_t> buffer = Header(20);
  buffer.insert(buffer.end(), {1, 2, 3, 4, 9, 8, 7});
  uint32_t used = static_cast<uint32_t>(buffer.size());
  ConsumeIpcFrame(buffer.data(), used, 20);
  ASSERT_EQ(used, 3u);
  EXPECT_EQ(buffer[0], 9);
  EXPECT_EQ(buffer[1], 8);
  EXPECT_EQ(buffer[2], 7);
}

// A whole packet of `length` bytes whose payload counts from `seed`.
std::vector<uint8_t> WholePacket(uint32_t length, uint8_t seed) {
  // The payload byte at offset i is seed + i, wrapping at 256; for WholePacket(20, 1) bytes 16 to
  // 19 are 17, 18, 19, 20. This keeps packets of different seeds distinguishable when one is
  // handed twice or out of order.
  std::vector<uint8_t> bytes = Header(length);
  for (uint32_t i = IPC_HEADER_SIZE; i < length; ++i) bytes.push_back(static_cast<uint8_t>(seed + i));
  return bytes;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct ScanCase {
  const char* Name;
  // A packet counts as Framed while no bad header is met; a bad one makes the scan return false.
  std::vector<uint8_t> Held;                 // the buffer's bytes before the scan
  std::vector<std::vector<uint8_t>> Handed;  // packets handed, in order
  bool Framed;                               // what the scan returns
  std::vector<uint8_t> Left;                 // the buffer's bytes after it
};

void PrintTo(const ScanCase& param, std::ostream* os) { *os << param.Name; }

class ScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, HandsWholePacketsAtTheFront) {
  // As large as the core's buffer, so that a step past the end is seen.
  std::vector<uint8_t> buffer(IPC_MAX_PACKET);
  const std::vector<uint8_t>& held = GetParam().Held;
  ASSERT_LE(held.size(), buffer.size());
  std::copy(held.begin(), held.end(), buffer.begin());
  uint32_t used = static_cast<uint32_t>(held.size());

  std::vector<std::vector<uint8_t>> handed;
  // Each packet is copied at once, since the scan may move the buffer's bytes after handing it.
  bool framed = ScanIpcBuffer(buffer.data(), used, [&](const uint8_t* packet, uint32_t length) {
    std::ptrdiff_t at = packet - buffer.data();
    // In MisalignedBetweenAligned, d would start at offset 36 after b (16 bytes) and a (20), which
    // is not a multiple of 8, so this check only passes if the scan moves the remainder before
    // handing d.
    EXPECT_EQ(at % 8, 0) << "packets are handed 8-byte aligned";
    EXPECT_GE(at, 0);
    EXPECT_LE(at + length, used) << "a packet lies inside what is held";
    handed.emplace_back(packet, packet + length);
  });
  EXPECT_EQ(framed, GetParam().Framed);
  EXPECT_EQ(handed, GetParam().Handed);
  // The scan updates `used` in place; what remains must sit at the front of the buffer.
  ASSERT_EQ(used, GetParam().Left.size());
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + used), GetParam().Left);
}

// cHead is the first 10 of c's 30 bytes, less than a header, so it must be kept whole for a later
// scan. largest is exactly IPC_MAX_PACKET and fills the buffer, which shows whether a scan reads
// past its end.
std::vector<ScanCase> ScanCases() {
  std::vector<uint8_t> a = WholePacket(20, 1);
  std::vector<uint8_t> b = WholePacket(16, 2);
  std::vector<uint8_t> c = WholePacket(30, 3);
  std::vector<uint8_t> d = WholePacket(24, 5);
  std::vector<uint8_t> cHead(c.begin(), c.begin() + 10);
  std::vector<uint8_t> largest = WholePacket(IPC_MAX_PACKET, 4);
  return {
      ScanCase{"Nothing", {}, {}, true, {}},
      ScanCase{"PartialHeaderWaits",
               std::vector<uint8_t>(a.begin(), a.begin() + 15),
               {},
               true,
               std::vector<uint8_t>(a.begin(), a.begin() + 15)},
      ScanCase{"TwoWholePackets", Concat({a, b}), {a, b}, true, {}},
      ScanCase{"WholeThenPartialKeepsTheRest", Concat({a, b, cHead}), {a, b}, true, cHead},
      ScanCase{"LargestPacketFillsTheBuffer", largest, {largest}, true, {}},
      // Aligned packets are walked in place; the rest moves to the front once.
      ScanCase{"AlignedPacketsThenPartial", Concat({b, d, b, cHead}), {b, d, b}, true, cHead},
      ScanCase{"MisalignedBetweenAligned", Concat({b, a, d, cHead}), {b, a, d}, true, cHead},
      // Packets before a bad header are handed; the bad one and all
      // behind it are dropped.
      ScanCase{"ZeroLengthAfterPacket", Concat({a, Header(0), b}), {a}, false, {}},
      ScanCase{"ShortLengthFirst", Concat({Header(IPC_HEADER_SIZE - 1), b}), {}, false, {}},
      ScanCase{"OversizedBeforeItsPayload", Concat({b, Header(IPC_MAX_PACKET + 1)}), {b}, false, {}},
  };
}

INSTANTIATE_TEST_SUITE_P(IpcFraming, ScanTest, ::testing::ValuesIn(ScanCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

struct SplitCase {
  const char* Name;
  std::string Bytes;
  std::vector<std::string> Fields;
};

void PrintTo(const SplitCase& param, std::ostream* os) { *os << param.Name; }

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

// The cases below show that n separators yield n + 1 fields, so empty input gives one empty field
// and a trailing separator gives a trailing empty field.
TEST_P(SplitTest, SplitsAtEverySeparator) {
  const std::string& bytes = GetParam().Bytes;
  EXPECT_EQ(SplitFields(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0), GetParam().Fields);
}

// ThreeFields splits its literal after "\0" so that the following "2" is not read as part of an
// octal escape; its 12 bytes are 6 + 1 + 3 + 1 + 1.
INSTANTIATE_TEST_SUITE_P(IpcFraming, SplitTest,
                         ::testing::Values(SplitCase{"NoSeparator", std::string("zidave"), {"zidave"}},
                                           SplitCase{"TrailingSeparator", std::string("zidave\0", 7), {"zidave", ""}},
                                           SplitCase{"ThreeFields",
                                                     std::string("zidave\0"
                                                                 "2.1\0x",
                                                                 12),
                                                     {"zidave", "2.1", "x"}},
                                           SplitCase{"OnlySeparators", std::string("\0\0", 2), {"", "", ""}},
                                           SplitCase{"Empty", std::string(), {""}}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
