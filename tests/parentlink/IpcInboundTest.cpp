// Packets from the parent, through a real socket into the real core: the
// identity, routing to plugins, framing across and within messages, and
// what becomes of bad lengths and cut messages.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Builders.h"
#include "CleanStop.h"
#include "CoreInstall.h"
#include "ProbeCalls.h"
#include "Waits.h"

using namespace testing_support;

namespace {

constexpr uint32_t ECHO_ID = 0x00470000;
constexpr uint32_t ECHO_TARGET = ECHO_ID << 4;
constexpr uint32_t LISTENER_ID = 0x00500000;
constexpr int LONG_MS = 20000;

const char BAD_LENGTH[] = "bad ipc packet length";
const char HANDLED_LOG[] = "log 50 1 packet handled";
const char HANDLED[] = "packet handled";

// A bare header for the echo plugin announcing `length`.
Bytes Header(uint32_t length) {
  Bytes bytes(IPC_HEADER_SIZE);
  IpcHeader header = {length, ECHO_TARGET, 5, 0};
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

// The digit of the ANSI colour that starts the console line containing
// `needle`, or 0 when there is none.
char LineColour(const std::string& text, const std::string& needle) {
  std::size_t at = text.find(needle);
  if (at == std::string::npos) return 0;
  std::size_t start = text.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  if (text.compare(start, 3, "\033[3") != 0 || start + 3 >= text.size()) return 0;
  return text[start + 3];
}

// A core with an echoing plugin and a log listener, started with its identity.
class ParentPacketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every packet the echo plugin handles also leaves a console line.
    Install.AddProbe("echo.so", {{"id", std::to_string(ECHO_ID)}, {"ipc.echo", "1"}, {"ipc.run", HANDLED_LOG}});
    Install.AddProbe("listen.so", ListenerConfig(LISTENER_ID));
    Run = std::make_unique<CoreRun>(Install);
    ASSERT_TRUE(Run->Started());
  }

  // Whatever a test sent, the core goes on to a clean stop.
  void TearDown() override {
    if (Run) ExpectCleanStop(*Run);
  }

  // The next message from the core.
  Bytes NextMessage() {
    auto message = Run->Parent().Receive(LONG_MS);
    return message ? *message : Bytes();
  }

  std::vector<ProbeCall> EchoPackets() { return IpcCalls(Install, "echo.so"); }

  CoreInstall Install;
  std::unique_ptr<CoreRun> Run;
};

TEST_F(ParentPacketTest, IoctlCarriesThePacketInPlace) {
  Bytes packet = Packet(ECHO_TARGET | 0x12345, 0x77, "payload");
  ASSERT_TRUE(Run->Parent().SendRaw(packet.data(), packet.size()));
  ASSERT_EQ(NextMessage(), packet);

  std::vector<ProbeCall> calls = EchoPackets();
  ASSERT_EQ(calls.size(), 1u);
  const ProbeCall& call = calls[0];
  EXPECT_EQ(call.Bytes("data"), packet);
  // _IoctlParmsIn: Size, Version, Code, then the inner block {16, 1, Length}.
  EXPECT_EQ(call.WordAt("raw", 0), sizeof(_IoctlParmsIn));
  EXPECT_EQ(call.WordAt("raw", 4), PARMS_VERSION);
  EXPECT_EQ(call.WordAt("raw", 8), IOCTL_IPC_PACKET);
  EXPECT_EQ(call.WordAt("raw", 12), 16u);
  EXPECT_EQ(call.WordAt("raw", 16), PARMS_VERSION);
  EXPECT_EQ(call.WordAt("raw", 20), packet.size());
  // _IoctlParmsOut as the plugin finds it: Code echoed, Error and Hold 0.
  EXPECT_EQ(call.WordAt("out", 0), sizeof(_IoctlParmsOut));
  EXPECT_EQ(call.WordAt("out", 4), PARMS_VERSION);
  EXPECT_EQ(call.WordAt("out", 8), IOCTL_IPC_PACKET);
  EXPECT_EQ(call.WordAt("out", 12), 0u);
  EXPECT_EQ(call.WordAt("out", 16), 0u);
  EXPECT_EQ(call.WordAt("out", 20), 8u);
  EXPECT_EQ(call.WordAt("out", 24), PARMS_VERSION);
}

