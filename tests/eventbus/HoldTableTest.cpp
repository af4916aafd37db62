// The hold table on its own: who holds which block, and the leak report.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "eventbus/HoldTable.h"

namespace {

// One event the table raised while being destroyed, with its text copied into a std::string so
// that it can be compared after the table is gone.
struct ReportedRecord {
  uint32_t Source;
  uint32_t Kind;
  uint32_t TypeCode;
  uint32_t Level;
  std::string Text;
};

// Every report from every table in this file lands here. The fixture's constructor empties it, so
// each test sees only its own tables. Tables are destroyed only on the test's thread, so nothing
// else writes it.
std::vector<ReportedRecord> Reported;

// Stands in for the core's event entry while a table is destroyed.
int ReportInto(_EventParmsIn* in, _EventParmsOut*) {
  // Data is read as a NUL-terminated text, which is how the table is expected to pass each leak
  // line.
  Reported.push_back(
      ReportedRecord{in->Source, in->Kind, in->TypeCode, in->Level, std::string(static_cast<const char*>(in->Data))});
  return 0;
}

// Builds the expected leak line. The block is formatted with %p, as the table's line is expected
// to be. The module is given as eight uppercase hex digits, e.g. 0x00ABC000 as "00ABC000".
std::string LeakLine(const void* block, const char* module) {
  char text[128];
  std::snprintf(text, sizeof text, "address %p leaked by plugin %s", block, module);
  return text;
}

class HoldTableTest : public ::testing::Test {
 protected:
  HoldTableTest() { Reported.clear(); }

