// The throttling state machine of CheckMemory under a test clock, the limit,
// the resident size reading and the status document it publishes.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "DocumentTexts.h"
#include "RecordingCore.h"
#include "parentlink/ResidentMemory.h"

namespace {

using testing_support::ParseStatusText;
using testing_support::RecordingCore;
using testing_support::StatusText;

const char LOW_TEXT[] = "available system memory is low, throttling video";
const char OK_TEXT[] = "available system memory ok, not throttling video";

struct Reading {
  long long AtMs;
  bool Low;
};

// Readings once a second from `fromS` to `toS`, both included.
std::vector<Reading> EverySecond(int fromS, int toS, bool low) {
  std::vector<Reading> readings;
  for (int s = fromS; s <= toS; ++s) readings.push_back({s * 1000LL, low});
  return readings;
}

std::vector<Reading> Join(std::initializer_list<std::vector<Reading>> parts) {
  std::vector<Reading> readings;
  for (const auto& part : parts) readings.insert(readings.end(), part.begin(), part.end());
  std::stable_sort(readings.begin(), readings.end(),
                   [](const Reading& a, const Reading& b) { return a.AtMs < b.AtMs; });
  return readings;
}

struct ThrottlingCase {
  const char* Name;
  std::vector<Reading> Readings;
  // What the readings cause, each entry "<ms> <log text or status>".
  std::vector<std::string> Expected;
};

class ThrottlingStateTest : public ::testing::TestWithParam<ThrottlingCase> {};

TEST_P(ThrottlingStateTest, AnnouncesChangesWhenTheyHappen) {
  RecordingCore core(RecordingCore::OnTestClock());
  std::vector<std::string> seen;
  for (const Reading& reading : GetParam().Readings) {
    core.SetClock(reading.AtMs);
    core.CheckMemory(reading.Low);
    // The event bus refuses gated streams exactly while the latest reading is low.
    EXPECT_EQ(core.Throttled.load(), reading.Low) << "at " << reading.AtMs << " ms";
    std::vector<std::string> trace = core.TakeTrace();
    ASSERT_EQ(std::count(trace.begin(), trace.end(), "now"), 1) << "one clock reading per check";
    for (const std::string& entry : trace) {
      if (entry != "now") seen.push_back(std::to_string(reading.AtMs) + " " + entry);
    }
  }
  EXPECT_EQ(seen, GetParam().Expected);
}

const ThrottlingCase THROTTLING_CASES[] = {
    {"NormalReadingsOnly", EverySecond(0, 120, false), {}},
    {"LowThroughout", EverySecond(0, 200, true), {std::string("0 ") + LOW_TEXT, "0 status 1"}},
    // The hold-off counts from the last low reading, not from the first
    // normal one; a reading a millisecond early changes nothing.
    {"LowFiveSecondsThenNormal",
     Join({EverySecond(0, 4, true), EverySecond(5, 70, false), {{63999, false}}}),
     {std::string("0 ") + LOW_TEXT, "0 status 1", std::string("64000 ") + OK_TEXT, "64000 status 0"}},
    // Low again within the minute: no second start, and the minute restarts.
    {"LowNormalThirtySecondsLowAgain",
     Join({EverySecond(0, 2, true), EverySecond(3, 32, false), EverySecond(33, 35, true), EverySecond(36, 100, false)}),
     {std::string("0 ") + LOW_TEXT, "0 status 1", std::string("95000 ") + OK_TEXT, "95000 status 0"}},
    // Throttling ends on the first reading after the minute, however late.
    {"SparseReadings",
     {{0, true}, {59999, false}, {120000, false}, {180000, false}},
     {std::string("0 ") + LOW_TEXT, "0 status 1", std::string("120000 ") + OK_TEXT, "120000 status 0"}},
    // Once ended, a new low reading starts a new throttled period.
    {"ThrottlesAgainAfterEnding",
     Join({EverySecond(0, 0, true), EverySecond(1, 60, false), EverySecond(61, 62, true)}),
     {std::string("0 ") + LOW_TEXT, "0 status 1", std::string("60000 ") + OK_TEXT, "60000 status 0",
      std::string("61000 ") + LOW_TEXT, "61000 status 1"}},
};

INSTANTIATE_TEST_SUITE_P(Readings, ThrottlingStateTest, ::testing::ValuesIn(THROTTLING_CASES),
                         [](const ::testing::TestParamInfo<ThrottlingCase>& info) { return info.param.Name; });

struct LimitCase {
  const char* Name;
  uint64_t Resident;
  bool Low;
};

class MemoryLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(MemoryLimitTest, OnlyMoreThanTheLimitIsLow) { EXPECT_EQ(IsMemoryLow(GetParam().Resident), GetParam().Low); }

const LimitCase LIMIT_CASES[] = {
    {"Unreadable", 0, false},
    {"ExactlyTheLimit", 199229440, false},
    {"OneByteAbove", 199229441, true},
    {"FiveGiB", 5ULL << 30, true},
    // Cut to 32 bits this would read as 100 MiB.
    {"FourGiBAndHundredMiB", (4ULL << 30) + (100ULL << 20), true},
};

INSTANTIATE_TEST_SUITE_P(Sizes, MemoryLimitTest, ::testing::ValuesIn(LIMIT_CASES),
                         [](const ::testing::TestParamInfo<LimitCase>& info) { return info.param.Name; });

TEST(ResidentBytesTest, GrowsByTheMemoryTouched) {
  constexpr std::size_t SIZE = 64u << 20;
  uint64_t before = ResidentBytes();
  ASSERT_GT(before, 0u);
  // Mapped rather than allocated, so that it is returned at once: an
  // allocator's quarantine would keep this process large for later tests.
  void* mapped = mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* block = static_cast<volatile char*>(mapped);
  for (std::size_t i = 0; i < SIZE; i += 4096) block[i] = 1;
  uint64_t after = ResidentBytes();
  munmap(mapped, SIZE);
  // Bytes, not pages: touching 64 MiB adds nearly that much.
  EXPECT_GE(after - before, uint64_t(60) << 20) << "before " << before << " after " << after;
  // Sanitizer shadow memory may double it, but no more.
  EXPECT_LT(after - before, uint64_t(512) << 20) << "before " << before << " after " << after;
}

// The real status document, as queued for the dispatch loop.
struct QueuedDocument {
  uint32_t Kind;
  uint32_t TypeCode;
  uint32_t Source;
  std::string Text;
};

std::vector<QueuedDocument> QueuedDocuments(RecordingCore& core) {
  std::vector<QueuedDocument> documents;
  locks::MutexLock lock(core.QueueMutex);
  for (const _EventParmsIn& record : core.EventQueue) {
    if (record.TypeCode != TYPE_XML_DOCUMENT) continue;
    documents.push_back({record.Kind, record.TypeCode, record.Source,
                         std::string(static_cast<const char*>(record.Data), record.Length)});
  }
  return documents;
}

TEST(StatusDocumentTest, StartAndEndOfThrottlingQueueTheStatusDocument) {
  RecordingCore core(RecordingCore::OnTestClock());
  core.RealStatus = true;
  time_t before = time(nullptr);
  core.SetClock(0);
  core.CheckMemory(true);
  core.SetClock(60000);
  core.CheckMemory(false);
  time_t after = time(nullptr);

  std::vector<QueuedDocument> documents = QueuedDocuments(core);
  ASSERT_EQ(documents.size(), 2u);
  const int throttling[] = {1, 0};
  for (std::size_t i = 0; i < documents.size(); ++i) {
    SCOPED_TRACE(documents[i].Text);
    EXPECT_EQ(documents[i].Kind, EVENT_STATUS);
    EXPECT_EQ(documents[i].Source, CORE_MODULE_ID);
    StatusText status = ParseStatusText(documents[i].Text);
    ASSERT_TRUE(status.Valid);
    EXPECT_EQ(status.Throttling, throttling[i]);
    EXPECT_GE(status.Time, before);
    EXPECT_LE(status.Time, after);
  }
}

}  // namespace
