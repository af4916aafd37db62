// The event bus across threads and libraries: the real core with probe
// plugins under a real parent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CoreInstall.h"
#include "dvrcore/plugin.h"

using namespace testing_support;

namespace {

// Writes two lowercase digits per byte, high nibble first: "ab" becomes "6162". Iterating as
// unsigned char keeps bytes of 0x80 and up from indexing below the table.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

// Keeps the calls that `wanted` accepts, in log order.
std::vector<ProbeCall> Matching(const std::vector<ProbeCall>& calls,
                                const std::function<bool(const ProbeCall&)>& wanted) {
  std::vector<ProbeCall> found;
  for (const ProbeCall& call : calls) {
    if (wanted(call)) found.push_back(call);
  }
  return found;
}

// Polls the call log of the probe `file` until `count` of its calls match.
bool WaitForCalls(const CoreInstall& install, const std::string& file, std::size_t count,
                  const std::function<bool(const ProbeCall&)>& wanted, int timeoutMs = 20000) {
  // Polls every 20 ms and returns true as soon as at least `count` calls match; the default 20000
  // ms allows roughly 1000 polls.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (Matching(install.Calls(file), wanted).size() >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::function<bool(const ProbeCall&)> Entry(const std::string& entry) {
  return [entry](const ProbeCall& call) { return call.Entry == entry; };
}

// The hex is computed once and compared with the probe's logged "data" field.
std::function<bool(const ProbeCall&)> EntryWithData(const std::string& entry, const std::string& data) {
  std::string hex = Hex(data);
  return [entry, hex](const ProbeCall& call) { return call.Entry == entry && call.Field("data") == hex; };
}

// Matches IOCTL calls whose logged Code is "2" and whose data is `data` in hex; the tests use it
// to count configuration deliveries.
std::function<bool(const ProbeCall&)> ConfigWithData(const std::string& data) {
  std::string hex = Hex(data);
  return [hex](const ProbeCall& call) {
    return call.Entry == "IOCTL" && call.Field("Code") == "2" && call.Field("data") == hex;
  };
}

TEST(EventBusProcess, WarningFromAPluginReachesLogWritersAndDebugRecordReachesNone) {
  CoreInstall install;
  install.AddProbe("a-raiser.so", {{"id", "0x00010000"}, {"open.run", "log 0 1 quiet-record;log 50 1 loud-record"}});
  install.AddProbe("b-logger.so", {{"id", "0x00020000"}, {"mask6", "0x2000002"}, {"writes", "1"}});
  // The type code itself is not the dispatch loop's word.
  install.AddProbe("c-typecode.so", {{"id", "0x00030000"}, {"mask6", "0x1000002"}, {"writes", "1"}});
  install.AddProbe("d-nowrites.so", {{"id", "0x00040000"}, {"mask6", "0x2000002"}});
  CoreRun run(install);
  ASSERT_TRUE(run.Started());
  // 65536 is 0x00010000 in decimal, the raiser's id, so this matches only writes raised by
  // a-raiser.
  auto fromRaiser = [](const ProbeCall& call) { return call.Entry == "Write" && call.Field("Source") == "65536"; };
  ASSERT_TRUE(WaitForCalls(install, "b-logger.so", 1, fromRaiser));
  // The quiet record shows up in the core's output even though no plugin was given it.
  EXPECT_TRUE(run.Out().WaitFor("quiet-record", 5000)) << "a debug record is still printed";
  EXPECT_EQ(run.Stop(), 0);

  // The debug record came first: had it been queued, it would be here too.
  std::vector<ProbeCall> writes = Matching(install.Calls("b-logger.so"), fromRaiser);
  // Exactly one write from the raiser: the quiet record never reached b-logger.
  ASSERT_EQ(writes.size(), 1u);
  const ProbeCall& write = writes[0];
  // The expected text keeps its terminating NUL, since sizeof "loud-record" is 12, so Length must
  // be 12.
  const std::string text("loud-record", sizeof "loud-record");
  // WordAt reads words of the raw input block at the struct's own offsets; the first check is that
  // the block carries its own size.
  EXPECT_EQ(write.WordAt("raw", offsetof(_WriteParmsIn, Size)), sizeof(_WriteParmsIn));
  EXPECT_EQ(write.WordAt("raw", offsetof(_WriteParmsIn, Length)), text.size());
  EXPECT_EQ(write.WordAt("raw", offsetof(_WriteParmsIn, Source)), 0x00010000u);
  EXPECT_EQ(write.WordAt("raw", offsetof(_WriteParmsIn, Kind)), EVENT_LOG);
  EXPECT_EQ(write.WordAt("raw", offsetof(_WriteParmsIn, TypeCode)), TYPE_LOG_TEXT);
  EXPECT_EQ(write.WordAt("raw", offsetof(_WriteParmsIn, Level)), LOG_LEVEL_WARNING);
  EXPECT_EQ(write.Field("data"), Hex(text));
  // d-nowrites has b-logger's mask but no writes option, and c-typecode differs from b-logger only
  // in mask6; neither is written to.
  EXPECT_TRUE(install.CallsTo("c-typecode.so", "Write").empty());
  EXPECT_TRUE(install.CallsTo("d-nowrites.so", "Write").empty());
}

// The source raises its document once at open. It should receive it through Write only, while the
// other plugins receive it through configuration IOCTLs.
TEST(EventBusProcess, PluginConfigurationReachesOthersThroughUpdateConfigAndItselfThroughWrite) {
  CoreInstall install;
  const std::string document = "<a-config/>";
  install.AddProbe("a-source.so", {{"id", "0x00010000"},
                                   {"mask6", "0x2000010"},
                                   {"writes", "1"},
                                   {"open.run", "event 0x140 0x1000010 text=" + document}});
  // Accepts the event and writes, yet is served as a configuration reader.
  install.AddProbe("b-writer.so", {{"id", "0x00020000"}, {"mask6", "0x2000010"}, {"writes", "1"}});
  install.AddProbe("c-plain.so", {{"id", "0x00030000"}});
  CoreRun run(install);
  ASSERT_TRUE(run.Started());
  // The source's own Write is awaited first, then the delivery to each other plugin.
  ASSERT_TRUE(WaitForCalls(install, "a-source.so", 1, EntryWithData("Write", document)));
  ASSERT_TRUE(WaitForCalls(install, "b-writer.so", 1, ConfigWithData(document)));
  ASSERT_TRUE(WaitForCalls(install, "c-plain.so", 1, ConfigWithData(document)));
  EXPECT_EQ(run.Stop(), 0);

  std::vector<ProbeCall> own = Matching(install.Calls("a-source.so"), EntryWithData("Write", document));
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].WordAt("raw", offsetof(_WriteParmsIn, Source)), 0x00010000u);
  // The source's write carries the raised kind with both bits set, EVENT_CONFIG | EVENT_LOG.
  EXPECT_EQ(own[0].WordAt("raw", offsetof(_WriteParmsIn, Kind)), EVENT_CONFIG | EVENT_LOG);
  EXPECT_TRUE(Matching(install.Calls("a-source.so"), ConfigWithData(document)).empty());
  EXPECT_EQ(Matching(install.Calls("b-writer.so"), ConfigWithData(document)).size(), 1u);
  // b-writer accepts writes and matching masks, yet gets the document only as a configuration
  // IOCTL, never as a Write.
  EXPECT_TRUE(Matching(install.Calls("b-writer.so"), EntryWithData("Write", document)).empty());
  EXPECT_EQ(Matching(install.Calls("c-plain.so"), ConfigWithData(document)).size(), 1u);
}

