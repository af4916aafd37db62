// The stream admission gate: a gated source starts at a sync point, may send
// 766 events after it, and is dropped when it overruns or memory is short.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "EventBusFixture.h"

namespace testing_support {
namespace {

constexpr uint32_t GATED_KIND = EVENT_ROUTE_1;
constexpr uint32_t GATED_TYPE = TYPE_GATED_STREAM | 0x10;

// One row of a scenario: Throttled sets the core's throttle flag for the whole step, and Count
// raises the same event that many times, each expected to answer Result. Kind and TypeCode default
// to the gated pair, so only Ungated changes them.
struct GateStep {
  uint32_t Source;
  uint8_t SyncPoint;
  bool Throttled;
  unsigned Count;  // the same event this many times, each with Result
  int32_t Result;
  uint32_t Kind = GATED_KIND;
  uint32_t TypeCode = GATED_TYPE;
};

// Sync sends one event with SyncPoint 1 and NoSync sends count events with SyncPoint 0; neither
// throttles.
GateStep Sync(int32_t result, uint32_t source = PLUGIN_A) { return GateStep{source, 1, false, 1, result}; }
GateStep NoSync(unsigned count, int32_t result, uint32_t source = PLUGIN_A) {
  return GateStep{source, 0, false, count, result};
}
GateStep Throttled(uint8_t syncPoint, int32_t result) { return GateStep{PLUGIN_A, syncPoint, true, 1, result}; }
GateStep SyncValue(uint8_t value, unsigned count, int32_t result) {
  return GateStep{PLUGIN_A, value, false, count, result};
}
// Always expects RESULT_OK, since events outside the gate are neither refused nor counted toward
// the 766.
GateStep Ungated(uint32_t kind, uint32_t typeCode, bool throttled, unsigned count) {
  GateStep step{PLUGIN_A, 0, throttled, count, RESULT_OK};
  step.Kind = kind;
  step.TypeCode = typeCode;
  return step;
}

struct GateCase {
  const char* Name;
  std::vector<GateStep> Steps;
};
// Gives gtest the case name when it prints a failing parameter.
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.Name; }

class StreamGateTest : public EventBusTest, public ::testing::WithParamInterface<GateCase> {};

// All steps run on one fixture, so gate state carries from step to step; after each step Queued
// must equal the running total of events answered RESULT_OK, so a refused event may never be
// queued.
TEST_P(StreamGateTest, StepsAnswerInTurn) {
  std::size_t accepted = 0;
  const std::vector<GateStep>& steps = GetParam().Steps;
  for (std::size_t s = 0; s < steps.size(); ++s) {
    const GateStep& step = steps[s];
    // Set on every step, so a step that is not throttled clears a flag an earlier step set.
    Core->Throttled = step.Throttled;
    _EventParmsIn event = Event(step.Source, step.Kind, step.TypeCode);
    event.SyncPoint = step.SyncPoint;
    for (unsigned i = 0; i < step.Count; ++i) {
      int32_t result = Raise(event);
      ASSERT_EQ(result, step.Result) << "step " << s << ", event " << i;
    }
    if (step.Result == RESULT_OK) accepted += step.Count;
    ASSERT_EQ(Queued(), accepted) << "only accepted events are queued, step " << s;
  }
}

// In SyncPointAdmits766EventsThenOverdue the sync point and the 766 events after it are accepted,
// the next one is overdue, and the stream is then dropped, so a plain event is not started until a
// new sync point. In SyncPointRestartsTheCount, 700 events and then a second sync point leave room
// for 766 more, not 66.
INSTANTIATE_TEST_SUITE_P(
    Dispatcher, StreamGateTest,
    ::testing::Values(
        GateCase{"FirstEventNeedsSyncPoint", {NoSync(1, RESULT_NOT_STARTED), Sync(RESULT_OK), NoSync(1, RESULT_OK)}},
        GateCase{
            "SyncPointAdmits766EventsThenOverdue",
            {NoSync(1, RESULT_NOT_STARTED), Sync(RESULT_OK), NoSync(766, RESULT_OK), NoSync(1, RESULT_SYNC_OVERDUE),
             NoSync(1, RESULT_NOT_STARTED), Sync(RESULT_OK), NoSync(1, RESULT_OK)}},
        GateCase{"SyncPointRestartsTheCount",
                 {Sync(RESULT_OK), NoSync(700, RESULT_OK), Sync(RESULT_OK), NoSync(766, RESULT_OK),
                  NoSync(1, RESULT_SYNC_OVERDUE)}},
        GateCase{"ThrottledEventDropsTheStream",
                 {Sync(RESULT_OK), NoSync(3, RESULT_OK), Throttled(0, RESULT_THROTTLED), NoSync(1, RESULT_NOT_STARTED),
                  Sync(RESULT_OK)}},
        GateCase{"ThrottledSyncPointIsNotAdmitted",
                 {Throttled(1, RESULT_THROTTLED), NoSync(1, RESULT_NOT_STARTED), Sync(RESULT_OK)}},
        GateCase{"OverrunIsReportedBeforeThrottling",
                 {Sync(RESULT_OK), NoSync(766, RESULT_OK), Throttled(0, RESULT_SYNC_OVERDUE),
                  NoSync(1, RESULT_NOT_STARTED)}},
        GateCase{"OnlySyncPointOneIsASyncPoint",
                 {SyncValue(2, 1, RESULT_NOT_STARTED), SyncValue(0xFF, 1, RESULT_NOT_STARTED),
                  SyncValue(1, 1, RESULT_OK), SyncValue(2, 766, RESULT_OK), SyncValue(0x81, 1, RESULT_SYNC_OVERDUE)}},
        GateCase{"SourcesAreAdmittedApart",
                 {Sync(RESULT_OK, PLUGIN_A), NoSync(1, RESULT_NOT_STARTED, PLUGIN_B), Sync(RESULT_OK, PLUGIN_B),
                  NoSync(766, RESULT_OK, PLUGIN_A), NoSync(1, RESULT_OK, PLUGIN_B),
                  NoSync(1, RESULT_SYNC_OVERDUE, PLUGIN_A), NoSync(1, RESULT_OK, PLUGIN_B)}},
        // The gate needs both the routing flag 0x1 and the type bit 0x1000000.
        GateCase{
            "UngatedEventsPassAndDoNotCount",
            {Ungated(EVENT_ROUTE_1, 0x10, false, 1), Ungated(EVENT_ROUTE_2, GATED_TYPE, false, 1),
             Ungated(EVENT_ROUTE_2, GATED_TYPE, true, 1), NoSync(1, RESULT_NOT_STARTED), Sync(RESULT_OK),
             NoSync(766, RESULT_OK), Ungated(EVENT_ROUTE_8, GATED_TYPE, false, 5), NoSync(1, RESULT_SYNC_OVERDUE)}}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace testing_support
