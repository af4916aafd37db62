// The SDK's inline helpers: the event records they raise, field by field,
// and the API version rule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dvrcore/helpers.h"

namespace {

// What the stand-in core saw of one event; the data is copied, since the
// helpers may pass stack memory.
struct Seen {
  // Record is a by-value copy, so its Data pointer may dangle once the helper returns. The tests
  // only compare that pointer and read the content from Bytes instead.
  _EventParmsIn Record;
  // Bytes is copied while the helper's buffer is still live. It stays empty whenever Data is null,
  // whatever Length says.
  std::vector<uint8_t> Bytes;
};

// These globals are shared by every test. SetUp clears Events so each test sees only the records
// its own calls raised.
std::vector<Seen> Events;
// NextResult is what every capture answers in out->Result. SetUp resets it so a refusal set in one
// test does not leak into the next.
int32_t NextResult = RESULT_OK;

// Plays FlatPluginEvent: records the event, answers NextResult, and takes
// ownership of blocks sent to the parent as the core does.
int CaptureEvent(_EventParmsIn* in, _EventParmsOut* out) {
  Seen seen;
  seen.Record = *in;
  if (in->Data) {
    const auto* bytes = static_cast<const uint8_t*>(in->Data);
    seen.Bytes.assign(bytes, bytes + in->Length);
  }
  Events.push_back(seen);
  // The block is freed only after its bytes are copied, so Bytes stays valid. This also means
  // SendToParent must hand over a heap block.
  if (in->Kind == EVENT_SEND_TO_PARENT) free(in->Data);
  // The capture itself returns 0, and the helpers' results follow out->Result, as
  // HelpersReturnTheCoresResult checks.
  out->Result = NextResult;
  return 0;
}

class HelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Events.clear();
    NextResult = RESULT_OK;
  }
  static constexpr uint32_t kId = 0x00200000u;
};

// Every helper must stamp Size with sizeof(_EventParmsIn) and Version with PARMS_VERSION, and this
// is checked on each record.
void ExpectHeader(const _EventParmsIn& record) {
  EXPECT_EQ(record.Size, sizeof(_EventParmsIn));
  EXPECT_EQ(record.Version, PARMS_VERSION);
}

TEST_F(HelpersTest, LogFormatsATextRecordWithItsNulCounted) {
  EXPECT_EQ(DvrcoreLog(CaptureEvent, kId, LOG_LEVEL_WARNING, "disk %d at %s", 2, "90%"), RESULT_OK);
  ASSERT_EQ(Events.size(), 1u);
  const _EventParmsIn& record = Events[0].Record;
  ExpectHeader(record);
  EXPECT_EQ(record.Source, kId);
  EXPECT_EQ(record.Kind, EVENT_LOG);
  EXPECT_EQ(record.TypeCode, TYPE_LOG_TEXT);
  EXPECT_EQ(record.Level, LOG_LEVEL_WARNING);
  EXPECT_EQ(record.RequestID, 0u);
  const std::string text = "disk 2 at 90%";
  // "disk 2 at 90%" is 13 characters, so Length must be 14 with the NUL counted.
  ASSERT_EQ(record.Length, text.size() + 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Events[0].Bytes.data())), text);
}

TEST_F(HelpersTest, LogCutsLongTextsAndStillEndsThemWithNul) {
  std::string longText(2000, 'x');
  DvrcoreLog(CaptureEvent, kId, LOG_LEVEL_INFO, "%s", longText.c_str());
  ASSERT_EQ(Events.size(), 1u);
  // A 2000-character text is cut to DVRCORE_LOG_MAX bytes, NUL included. The last byte is
  // therefore 0, and DVRCORE_LOG_MAX - 1 of the 'x' characters remain.
  ASSERT_EQ(Events[0].Record.Length, static_cast<uint32_t>(DVRCORE_LOG_MAX));
  EXPECT_EQ(Events[0].Bytes.back(), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Events[0].Bytes.data())),
            longText.substr(0, DVRCORE_LOG_MAX - 1));
}

