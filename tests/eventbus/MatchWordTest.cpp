// The two match words, and which accept mask each routing flag consults.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "EventBusFixture.h"
#include "eventbus/MatchWord.h"

namespace testing_support {
namespace {

// One type code with the word each path is expected to derive from it.
struct WordCase {
  const char* Name;
  uint32_t TypeCode;
  uint32_t RequestWord;
  uint32_t DispatchWord;
};
// Lets gtest print a failing case by its name.
void PrintTo(const WordCase& c, std::ostream* os) { *os << c.Name; }

class MatchWordTest : public ::testing::TestWithParam<WordCase> {};

TEST_P(MatchWordTest, EachPathDerivesItsOwnWord) {
  EXPECT_EQ(RequestMatchWord(GetParam().TypeCode), GetParam().RequestWord);
  EXPECT_EQ(DispatchMatchWord(GetParam().TypeCode), GetParam().DispatchWord);
}

// The expected words move bits 24 and up in opposite directions. The request word moves them down
// one, so bit 24 lands on bit 23 and AllBits gives 0x7FFFFFFF. The dispatch word moves them up
// one, so bit 31 is lost and bit 24 is left clear, as in AllBits giving 0xFEFFFFFF. Bits 0 to 23
// stay in place on both paths.
INSTANTIATE_TEST_SUITE_P(Words, MatchWordTest,
                         ::testing::Values(WordCase{"LogText", 0x01000002, 0x00800002, 0x02000002},
                                           WordCase{"XmlDocument", 0x01000010, 0x00800010, 0x02000010},
                                           WordCase{"LowBitsStay", 0x00ABCDEF, 0x00ABCDEF, 0x00ABCDEF},
                                           // The request word folds bits 23 and 24 together.
                                           WordCase{"Bit23", 0x00800000, 0x00800000, 0x00800000},
                                           WordCase{"Bit24", 0x01000000, 0x00800000, 0x02000000},
                                           WordCase{"Bit30", 0x40000000, 0x20000000, 0x80000000},
                                           WordCase{"Bit31", 0x80000000, 0x40000000, 0x00000000},
                                           WordCase{"AllBits", 0xFFFFFFFF, 0x7FFFFFFF, 0xFEFFFFFF}),
                         [](const auto& info) { return std::string(info.param.Name); });

// These are the routing flags by accept-mask index. Index 8 is 0x400, not 0x100.
constexpr uint32_t FLAGS[ACCEPT_MASK_COUNT] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x400};

// Nine plugins, plugin i with only accept mask i set: an event with routing
// flag i reaches plugin i alone, on both paths.
class RoutingFlagTest : public EventBusTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    for (int i = 0; i < ACCEPT_MASK_COUNT; ++i) {
      // Plugin i gets ID (i+1)<<16 and ALL_BITS in mask i alone, so under flag i it takes any
      // word.
      Plugins.push_back(&AddPlugin(static_cast<uint32_t>(i + 1) << 16, {{i, ALL_BITS}}, ACCEPTS_WRITES | ASYNC_READER));
    }
  }

  // Lists the calls to one entry per plugin, in table order, for comparison with OnlyAt.
  std::vector<std::size_t> CallCounts(const std::string& entry) {
    std::vector<std::size_t> counts;
    for (FakePlugin* plugin : Plugins) counts.push_back(plugin->CallsTo(entry).size());
    return counts;
  }

  std::vector<std::size_t> OnlyAt(int index) {
    std::vector<std::size_t> counts(ACCEPT_MASK_COUNT, 0);
    counts[index] = 1;
    return counts;
  }

  std::vector<FakePlugin*> Plugins;
};

TEST_P(RoutingFlagTest, FlagConsultsItsOwnMask) {
  uint32_t flag = FLAGS[GetParam()];
  // Type codes that are neither log text nor a gated stream.
  ASSERT_EQ(Raise(Event(0, flag, 0x10, nullptr, 0, 1)), RESULT_OK);
  WaitForRequestReaders();
  EXPECT_EQ(CallCounts("Read"), OnlyAt(GetParam()));

  ASSERT_EQ(Raise(Event(0x00F00000, flag, 0x10)), RESULT_OK);
  DeliverQueued();
  EXPECT_EQ(CallCounts("Write"), OnlyAt(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Routing, RoutingFlagTest, ::testing::Range(0, ACCEPT_MASK_COUNT), [](const auto& info) {
  char name[32];
  // Names each case by its flag's hex value, e.g. Flag0x400.
  std::snprintf(name, sizeof name, "Flag0x%X", FLAGS[info.param]);
  return std::string(name);
});

using DispatchWordTest = EventBusTest;

TEST_F(DispatchWordTest, LogRecordReachesWritersWhoseMaskHoldsTheDispatchWord) {
  // The dispatch word of 0x01000002 is 0x02000002. Plugin B's mask holds the type code but lacks
  // bit 25, so it gets nothing. The superset's 0x0F00000F does contain the word, and otherFlag
  // matches through mask 1, which is flag 0x2.
  FakePlugin& dispatchWord = AddPlugin(PLUGIN_A, {{6, 0x02000002}}, ACCEPTS_WRITES);
  FakePlugin& typeCodeMask = AddPlugin(PLUGIN_B, {{6, 0x01000002}}, ACCEPTS_WRITES);
  FakePlugin& noWrites = AddPlugin(PLUGIN_C, {{6, ALL_BITS}}, ASYNC_READER);
  FakePlugin& otherFlag = AddPlugin(PLUGIN_D, {{1, 0x02000002}}, ACCEPTS_WRITES);
  FakePlugin& superset = AddPlugin(0x00050000, {{6, 0x0F00000F}}, ACCEPTS_WRITES);
  FakePlugin& bothFlags = AddPlugin(0x00070000, {{1, ALL_BITS}, {6, ALL_BITS}}, ACCEPTS_WRITES);
  // Delivery runs on this thread (DeliverQueued).
  std::vector<std::string> order;
  for (FakePlugin* plugin : {&dispatchWord, &typeCodeMask, &noWrites, &otherFlag, &superset, &bothFlags}) {
    plugin->Action = [&order, plugin](const FakeCall&) { order.push_back(plugin->Filename); };
  }

  // Routing flags 0x40 and 0x2: one of them suffices.
  _EventParmsIn event = LogEvent(0x00F00000, LOG_LEVEL_WARNING, "disk almost full");
  event.Kind = EVENT_LOG | EVENT_ROUTE_2;
  ASSERT_EQ(Raise(event), RESULT_OK);
  DeliverQueued();

  EXPECT_EQ(dispatchWord.CallsTo("Write").size(), 1u);
  EXPECT_TRUE(typeCodeMask.Calls().empty());
  EXPECT_TRUE(noWrites.Calls().empty());
  EXPECT_EQ(otherFlag.CallsTo("Write").size(), 1u);
  EXPECT_EQ(superset.CallsTo("Write").size(), 1u);
  // bothFlags matches through two masks yet gets a single Write.
  EXPECT_EQ(bothFlags.CallsTo("Write").size(), 1u) << "a plugin takes an event once";
  EXPECT_EQ(order, (std::vector<std::string>{dispatchWord.Filename, otherFlag.Filename, superset.Filename,
                                             bothFlags.Filename}))
      << "in table order";
}

}  // namespace
}  // namespace testing_support
