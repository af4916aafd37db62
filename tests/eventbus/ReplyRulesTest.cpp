// Replies: queued events with a RequestID, accepted only from a thread that
// serves a request event, never for a cancelled ID, and at most one reply
// block in flight per thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <string>

#include "EventBusFixture.h"
#include "eventbus/PluginThreads.h"

namespace testing_support {
namespace {

constexpr int32_t NOT_YET = -99;

// ---- who may reply ----

enum class Replier { MainThread, WorkerThread, StandingReader, RequestReader };

struct ReplierCase {
  const char* Name;
  Replier From;
  uint32_t ReplyTo;  // the request served is 4
  int32_t Result;
};
void PrintTo(const ReplierCase& c, std::ostream* os) { *os << c.Name; }

class ReplierTest : public EventBusTest, public ::testing::WithParamInterface<ReplierCase> {};

TEST_P(ReplierTest, ReplyIsAcceptedOnlyFromARequestThread) {
  const ReplierCase& c = GetParam();
  FakePlugin& plugin = AddPlugin(PLUGIN_A, {{1, ALL_BITS}}, ASYNC_READER);
  std::atomic<int32_t> result{NOT_YET};
  char answer[] = "answer";
  auto reply = [&] { result = Raise(Event(PLUGIN_A, EVENT_ROUTE_8, 0, answer, sizeof answer, c.ReplyTo)); };

  switch (c.From) {
    case Replier::MainThread:
      reply();
      break;
    case Replier::WorkerThread:
      plugin.Action = [&](const FakeCall& call) {
        if (call.Entry == "Worker") reply();
      };
      ProvideWorkerThread(Info(plugin));
      Info(plugin).WorkerThread.join();
      break;
    case Replier::StandingReader:
      plugin.Action = [&](const FakeCall& call) {
        if (call.Entry == "Read") reply();
      };
      StartAsyncReader(Info(plugin));
      Info(plugin).ReaderThread.join();
      break;
    case Replier::RequestReader:
      plugin.Action = [&](const FakeCall& call) {
        if (call.Entry == "Read") reply();
      };
      EXPECT_EQ(Raise(Event(0, EVENT_ROUTE_2, 0, nullptr, 0, 4)), RESULT_OK);
      WaitForRequestReaders();
      break;
  }

  EXPECT_EQ(result, c.Result);
  EXPECT_EQ(Queued(), c.Result == RESULT_OK ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Dispatcher, ReplierTest,
    ::testing::Values(ReplierCase{"MainThreadIsRefused", Replier::MainThread, 4, RESULT_REFUSED},
                      ReplierCase{"WorkerThreadIsRefused", Replier::WorkerThread, 4, RESULT_REFUSED},
                      ReplierCase{"StandingReaderIsRefused", Replier::StandingReader, 4, RESULT_REFUSED},
                      ReplierCase{"RequestReaderIsAccepted", Replier::RequestReader, 4, RESULT_OK},
                      ReplierCase{"RequestReaderMayAnswerAnotherRequest", Replier::RequestReader, 5, RESULT_OK}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- cancelled requests ----

struct CancelCase {
  const char* Name;
  uint32_t CancelSource;  // 0: a cancel; otherwise an ordinary queued event
  uint32_t RequestServed;
  int32_t Result;  // of the reply to request 7
};
void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.Name; }

class CancelTest : public EventBusTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelTest, ReplyToRequestSeven) {
  const CancelCase& c = GetParam();
  FakePlugin& reader = AddPlugin(PLUGIN_A, {{1, ALL_BITS}}, ASYNC_READER);
  std::atomic<int32_t> result{NOT_YET};
  char answer[] = "answer";
  reader.Action = [&](const FakeCall&) { result = Raise(Event(PLUGIN_A, EVENT_ROUTE_8, 0, answer, sizeof answer, 7)); };

  int32_t cancelled = Raise(Event(c.CancelSource, EVENT_CANCEL, 0, nullptr, 0, 7));
  if (c.CancelSource == 0) {
    EXPECT_EQ(cancelled, RESULT_OK);
  }
  EXPECT_EQ(Raise(Event(0, EVENT_ROUTE_2, 0, nullptr, 0, c.RequestServed)), RESULT_OK);
  WaitForRequestReaders();

  EXPECT_EQ(result, c.Result);
  EXPECT_EQ(Queued(), c.Result == RESULT_OK ? 1u : 0u) << "a refused reply is not queued";
}

INSTANTIATE_TEST_SUITE_P(Dispatcher, CancelTest,
                         ::testing::Values(CancelCase{"CancelledIdIsRefused", 0, 9, RESULT_REFUSED},
                                           CancelCase{"NewRequestWithTheIdTakesRepliesAgain", 0, 7, RESULT_OK},
                                           CancelCase{"CancelWithSourceCancelsNothing", PLUGIN_C, 9, RESULT_OK}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- one reply block in flight ----

// A reader that answers request 3 twice with a big block: the second reply
// has to wait until the first reply's block has been freed.
class ReplyInFlightTest : public EventBusTest {
 protected:
  void StartReplies(uint32_t routeOfReplies) {
    FakePlugin& reader = AddPlugin(PLUGIN_A, {{1, ALL_BITS}}, ASYNC_READER);
    reader.Action = [this, routeOfReplies](const FakeCall& call) {
      if (call.RequestID != 3) return;
      _EventParmsIn reply = Event(PLUGIN_A, routeOfReplies, 0, Payload.data(), BIG_BLOCK, 3);
      First = Raise(reply);
      SecondRaised = true;
      Second = Raise(reply);
    };
    ASSERT_EQ(Raise(Event(0, EVENT_ROUTE_2, 0, nullptr, 0, 3)), RESULT_OK);
    ASSERT_TRUE(WaitUntil([this] { return SecondRaised.load(); }));
    EXPECT_EQ(First, RESULT_OK);
  }

  std::string Payload = std::string(BIG_BLOCK, 'p');
  HeapWatch Heap;
  std::atomic<int32_t> First{NOT_YET};
  std::atomic<int32_t> Second{NOT_YET};
  std::atomic<bool> SecondRaised{false};
};

TEST_F(ReplyInFlightTest, SecondReplyWaitsUntilTheDispatchLoopFreesTheFirst) {
  StartReplies(EVENT_ROUTE_8);  // no plugin takes it
  PauseForAFaultToShow();
  EXPECT_EQ(Second, NOT_YET) << "the first reply's block is still queued";
  // The first reply's block, and the copy the second reply waits with.
  EXPECT_EQ(Heap.BlocksAlive(2), 2);

  StartDispatchLoop();
  ASSERT_TRUE(WaitUntil([this] { return Second != NOT_YET; }));
  EXPECT_EQ(Second, RESULT_OK);
  WaitForRequestReaders();
  StopDispatchLoop();
  EXPECT_EQ(Heap.BlocksAlive(0), 0);
}

TEST_F(ReplyInFlightTest, SecondReplyWaitsUntilTheLastHolderReleasesTheFirst) {
  FakePlugin& holder = AddPlugin(PLUGIN_B, {{8, ALL_BITS}}, ACCEPTS_WRITES);
  holder.Hold = 1;
  StartReplies(EVENT_ROUTE_400);
  StartDispatchLoop();
  ASSERT_TRUE(WaitUntil([&] { return holder.CallsTo("Write").size() == 1; }));
  void* first = holder.CallsTo("Write")[0].Data;

  // Neither the end of delivery nor a release without a block frees it.
  // The Write is seen from inside the call; delivery ends after it, when
  // the core drops its own hold and the holder's alone remains.
  EXPECT_EQ(Release(PLUGIN_B, nullptr), RESULT_OK);
  EXPECT_TRUE(WaitUntil([&] { return Core->Allocations.Count() == 1u; })) << Core->Allocations.Count();
  PauseForAFaultToShow();
  EXPECT_EQ(Second, NOT_YET);
  EXPECT_EQ(Heap.BlocksAlive(2), 2);

  EXPECT_EQ(Release(PLUGIN_B, first), RESULT_OK);
  ASSERT_TRUE(WaitUntil([this] { return Second != NOT_YET; }));
  EXPECT_EQ(Second, RESULT_OK);

  ASSERT_TRUE(WaitUntil([&] { return holder.CallsTo("Write").size() == 2; }));
  WaitForRequestReaders();
  StopDispatchLoop();
  EXPECT_EQ(Release(PLUGIN_B, holder.CallsTo("Write")[1].Data), RESULT_OK);
  EXPECT_EQ(Heap.BlocksAlive(0), 0);
  EXPECT_EQ(Core->Allocations.Count(), 0u);
}

TEST_F(EventBusTest, ReplyWithoutDataNeverWaits) {
  FakePlugin& reader = AddPlugin(PLUGIN_A, {{1, ALL_BITS}}, ASYNC_READER);
  std::atomic<int> answered{0};
  std::atomic<bool> allAccepted{true};
  char answer[] = "answer";
  reader.Action = [&](const FakeCall&) {
    // The first reply's block stays queued: no dispatch loop runs.
    for (void* data : {static_cast<void*>(answer), static_cast<void*>(nullptr), static_cast<void*>(nullptr)}) {
      if (Raise(Event(PLUGIN_A, EVENT_ROUTE_8, 0, data, data ? sizeof answer : 0, 6)) != RESULT_OK) allAccepted = false;
      ++answered;
    }
  };

  ASSERT_EQ(Raise(Event(0, EVENT_ROUTE_2, 0, nullptr, 0, 6)), RESULT_OK);
  bool done = WaitUntil([&] { return answered == 3; });
  if (!done) DeliverQueued();  // frees the reader, so that the test can end
  EXPECT_TRUE(done);
  WaitForRequestReaders();
  EXPECT_TRUE(allAccepted);
  EXPECT_EQ(Queued(), 3u);
}

}  // namespace
}  // namespace testing_support