TEST(EventBusProcess, RequestReachesOnlyReadersEachWithACopyOfItsOwn) {
  CoreInstall install;
  const std::string original = "original";
  // The raiser keeps its buffer and looks at it again once a reader has
  // scribbled on its copy; so does the second reader.
  install.AddProbe("a-raiser.so", {{"id", "0x00010000"},
                                   {"open.run", "event 0x40 0x1000002 source=0 request=5 keep=1 text=" + original +
                                                    ";waitfile go-raiser;dump"}});
  install.AddProbe(
      "b-scribbler.so",
      {{"id", "0x00020000"}, {"reader", "1"}, {"mask6", "0x00800002"}, {"request.run", "scribble;mark scribbled"}});
  install.AddProbe(
      "c-observer.so",
      {{"id", "0x00030000"}, {"reader", "1"}, {"mask6", "0x00800002"}, {"request.run", "waitfile go-observer;dump"}});
  install.AddProbe("d-writer.so", {{"id", "0x00040000"}, {"mask6", "0xFFFFFFFF"}, {"writes", "1"}});
  CoreRun run(install);
  ASSERT_TRUE(run.Parent().SendIdentity("zidave", "1.0"));
  // The scribbler must have changed its copy before the observer and the raiser are let go, so
  // their dumps come after the scribbling.
  ASSERT_TRUE(WaitForCalls(install, "b-scribbler.so", 1, Entry("Mark")));
  // Creating these files in the plugin directory releases the probes' waitfile steps, the observer
  // first.
  WriteFile(install.PluginDir() + "/go-observer", "");
  WriteFile(install.PluginDir() + "/go-raiser", "");
  ASSERT_TRUE(run.Out().WaitFor("successfully started core version", 20000));
  ASSERT_TRUE(WaitForCalls(install, "c-observer.so", 1, Entry("Dump")));
  EXPECT_EQ(run.Stop(), 0);

  // RequestID 5 is the request= value in the raiser's script.
  auto request = [](const ProbeCall& call) { return call.Entry == "Read" && call.Field("RequestID") == "5"; };
  for (const char* reader : {"b-scribbler.so", "c-observer.so"}) {
    std::vector<ProbeCall> reads = Matching(install.Calls(reader), request);
    ASSERT_EQ(reads.size(), 1u) << reader;
    // 8 is the length of "original" without a terminator, so each reader got exactly the raised
    // text.
    EXPECT_EQ(reads[0].Field("Length"), "8") << reader;
  }
  std::vector<ProbeCall> observed = install.CallsTo("c-observer.so", "Dump");
  ASSERT_EQ(observed.size(), 1u);
  // The observer still sees "original" although the scribbler wrote on its own copy first.
  EXPECT_EQ(observed[0].Field("request"), Hex(original)) << "the scribbles stay in the other reader's copy";
  std::vector<ProbeCall> raised = install.CallsTo("a-raiser.so", "Result");
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].Field("result"), "0");
  std::vector<ProbeCall> kept = install.CallsTo("a-raiser.so", "Dump");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Field("kept"), Hex(original)) << "the raiser's buffer is untouched";
  // Neither the raiser nor the non-reader d-writer, whose mask6 has every bit set, gets a Read of
  // the request.
  EXPECT_TRUE(Matching(install.Calls("a-raiser.so"), request).empty());
  EXPECT_TRUE(install.CallsTo("d-writer.so", "Read").empty());
}

