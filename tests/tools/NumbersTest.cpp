// The tools' number syntax and the plugin table read from plugins.xml, as
// plain functions.
#include <gtest/gtest.h>

#include "Numbers.h"
#include "PluginTable.h"

namespace {

// Value is checked only when Valid is true.
struct NumberCase {
  const char* Text;
  bool Valid;
  uint32_t Value;
};

void PrintTo(const NumberCase& param, std::ostream* os) { *os << '"' << param.Text << '"'; }

class NumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberTest, HexWithPrefixOrDecimalAndNothingElse) {
  // The 12345 sentinel shows that invalid text leaves the output untouched.
  uint32_t value = 12345;
  EXPECT_EQ(ParseNumber(GetParam().Text, value), GetParam().Valid);
  EXPECT_EQ(value, GetParam().Valid ? GetParam().Value : 12345u) << "left alone when invalid";
}

// "74448896" is 0x04700000 in decimal, and "04700000" reads as decimal 4700000, not octal.
// "0x00000000F" fails although its value fits, because it has nine hex digits; "4294967296" is
// 2^32, one past the range. Signs, spaces, exponents and trailing letters all fail.
INSTANTIATE_TEST_SUITE_P(
    Tools, NumberTest,
    ::testing::Values(NumberCase{"0x04700000", true, 0x04700000u}, NumberCase{"0X4aBc", true, 0x4ABCu},
                      NumberCase{"74448896", true, 74448896u}, NumberCase{"04700000", true, 4700000u},
                      NumberCase{"0", true, 0u}, NumberCase{"4294967295", true, 0xFFFFFFFFu},
                      NumberCase{"0xFFFFFFFF", true, 0xFFFFFFFFu}, NumberCase{"0x00000000F", false, 0},
                      NumberCase{"4294967296", false, 0}, NumberCase{"0x", false, 0}, NumberCase{"", false, 0},
                      NumberCase{"-1", false, 0}, NumberCase{"+1", false, 0}, NumberCase{" 1", false, 0},
                      NumberCase{"1 ", false, 0}, NumberCase{"12ab", false, 0}, NumberCase{"0x12g", false, 0},
                      NumberCase{"1e3", false, 0}, NumberCase{"99999999999", false, 0}));

TEST(Tools, SecondsAcceptDecimalFractionsOnly) {
  double seconds = -1;
  EXPECT_TRUE(ParseSeconds("2", seconds));
  EXPECT_DOUBLE_EQ(seconds, 2);
  EXPECT_TRUE(ParseSeconds("0.25", seconds));
  EXPECT_DOUBLE_EQ(seconds, 0.25);
  EXPECT_TRUE(ParseSeconds(".5", seconds));
  EXPECT_DOUBLE_EQ(seconds, 0.5);
  // "." and "1." fail while ".5" passes, so a point needs a digit after it, and hex, units and
  // signs are refused.
  for (const char* bad : {"", ".", "1.", "abc", "-1", "1s", "0x10", "1.2.3"}) {
    EXPECT_FALSE(ParseSeconds(bad, seconds)) << bad;
  }
}

// plugins.xml as the core writes it: loaded plugins after the core's own
// entry, then the failed libraries, numbered from 1, listed twice.
const char PLUGINS_XML[] =
    "<?xml ?><mDVR Delta=\"0\"><Modules>"
    "<Module ID=\"-2147483648\" Name=\"Core\" Version=\"19.03.6.152839\">"
    "<Plugin ID=\"-2147483648\" Filename=\"dvrcore\" Opened=\"1\" OpenCode=\"0\" />"
    "<Plugin ID=\"4653056\" Filename=\"Cam.SO.so\" Opened=\"1\" OpenCode=\"0\" />"
    "<Plugin ID=\"4653057\" Filename=\"shadow.so\" Opened=\"1\" OpenCode=\"-1\" />"
    "<Plugin ID=\"1\" Filename=\"one.so\" Opened=\"1\" OpenCode=\"5\" />"
    "<Library Name=\"zidave\" Filename=\"dvrparent\" Version=\"1.0\" />"
    "<Plugin ID=\"1\" Filename=\"bad.so\" Opened=\"1\" OpenCode=\"79\" />"
    "</Module>"
    "<Module ID=\"1\" Name=\"bad.so\" Version=\"bad.so: file too short\" />"
    "</Modules></mDVR>";

// -2147483648 is 0x80000000 as a signed int, the core's own ID; 4653056 is 0x00470000 and 4653057
// is 0x00470001.
TEST(Tools, PluginTableTellsLoadedFromFailedAndRoutesLikeTheCore) {
  std::optional<PluginTable> table = PluginTable::Parse(PLUGINS_XML);
  ASSERT_TRUE(table);
  // The core's entry and bad.so are left out: three loaded plugins remain.
  ASSERT_EQ(table->Loaded().size(), 3u);
  EXPECT_EQ(table->Loaded()[0].ID, 0x00470000u);
  EXPECT_EQ(table->Loaded()[1].OpenCode, -1);
  // A plugin whose ID happens to equal a failure's number stays loaded.
  EXPECT_EQ(table->Loaded()[2].Filename, "one.so");
  ASSERT_EQ(table->Failed().size(), 1u);
  EXPECT_EQ(table->Failed()[0].Filename, "bad.so");
  // The reason is the Version of the Module whose ID matches the failure's number.
  EXPECT_EQ(table->Failed()[0].Reason, "bad.so: file too short");

  // The first in table order whose ID bits 16-27 match target bits 20-31.
  ASSERT_NE(table->Owner(0x047FFFFFu), nullptr);
  // Target 0x047FFFFF has 0x047 in bits 20-31; both 0x0047xxxx plugins match, and Cam.SO.so comes
  // first in table order.
  EXPECT_EQ(table->Owner(0x047FFFFFu)->Filename, "Cam.SO.so");
  EXPECT_EQ(table->Owner(0x04800000u), nullptr);
  // 0x00012345 has 0 in bits 20-31, which matches ID 1, whose bits 16-27 are 0.
  EXPECT_EQ(table->Owner(0x00012345u)->Filename, "one.so");
  EXPECT_TRUE(table->Lists("bad.so"));
  // The core's own entry is not listed as a plugin.
  EXPECT_FALSE(table->Lists("dvrcore"));

  std::vector<std::string> lines = table->Describe();
  // Six lines: a summary, lines[1], which is not checked, the three plugins and one failure.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "plugin table: 3 loaded, 1 failed");
  EXPECT_EQ(lines[2], "  0x00470000  0x04700000-0x047FFFFF  cam.so          Cam.SO.so");
  // A nonzero OpenCode is shown after the file name.
  EXPECT_EQ(lines[3], "  0x00470001  0x04700000-0x047FFFFF  shadow          shadow.so (Open returned -1)");
  EXPECT_EQ(lines[5], "  failed: bad.so: bad.so: file too short");

  // A document that is cut off and one without mDVR Modules both give no table.
  EXPECT_FALSE(PluginTable::Parse("<?xml ?><mDVR><Modules>"));
  EXPECT_FALSE(PluginTable::Parse("<?xml ?><other />"));
}

}  // namespace