  // Addresses only; the table never touches the blocks.
  char Blocks[4] = {};
  // First and Second are distinct addresses in one array, with First the lower. That order fixes
  // the address order the destruction reports are checked in.
  void* First = &Blocks[0];
  void* Second = &Blocks[2];
};

TEST_F(HoldTableTest, UnrecordedBlockHasNoHolds) {
  HoldTable table(ReportInto);
  // DropHolds returns true once no pair is left for the block, even for a block that was never
  // added.
  EXPECT_TRUE(table.DropHolds(First, 0x00010000));
  table.AddHold(Second, 0x00010000);
  EXPECT_TRUE(table.DropHolds(First, 0x00010000));
  // Count counts pairs across all blocks, so Second's single hold gives 1.
  EXPECT_EQ(table.Count(), 1u);
  EXPECT_TRUE(table.DropHolds(Second, 0x00010000));
}

TEST_F(HoldTableTest, NullBlockRecordsNothingAndHasNoHolds) {
  HoldTable table(ReportInto);
  // A null block is ignored by AddHold, and DropHolds on null reports no holds.
  table.AddHold(nullptr, 0x00010000);
  EXPECT_EQ(table.Count(), 0u);
  table.AddHold(First, 0x00010000);
  EXPECT_TRUE(table.DropHolds(nullptr, 0x00010000));
  EXPECT_EQ(table.Count(), 1u);
  EXPECT_TRUE(table.DropHolds(First, 0x00010000));
}

TEST_F(HoldTableTest, OneDropRemovesEveryEqualPair) {
  HoldTable table(ReportInto);
  table.AddHold(First, 0x00010000);
  table.AddHold(First, 0x00010000);
  table.AddHold(First, 0x00010000);
  EXPECT_EQ(table.Count(), 3u);
  // Three equal pairs count as three, yet a single drop removes all of them.
  EXPECT_TRUE(table.DropHolds(First, 0x00010000));
  EXPECT_EQ(table.Count(), 0u);
}

TEST_F(HoldTableTest, BlockStaysHeldUntilItsLastHolderDrops) {
  HoldTable table(ReportInto);
  table.AddHold(First, CORE_MODULE_ID);
  table.AddHold(First, 0x00010000);
  table.AddHold(First, 0x00020000);
  table.AddHold(Second, 0x00020000);

  // First is held by the core, 0x00010000 and 0x00020000. Dropping 0x00020000 leaves two holders,
  // so the result is false.
  EXPECT_FALSE(table.DropHolds(First, 0x00020000));
  EXPECT_FALSE(table.DropHolds(First, 0x00030000)) << "a module that never held it changes nothing";
  // The core's own hold is dropped like any module's, and 0x00010000 still holds First.
  EXPECT_FALSE(table.DropHolds(First, CORE_MODULE_ID));
  EXPECT_EQ(table.Count(), 2u) << "the other block's hold is untouched";
  EXPECT_TRUE(table.DropHolds(First, 0x00010000));
  EXPECT_FALSE(table.DropHolds(Second, 0x00010000));
  EXPECT_TRUE(table.DropHolds(Second, 0x00020000));
  EXPECT_EQ(table.Count(), 0u);
}

TEST_F(HoldTableTest, HoldsOfManyThreadsOnOneBlockBalance) {
  HoldTable table(ReportInto);
  table.AddHold(First, CORE_MODULE_ID);
  std::vector<std::thread> threads;
  for (uint32_t module = 1; module <= 4; ++module) {
    // Each of four threads uses module i<<16 for 2000 rounds. The core's hold keeps First held, so
    // every drop on First must return false. Second's result depends on the other threads and is
    // left unchecked.
    threads.emplace_back([&table, this, module] {
      for (int i = 0; i < 2000; ++i) {
        table.AddHold(First, module << 16);
        table.AddHold(Second, module << 16);
        EXPECT_FALSE(table.DropHolds(First, module << 16)) << "the core's own hold is still there";
        table.DropHolds(Second, module << 16);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Only the core's pair remains, so every add from the threads was matched by its drop.
  EXPECT_EQ(table.Count(), 1u);
  EXPECT_TRUE(table.DropHolds(First, CORE_MODULE_ID));
}

TEST_F(HoldTableTest, DestructionReportsEveryRemainingPairInAddressOrder) {
  {
    HoldTable table(ReportInto);
    table.AddHold(Second, 0x00010000);
    table.AddHold(First, 0x00020000);
    table.AddHold(Second, 0x00ABC000);
    table.AddHold(First, 0x00020000);
    table.AddHold(First, CORE_MODULE_ID);
    EXPECT_TRUE(Reported.empty()) << "nothing is reported before destruction";
  }
  std::vector<std::string> texts;
  for (const ReportedRecord& record : Reported) {
    texts.push_back(record.Text);
    EXPECT_EQ(record.Source, CORE_MODULE_ID);
    EXPECT_EQ(record.Kind, EVENT_LOG);
    EXPECT_EQ(record.TypeCode, TYPE_LOG_TEXT);
    EXPECT_EQ(record.Level, LOG_LEVEL_DEBUG);
  }
  // Pairs come out sorted by block address, and within one block in the order they were added.
  // Both equal pairs of First appear, and the core's module prints as "80000000".
  EXPECT_EQ(texts, (std::vector<std::string>{LeakLine(First, "00020000"), LeakLine(First, "00020000"),
                                             LeakLine(First, "80000000"), LeakLine(Second, "00010000"),
                                             LeakLine(Second, "00ABC000")}));
}

TEST_F(HoldTableTest, ManyHoldersOfOneBlockKeepTheirOrderThroughDrops) {
  {
    HoldTable table(ReportInto);
    // More holders than the table keeps in place, with repeats across the
    // boundary, so that a drop compacts both parts.
    const uint32_t modules[] = {0x00010000, 0x00020000, 0x00030000, 0x00020000,
                                0x00040000, 0x00050000, 0x00020000, 0x00060000};
    for (uint32_t module : modules) table.AddHold(First, module);
    table.AddHold(Second, 0x00070000);
    EXPECT_EQ(table.Count(), 9u);
    // DropHolds takes several modules and removes every pair of each. Here that is three pairs of
    // 0x00020000 and one of 0x00040000, so 9 becomes 5.
    EXPECT_FALSE(table.DropHolds(First, 0x00020000, 0x00040000));
    EXPECT_EQ(table.Count(), 5u);
    // A holder added after the drops is reported after the survivors, as checked below.
    table.AddHold(First, 0x00080000);
  }
  std::vector<std::string> texts;
  for (const ReportedRecord& record : Reported) texts.push_back(record.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{LeakLine(First, "00010000"), LeakLine(First, "00030000"),
                                             LeakLine(First, "00050000"), LeakLine(First, "00060000"),
                                             LeakLine(First, "00080000"), LeakLine(Second, "00070000")}));
}

TEST_F(HoldTableTest, ManyBlocksHeldAtOnceAreEachTrackedApart) {
  // Blocks come and go while many others stay held, so that dropped entries
  // are reused for other blocks.
  HoldTable table(ReportInto);
  std::vector<char> blocks(20000);
  // AddHolds records one pair per module given, so each block starts with two pairs.
  for (std::size_t i = 0; i < blocks.size(); ++i) table.AddHolds(&blocks[i], CORE_MODULE_ID, 0x00010000);
  for (std::size_t i = 0; i < blocks.size(); i += 2) {
    ASSERT_FALSE(table.DropHolds(&blocks[i], 0x00010000));
    ASSERT_TRUE(table.DropHolds(&blocks[i], CORE_MODULE_ID)) << i;
  }
  // After the first loop only the odd blocks remain, 10000 of them with two pairs each, which is
  // 20000 in all.
  EXPECT_EQ(table.Count(), blocks.size());
  for (std::size_t i = 0; i < blocks.size(); i += 2) table.AddHold(&blocks[i], 0x00020000);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i % 2 == 0) {
      // Dropping modules that no longer hold the block leaves the 0x00020000 hold, so the block
      // stays held.
      ASSERT_FALSE(table.DropHolds(&blocks[i], CORE_MODULE_ID, 0x00010000)) << "held only by the third module";
      ASSERT_TRUE(table.DropHolds(&blocks[i], 0x00020000)) << i;
    } else {
      ASSERT_TRUE(table.DropHolds(&blocks[i], CORE_MODULE_ID, 0x00010000)) << i;
    }
  }
  EXPECT_EQ(table.Count(), 0u);
}

TEST_F(HoldTableTest, DestructionOfATableWithoutHoldsReportsNothing) {
  {
    HoldTable table(ReportInto);
    table.AddHold(First, 0x00010000);
    table.DropHolds(First, 0x00010000);
  }
  // A table whose every pair was dropped reports nothing when destroyed.
  EXPECT_TRUE(Reported.empty());
}

}  // namespace
