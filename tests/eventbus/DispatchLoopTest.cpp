// The dispatch loop in process: who gets a queued event and through which
// entry point, what the blocks carry, who keeps the data block alive, and
// the order of delivery.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "EventBusFixture.h"

namespace testing_support {
namespace {

// Reads a 32-bit word from a recorded parameter block at a byte offset. memcpy avoids reading
// through a possibly misaligned pointer. Nothing checks bounds, so the offset must leave four
// bytes inside the block.
uint32_t WordAt(const std::vector<uint8_t>& block, std::size_t offset) {
  uint32_t word;
  std::memcpy(&word, block.data() + offset, sizeof word);
  return word;
}

// Reads a pointer-sized field the same way; the Write test uses it to get the Data address carried
// inside the In block.
void* PointerAt(const std::vector<uint8_t>& block, std::size_t offset) {
  void* pointer;
  std::memcpy(&pointer, block.data() + offset, sizeof pointer);
  return pointer;
}

using DispatchLoopTest = EventBusTest;

// ---- configuration documents ----

class CoreConfigurationTest : public EventBusTest, public ::testing::WithParamInterface<uint32_t> {};

// Three plugins with unlike masks and flags (none, writes with masks on rows 2 and 6, an async
// reader) must each get a core-sourced XML document exactly once, through UpdateConfig, whatever
// their flags.
TEST_P(CoreConfigurationTest, ReachesEveryPluginThroughUpdateConfig) {
  std::vector<FakePlugin*> plugins = {&AddPlugin(PLUGIN_A, {}, 0),
                                      &AddPlugin(PLUGIN_B, {{2, ALL_BITS}, {6, ALL_BITS}}, ACCEPTS_WRITES),
                                      &AddPlugin(PLUGIN_C, {{6, ALL_BITS}}, ASYNC_READER)};
  // sizeof counts the terminating zero, so sizeof document - 1 passes the seven bytes of "<core/>"
  // without it.
  const char document[] = "<core/>";
  ASSERT_EQ(Raise(Event(CORE_MODULE_ID, GetParam(), TYPE_XML_DOCUMENT, document, sizeof document - 1)), RESULT_OK);
  DeliverQueued();

  // The first plugin's Data pointer becomes the reference. Every later plugin must match it, so
  // the document is copied once for the whole delivery, and that copy differs from the caller's
  // buffer.
  void* shared = nullptr;
  for (FakePlugin* plugin : plugins) {
    std::vector<FakeCall> calls = plugin->Calls();
    ASSERT_EQ(calls.size(), 1u) << plugin->Filename;
    const FakeCall& call = calls[0];
    EXPECT_EQ(call.Entry, "UpdateConfig");
    // The delivery is expected on the thread that called DeliverQueued, not on a helper thread.
    EXPECT_EQ(call.Thread, std::this_thread::get_id()) << "the loop's own thread";
    // The In header must give the full struct size and version, with an inner part of 16 bytes.
    // The Out block below has an 8-byte inner part and arrives with Code set to
    // IOCTL_UPDATE_CONFIG and Error and Hold still zero.
    EXPECT_EQ(WordAt(call.In, offsetof(_IoctlParmsIn, Size)), sizeof(_IoctlParmsIn));
    EXPECT_EQ(WordAt(call.In, offsetof(_IoctlParmsIn, Version)), PARMS_VERSION);
    EXPECT_EQ(WordAt(call.In, offsetof(_IoctlParmsIn, InnerSize)), 16u);
    EXPECT_EQ(WordAt(call.In, offsetof(_IoctlParmsIn, InnerVersion)), PARMS_VERSION);
    EXPECT_EQ(call.Length, sizeof document - 1);
    EXPECT_EQ(call.Head, "<core/>");
    EXPECT_NE(call.Data, static_cast<const void*>(document));
    if (!shared) shared = call.Data;
    EXPECT_EQ(call.Data, shared) << "every plugin gets the one copy";
    EXPECT_EQ(WordAt(call.Out, offsetof(_IoctlParmsOut, Size)), sizeof(_IoctlParmsOut));
    EXPECT_EQ(WordAt(call.Out, offsetof(_IoctlParmsOut, Version)), PARMS_VERSION);
    EXPECT_EQ(WordAt(call.Out, offsetof(_IoctlParmsOut, Code)), IOCTL_UPDATE_CONFIG);
    EXPECT_EQ(WordAt(call.Out, offsetof(_IoctlParmsOut, Error)), 0u);
    EXPECT_EQ(WordAt(call.Out, offsetof(_IoctlParmsOut, Hold)), 0u);
    EXPECT_EQ(WordAt(call.Out, offsetof(_IoctlParmsOut, InnerSize)), 8u);
    EXPECT_EQ(WordAt(call.Out, offsetof(_IoctlParmsOut, InnerVersion)), PARMS_VERSION);
  }
}

// The configuration flag alone, and combined with EVENT_LOG or EVENT_STATUS; the extra flags must
// not move the document from UpdateConfig to Write.
INSTANTIATE_TEST_SUITE_P(Dispatch, CoreConfigurationTest,
                         ::testing::Values(EVENT_CONFIG, EVENT_CONFIG | EVENT_LOG, EVENT_CONFIG | EVENT_STATUS),
                         [](const auto& info) {
                           // Any value other than plain EVENT_CONFIG that has EVENT_LOG is named
                           // for the writers' flag; the remaining one, EVENT_CONFIG |
                           // EVENT_STATUS, is the status case.
                           return info.param == EVENT_CONFIG ? std::string("ConfigFlagAlone")
                                  : info.param & EVENT_LOG   ? std::string("WithRoutingFlagOfWriters")
                                                             : std::string("WithStatusFlag");
                         });

// The parameter says whether the plugin that raises the document accepts writes.
class PluginConfigurationTest : public EventBusTest, public ::testing::WithParamInterface<bool> {};

// A plugin's own document never comes back to it through UpdateConfig. It gets one Write only if
// it accepts writes, while the writer and the deaf plugin each get exactly one UpdateConfig.
TEST_P(PluginConfigurationTest, ReachesOthersThroughUpdateConfigAndItsSourceOnlyThroughWrite) {
  bool sourceWrites = GetParam();
  // The unsigned cast gives both branches of the conditional one type.
  FakePlugin& source = AddPlugin(PLUGIN_A, {{6, ALL_BITS}}, sourceWrites ? unsigned(ACCEPTS_WRITES) : 0u);
  FakePlugin& writer = AddPlugin(PLUGIN_B, {{6, ALL_BITS}}, ACCEPTS_WRITES);
  FakePlugin& deaf = AddPlugin(PLUGIN_C, {}, 0);
  const char document[] = "<plugin/>";
  ASSERT_EQ(Raise(Event(PLUGIN_A, EVENT_CONFIG | EVENT_LOG, TYPE_XML_DOCUMENT, document, sizeof document - 1)),
            RESULT_OK);
  DeliverQueued();

  EXPECT_TRUE(source.CallsTo("UpdateConfig").empty());
  EXPECT_EQ(source.CallsTo("Write").size(), sourceWrites ? 1u : 0u);
  for (FakePlugin* other : {&writer, &deaf}) {
    std::vector<FakeCall> calls = other->Calls();
    ASSERT_EQ(calls.size(), 1u) << other->Filename;
    EXPECT_EQ(calls[0].Entry, "UpdateConfig");
    EXPECT_EQ(calls[0].Head, "<plugin/>");
  }
}

INSTANTIATE_TEST_SUITE_P(Dispatch, PluginConfigurationTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "SourceAcceptingWrites" : "SourceWithoutWrites");
});