TEST_F(HelpersTest, HelpersReturnTheCoresResult) {
  // Non-OK results such as a refusal or throttling must pass through each helper unchanged.
  NextResult = RESULT_REFUSED;
  EXPECT_EQ(DvrcoreLog(CaptureEvent, kId, LOG_LEVEL_INFO, "x"), RESULT_REFUSED);
  EXPECT_EQ(DvrcoreSendToParent(CaptureEvent, kId, "ab", 2), RESULT_REFUSED);
  EXPECT_EQ(DvrcoreRaise(CaptureEvent, kId, EVENT_ROUTE_80, 0x100u, 0, nullptr, 0), RESULT_REFUSED);
  NextResult = RESULT_THROTTLED;
  EXPECT_EQ(DvrcoreRelease(CaptureEvent, kId, nullptr), RESULT_THROTTLED);
}

TEST_F(HelpersTest, SendToParentHandsOverAHeapCopy) {
  char bytes[] = {'a', 'b', 'c'};
  DvrcoreSendToParent(CaptureEvent, kId, bytes, sizeof bytes);
  ASSERT_EQ(Events.size(), 1u);
  const _EventParmsIn& record = Events[0].Record;
  ExpectHeader(record);
  EXPECT_EQ(record.Kind, EVENT_SEND_TO_PARENT);
  EXPECT_EQ(record.Source, kId);
  // The capture frees Data, so the helper must have copied the stack array to the heap rather than
  // passing it as is.
  EXPECT_NE(record.Data, static_cast<void*>(bytes));  // a copy the core can free
  EXPECT_EQ(Events[0].Bytes, std::vector<uint8_t>({'a', 'b', 'c'}));
}

TEST_F(HelpersTest, SendPacketPutsTheHeaderBeforeThePayload) {
  DvrcoreSendPacket(CaptureEvent, kId, 0x02000000u, 3, "hi", 2);
  ASSERT_EQ(Events.size(), 1u);
  ASSERT_EQ(Events[0].Record.Length, IPC_HEADER_SIZE + 2);
  IpcHeader header;
  std::memcpy(&header, Events[0].Bytes.data(), sizeof header);
  EXPECT_EQ(header.Length, IPC_HEADER_SIZE + 2);
  EXPECT_EQ(header.Target, 0x02000000u);
  EXPECT_EQ(header.Type, 3u);
  EXPECT_EQ(header.Reserved, 0u);
  // The payload follows the header directly, so index 16 is the first payload byte when
  // IPC_HEADER_SIZE is 16, as this check requires.
  EXPECT_EQ(Events[0].Bytes[16], 'h');
  EXPECT_EQ(Events[0].Bytes[17], 'i');
}

TEST_F(HelpersTest, SendPacketRefusesWhatNoPacketCanHold) {
  // The payload vector is large enough for both calls. One byte over the limit makes the packet
  // exceed IPC_MAX_PACKET, and it is refused before any event is raised. One byte less fills a
  // packet exactly.
  std::vector<uint8_t> payload(IPC_MAX_PACKET);
  EXPECT_EQ(DvrcoreSendPacket(CaptureEvent, kId, 0, 1, payload.data(), IPC_MAX_PACKET - IPC_HEADER_SIZE + 1),
            RESULT_REFUSED);
  EXPECT_TRUE(Events.empty());
  EXPECT_EQ(DvrcoreSendPacket(CaptureEvent, kId, 0, 1, payload.data(), IPC_MAX_PACKET - IPC_HEADER_SIZE), RESULT_OK);
  ASSERT_EQ(Events.size(), 1u);
  EXPECT_EQ(Events[0].Record.Length, IPC_MAX_PACKET);
}

