// The event dispatcher in process: what each event is taken for, and what
// the caller is told.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "EventBusFixture.h"

namespace testing_support {
namespace {

// ---- classification ----

enum class Path { Release, SendToParent, Queued, Cancel, Request };

struct ClassificationCase {
  const char* Name;
  uint32_t Source;
  uint32_t Kind;
  Path Expected;
};
// gtest prints the case by its name instead of dumping the struct's bytes.
void PrintTo(const ClassificationCase& c, std::ostream* os) { *os << c.Name; }

class ClassificationTest : public EventBusTest, public ::testing::WithParamInterface<ClassificationCase> {};

// Each path leaves its own trace: a release and a send without a parent
// link free the caller's block (the core owns it then); a queued event
// holds a copy of it in the queue; a cancel marks the ID; a request starts
// a reader.
TEST_P(ClassificationTest, EventTakesItsPath) {
  const ClassificationCase& c = GetParam();
  // This reader takes every bit of masks 0, 1 and 6 and has an async reader, so any request-path
  // event would reach its Read.
  FakePlugin& reader = AddPlugin(PLUGIN_B, {{0, ALL_BITS}, {1, ALL_BITS}, {6, ALL_BITS}}, ASYNC_READER);
  // The block is allocated before HeapWatch starts. Per the message below, -1 means this block was
  // freed and 1 means a copy of it was made.
  void* block = std::malloc(BIG_BLOCK);
  std::memset(block, 'b', BIG_BLOCK);
  HeapWatch heap;

  _EventParmsIn event = Event(c.Source, c.Kind, 0, block, BIG_BLOCK);
  int32_t result = Raise(event);
  // Closing the reader gates and waiting means a request's Read has ended before the checks run.
  WaitForRequestReaders();

  bool freesBlock = c.Expected == Path::Release || c.Expected == Path::SendToParent;
  // Release and Send expect -1 (freed), Queued expects 1 (copied), and Cancel and Request expect
  // 0.
  long expectedAlive = freesBlock ? -1 : c.Expected == Path::Queued ? 1 : 0;
  long alive = heap.BlocksAlive(expectedAlive);
  bool freed = alive == -1;
  // Only a send is refused here: this fixture never links a parent, unlike SendToParentTest.
  EXPECT_EQ(result, c.Expected == Path::SendToParent ? RESULT_REFUSED : RESULT_OK);
  EXPECT_EQ(alive, expectedAlive) << "-1: the caller's block was freed; 1: it was copied";
  EXPECT_EQ(Queued(), c.Expected == Path::Queued ? 1u : 0u);
  EXPECT_EQ(Cancelled(0), c.Expected == Path::Cancel);
  EXPECT_EQ(reader.CallsTo("Read").size(), c.Expected == Path::Request ? 1u : 0u);
  // The block is freed only if the core did not already free it, so it is never freed twice.
  if (!freed) std::free(block);
}

INSTANTIATE_TEST_SUITE_P(
    Dispatcher, ClassificationTest,
    ::testing::Values(
        ClassificationCase{"ReleaseFromPlugin", PLUGIN_A, EVENT_RELEASE, Path::Release},
        ClassificationCase{"ReleaseWithoutSource", 0, EVENT_RELEASE, Path::Release},
        ClassificationCase{"SendFromPlugin", PLUGIN_A, EVENT_SEND_TO_PARENT, Path::SendToParent},
        ClassificationCase{"SendWithoutSource", 0, EVENT_SEND_TO_PARENT, Path::SendToParent},
        ClassificationCase{"CancelWithSourceIsQueued", PLUGIN_A, EVENT_CANCEL, Path::Queued},
        ClassificationCase{"CancelWithoutSource", 0, EVENT_CANCEL, Path::Cancel},
        ClassificationCase{"RoutedEventWithSourceIsQueued", PLUGIN_A, EVENT_LOG, Path::Queued},
        ClassificationCase{"CoreEventIsQueued", CORE_MODULE_ID, EVENT_ROUTE_2, Path::Queued},
        ClassificationCase{"RoutedEventWithoutSourceIsRequest", 0, EVENT_LOG, Path::Request},
        // The commands are whole words: with another bit set they are not commands.
        ClassificationCase{"ReleaseBitWithRouteIsQueued", PLUGIN_A, EVENT_RELEASE | EVENT_ROUTE_2, Path::Queued},
        ClassificationCase{"ReleaseBitWithRouteIsRequest", 0, EVENT_RELEASE | EVENT_ROUTE_2, Path::Request},
        ClassificationCase{"SendBitWithRouteIsRequest", 0, EVENT_SEND_TO_PARENT | EVENT_ROUTE_2, Path::Request},
        ClassificationCase{"CancelBitWithRouteIsRequest", 0, EVENT_CANCEL | EVENT_ROUTE_2, Path::Request}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- log records ----

struct LogCase {
  const char* Name;
  uint32_t Kind;
  uint32_t TypeCode;
  uint32_t Level;
  bool Stopped;
  bool Printed;    // handed to LogLine
  int32_t Result;  // 77: left as the caller set it
  bool Queued;
};
void PrintTo(const LogCase& c, std::ostream* os) { *os << c.Name; }

class LogRecordTest : public EventBusTest, public ::testing::WithParamInterface<LogCase> {};

// A preset of 77 marks a Result the core left alone, which the debug-level cases expect.
TEST_P(LogRecordTest, PrintsQueuesAndAnswers) {
  const LogCase& c = GetParam();
  // The stop is requested before raising, so the refused cases can be checked without running a
  // loop.
  if (c.Stopped) Core->RequestStop();
  const char text[] = "camera 3 lost its stream";
  _EventParmsIn event = Event(PLUGIN_A, c.Kind, c.TypeCode, text, sizeof text);
  event.Level = c.Level;

  EXPECT_EQ(Raise(event, 77), c.Result);

  std::vector<LoggedLine> logged = Core->Logged();
  if (c.Printed) {
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].Module, PLUGIN_A);
    EXPECT_EQ(logged[0].Level, c.Level);
    // The logged text must equal the array up to its NUL, the whole message here.
    EXPECT_EQ(logged[0].Text, text);
  } else {
    EXPECT_TRUE(logged.empty());
  }
  EXPECT_EQ(Queued(), c.Queued ? 1u : 0u);
}

// Traced examples: level 0 is printed and leaves 77, level 50 is printed, queued and answered 0,
// and level 50 after a stop is printed but refused with 1.
INSTANTIATE_TEST_SUITE_P(
    Dispatcher, LogRecordTest,
    ::testing::Values(
        LogCase{"DebugLevelIsPrintedOnly", EVENT_LOG, TYPE_LOG_TEXT, 0, false, true, 77, false},
        LogCase{"WarningIsPrintedAndQueued", EVENT_LOG, TYPE_LOG_TEXT, 50, false, true, 0, true},
        LogCase{"InfoIsPrintedAndQueued", EVENT_LOG, TYPE_LOG_TEXT, 25, false, true, 0, true},
        LogCase{"DebugLevelAfterStopIsPrintedOnly", EVENT_LOG, TYPE_LOG_TEXT, 0, true, true, 77, false},
        LogCase{"WarningAfterStopIsPrintedThenRefused", EVENT_LOG, TYPE_LOG_TEXT, 50, true, true, 1, false},
        // A log record needs both the routing flag and the text bit.
        LogCase{"TextTypeWithoutLogFlagIsNotPrinted", EVENT_ROUTE_2, TYPE_LOG_TEXT, 0, false, false, 0, true},
        LogCase{"LogFlagWithoutTextTypeIsNotPrinted", EVENT_LOG, 0x1000010, 0, false, false, 0, true}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- send to parent ----

// The core's end of a real socket pair adopted as the parent link; the
// test reads the parent's end.
class SendToParentTest : public EventBusTest {
 protected:
  void SetUp() override {
    EventBusTest::SetUp();
    int pair[2];
    // SEQPACKET keeps message boundaries, so each Received returns exactly one message.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    Parent = pair[1];
    boost::system::error_code error;
    Core->IpcSocket.assign(boost::asio::generic::seq_packet_protocol(AF_UNIX, 0), pair[0], error);
    ASSERT_FALSE(error);
    // In non-blocking mode a write to a full socket fails at once instead of stalling the raising
    // thread, which is what makes blocks queue in the tests below.
    Core->IpcSocket.non_blocking(true, error);
    Core->ParentLinked = true;
  }
  void TearDown() override {
    close(Parent);
    EventBusTest::TearDown();
  }

  // Messages of `size` bytes written on the core's end until it is full.
  void FillSocket(std::size_t size) {
    std::string filler(size, 'f');
    while (send(Core->IpcSocket.native_handle(), filler.data(), size, MSG_DONTWAIT) > 0) ++Fillers;
  }
  // The next message at the parent, or nothing when none is waiting.
  std::string Received() {
    std::string message(IPC_MAX_PACKET, '\0');
    // With MSG_DONTWAIT an empty socket returns -1, which is resized to an empty string.
    ssize_t got = recv(Parent, &message[0], message.size(), MSG_DONTWAIT);
    message.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return message;
  }

  int Parent = -1;
  int Fillers = 0;
};

TEST_F(SendToParentTest, RaisingThreadWritesTheBlockWhenNothingWaits) {
  // The last size is one byte over IPC_MAX_PACKET, so it arrives as two messages and the two are
  // joined below.
  for (std::size_t size : {std::size_t(1), std::size_t(1000), std::size_t(IPC_MAX_PACKET + 1)}) {
    void* block = std::malloc(size);
    std::memset(block, 's', size);
    EXPECT_EQ(Raise(Event(PLUGIN_A, EVENT_SEND_TO_PARENT, 0, block, static_cast<uint32_t>(size))), RESULT_OK);
    // The event loop never ran: the block is at the parent already.
    std::string message = Received();
    if (size > IPC_MAX_PACKET) message += Received();
    EXPECT_EQ(message, std::string(size, 's')) << size << " bytes";
    EXPECT_TRUE(Core->SendQueue.empty());
  }
  // poll returns the number of handlers it ran, so 0 means no send was left pending.
  EXPECT_EQ(Core->IoService.poll(), 0u) << "nothing was left for the event loop";
}

TEST_F(SendToParentTest, BlocksBehindAFullSocketFollowInOrderFromTheEventLoop) {
  FillSocket(64);
  ASSERT_GT(Fillers, 0);
  for (char tag : {'1', '2', '3'}) {
    void* block = std::malloc(32);
    std::memset(block, tag, 32);
    EXPECT_EQ(Raise(Event(PLUGIN_A, EVENT_SEND_TO_PARENT, 0, block, 32)), RESULT_OK);
  }
  // Draining the fillers frees space, yet the queued blocks still do not appear: only the event
  // loop sends them.
  for (int i = 0; i < Fillers; ++i) ASSERT_EQ(Received(), std::string(64, 'f')) << "filler " << i;
  EXPECT_EQ(Received(), "") << "the queued blocks wait for the event loop";

  // A block raised while others wait goes behind them, never past them.
  void* late = std::malloc(32);
  std::memset(late, '4', 32);
  // Space is free by now, but this block still waits behind 1 to 3 rather than going straight out.
  EXPECT_EQ(Raise(Event(PLUGIN_A, EVENT_SEND_TO_PARENT, 0, late, 32)), RESULT_OK);
  EXPECT_EQ(Received(), "");

  // One poll runs the pending sends, which deliver 1, 2, 3 and 4 in raise order.
  Core->IoService.poll();
  for (char tag : {'1', '2', '3', '4'}) EXPECT_EQ(Received(), std::string(32, tag));
  EXPECT_EQ(Received(), "");
}

TEST_F(SendToParentTest, QueuedBlockIsFreedWithTheCore) {
  FillSocket(64);
  void* block = std::malloc(BIG_BLOCK);
  std::memset(block, 's', BIG_BLOCK);
  HeapWatch heap;

  EXPECT_EQ(Raise(Event(PLUGIN_A, EVENT_SEND_TO_PARENT, 0, block, BIG_BLOCK)), RESULT_OK);
  // 0 means neither freed nor copied: the send queue holds the caller's block itself.
  EXPECT_EQ(heap.BlocksAlive(0), 0);
  // The loop never runs: destroying the core frees what waits.
  Core.reset();
  // Destroying the core frees the waiting block, so it now reads -1.
  EXPECT_EQ(heap.BlocksAlive(-1), -1);
}

// ---- queued copies ----

using QueuedEventTest = EventBusTest;

TEST_F(QueuedEventTest, QueueHoldsACopyOfTheWholeRecord) {
  char data[] = "frame";
  _EventParmsIn event = Event(PLUGIN_A, EVENT_ROUTE_8, 0x00000040, data, sizeof data);
  event.Level = 12;
  event.Parameter = 0xA1B2C3D4;
  // Distinct byte patterns in every field show that the whole record, reserved fields included, is
  // copied.
  std::memset(event.Reserved32, 0x32, sizeof event.Reserved32);
  std::memset(event.Reserved48, 0x48, sizeof event.Reserved48);
  event.SyncPoint = 1;
  for (std::size_t i = 0; i < sizeof event.Rest; ++i) event.Rest[i] = static_cast<uint8_t>(i);

  ASSERT_EQ(Raise(event), RESULT_OK);
  // Changing the caller's data after the raise shows the queued record does not point at it.
  data[0] = 'F';  // the caller keeps its block

  std::vector<_EventParmsIn> queued = QueuedRecords();
  ASSERT_EQ(queued.size(), 1u);
  const _EventParmsIn& record = queued[0];
  ASSERT_NE(record.Data, nullptr);
  EXPECT_NE(record.Data, static_cast<void*>(data));
  // Length covers "frame" plus its NUL, 6 bytes, the same as sizeof data.
  EXPECT_EQ(std::string(static_cast<const char*>(record.Data), record.Length), std::string("frame", sizeof data));
  EXPECT_EQ(record.Source, PLUGIN_A);
  EXPECT_EQ(record.Kind, EVENT_ROUTE_8);
  EXPECT_EQ(record.TypeCode, 0x00000040u);
  EXPECT_EQ(record.Level, 12u);
  EXPECT_EQ(record.Parameter, 0xA1B2C3D4u);
  EXPECT_EQ(0, std::memcmp(record.Reserved32, event.Reserved32, sizeof event.Reserved32));
  EXPECT_EQ(0, std::memcmp(record.Reserved48, event.Reserved48, sizeof event.Reserved48));
  EXPECT_EQ(record.SyncPoint, 1);
  EXPECT_EQ(0, std::memcmp(record.Rest, event.Rest, sizeof event.Rest));
}

struct EmptyDataCase {
  const char* Name;
  bool WithData;
  uint32_t Length;
};
void PrintTo(const EmptyDataCase& c, std::ostream* os) { *os << c.Name; }

class EmptyDataTest : public EventBusTest, public ::testing::WithParamInterface<EmptyDataCase> {};

TEST_P(EmptyDataTest, EventWithoutDataIsQueuedWithNone) {
  char data[] = "abc";
  // All three cases, null data with length 4, data with length 0, and null with 0, must queue with
  // null Data and zero Length.
  _EventParmsIn event = Event(PLUGIN_A, EVENT_ROUTE_8, 0, GetParam().WithData ? data : nullptr, GetParam().Length);
  ASSERT_EQ(Raise(event), RESULT_OK);
  std::vector<_EventParmsIn> queued = QueuedRecords();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].Data, nullptr);
  EXPECT_EQ(queued[0].Length, 0u);
}

INSTANTIATE_TEST_SUITE_P(Dispatcher, EmptyDataTest,
                         ::testing::Values(EmptyDataCase{"NullDataWithLength", false, 4},
                                           EmptyDataCase{"DataWithZeroLength", true, 0},
                                           EmptyDataCase{"NullDataWithZeroLength", false, 0}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(QueuedEventTest, EventAfterStopIsRefusedAndNotQueued) {
  Core->RequestStop();
  char data[] = "late";
  // After a stop, routed events are refused outright and nothing reaches the queue.
  EXPECT_EQ(Raise(Event(PLUGIN_A, EVENT_ROUTE_8, 0, data, sizeof data)), RESULT_REFUSED);
  EXPECT_EQ(Queued(), 0u);
}

}  // namespace
}  // namespace testing_support