// ---- the Write block ----

TEST_F(DispatchLoopTest, WriteCarriesTheEventFieldsAfterItsHeader) {
  // The writer masks row 3 with all bits, which lets an EVENT_ROUTE_8 event from PLUGIN_D reach
  // its Write. Every event field below gets its own value so that each can be found at its offset
  // in the Write block.
  FakePlugin& writer = AddPlugin(PLUGIN_A, {{3, ALL_BITS}}, ACCEPTS_WRITES);
  char data[] = "payload";
  _EventParmsIn event = Event(PLUGIN_D, EVENT_ROUTE_8, 0x00000050, data, sizeof data);
  event.Level = 33;
  event.Parameter = 0xA1B2C3D4;
  // The bytes set in Reserved32 must reappear at Reserved40 of the Write block, and Reserved48 at
  // Reserved56. The event fields sit at shifted offsets there.
  std::memset(event.Reserved32, 0x32, sizeof event.Reserved32);
  event.Reserved48[0] = 0x48;
  event.Reserved48[1] = 0x49;
  event.SyncPoint = 7;
  // Rest is filled with 0x80, 0x81, … so that a shifted or shortened copy shows up as a mismatch.
  for (std::size_t i = 0; i < sizeof event.Rest; ++i) event.Rest[i] = static_cast<uint8_t>(0x80 + i);
  ASSERT_EQ(Raise(event), RESULT_OK);
  DeliverQueued();

  std::vector<FakeCall> writes = writer.CallsTo("Write");
  ASSERT_EQ(writes.size(), 1u);
  const std::vector<uint8_t>& in = writes[0].In;
  EXPECT_EQ(WordAt(in, offsetof(_WriteParmsIn, Size)), sizeof(_WriteParmsIn));
  EXPECT_EQ(WordAt(in, offsetof(_WriteParmsIn, Version)), PARMS_VERSION);
  EXPECT_EQ(WordAt(in, offsetof(_WriteParmsIn, Reserved8)), 0u);
  // The Async byte stays 0 for delivery from the dispatch loop.
  EXPECT_EQ(in[offsetof(_WriteParmsIn, Async)], 0);
  EXPECT_EQ(WordAt(in, offsetof(_WriteParmsIn, Length)), sizeof data);
  void* copy = PointerAt(in, offsetof(_WriteParmsIn, Data));
  // The block must point to the core's copy, not to the caller's array. Head still shows all 8
  // bytes, "payload" plus its zero.
  EXPECT_NE(copy, static_cast<void*>(data));
  EXPECT_EQ(writes[0].Head, std::string("payload", sizeof data));
  EXPECT_EQ(WordAt(in, offsetof(_WriteParmsIn, Source)), PLUGIN_D);
  // A plain event carries RequestID 0.
  EXPECT_EQ(WordAt(in, offsetof(_WriteParmsIn, RequestID)), 0u);
  EXPECT_EQ(WordAt(in, offsetof(_WriteParmsIn, Kind)), EVENT_ROUTE_8);
  EXPECT_EQ(WordAt(in, offsetof(_WriteParmsIn, TypeCode)), 0x00000050u);
  EXPECT_EQ(0, std::memcmp(&in[offsetof(_WriteParmsIn, Reserved40)], event.Reserved32, sizeof event.Reserved32));
  EXPECT_EQ(WordAt(in, offsetof(_WriteParmsIn, Level)), 33u);
  EXPECT_EQ(WordAt(in, offsetof(_WriteParmsIn, Parameter)), 0xA1B2C3D4u);
  EXPECT_EQ(in[offsetof(_WriteParmsIn, Reserved56)], 0x48);
  EXPECT_EQ(in[offsetof(_WriteParmsIn, Reserved56) + 1], 0x49);
  EXPECT_EQ(in[offsetof(_WriteParmsIn, SyncPoint)], 7);
  EXPECT_EQ(0, std::memcmp(&in[offsetof(_WriteParmsIn, Rest)], event.Rest, sizeof event.Rest));

  const std::vector<uint8_t>& out = writes[0].Out;
  EXPECT_EQ(WordAt(out, offsetof(_WriteParmsOut, Size)), sizeof(_WriteParmsOut));
  EXPECT_EQ(WordAt(out, offsetof(_WriteParmsOut, Version)), PARMS_VERSION);
  EXPECT_EQ(WordAt(out, offsetof(_WriteParmsOut, Error)), 0u);
  EXPECT_EQ(WordAt(out, offsetof(_WriteParmsOut, Hold)), 0u);
}

// Null data with a length of 5 is delivered as null Data with Length 0. Although the writer
// answers Hold 1, no allocation is recorded, since there is no block to hold.
TEST_F(DispatchLoopTest, EventWithoutDataIsDeliveredAndRecordsNoHold) {
  FakePlugin& writer = AddPlugin(PLUGIN_A, {{3, ALL_BITS}}, ACCEPTS_WRITES);
  writer.Hold = 1;
  ASSERT_EQ(Raise(Event(PLUGIN_D, EVENT_ROUTE_8, 0, nullptr, 5)), RESULT_OK);
  DeliverQueued();
  std::vector<FakeCall> writes = writer.CallsTo("Write");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].Data, nullptr);
  EXPECT_EQ(writes[0].Length, 0u);
  EXPECT_EQ(Core->Allocations.Count(), 0u);
}

// ---- holds ----

struct HeldCase {
  const char* Name;
  bool Configuration;  // delivered through IOCTL_UPDATE_CONFIG rather than Write
  bool FirstHolderReleasesFirst;
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.Name; }

class HeldBlockTest : public EventBusTest, public ::testing::WithParamInterface<HeldCase> {};

// Both writers answer Hold 1. After delivery the two plugins see one shared block, which is alive
// as one heap block with two recorded holds, and it may be freed only when the second hold is
// released.
TEST_P(HeldBlockTest, IsFreedOnlyAtTheLastRelease) {
  const HeldCase& c = GetParam();
  FakePlugin& first = AddPlugin(PLUGIN_A, {{3, ALL_BITS}}, ACCEPTS_WRITES);
  FakePlugin& second = AddPlugin(PLUGIN_B, {{3, ALL_BITS}}, ACCEPTS_WRITES);
  first.Hold = 1;
  second.Hold = 1;
  std::string data(BIG_BLOCK, 'h');
  HeapWatch heap;
  _EventParmsIn event = c.Configuration ? Event(CORE_MODULE_ID, EVENT_CONFIG, TYPE_XML_DOCUMENT, data.data(), BIG_BLOCK)
                                        : Event(PLUGIN_D, EVENT_ROUTE_8, 0, data.data(), BIG_BLOCK);
  ASSERT_EQ(Raise(event), RESULT_OK);
  DeliverQueued();

  ASSERT_EQ(first.Calls().size(), 1u);
  ASSERT_EQ(second.Calls().size(), 1u);
  void* block = first.Calls()[0].Data;
  EXPECT_EQ(second.Calls()[0].Data, block);
  EXPECT_EQ(heap.BlocksAlive(1), 1);
  EXPECT_EQ(Core->Allocations.Count(), 2u);

  // The release order comes from the parameter. After the first release the block lives on with
  // one hold; after the second it is gone and the hold count is zero.
  uint32_t releasesFirst = c.FirstHolderReleasesFirst ? PLUGIN_A : PLUGIN_B;
  uint32_t releasesLast = c.FirstHolderReleasesFirst ? PLUGIN_B : PLUGIN_A;
  EXPECT_EQ(Release(releasesFirst, block), RESULT_OK);
  EXPECT_EQ(heap.BlocksAlive(1), 1);
  EXPECT_EQ(Core->Allocations.Count(), 1u);
  EXPECT_EQ(Release(releasesLast, block), RESULT_OK);
  EXPECT_EQ(heap.BlocksAlive(0), 0);
  EXPECT_EQ(Core->Allocations.Count(), 0u);
}