TEST_F(ParentPacketTest, TwoPacketsInOneMessageAreHandledInOrder) {
  Bytes first = Packet(ECHO_TARGET, 5, "first");
  Bytes second = Packet(ECHO_TARGET, 6, "second one");
  Bytes message = Join({first, second});
  ASSERT_TRUE(Run->Parent().SendRaw(message.data(), message.size()));

  EXPECT_EQ(NextMessage(), first);
  EXPECT_EQ(NextMessage(), second);
  std::vector<ProbeCall> calls = EchoPackets();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Bytes("data"), first);
  EXPECT_EQ(calls[1].Bytes("data"), second);
}

TEST_F(ParentPacketTest, PacketSplitOverThreeMessagesIsHandledOnceWhole) {
  Bytes packet = PatternPacket(ECHO_TARGET, 5, 300);
  // A partial header, the rest of the header with some payload, the tail.
  for (const Bytes& part : {Slice(packet, 0, 10), Slice(packet, 10, 50), Slice(packet, 60, 240)}) {
    ASSERT_TRUE(Run->Parent().SendRaw(part.data(), part.size()));
  }
  EXPECT_EQ(NextMessage(), packet);
  std::vector<ProbeCall> calls = EchoPackets();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Number("Length"), 300);
  EXPECT_EQ(calls[0].Bytes("data"), packet);
}

TEST_F(ParentPacketTest, BurstOfManyMessagesIsFramedWholeAndInOrder) {
  // More messages than the core reads in one turn, sent back to back, with
  // packets of lengths that are not multiples of 8 cut across messages at
  // every place.
  std::vector<Bytes> packets;
  for (int i = 0; i < 150; ++i) {
    packets.push_back(Packet(ECHO_TARGET, 5, "packet " + std::to_string(i) + std::string(i * 37 % 300, 'x')));
  }
  Bytes all = Join(packets);
  for (std::size_t at = 0; at < all.size(); at += 97) {
    Bytes part = Slice(all, at, std::min<std::size_t>(97, all.size() - at));
    ASSERT_TRUE(Run->Parent().SendRaw(part.data(), part.size()));
  }
  for (const Bytes& packet : packets) ASSERT_EQ(NextMessage(), packet);
  std::vector<ProbeCall> calls = EchoPackets();
  ASSERT_EQ(calls.size(), packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(calls[i].Bytes("data"), packets[i]) << i;
}

TEST_F(ParentPacketTest, LargestPacketIsAccepted) {
  Bytes packet = PatternPacket(ECHO_TARGET, 5, IPC_MAX_PACKET);
  ASSERT_TRUE(Run->Parent().SendRaw(packet.data(), packet.size()));
  EXPECT_EQ(NextMessage(), packet);
  std::vector<ProbeCall> calls = EchoPackets();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Bytes("data"), packet);
  ASSERT_EQ(WaitForLines(Run->Out(), HANDLED, 1, LONG_MS), 1u);
  EXPECT_EQ(CountLines(Run->Out().Lines(), BAD_LENGTH), 0u);
}

// Bytes that must be thrown away, then a good packet that must still arrive.
struct DiscardCase {
  const char* Name;
  std::vector<Bytes> Messages;   // each sent as one message
  std::vector<Bytes> Survivors;  // packets handled before the discard
};

void PrintTo(const DiscardCase& param, std::ostream* os) { *os << param.Name; }

class DiscardTest : public ParentPacketTest, public ::testing::WithParamInterface<DiscardCase> {};

TEST_P(DiscardTest, WarnsDiscardsAndKeepsReceiving) {
  for (const Bytes& message : GetParam().Messages) {
    ASSERT_TRUE(Run->Parent().SendRaw(message.data(), message.size()));
  }
  Bytes good = Packet(ECHO_TARGET, 5, "still here");
  ASSERT_TRUE(Run->Parent().SendRaw(good.data(), good.size()));

  // Echoes come in handling order: the survivors, then the good packet.
  std::vector<Bytes> expected = GetParam().Survivors;
  expected.push_back(good);
  for (const Bytes& packet : expected) EXPECT_EQ(NextMessage(), packet);
  ASSERT_EQ(WaitForLines(Run->Out(), HANDLED, expected.size(), LONG_MS), expected.size());

  std::vector<ProbeCall> calls = EchoPackets();
  ASSERT_EQ(calls.size(), expected.size());
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].Bytes("data"), expected[i]) << "packet " << i;
  EXPECT_EQ(CountLines(Run->Out().Lines(), BAD_LENGTH), 1u);
  EXPECT_EQ(LoggedLevels(Install, "listen.so", BAD_LENGTH, 1, LONG_MS), std::vector<long long>{LOG_LEVEL_WARNING});
}