TEST_F(HelpersTest, RaiseFillsRequestsRepliesAndEventsWithoutData) {
  const char data[] = "payload";
  // A request (Source 0), a reply (Source and RequestID), an event without data.
  DvrcoreRaise(CaptureEvent, 0, EVENT_ROUTE_80, 0x100u, 7, data, sizeof data);
  // A reply keeps the length the caller gives, 4, rather than the buffer's size.
  DvrcoreRaise(CaptureEvent, kId, EVENT_ROUTE_80, 0x200u, 7, data, 4);
  // The data is null while the length is 99, and the helper must zero the length as well.
  DvrcoreRaise(CaptureEvent, kId, EVENT_ROUTE_8, 0x300u, 0, nullptr, 99);
  ASSERT_EQ(Events.size(), 3u);
  for (const Seen& seen : Events) ExpectHeader(seen.Record);
  EXPECT_EQ(Events[0].Record.Source, 0u);
  EXPECT_EQ(Events[0].Record.RequestID, 7u);
  EXPECT_EQ(Events[0].Record.Kind, EVENT_ROUTE_80);
  EXPECT_EQ(Events[0].Record.TypeCode, 0x100u);
  EXPECT_EQ(Events[0].Record.Length, sizeof data);
  EXPECT_EQ(Events[0].Record.Data, static_cast<const void*>(data));  // the core copies it
  EXPECT_EQ(Events[1].Record.Source, kId);
  EXPECT_EQ(Events[1].Record.RequestID, 7u);
  EXPECT_EQ(Events[1].Record.Length, 4u);
  EXPECT_EQ(Events[2].Record.Data, nullptr);
  EXPECT_EQ(Events[2].Record.Length, 0u);  // no data, no length
  EXPECT_EQ(Events[2].Record.Level, 0u);
  EXPECT_EQ(Events[2].Record.SyncPoint, 0u);
}

TEST_F(HelpersTest, ReleaseNamesTheBlockAndTheHolder) {
  int block = 0;
  // Release passes the block's own address in Data, so the core can tell which block this holder
  // gives back.
  DvrcoreRelease(CaptureEvent, kId, &block);
  ASSERT_EQ(Events.size(), 1u);
  ExpectHeader(Events[0].Record);
  EXPECT_EQ(Events[0].Record.Kind, EVENT_RELEASE);
  EXPECT_EQ(Events[0].Record.Source, kId);
  EXPECT_EQ(Events[0].Record.Data, static_cast<void*>(&block));
}

// Versions as MAJOR << 16 | MINOR.
constexpr uint32_t Version(uint32_t major, uint32_t minor) { return major << 16 | minor; }

TEST(ApiVersionTest, CoreFitsWithTheSameMajorAndAtLeastThePluginsMinor) {
  struct Case {
    uint32_t Core;
    uint32_t Plugin;
    int Expected;  // 0 fits, -1 core too old, 1 core too new
  };
  // Worked cases: core 1.5 against plugin 1.2 fits because the major matches and 5 >= 2. Core
  // 1.0xFFFF against plugin 2.0 is too old, because only a matching major fits, however high the
  // minor. A core version of 0 counts as too old.
  const Case cases[] = {
      {Version(1, 0), Version(1, 0), 0},
      {Version(1, 5), Version(1, 2), 0},
      {Version(1, 1), Version(1, 2), -1},
      {Version(0, 9), Version(1, 0), -1},
      {Version(2, 0), Version(1, 9), 1},
      {Version(1, 0xFFFF), Version(2, 0), -1},
      {0, Version(1, 0), -1},  // a core that exports no version
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DvrcoreCompareApi(c.Core, c.Plugin), c.Expected)
        << std::hex << "core 0x" << c.Core << " plugin 0x" << c.Plugin;
  }
  // The packed constant must equal the major and minor macros combined the same way Version does.
  EXPECT_EQ(DVRCORE_API_VERSION, Version(DVRCORE_API_VERSION_MAJOR, DVRCORE_API_VERSION_MINOR));
}

}  // namespace
