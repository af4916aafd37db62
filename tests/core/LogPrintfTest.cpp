// LogPrintf builds the log record and hands it to the event entry it is
// given; here that entry is a function of the test that keeps what it saw.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/Logging.h"

namespace {

struct Captured {
  std::vector<uint8_t> In;  // the record's bytes, padding included
  std::string Text;         // Data, read while the call lasted
  _EventParmsOut Out;
};

std::vector<Captured> Calls;
constexpr int ENTRY_RESULT = 42;

int Capture(_EventParmsIn* in, _EventParmsOut* out) {
  Captured call;
  const auto* bytes = reinterpret_cast<const uint8_t*>(in);
  call.In.assign(bytes, bytes + sizeof *in);
  call.Text = in->Data ? static_cast<const char*>(in->Data) : "";
  call.Out = *out;
  Calls.push_back(call);
  return ENTRY_RESULT;
}

template <typename T>
T FieldAt(const std::vector<uint8_t>& bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

class LogPrintfTest : public ::testing::Test {
 protected:
  void SetUp() override { Calls.clear(); }
};

TEST_F(LogPrintfTest, RecordCarriesEveryFieldAndNothingElse) {
  EXPECT_EQ(LogPrintf(0x00120000, Capture, 77, "%s %d", "seven", 7), ENTRY_RESULT);
  ASSERT_EQ(Calls.size(), 1u);
  const Captured& call = Calls[0];
  std::vector<uint8_t> in = call.In;

  EXPECT_EQ(FieldAt<uint32_t>(in, offsetof(_EventParmsIn, Size)), sizeof(_EventParmsIn));
  EXPECT_EQ(FieldAt<uint32_t>(in, offsetof(_EventParmsIn, Version)), 1u);
  EXPECT_EQ(FieldAt<uint32_t>(in, offsetof(_EventParmsIn, Length)), 8u);  // "seven 7" and its NUL
  EXPECT_NE(FieldAt<void*>(in, offsetof(_EventParmsIn, Data)), nullptr);
  EXPECT_EQ(call.Text, "seven 7");
  EXPECT_EQ(FieldAt<uint32_t>(in, offsetof(_EventParmsIn, Source)), 0x00120000u);
  EXPECT_EQ(FieldAt<uint32_t>(in, offsetof(_EventParmsIn, Kind)), 0x40u);
  EXPECT_EQ(FieldAt<uint32_t>(in, offsetof(_EventParmsIn, TypeCode)), 0x1000002u);
  EXPECT_EQ(FieldAt<uint32_t>(in, offsetof(_EventParmsIn, Level)), 77u);

  // Blank out the fields above: what is left, padding included, is zero.
  for (std::size_t offset :
       {offsetof(_EventParmsIn, Size), offsetof(_EventParmsIn, Version), offsetof(_EventParmsIn, Length),
        offsetof(_EventParmsIn, Source), offsetof(_EventParmsIn, Kind), offsetof(_EventParmsIn, TypeCode),
        offsetof(_EventParmsIn, Level)}) {
    std::memset(in.data() + offset, 0, sizeof(uint32_t));
  }
  std::memset(in.data() + offsetof(_EventParmsIn, Data), 0, sizeof(void*));
  EXPECT_EQ(in, std::vector<uint8_t>(sizeof(_EventParmsIn), 0));

  EXPECT_EQ(call.Out.Size, sizeof(_EventParmsOut));
  EXPECT_EQ(call.Out.Version, 1u);
  EXPECT_EQ(call.Out.Result, 0);
}

TEST_F(LogPrintfTest, NullEntryReturnsZero) {
  EXPECT_EQ(LogPrintf(CORE_MODULE_ID, nullptr, LOG_LEVEL_ERROR, "%s", "nowhere to go"), 0);
  EXPECT_TRUE(Calls.empty());
}

struct LengthCase {
  const char* Name;
  std::size_t Length;  // of the formatted message
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.Name; }

class LogPrintfLengthTest : public LogPrintfTest, public ::testing::WithParamInterface<LengthCase> {};

// Messages of up to 511 characters pass whole; longer ones are cut to 511.
TEST_P(LogPrintfLengthTest, CutsMessageTo511Characters) {
  std::string message;
  for (std::size_t i = 0; i < GetParam().Length; ++i) message.push_back(static_cast<char>('a' + i % 26));
  LogPrintf(CORE_MODULE_ID, Capture, LOG_LEVEL_WARNING, "%s", message.c_str());
  ASSERT_EQ(Calls.size(), 1u);
  std::string expected = message.substr(0, 511);
  EXPECT_EQ(Calls[0].Text, expected);
  EXPECT_EQ(FieldAt<uint32_t>(Calls[0].In, offsetof(_EventParmsIn, Length)), expected.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(LogPrintf, LogPrintfLengthTest,
                         ::testing::Values(LengthCase{"Empty", 0}, LengthCase{"Short", 12}, LengthCase{"JustFits", 511},
                                           LengthCase{"OneOver", 512}, LengthCase{"SixHundred", 600},
                                           LengthCase{"FarOver", 5000}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The cut applies to what the format expands to, not to the format text.
TEST_F(LogPrintfTest, CutsExpandedFormat) {
  LogPrintf(CORE_MODULE_ID, Capture, LOG_LEVEL_INFO, "%0600d", 7);
  ASSERT_EQ(Calls.size(), 1u);
  EXPECT_EQ(Calls[0].Text, std::string(511, '0'));
}

}  // namespace