std::vector<DiscardCase> DiscardCases() {
  Bytes before = Packet(ECHO_TARGET, 5, "before");
  Bytes behind = Packet(ECHO_TARGET, 5, "behind");
  Bytes big = PatternPacket(ECHO_TARGET, 5, 1000);
  return {
      DiscardCase{"OversizedHeaderAlone", {Header(IPC_MAX_PACKET + 1)}, {}},
      DiscardCase{"OversizedTakesPacketsBehindIt", {Join({Header(IPC_MAX_PACKET + 1), behind})}, {}},
      DiscardCase{"OversizedLeavesPacketsBeforeIt", {Join({before, Header(IPC_MAX_PACKET + 1), behind})}, {before}},
      // Judged once the header is whole: the next message starts afresh.
      DiscardCase{"OversizedJudgedBeforeItsPayload", {Header(0xFFFFFFFF), behind}, {behind}},
      DiscardCase{"ZeroLength", {Join({Header(0), behind})}, {}},
      DiscardCase{"LengthBelowHeader", {Join({before, Header(IPC_HEADER_SIZE - 1), behind})}, {before}},
      // Cut by the socket: even a good packet at its front is lost.
      DiscardCase{"MessageLongerThanBuffer", {Join({PatternPacket(ECHO_TARGET, 5, IPC_MAX_PACKET), behind})}, {}},
      DiscardCase{"MessageLongerThanRoomLeft",
                  {Slice(big, 0, 40), Join({Slice(big, 40, 960), PatternPacket(ECHO_TARGET, 5, 64540)})},
                  {}},
  };
}

