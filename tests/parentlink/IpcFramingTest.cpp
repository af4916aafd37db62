// The framing of parent packets, on plain byte buffers.
#include "parentlink/IpcFraming.h"

#include <cstring>

#include <gtest/gtest.h>

#include "dvrcore/plugin.h"

namespace {

std::vector<uint8_t> Header(uint32_t length, uint32_t type = 5) {
  std::vector<uint8_t> bytes(IPC_HEADER_SIZE);
  IpcHeader header = {length, 0x00470000u << 4, type, 0};
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

struct FrameCase {
  const char* Name;
  uint32_t Announced;  // the header's Length
  uint32_t Held;       // bytes in the buffer
  IpcFrame Kind;
};

class FrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameTest, JudgesTheFront) {
  std::vector<uint8_t> buffer(IPC_MAX_PACKET);
  std::vector<uint8_t> header = Header(GetParam().Announced);
  std::memcpy(buffer.data(), header.data(), header.size());
  IpcFrameResult result = NextIpcFrame(buffer.data(), GetParam().Held);
  EXPECT_EQ(result.Kind, GetParam().Kind);
  if (result.Kind == IpcFrame::Packet) {
    EXPECT_EQ(result.Length, GetParam().Announced);
  }
}

INSTANTIATE_TEST_SUITE_P(
    IpcFraming, FrameTest,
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

struct SplitCase {
  std::string Bytes;
  std::vector<std::string> Fields;
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, SplitsAtEverySeparator) {
  const std::string& bytes = GetParam().Bytes;
  EXPECT_EQ(SplitFields(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0), GetParam().Fields);
}

INSTANTIATE_TEST_SUITE_P(IpcFraming, SplitTest,
                         ::testing::Values(SplitCase{std::string("zidave"), {"zidave"}},
                                           SplitCase{std::string("zidave\0", 7), {"zidave", ""}},
                                           SplitCase{std::string("zidave\0" "2.1\0x", 12), {"zidave", "2.1", "x"}},
                                           SplitCase{std::string("\0\0", 2), {"", "", ""}},
                                           SplitCase{std::string(), {""}}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace
