// Request events: handed at once to the reader plugins, each on a thread of
// its own with a copy of its own, and never to a plugin being unloaded.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <ostream>
#include <string>

#include "EventBusFixture.h"

namespace testing_support {
namespace {

using RequestEventTest = EventBusTest;

// Copies four bytes starting at offset, so the read needs no alignment; offset plus four must lie
// within block, and the word comes out in host byte order.
uint32_t WordAt(const std::vector<uint8_t>& block, std::size_t offset) {
  uint32_t word;
  std::memcpy(&word, block.data() + offset, sizeof word);
  return word;
}

TEST_F(RequestEventTest, ReachesEachReaderWhoseMaskHoldsTheRequestWordWithACopyOfItsOwn) {
  // 0x1000002 gives the request word 0x00800002; 0x1000002 itself is the
  // type code, not the word, and a plugin without a reader gets nothing.
  FakePlugin& scribbler = AddPlugin(PLUGIN_A, {{6, 0x00800002}}, ASYNC_READER);
  FakePlugin& observer = AddPlugin(PLUGIN_B, {{6, 0x00800002}}, ASYNC_READER | ACCEPTS_WRITES);
  FakePlugin& typeCodeMask = AddPlugin(PLUGIN_C, {{6, 0x01000002}}, ASYNC_READER | ACCEPTS_WRITES);
  FakePlugin& noReader = AddPlugin(PLUGIN_D, {{6, ALL_BITS}}, ACCEPTS_WRITES);

  // Both readers stay inside Read until the observer has looked, so that
  // their copies and threads exist side by side.
  std::promise<void> scribbled;
  std::promise<void> looked;
  std::shared_future<void> scribbledDone = scribbled.get_future().share();
  std::shared_future<void> lookedDone = looked.get_future().share();
  std::string observed;
  // Fills its own copy with X before signalling; if that write reached the observer's copy,
  // observed would hold X bytes instead of the original text.
  scribbler.Action = [&](const FakeCall& call) {
    std::memset(call.Data, 'X', call.Length);
    scribbled.set_value();
    lookedDone.wait_for(std::chrono::seconds(10));
  };
  // If the scribble is not signalled within ten seconds, observed stays empty and the later check
  // fails rather than hanging; looked is set either way, so the scribbler is always released.
  observer.Action = [&](const FakeCall& call) {
    if (scribbledDone.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
      observed.assign(static_cast<const char*>(call.Data), call.Length);
    }
    looked.set_value();
  };

  // sizeof data is 9, the eight letters plus the terminating zero, so every read expects Length 9
  // and a nine-byte Head; the final 9 passed to Event is the request ID checked as RequestID.
  char data[] = "original";
  EXPECT_EQ(Raise(Event(0, EVENT_LOG, TYPE_LOG_TEXT, data, sizeof data, 9)), RESULT_OK);
  // The checks below read calls recorded on the reader threads, so they come only after waiting
  // for those readers.
  WaitForRequestReaders();

  EXPECT_EQ(std::string(data), "original") << "the raiser's buffer is untouched";
  EXPECT_EQ(observed, std::string("original", sizeof data)) << "another reader's scribbles don't reach this copy";
  EXPECT_TRUE(typeCodeMask.Calls().empty());
  EXPECT_TRUE(noReader.Calls().empty());
  EXPECT_EQ(Queued(), 0u) << "a request is never queued";
  EXPECT_TRUE(Core->Logged().empty()) << "a request is not a log record, whatever its kind";

  std::vector<FakeCall> reads = scribbler.CallsTo("Read");
  std::vector<FakeCall> others = observer.CallsTo("Read");
  ASSERT_EQ(reads.size(), 1u);
  ASSERT_EQ(others.size(), 1u);
  // Both reads are gathered so the loop checks each reader's parameter blocks alike.
  reads.push_back(others[0]);
  for (const FakeCall& read : reads) {
    // The In block must carry its own struct size, PARMS_VERSION, a zero Reserved8 word and an
    // Async byte of 1.
    EXPECT_EQ(WordAt(read.In, offsetof(_ReadParmsIn, Size)), sizeof(_ReadParmsIn));
    EXPECT_EQ(WordAt(read.In, offsetof(_ReadParmsIn, Version)), PARMS_VERSION);
    EXPECT_EQ(WordAt(read.In, offsetof(_ReadParmsIn, Reserved8)), 0u);
    EXPECT_EQ(read.In[offsetof(_ReadParmsIn, Async)], 1);
    EXPECT_EQ(read.Length, sizeof data);
    EXPECT_EQ(read.RequestID, 9u);
    // Head must read original even for the scribbler, which overwrote its copy inside Action, so
    // Head reflects the data as Read was entered.
    EXPECT_EQ(read.Head, std::string("original", sizeof data));
    // Each reader gets data at an address other than the raiser's buffer and runs on a thread
    // other than the raising one.
    EXPECT_NE(read.Data, static_cast<void*>(data));
    EXPECT_NE(read.Thread, std::this_thread::get_id());
    EXPECT_EQ(WordAt(read.Out, offsetof(_ReadParmsOut, Size)), sizeof(_ReadParmsOut));
    EXPECT_EQ(WordAt(read.Out, offsetof(_ReadParmsOut, Version)), PARMS_VERSION);
  }
  // The two readers must share neither a copy nor a thread.
  EXPECT_NE(reads[0].Data, reads[1].Data);
  EXPECT_NE(reads[0].Thread, reads[1].Thread);
}

struct RequestDataCase {
  const char* Name;
  bool WithData;
  uint32_t Length;
};
void PrintTo(const RequestDataCase& c, std::ostream* os) { *os << c.Name; }

class RequestDataTest : public EventBusTest, public ::testing::WithParamInterface<RequestDataCase> {};

// With null data and length 4, or with data and length 0, the reader gets no data pointer, yet
// Length is passed on as raised, 4 or 0.
TEST_P(RequestDataTest, RequestWithoutDataGivesNoCopyAndKeepsLength) {
  FakePlugin& reader = AddPlugin(PLUGIN_A, {{1, ALL_BITS}}, ASYNC_READER);
  char data[] = "abc";
  EXPECT_EQ(Raise(Event(0, EVENT_ROUTE_2, 0, GetParam().WithData ? data : nullptr, GetParam().Length, 4)), RESULT_OK);
  WaitForRequestReaders();
  std::vector<FakeCall> reads = reader.CallsTo("Read");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].Data, nullptr);
  EXPECT_EQ(reads[0].Length, GetParam().Length);
  EXPECT_EQ(reads[0].RequestID, 4u);
}

