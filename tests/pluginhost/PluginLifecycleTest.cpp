// A plugin's life in the real core: the blocks of every call as the plugin
// receives them, its threads, the table order and what becomes of a plugin
// whose Open failed.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <cstddef>
#include <cstring>

#include "ConsoleText.h"
#include "CoreInstall.h"
#include "ProbeCalls.h"
#include "ProcessState.h"
#include "RecordingCore.h"
#include "Waits.h"

using namespace testing_support;

namespace {

using Config = std::map<std::string, std::string>;

// The address-sized field at `offset` of a recorded block.
uintptr_t PointerAt(const ProbeCall& call, const std::string& key, std::size_t offset) {
  // Copies the field out with memcpy rather than casting into the buffer, so an unaligned offset
  // in the recorded bytes reads correctly. The width is that of a host address, 8 bytes on a
  // 64-bit host, and a block too short for it throws, failing the test instead of reading past its
  // end.
  std::vector<uint8_t> bytes = call.Bytes(key);
  uintptr_t value = 0;
  if (offset + sizeof value > bytes.size()) throw std::out_of_range(key + " too short");
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Whether `length` bytes from `offset` of a recorded block are all zero.
bool ZeroAt(const ProbeCall& call, const std::string& key, std::size_t offset, std::size_t length) {
  // A range that runs past the recorded block counts as not zero, so a truncated record fails the
  // check instead of passing it.
  std::vector<uint8_t> bytes = call.Bytes(key);
  if (offset + length > bytes.size()) return false;
  for (std::size_t i = offset; i < offset + length; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Turns Position's index into a pointer into calls, or null when Position reports a negative
// index; the pointer stays valid only while calls is alive and unchanged.
const ProbeCall* Find(const std::vector<ProbeCall>& calls, const std::string& entry, const std::string& field = "",
                      const std::string& value = "") {
  int at = Position(calls, entry, field, value);
  return at < 0 ? nullptr : &calls[at];
}

// Every field at its offset on this host; the 32-bit offsets are pinned at
// compile time beside the core.
TEST(PluginLifecycle, BlocksHoldTheirValuesAtTheirOffsets) {
  // Worker and reader are both requested so that the worker IOCTL and the standing Read appear in
  // the record beside Load, Open, Close and Unload.
  CoreInstall install;
  install.AddProbe("w.so", {{"id", "0x00100000"},
                            {"worker", "1"},
                            {"reader", "1"},
                            {"worker.run", "waitclose"},
                            {"reader.run", "waitclose"}});
  CoreRun run(install);
  ASSERT_TRUE(run.Started());
  ASSERT_EQ(run.Stop(), 0);
  std::vector<ProbeCall> calls = install.Calls("w.so");

  const ProbeCall* load = Find(calls, "Load");
  ASSERT_NE(load, nullptr);
  // Blocks that carry addresses are measured against sizeof, since their size follows the host's
  // pointer width; the others are checked against fixed byte counts.
  ASSERT_EQ(load->Bytes("raw").size(), sizeof(_LoadParmsIn));
  EXPECT_EQ(load->WordAt("raw", offsetof(_LoadParmsIn, Size)), sizeof(_LoadParmsIn));
  EXPECT_EQ(load->WordAt("raw", offsetof(_LoadParmsIn, Version)), 3u);
  EXPECT_NE(PointerAt(*load, "raw", offsetof(_LoadParmsIn, Core)), 0u);
  EXPECT_NE(PointerAt(*load, "raw", offsetof(_LoadParmsIn, EventProc)), 0u);
  EXPECT_EQ(load->Field("eventproc_is_exported"), "1");
  // The self-description before the plugin fills it: zero but its header.
  ASSERT_EQ(load->Bytes("out").size(), 64u);
  EXPECT_EQ(load->WordAt("out", offsetof(_LoadParmsOut, Size)), 64u);
  EXPECT_EQ(load->WordAt("out", offsetof(_LoadParmsOut, Version)), 1u);
  EXPECT_TRUE(ZeroAt(*load, "out", offsetof(_LoadParmsOut, ID), 64 - offsetof(_LoadParmsOut, ID)));

  const ProbeCall* open = Find(calls, "Open");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->WordAt("raw", offsetof(_OpenParmsIn, Size)), 20u);
  EXPECT_EQ(open->WordAt("raw", offsetof(_OpenParmsIn, Version)), 1u);
  EXPECT_TRUE(ZeroAt(*open, "raw", offsetof(_OpenParmsIn, Reserved8), sizeof(_OpenParmsIn::Reserved8)));
  EXPECT_EQ(open->WordAt("out", offsetof(_OpenParmsOut, Size)), 16u);
  EXPECT_EQ(open->WordAt("out", offsetof(_OpenParmsOut, Version)), 1u);
  EXPECT_TRUE(ZeroAt(*open, "out", offsetof(_OpenParmsOut, Reserved8), sizeof(_OpenParmsOut::Reserved8)));

  const ProbeCall* close = Find(calls, "Close");
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->WordAt("raw", offsetof(_CloseParmsIn, Size)), 12u);
  EXPECT_EQ(close->WordAt("raw", offsetof(_CloseParmsIn, Version)), 1u);
  EXPECT_TRUE(ZeroAt(*close, "raw", offsetof(_CloseParmsIn, Reserved8), sizeof(_CloseParmsIn::Reserved8)));
  EXPECT_EQ(close->WordAt("out", offsetof(_CloseParmsOut, Size)), 12u);
  EXPECT_EQ(close->WordAt("out", offsetof(_CloseParmsOut, Version)), 1u);
  EXPECT_EQ(close->WordAt("out", offsetof(_CloseParmsOut, Error)), 0u);

  const ProbeCall* unload = Find(calls, "Unload");
  ASSERT_NE(unload, nullptr);
  EXPECT_EQ(unload->WordAt("raw", offsetof(_UnloadParmsIn, Size)), 8u);
  EXPECT_EQ(unload->WordAt("raw", offsetof(_UnloadParmsIn, Version)), 1u);
  EXPECT_EQ(unload->WordAt("out", offsetof(_UnloadParmsOut, Size)), 12u);
  EXPECT_EQ(unload->WordAt("out", offsetof(_UnloadParmsOut, Version)), 1u);
  EXPECT_EQ(unload->WordAt("out", offsetof(_UnloadParmsOut, Error)), 0u);

  // The worker request is picked out by its recorded Code of 1 and must also carry
  // IOCTL_WORKER_THREAD in its raw block; it comes with no data, so Length is 0 and Data is null.
  const ProbeCall* worker = Find(calls, "IOCTL", "Code", "1");
  ASSERT_NE(worker, nullptr);
  EXPECT_EQ(worker->WordAt("raw", offsetof(_IoctlParmsIn, Size)), sizeof(_IoctlParmsIn));
  EXPECT_EQ(worker->WordAt("raw", offsetof(_IoctlParmsIn, Version)), 1u);
  EXPECT_EQ(worker->WordAt("raw", offsetof(_IoctlParmsIn, Code)), IOCTL_WORKER_THREAD);
  EXPECT_EQ(worker->WordAt("raw", offsetof(_IoctlParmsIn, InnerSize)), 8u);
  EXPECT_EQ(worker->WordAt("raw", offsetof(_IoctlParmsIn, InnerVersion)), 1u);
  EXPECT_EQ(worker->WordAt("raw", offsetof(_IoctlParmsIn, Length)), 0u);
  EXPECT_EQ(PointerAt(*worker, "raw", offsetof(_IoctlParmsIn, Data)), 0u);
  EXPECT_EQ(worker->WordAt("out", offsetof(_IoctlParmsOut, Size)), 28u);
  EXPECT_EQ(worker->WordAt("out", offsetof(_IoctlParmsOut, Version)), 1u);
  EXPECT_EQ(worker->WordAt("out", offsetof(_IoctlParmsOut, Code)), IOCTL_WORKER_THREAD);
  EXPECT_EQ(worker->WordAt("out", offsetof(_IoctlParmsOut, Error)), 0u);
  EXPECT_EQ(worker->WordAt("out", offsetof(_IoctlParmsOut, Hold)), 0u);
  EXPECT_EQ(worker->WordAt("out", offsetof(_IoctlParmsOut, InnerSize)), 8u);
  EXPECT_EQ(worker->WordAt("out", offsetof(_IoctlParmsOut, InnerVersion)), 1u);

  // Exactly one Read is expected: the standing reader's single asynchronous request, with no
  // buffer and RequestID 0.
  std::vector<ProbeCall> reads = install.CallsTo("w.so", "Read");
  ASSERT_EQ(reads.size(), 1u);
  const ProbeCall& read = reads[0];
  EXPECT_EQ(read.WordAt("raw", offsetof(_ReadParmsIn, Size)), sizeof(_ReadParmsIn));
  EXPECT_EQ(read.WordAt("raw", offsetof(_ReadParmsIn, Version)), 1u);
  EXPECT_TRUE(ZeroAt(read, "raw", offsetof(_ReadParmsIn, Reserved8), sizeof(_ReadParmsIn::Reserved8)));
  // Async is a single byte, read with at() so that an out-of-range offset throws instead of
  // reading past the block.
  EXPECT_EQ(read.Bytes("raw").at(offsetof(_ReadParmsIn, Async)), 1u);
  EXPECT_EQ(read.WordAt("raw", offsetof(_ReadParmsIn, Length)), 0u);
  EXPECT_EQ(PointerAt(read, "raw", offsetof(_ReadParmsIn, Data)), 0u);
  EXPECT_EQ(read.WordAt("raw", offsetof(_ReadParmsIn, RequestID)), 0u);
  EXPECT_EQ(read.WordAt("out", offsetof(_ReadParmsOut, Size)), 20u);
  EXPECT_EQ(read.WordAt("out", offsetof(_ReadParmsOut, Version)), 1u);
  EXPECT_TRUE(ZeroAt(read, "out", offsetof(_ReadParmsOut, Reserved8), sizeof(_ReadParmsOut::Reserved8)));
}

TEST(PluginLifecycle, WorkerAndReaderRunOnTheirOwnThreadsAndEndBeforeUnload) {
  CoreInstall install;
  install.AddProbe("w.so", {{"id", "0x00100000"},
                            {"worker", "1"},
                            {"reader", "1"},
                            {"worker.run", "waitclose"},
                            {"reader.run", "log 25 1 reading; waitclose"}});
  // Opened after w.so, and slowly: a reader started before this Open
  // returns would say so first.
  install.AddProbe("z.so", {{"id", "0x00200000"}, {"open.run", "sleep 200; log 25 1 opened"}});
  CoreRun run(install);
  ASSERT_TRUE(run.Started());
  ASSERT_EQ(run.Stop(), 0);
  // Output may trail the end of the run, so the test waits up to 10000 for the reader's line
  // before reading the console.
  ASSERT_TRUE(WaitForLine(run.Out(), "w      reading", 10000)) << run.Out().Text();

  std::vector<std::string> lines = run.Out().Lines();
  // Each console line starts with the display name padded to six characters and followed by a
  // space, which explains the spacing after w and z.
  int opened = LineIndex(lines, "z      opened");
  int reading = LineIndex(lines, "w      reading");
  ASSERT_GE(opened, 0);
  // z's Open sleeps 200 before logging, so a reading line that comes after opened shows the reader
  // was started only once every Open had returned.
  EXPECT_GT(reading, opened) << "the standing reader started before every plugin was opened";

  std::vector<ProbeCall> calls = install.Calls("w.so");
  ASSERT_EQ(install.CallsTo("w.so", "Read").size(), 1u);
  const ProbeCall* load = Find(calls, "Load");
  const ProbeCall* open = Find(calls, "Open");
  const ProbeCall* worker = Find(calls, "IOCTL", "Code", "1");
  const ProbeCall* read = Find(calls, "Read");
  ASSERT_TRUE(load && open && worker && read);
  int workerCalls = 0;
  // Adds one for each IOCTL whose Code is 1, so a second worker request would show as 2.
  for (const ProbeCall& call : install.CallsTo("w.so", "IOCTL")) workerCalls += call.Field("Code") == "1";
  EXPECT_EQ(workerCalls, 1);
  // The main thread loads and opens; worker and reader have threads of their own.
  EXPECT_EQ(open->Field("tid"), load->Field("tid"));
  EXPECT_NE(worker->Field("tid"), load->Field("tid"));
  EXPECT_NE(read->Field("tid"), load->Field("tid"));
  EXPECT_NE(read->Field("tid"), worker->Field("tid"));

  // In the record, Open comes before Read, Close before both thread ends, and both ends before
  // Unload, which is the last entry; so both threads end before the plugin is unloaded.
  int closeAt = Position(calls, "Close");
  int unloadAt = Position(calls, "Unload");
  ASSERT_GE(closeAt, 0);
  EXPECT_LT(Position(calls, "Open"), Position(calls, "Read"));
  EXPECT_LT(closeAt, Position(calls, "WorkerEnd"));
  EXPECT_LT(closeAt, Position(calls, "ReadEnd"));
  EXPECT_LT(Position(calls, "WorkerEnd"), unloadAt);
  EXPECT_LT(Position(calls, "ReadEnd"), unloadAt);
  EXPECT_EQ(unloadAt, static_cast<int>(calls.size()) - 1);
}

// The core module's Plugin rows of plugins.xml: "<file> <ID> <OpenCode>".
std::vector<std::string> PluginRows(const std::string& path) {
  std::vector<std::string> rows;
  TiXmlDocument document;
  if (!document.LoadFile(path.c_str())) return rows;
  const TiXmlElement* modules = document.RootElement()->FirstChildElement("Modules");
  const TiXmlElement* core = modules ? modules->FirstChildElement("Module") : nullptr;
  for (const TiXmlElement* row = core ? core->FirstChildElement("Plugin") : nullptr; row;
       row = row->NextSiblingElement("Plugin")) {
    rows.push_back(std::string(row->Attribute("Filename")) + " " + row->Attribute("ID") + " " +
                   row->Attribute("OpenCode"));
  }
  return rows;
}

// Makes the plugin log open, close and unload on the console, so the order of those calls across
// plugins can be read from it.
Config Announcing(Config config) {
  config["open.run"] = "log 25 1 open";
  config["close.run"] = "log 25 1 close";
  config["unload.run"] = "log 25 1 unload";
  return config;
}

// Plugins whose Open failed, still served like the others.
Config Served(Config config) {
  config["writes"] = "1";
  config["mask6"] = "0xFFFFFFFF";
  return Announcing(config);
}

// Open runs in ascending ID, from c (0x00060000) through e, not in file order; Close and Unload
// keep that order except that b and d, whose Open returned 5 and -1, trade places. The core's own
// row leads plugins.xml with ID 0x80000000 shown signed as -2147483648, and the Open results are
// kept as OpenCode.
TEST(PluginLifecycle, TableOrderAndOpenResultsAsThePluginsSeeThem) {
  CoreInstall install;
  install.AddProbe("a.so", Announcing({{"id", "0x00100000"}, {"mask5", "0x10"}}));
  install.AddProbe("b.so", Served({{"id", "0x00200000"}, {"mask5", "0x3"}, {"open.return", "5"}}));
  install.AddProbe("c.so", Announcing({{"id", "0x00060000"}, {"mask5", "0xFFFFFFFF"}}));
  install.AddProbe("d.so", Served({{"id", "0x00300000"}, {"mask5", "0x10"}, {"open.return", "-1"}}));
  install.AddProbe("e.so", Announcing({{"id", "0x00400000"}, {"mask5", "0x3"}}));
  CoreRun run(install);
  ASSERT_TRUE(run.Started());
  // One packet to each plugin whose Open failed, addressed by its ID shifted left by four:
  // 0x00200000 becomes 0x02000000.
  run.Parent().SendPacket(0x00200000u << 4, 5, "to b");
  run.Parent().SendPacket(0x00300000u << 4, 5, "to d");
  ASSERT_EQ(run.Stop(), 0);
  // e unloads last, so its line marks the end of the output that the checks below read.
  ASSERT_TRUE(WaitForLine(run.Out(), "e      unload", 10000)) << run.Out().Text();

  std::vector<std::string> said;
  const std::set<std::string> texts = {"open", "close", "unload"};
  for (const std::string& line : run.Out().Lines()) {
    // Keeps only lines whose text after the seven-character name column is exactly open, close or
    // unload, dropping the core's own lines and any other log text.
    if (line.size() > 7 && texts.count(line.substr(7))) said.push_back(line);
  }
  // clang-format off
  EXPECT_EQ(said, (std::vector<std::string>{
                      "c      open",   "a      open",   "b      open",   "d      open",   "e      open",
                      "c      close",  "a      close",  "d      close",  "b      close",  "e      close",
                      "c      unload", "a      unload", "d      unload", "b      unload", "e      unload"}));
  // clang-format on

  EXPECT_EQ(PluginRows(install.WorkDir() + "/plugins.xml"),
            (std::vector<std::string>{"dvrcore -2147483648 0", "c.so 393216 0", "a.so 1048576 0", "b.so 2097152 5",
                                      "d.so 3145728 -1", "e.so 4194304 0"}));

  for (const char* file : {"b.so", "d.so"}) {
    SCOPED_TRACE(file);
    std::vector<ProbeCall> calls = install.Calls(file);
    // a's log record, its packet, then Close and Unload.
    EXPECT_NE(Find(calls, "Write", "Source", std::to_string(0x00100000)), nullptr);
    EXPECT_NE(Find(calls, "IOCTL", "Code", "4"), nullptr);
    // Open, Close and Unload each appear in that order, so a failed Open is still followed by
    // Close and Unload.
    EXPECT_EQ(Entries(calls, {"Open", "Close", "Unload"}), (std::vector<std::string>{"Open", "Close", "Unload"}));
  }
}

}  // namespace