INSTANTIATE_TEST_SUITE_P(ParentPackets, DiscardTest, ::testing::ValuesIn(DiscardCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// What the plugin's IOCTL answers, and whether the core then complains.
struct IoctlFailureCase {
  const char* Name;
  int Return;
  int Error;
  bool Logged;
};

void PrintTo(const IoctlFailureCase& param, std::ostream* os) { *os << param.Name; }

class IoctlFailureTest : public ::testing::TestWithParam<IoctlFailureCase> {};

TEST_P(IoctlFailureTest, LogsAtDebugLevelAndGoesOn) {
  CoreInstall install;
  install.AddProbe("fail.so", {{"id", "0x00510000"},
                               {"ipc.return", std::to_string(GetParam().Return)},
                               {"ipc.error", std::to_string(GetParam().Error)}});
  install.AddProbe("echo.so", {{"id", std::to_string(ECHO_ID)}, {"ipc.echo", "1"}, {"ipc.run", HANDLED_LOG}});
  CoreRun run(install);
  ASSERT_TRUE(run.Started());

  Bytes packet = Packet(0x05100000, 5, "x");
  Bytes after = Packet(ECHO_TARGET, 5, "after");
  ASSERT_TRUE(run.Parent().SendRaw(packet.data(), packet.size()));
  ASSERT_TRUE(run.Parent().SendRaw(after.data(), after.size()));
  // Nothing goes back for the failed packet; the next one is echoed.
  EXPECT_EQ(run.Parent().Receive(LONG_MS), std::optional<Bytes>(after));
  EXPECT_EQ(IpcCalls(install, "fail.so").size(), 1u);
  ASSERT_EQ(WaitForLines(run.Out(), HANDLED, 1, LONG_MS), 1u);

  std::string line = "plugin fail.so ipc ioctl returned " + std::to_string(GetParam().Return) + " error " +
                     std::to_string(GetParam().Error);
  EXPECT_EQ(CountLines(run.Out().Lines(), line), GetParam().Logged ? 1u : 0u);
  EXPECT_EQ(CountLines(run.Out().Lines(), "ipc ioctl returned"), GetParam().Logged ? 1u : 0u);
  if (GetParam().Logged) {
    EXPECT_EQ(LineColour(run.Out().Text(), line), '5') << "debug level is magenta";
  }
  ExpectCleanStop(run);
}

INSTANTIATE_TEST_SUITE_P(ParentPackets, IoctlFailureTest,
                         ::testing::Values(IoctlFailureCase{"Success", 0, 0, false},
                                           IoctlFailureCase{"NonzeroReturn", 5, 0, true},
                                           IoctlFailureCase{"ErrorWordSet", 0, 7, true},
                                           IoctlFailureCase{"ReturnAndError", -1, 3, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Routing by Target: a.so and b.so both match 0x047 (a.so first in table
// order, with bits in its ID that the match shifts out), c.so matches 0x048.
struct RouteCase {
  const char* Name;
  uint32_t Target;
  const char* Receiver;  // "" when no plugin may claim it
};

void PrintTo(const RouteCase& param, std::ostream* os) { *os << param.Name; }

class RouteTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTest, FirstMatchingPluginTakesThePacket) {
  CoreInstall install;
  install.AddProbe("a.so", {{"id", "0x10470000"}});
  install.AddProbe("b.so", {{"id", "0x00470000"}});
  install.AddProbe("c.so", {{"id", "0x00480000"}});
  install.AddProbe("sync.so", {{"id", "0x00490000"}, {"ipc.echo", "1"}, {"ipc.run", HANDLED_LOG}});
  CoreRun run(install);
  ASSERT_TRUE(run.Started());
  std::vector<std::string> linesBefore = run.Out().Lines();

  Bytes packet = Packet(GetParam().Target, 5, "routed");
  Bytes sync = Packet(0x04900000, 5, "sync");
  ASSERT_TRUE(run.Parent().SendRaw(packet.data(), packet.size()));
  ASSERT_TRUE(run.Parent().SendRaw(sync.data(), sync.size()));
  // Handled in order: once the sync packet is back, the first one is done.
  ASSERT_EQ(run.Parent().Receive(LONG_MS), std::optional<Bytes>(sync));

  for (const char* file : {"a.so", "b.so", "c.so"}) {
    std::vector<ProbeCall> calls = IpcCalls(install, file);
    if (std::string(file) == GetParam().Receiver) {
      ASSERT_EQ(calls.size(), 1u) << file;
      EXPECT_EQ(calls[0].Bytes("data"), packet) << "the Target reaches the plugin unchanged";
    } else {
      EXPECT_TRUE(calls.empty()) << file;
    }
  }
  // Routing, claimed or not, says nothing: the sync plugin's line is the
  // only new one.
  ASSERT_EQ(WaitForLines(run.Out(), HANDLED, 1, LONG_MS), 1u);
  linesBefore.push_back("sync   packet handled");
  EXPECT_EQ(run.Out().Lines(), linesBefore);
  ExpectCleanStop(run);
}

INSTANTIATE_TEST_SUITE_P(
    ParentPackets, RouteTest,
    ::testing::Values(RouteCase{"SelectorOnly", 0x04700000, "a.so"}, RouteCase{"LowBitsAllSet", 0x047FFFFF, "a.so"},
                      RouteCase{"LowBitsMixed", 0x04712345, "a.so"}, RouteCase{"OtherSelector", 0x04800000, "c.so"},
                      RouteCase{"TopBitsMustMatch", 0x14700000, ""}, RouteCase{"Unclaimed", 0x04600000, ""}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(ParentPackets, PacketReachesPluginBeforeItsOpen) {
  CoreInstall install;
  install.AddProbe("echo.so", {{"id", std::to_string(ECHO_ID)}, {"ipc.echo", "1"}});
  CoreRun run(install);
  // Plugins are opened only after the identity: this packet comes first.
  Bytes packet = Packet(ECHO_TARGET, 5, "early");
  ASSERT_TRUE(run.Parent().SendRaw(packet.data(), packet.size()));
  ASSERT_EQ(WaitForCalls(install, "echo.so", IsIpcPacket, 1, LONG_MS).size(), 1u);
  EXPECT_EQ(run.Parent().Receive(LONG_MS), std::optional<Bytes>(packet)) << "sending works before Open too";
  ASSERT_TRUE(run.Started());

  std::vector<ProbeCall> calls = install.Calls("echo.so");
  auto ipc = std::find_if(calls.begin(), calls.end(), IsIpcPacket);
  auto open = std::find_if(calls.begin(), calls.end(), [](const ProbeCall& call) { return call.Entry == "Open"; });
  ASSERT_NE(ipc, calls.end());
  ASSERT_NE(open, calls.end());
  EXPECT_LT(ipc - calls.begin(), open - calls.begin());
  EXPECT_EQ(ipc->Field("opened"), "0");
  EXPECT_EQ(ipc->Bytes("data"), packet);
  ExpectCleanStop(run);
}

// The identity as plugins.xml shows it: a Library element with the
// parent's file name and version, present only when the version is not
// empty. All packets go in one message before the core is ready for them.
struct Library {
  std::string Filename;
  std::string Version;
};

struct IdentityCase {
  const char* Name;
  std::vector<std::string> Payloads;  // identity payloads, in order
  bool HeaderOnlyType7;               // then a 16-byte type-7 packet
  std::optional<Library> Shown;
};

void PrintTo(const IdentityCase& param, std::ostream* os) { *os << param.Name; }

class IdentityTest : public ::testing::TestWithParam<IdentityCase> {};

const TiXmlElement* FindElement(const TiXmlElement* element, const std::string& name) {
  if (!element) return nullptr;
  if (element->ValueStr() == name) return element;
  for (const TiXmlElement* child = element->FirstChildElement(); child; child = child->NextSiblingElement()) {
    if (const TiXmlElement* found = FindElement(child, name)) return found;
  }
  return nullptr;
}

std::string Attribute(const TiXmlElement* element, const char* name) {
  const char* value = element->Attribute(name);
  return value ? value : "(missing)";
}

TEST_P(IdentityTest, ReportedInPluginsDocument) {
  CoreInstall install;
  // The plugin's Open holds the core between the end of the wait and the
  // writing of plugins.xml, so that every packet of the message counts.
  install.AddProbe("echo.so", {{"id", std::to_string(ECHO_ID)}, {"open.run", "sleep 500"}});
  CoreRun run(install);

  std::vector<Bytes> packets;
  // Addressed to the plugin: if the core routed an identity, it would show.
  for (const std::string& payload : GetParam().Payloads)
    packets.push_back(Packet(ECHO_TARGET, IPC_TYPE_IDENTITY, payload));
  if (GetParam().HeaderOnlyType7) packets.push_back(Packet(ECHO_TARGET, IPC_TYPE_IDENTITY, ""));
  Bytes message = Join(packets);
  ASSERT_TRUE(run.Parent().SendRaw(message.data(), message.size()));
  ASSERT_TRUE(run.Out().WaitFor("successfully started core version", LONG_MS));

  TiXmlDocument document;
  ASSERT_TRUE(document.LoadFile(install.WorkDir() + "/plugins.xml"));
  const TiXmlElement* library = FindElement(document.RootElement(), "Library");
  if (GetParam().Shown) {
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(Attribute(library, "Name"), "zidave");
    EXPECT_EQ(Attribute(library, "Filename"), GetParam().Shown->Filename);
    EXPECT_EQ(Attribute(library, "Version"), GetParam().Shown->Version);
  } else {
    EXPECT_EQ(library, nullptr);
  }

  std::vector<ProbeCall> routed = IpcCalls(install, "echo.so");
  if (GetParam().HeaderOnlyType7) {
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_EQ(routed[0].Bytes("data"), Packet(ECHO_TARGET, IPC_TYPE_IDENTITY, ""));
  } else {
    EXPECT_TRUE(routed.empty());
  }
  ExpectCleanStop(run);
}

std::string Fields(std::initializer_list<std::string> fields) {
  std::string payload;
  for (const std::string& field : fields) {
    if (&field != fields.begin()) payload.push_back('\0');
    payload += field;
  }
  return payload;
}

INSTANTIATE_TEST_SUITE_P(
    ParentPackets, IdentityTest,
    ::testing::Values(
        IdentityCase{"NameAndVersion", {Fields({"zidave", "2.0"})}, false, Library{"zidave", "2.0"}},
        // Without a NUL only the name is set; the version is still empty.
        IdentityCase{"NameOnly", {"zidave"}, false, std::nullopt},
        IdentityCase{
            "NameOnlyKeepsEarlierVersion", {Fields({"first", "1.0"}), "second"}, false, Library{"second", "1.0"}},
        // A trailing NUL makes the version the empty field after it.
        IdentityCase{"NameAndOneNul", {Fields({"zidave", ""})}, false, std::nullopt},
        IdentityCase{
            "NameAndOneNulClearsVersion", {Fields({"first", "1.0"}), Fields({"second", ""})}, false, std::nullopt},
        IdentityCase{"ThreeFieldsKeepFirstTwo", {Fields({"zidave", "2.0", "extra"})}, false, Library{"zidave", "2.0"}},
        IdentityCase{"HeaderOnlyType7GoesToPlugin", {Fields({"first", "1.0"})}, true, Library{"first", "1.0"}}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