// Each of the three requests keeps the reader busy for 1500 ms, which is why Stop is given 30000
// ms.
TEST(EventBusProcess, ShutdownWaitsForRequestReadersBeforeUnloadingTheirPlugin) {
  CoreInstall install;
  install.AddProbe("a-raiser.so",
                   {{"id", "0x00010000"}, {"open.run", "event 0x40 0x1000002 source=0 request=6 count=3 text=job"}});
  install.AddProbe(
      "b-reader.so",
      {{"id", "0x00020000"}, {"reader", "1"}, {"mask6", "0x00800002"}, {"request.run", "mark inside;sleep 1500"}});
  CoreRun run(install);
  ASSERT_TRUE(run.Started());
  // Waiting for three marks ensures every read has begun before the stop is requested.
  ASSERT_TRUE(WaitForCalls(install, "b-reader.so", 3, Entry("Mark")));
  EXPECT_EQ(run.Stop(30000), 0);

  std::vector<ProbeCall> calls = install.Calls("b-reader.so");
  // calls.size() stands for "no Unload seen"; the assertion below rejects that case.
  std::size_t unload = calls.size();
  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].Entry == "Unload") unload = i;
    if (calls[i].Entry == "ReadEnd" && calls[i].Field("RequestID") == "6") ends.push_back(i);
  }
  ASSERT_LT(unload, calls.size()) << "the plugin was unloaded";
  ASSERT_EQ(ends.size(), 3u);
  // Every ReadEnd of request 6 must come before the plugin's Unload in its log.
  for (std::size_t end : ends) EXPECT_LT(end, unload);
}

}  // namespace