// Configuration is tried only in reverse order, so that the holder reached first is the one that
// releases last.
INSTANTIATE_TEST_SUITE_P(Dispatch, HeldBlockTest,
                         ::testing::Values(HeldCase{"WrittenReleasedInTableOrder", false, true},
                                           HeldCase{"WrittenReleasedInReverseOrder", false, false},
                                           HeldCase{"ConfigurationReleasedInReverseOrder", true, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

struct UnheldCase {
  const char* Name;
  int Plugins;  // writers that answer Hold 0
  uint32_t Kind;
  std::size_t Writes;
};
void PrintTo(const UnheldCase& c, std::ostream* os) { *os << c.Name; }

class UnheldBlockTest : public EventBusTest, public ::testing::WithParamInterface<UnheldCase> {};

// Writers answering Hold 0 each record, inside their Write, whether the block is alive. Once
// delivery ends, no block may remain and no hold may be recorded.
TEST_P(UnheldBlockTest, IsFreedWhenDeliveryEnds) {
  std::vector<FakePlugin*> writers;
  for (int i = 0; i < GetParam().Plugins; ++i) {
    // Plugin ids are (i+1) << 16, i.e. 0x00010000, 0x00020000, …
    writers.push_back(&AddPlugin(static_cast<uint32_t>(i + 1) << 16, {{3, ALL_BITS}}, ACCEPTS_WRITES));
  }
  std::string data(BIG_BLOCK, 'u');
  HeapWatch heap;
  std::vector<long> aliveInWrite;
  for (FakePlugin* writer : writers) {
    writer->Action = [&](const FakeCall&) { aliveInWrite.push_back(heap.BlocksAlive(1)); };
  }
  ASSERT_EQ(Raise(Event(PLUGIN_D, GetParam().Kind, 0x10, data.data(), BIG_BLOCK)), RESULT_OK);
  DeliverQueued();

  // Writes entries of 1 mean the block was alive during every Write. EVENT_ROUTE_80 matches no
  // mask and an empty table has no plugins, so both expect an empty list and still no leak.
  EXPECT_EQ(aliveInWrite, std::vector<long>(GetParam().Writes, 1));
  EXPECT_EQ(heap.BlocksAlive(0), 0);
  EXPECT_EQ(Core->Allocations.Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Dispatch, UnheldBlockTest,
                         ::testing::Values(UnheldCase{"TwoWritersHoldNothing", 2, EVENT_ROUTE_8, 2},
                                           UnheldCase{"NoPluginTakesIt", 2, EVENT_ROUTE_80, 0},
                                           UnheldCase{"EmptyPluginTable", 0, EVENT_ROUTE_8, 0}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The first writer releases the block from inside its own Write without ever holding it. The
// release must succeed, yet the block has to survive for the second writer and be freed only when
// delivery ends.
TEST_F(DispatchLoopTest, ReleaseFromInsideWriteLeavesTheBlockToTheLoop) {
  FakePlugin& releaser = AddPlugin(PLUGIN_A, {{3, ALL_BITS}}, ACCEPTS_WRITES);
  FakePlugin& next = AddPlugin(PLUGIN_B, {{3, ALL_BITS}}, ACCEPTS_WRITES);
  std::string data(BIG_BLOCK, 'r');
  HeapWatch heap;
  long aliveAfterRelease = -1;
  int32_t released = -99;
  releaser.Action = [&](const FakeCall& call) {
    released = Release(PLUGIN_A, call.Data);
    aliveAfterRelease = heap.BlocksAlive(1);
  };
  ASSERT_EQ(Raise(Event(PLUGIN_D, EVENT_ROUTE_8, 0, data.data(), BIG_BLOCK)), RESULT_OK);
  DeliverQueued();

  EXPECT_EQ(released, RESULT_OK);
  EXPECT_EQ(aliveAfterRelease, 1) << "the core's own hold keeps it";
  ASSERT_EQ(next.CallsTo("Write").size(), 1u);
  // The second writer must still read the block's 'r' bytes after the first one's release.
  EXPECT_EQ(next.CallsTo("Write")[0].Head, std::string(256, 'r'));
  EXPECT_EQ(heap.BlocksAlive(0), 0);
  EXPECT_EQ(Core->Allocations.Count(), 0u);
}

// ---- failing plugins ----

struct FailureCase {
  const char* Name;
  bool Configuration;
  int32_t Return;
  uint32_t Error;
  const char* Line;  // null: nothing is logged
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.Name; }

class FailingPluginTest : public EventBusTest, public ::testing::WithParamInterface<FailureCase> {};

// A Write or UpdateConfig that returns nonzero or sets Error yields one debug line from the core
// module. One that returns zero with no error logs nothing. Either way the next plugin is still
// called.
TEST_P(FailingPluginTest, IsLoggedAndDeliveryGoesOn) {
  const FailureCase& c = GetParam();
  FakePlugin& failing = AddPlugin(PLUGIN_A, {{3, ALL_BITS}}, ACCEPTS_WRITES);
  FakePlugin& next = AddPlugin(PLUGIN_B, {{3, ALL_BITS}}, ACCEPTS_WRITES);
  failing.Return = c.Return;
  failing.Error = c.Error;
  char data[] = "x";
  ASSERT_EQ(Raise(c.Configuration ? Event(CORE_MODULE_ID, EVENT_CONFIG, TYPE_XML_DOCUMENT, data, 1)
                                  : Event(PLUGIN_D, EVENT_ROUTE_8, 0, data, 1)),
            RESULT_OK);
  DeliverQueued();

  std::vector<LoggedLine> logged = Core->Logged();
  if (c.Line) {
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].Module, CORE_MODULE_ID);
    EXPECT_EQ(logged[0].Level, LOG_LEVEL_DEBUG);
    EXPECT_EQ(logged[0].Text, c.Line);
  } else {
    EXPECT_TRUE(logged.empty());
  }
  EXPECT_EQ(next.Calls().size(), 1u);
  // The failure line must not add an event to the queue.
  EXPECT_EQ(Queued(), 0u) << "a debug line is never queued";
}

// fake0.so is the filename of the first plugin added. A nonzero value in either the return or the
// error is enough to log, as the -2/0 and 0/7 cases show.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, FailingPluginTest,
    ::testing::Values(FailureCase{"WriteReturnsCodeAndError", false, 5, 7, "plugin fake0.so write returned 5 error 7"},
                      FailureCase{"WriteSetsOnlyError", false, 0, 7, "plugin fake0.so write returned 0 error 7"},
                      FailureCase{"WriteReturnsOnlyCode", false, -2, 0, "plugin fake0.so write returned -2 error 0"},
                      FailureCase{"WriteSucceedsQuietly", false, 0, 0, nullptr},
                      FailureCase{"UpdateConfigFails", true, 3, 9, "plugin fake0.so update config returned 3 error 9"},
                      FailureCase{"UpdateConfigSucceedsQuietly", true, 0, 0, nullptr}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- order ----

std::vector<std::string> Heads(const FakePlugin& plugin) {
  std::vector<std::string> heads;
  for (const FakeCall& call : plugin.CallsTo("Write")) heads.push_back(call.Head);
  return heads;
}

// The text's bytes become the event data, without a terminating zero.
_EventParmsIn TextEvent(const std::string& text) {
  return Event(PLUGIN_D, EVENT_ROUTE_8, 0, text.data(), static_cast<uint32_t>(text.size()));
}

// The stop is requested before the loop runs, yet DispatchLoop must still deliver all three queued
// events, in order, before it returns.
TEST_F(DispatchLoopTest, EventsQueuedBeforeAStopAreAllDeliveredInOrder) {
  FakePlugin& writer = AddPlugin(PLUGIN_A, {{3, ALL_BITS}}, ACCEPTS_WRITES);
  for (const char* text : {"one", "two", "three"}) ASSERT_EQ(Raise(TextEvent(text)), RESULT_OK);
  Core->RequestStop();
  Core->DispatchLoop();
  EXPECT_EQ(Heads(writer), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(Queued(), 0u);
}

// An event raised during the Write of "one" must go behind "two" and "three", which were already
// queued, and both plugins must see the same order.
TEST_F(DispatchLoopTest, EventRaisedInsideWriteIsDeliveredAfterThoseAlreadyQueued) {
  FakePlugin& writer = AddPlugin(PLUGIN_A, {{3, ALL_BITS}}, ACCEPTS_WRITES);
  FakePlugin& other = AddPlugin(PLUGIN_B, {{3, ALL_BITS}}, ACCEPTS_WRITES);
  writer.Action = [&](const FakeCall& call) {
    if (call.Head == "one") {
      EXPECT_EQ(Raise(TextEvent("raised inside")), RESULT_OK);
    }
  };
  for (const char* text : {"one", "two", "three"}) ASSERT_EQ(Raise(TextEvent(text)), RESULT_OK);
  StartDispatchLoop();
  // The fourth Write to the second plugin marks the end of delivery, so the loop is stopped only
  // after it.
  ASSERT_TRUE(WaitUntil([&] { return other.CallsTo("Write").size() == 4; }));
  StopDispatchLoop();
  std::vector<std::string> expected = {"one", "two", "three", "raised inside"};
  EXPECT_EQ(Heads(writer), expected);
  EXPECT_EQ(Heads(other), expected);
}

// The loop starts with an empty queue. It must wait, deliver an event raised later, and return
// when StopDispatchLoop is called.
TEST_F(DispatchLoopTest, WaitingLoopDeliversNewEventsAndEndsOnStop) {
  FakePlugin& writer = AddPlugin(PLUGIN_A, {{3, ALL_BITS}}, ACCEPTS_WRITES);
  StartDispatchLoop();
  ASSERT_EQ(Raise(TextEvent("late")), RESULT_OK);
  ASSERT_TRUE(WaitUntil([&] { return writer.CallsTo("Write").size() == 1; }));
  StopDispatchLoop();
  EXPECT_EQ(Heads(writer), std::vector<std::string>{"late"});
}

}  // namespace
}  // namespace testing_support