// Each case's Name becomes the test name suffix, so names must stay unique and be valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(Dispatcher, RequestDataTest,
                         ::testing::Values(RequestDataCase{"NullDataWithLength", false, 4},
                                           RequestDataCase{"DataWithZeroLength", true, 0}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(RequestEventTest, CopyLivesExactlyAsLongAsRead) {
  FakePlugin& reader = AddPlugin(PLUGIN_A, {{1, ALL_BITS}}, ASYNC_READER);
  std::string data(BIG_BLOCK, 'r');
  HeapWatch heap;
  // Stays -1 if Read never runs, so the first check then fails.
  long aliveInRead = -1;
  reader.Action = [&](const FakeCall&) { aliveInRead = heap.BlocksAlive(1); };

  EXPECT_EQ(Raise(Event(0, EVENT_ROUTE_2, 0, data.data(), BIG_BLOCK, 1)), RESULT_OK);
  WaitForRequestReaders();

  // One watched block is alive inside Read, and none once the reader has returned.
  EXPECT_EQ(aliveInRead, 1);
  EXPECT_EQ(heap.BlocksAlive(0), 0);
}

TEST_F(RequestEventTest, IsStillDeliveredAfterAStop) {
  FakePlugin& reader = AddPlugin(PLUGIN_A, {{1, ALL_BITS}}, ASYNC_READER);
  Core->RequestStop();
  EXPECT_EQ(Raise(Event(0, EVENT_ROUTE_2, 0, nullptr, 0, 2)), RESULT_OK);
  WaitForRequestReaders();
  EXPECT_EQ(reader.CallsTo("Read").size(), 1u);
}

TEST_F(RequestEventTest, PluginBeingUnloadedGetsNoNewReader) {
  FakePlugin& unloading = AddPlugin(PLUGIN_A, {{1, ALL_BITS}}, ASYNC_READER);
  FakePlugin& staying = AddPlugin(PLUGIN_B, {{1, ALL_BITS}}, ASYNC_READER);
  // Closes the plugin's request-reader set and waits, as an unload does; a request raised
  // afterwards must pass this plugin by.
  Info(unloading).RequestReaders->CloseAndWait();

  EXPECT_EQ(Raise(Event(0, EVENT_ROUTE_2, 0, nullptr, 0, 2)), RESULT_OK);
  WaitForRequestReaders();

  EXPECT_TRUE(unloading.Calls().empty());
  EXPECT_EQ(staying.CallsTo("Read").size(), 1u);
}

TEST_F(RequestEventTest, UnloadWaitsUntilEveryReaderHasLeftRead) {
  FakePlugin& reader = AddPlugin(PLUGIN_A, {{1, ALL_BITS}}, ASYNC_READER);
  // Reader threads and the unloader thread append concurrently, so order is guarded by a mutex.
  std::mutex orderMutex;
  std::vector<std::string> order;
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(orderMutex);
    order.push_back(what);
  };
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> inside{0};
  reader.Action = [&](const FakeCall& call) {
    ++inside;
    released.wait();
    note("left read " + std::to_string(call.RequestID));
  };

  EXPECT_EQ(Raise(Event(0, EVENT_ROUTE_2, 0, nullptr, 0, 1)), RESULT_OK);
  EXPECT_EQ(Raise(Event(0, EVENT_ROUTE_2, 0, nullptr, 0, 2)), RESULT_OK);
  // Both reads must be held inside Read before the unload starts, or the order would not test the
  // waiting.
  ASSERT_TRUE(WaitUntil([&] { return inside == 2; }));

  std::thread unloader([&] {
    Info(reader).RequestReaders->CloseAndWait();
    note("unload");
  });
  // Gives an unload that did not wait time to note itself before the readers are released.
  PauseForAFaultToShow();
  go.set_value();
  unloader.join();

  // Two leaves and the unload make three entries, with the unload last.
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order.back(), "unload");
}

}  // namespace
}  // namespace testing_support
