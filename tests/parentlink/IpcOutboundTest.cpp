// Blocks the plugins send to the parent, as the parent receives them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "Builders.h"
#include "CleanStop.h"
#include "CoreInstall.h"
#include "ProbeCalls.h"
#include "Waits.h"

using namespace testing_support;

namespace {

constexpr int LONG_MS = 20000;

// The next message on `fd` as it is, an empty one included; nothing after
// `timeoutMs`.
std::optional<Bytes> ReceiveMessage(int fd, int timeoutMs) {
  pollfd ready = {fd, POLLIN, 0};
  if (poll(&ready, 1, timeoutMs) <= 0) return std::nullopt;
  Bytes message(2 * IPC_MAX_PACKET);
  ssize_t got = recv(fd, message.data(), message.size(), MSG_DONTWAIT);
  if (got < 0) return std::nullopt;
  message.resize(static_cast<std::size_t>(got));
  return message;
}

// A probe's "send" block starts "<tid>:<n>:"; the filler after it is letters.
bool StartsBlock(const Bytes& message) {
  std::size_t i = 0;
  for (int field = 0; field < 2; ++field) {
    std::size_t digits = i;
    while (i < message.size() && std::isdigit(message[i])) ++i;
    if (i == digits || i >= message.size() || message[i] != ':') return false;
    ++i;
  }
  return true;
}

struct SentBlock {
  long Thread = 0;
  unsigned Number = 0;
  Bytes Data;
  std::vector<std::size_t> Messages;  // sizes of the messages it came in
};

// What a probe's "send" builds for this head and size.
Bytes ExpectedBlock(long thread, unsigned number, std::size_t size) {
  std::string head = std::to_string(thread) + ":" + std::to_string(number) + ":";
  Bytes block(size);
  for (std::size_t j = 0; j < size; ++j) block[j] = j < head.size() ? head[j] : static_cast<uint8_t>('a' + j % 26);
  return block;
}

TEST(ParentSends, BlocksArriveWholeAndInOrderFromManyThreads) {
  // Block size -> blocks sent, one worker thread each.
  const std::map<std::size_t, unsigned> sends = {
      {64, 400}, {1000, 150}, {IPC_MAX_PACKET, 6}, {IPC_MAX_PACKET + 1, 6}, {200000, 3}};
  CoreInstall install;
  uint32_t id = 0x00610000;
  for (const auto& [size, count] : sends) {
    std::string file = "w" + std::to_string(size) + ".so";
    install.AddProbe(file,
                     {{"id", std::to_string(id)},
                      {"worker", "1"},
                      {"worker.run", "sleep 300; send " + std::to_string(size) + " count=" + std::to_string(count)}});
    id += 0x10000;
  }
  unsigned total = 0;
  std::size_t totalBytes = 0;
  for (const auto& [size, count] : sends) {
    total += count;
    totalBytes += size * count;
  }

  CoreRun run(install);
  ASSERT_TRUE(run.Started());

  std::vector<Bytes> messages;
  for (std::size_t received = 0; received < totalBytes;) {
    std::optional<Bytes> message = ReceiveMessage(run.Parent().Descriptor(), LONG_MS);
    ASSERT_TRUE(message.has_value()) << "received " << received << " of " << totalBytes << " bytes";
    ASSERT_FALSE(message->empty()) << "an empty message reads as a closed pipe";
    ASSERT_LE(message->size(), IPC_MAX_PACKET);
    received += message->size();
    messages.push_back(std::move(*message));
  }

  // A block is its head message and the tails that follow it.
  std::vector<SentBlock> blocks;
  for (const Bytes& message : messages) {
    if (StartsBlock(message)) {
      blocks.emplace_back();
    } else {
      ASSERT_FALSE(blocks.empty()) << "a block's tail came before any head";
      // Only the last message of a block may be short.
      ASSERT_EQ(blocks.back().Messages.back(), IPC_MAX_PACKET) << "a tail after a short message";
    }
    SentBlock& block = blocks.back();
    block.Data.insert(block.Data.end(), message.begin(), message.end());
    block.Messages.push_back(message.size());
  }
  ASSERT_EQ(blocks.size(), total);

  std::map<long, std::vector<const SentBlock*>> byThread;
  for (SentBlock& block : blocks) {
    std::string text(block.Data.begin(), block.Data.begin() + std::min<std::size_t>(block.Data.size(), 40));
    block.Thread = std::stol(text);
    block.Number = static_cast<unsigned>(std::stoul(text.substr(text.find(':') + 1)));
    byThread[block.Thread].push_back(&block);
  }
  ASSERT_EQ(byThread.size(), sends.size()) << "one sending thread per plugin";
  std::set<std::size_t> sizesSeen;
  for (const auto& [thread, sent] : byThread) {
    std::size_t size = sent.front()->Data.size();
    ASSERT_EQ(sends.count(size), 1u) << "thread " << thread << " sent a block of " << size << " bytes";
    sizesSeen.insert(size);
    ASSERT_EQ(sent.size(), sends.at(size)) << "thread " << thread;
    for (unsigned n = 0; n < sent.size(); ++n) {
      EXPECT_EQ(sent[n]->Number, n) << "thread " << thread << " out of order";
      EXPECT_EQ(sent[n]->Data, ExpectedBlock(thread, sent[n]->Number, size)) << "thread " << thread << " block " << n;
      EXPECT_EQ(sent[n]->Messages.size(), (size + IPC_MAX_PACKET - 1) / IPC_MAX_PACKET);
    }
  }
  EXPECT_EQ(sizesSeen.size(), sends.size());
  ExpectCleanStop(run);
}

struct SendResultCase {
  const char* Name;
  bool Pipe;
  int Result;
};

void PrintTo(const SendResultCase& param, std::ostream* os) { *os << param.Name; }

class SendResultTest : public ::testing::TestWithParam<SendResultCase> {};

TEST_P(SendResultTest, PluginLearnsWhetherTheBlockWasTaken) {
  CoreInstall install;
  install.AddProbe("send.so", {{"id", "0x00610000"}, {"open.run", "send 24"}});
  CoreRun::Options options;
  options.Pipe = GetParam().Pipe;
  CoreRun run(install, options);
  ASSERT_TRUE(run.Started());

  auto isSend = [](const ProbeCall& call) { return call.Entry == "Result" && call.Field("command") == "send"; };
  std::vector<ProbeCall> results = WaitForCalls(install, "send.so", isSend, 1, LONG_MS);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Number("result"), GetParam().Result);
  if (GetParam().Pipe) {
    std::optional<Bytes> block = run.Parent().Receive(LONG_MS);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->size(), 24u);
  }
  ExpectCleanStop(run);
}

INSTANTIATE_TEST_SUITE_P(ParentSends, SendResultTest,
                         ::testing::Values(SendResultCase{"WithParentLink", true, RESULT_OK},
                                           SendResultCase{"WithoutParentLinkRefused", false, RESULT_REFUSED}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ParentSends, EmptyBlockIsNotWritten) {
  CoreInstall install;
  install.AddProbe("send.so", {{"id", "0x00610000"}, {"open.run", "send 0; send 10"}});
  CoreRun run(install);
  ASSERT_TRUE(run.Started());

  std::optional<Bytes> first = ReceiveMessage(run.Parent().Descriptor(), LONG_MS);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 10u) << "the empty block must not become an empty message";
  ExpectCleanStop(run);
}

// Resident and peak resident size of a process, in KiB.
struct Residency {
  long long Resident = -1;
  long long Peak = -1;
};

Residency ReadResidency(pid_t pid) {
  Residency sizes;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long long value;
  while (status >> key) {
    if (key == "VmRSS:" && status >> value) sizes.Resident = value;
    if (key == "VmHWM:" && status >> value) sizes.Peak = value;
  }
  return sizes;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Their allocators keep freed blocks in quarantine and shadow what they
// touch, so the resident size says nothing about the core's own bound.
constexpr bool RESIDENCY_MEANINGFUL = false;
#else
constexpr bool RESIDENCY_MEANINGFUL = true;
#endif

constexpr long long PARENT_QUEUE_LIMIT_KIB = 16 * 1024;
// Blocks in the senders' hands, allocator slack and, under an emulator, the
// code it translates while the test runs.
constexpr long long RESIDENT_SLACK_KIB = 12 * 1024;

constexpr unsigned STALL_SENDERS = 4;
constexpr unsigned STALL_BLOCKS = 400;  // 64 KiB each, 100 MiB in all

bool IsSentSummary(const ProbeCall& call) { return call.Entry == "Sent"; }

// What a probe's "send ... tag=T" builds as block `number` of `size` bytes.
Bytes TaggedBlock(uint8_t tag, unsigned number, std::size_t size) {
  Bytes block(size);
  for (std::size_t j = 0; j < size; ++j) block[j] = static_cast<uint8_t>(j == 0 ? tag : (tag + number + j) & 0xFF);
  return block;
}

// Several raising threads against a parent that reads in bursts: a block
// is written by its own thread while nothing waits, and queued for the
// event loop behind the others when the socket is full. Each thread's
// blocks still arrive whole, in order and with every byte as sent.
TEST(ParentSends, DirectAndQueuedWritesKeepEveryThreadsBlocksWholeAndInOrder) {
  const std::vector<std::size_t> sizes = {1, 2, 63, 64, 1000, 4096, 65535, 65536, 65537, 131072, 200000};
  constexpr unsigned SENDERS = 6;
  const unsigned perSender = static_cast<unsigned>(sizes.size()) * 3;
  std::string sizeList;
  for (std::size_t size : sizes) sizeList += (sizeList.empty() ? "" : "/") + std::to_string(size);
  CoreInstall install;
  for (unsigned k = 0; k < SENDERS; ++k) {
    // Under 2 MiB each, so that even a parent that read nothing would not
    // reach the bound: every block must arrive.
    install.AddProbe("d" + std::to_string(k) + ".so",
                     {{"id", std::to_string(0x00610000 + k * 0x10000)},
                      {"worker", "1"},
                      {"worker.run", "waitfile go; send 0 count=" + std::to_string(perSender) + " sizes=" + sizeList +
                                         " tag=" + std::to_string(k + 1)}});
  }
  CoreRun run(install);
  ASSERT_TRUE(run.Started());
  WriteFile(install.PluginDir() + "/go", "");

  std::map<uint8_t, unsigned> received;  // tag -> blocks so far
  unsigned messages = 0;
  for (unsigned blocks = 0; blocks < SENDERS * perSender; ++blocks) {
    std::optional<Bytes> head = ReceiveMessage(run.Parent().Descriptor(), LONG_MS);
    ASSERT_TRUE(head.has_value()) << "after " << blocks << " blocks";
    ASSERT_FALSE(head->empty());
    uint8_t tag = (*head)[0];
    ASSERT_TRUE(tag >= 1 && tag <= SENDERS) << "a block began with byte " << int(tag);
    unsigned number = received[tag]++;
    ASSERT_LT(number, perSender) << "sender " << int(tag);
    std::size_t size = sizes[number % sizes.size()];
    Bytes block = *head;
    std::size_t last = head->size();
    while (block.size() < size) {
      ASSERT_EQ(last, IPC_MAX_PACKET) << "a short message inside a block";
      std::optional<Bytes> tail = ReceiveMessage(run.Parent().Descriptor(), LONG_MS);
      ASSERT_TRUE(tail.has_value()) << "sender " << int(tag) << " block " << number;
      last = tail->size();
      block.insert(block.end(), tail->begin(), tail->end());
    }
    ASSERT_EQ(block, TaggedBlock(tag, number, size)) << "sender " << int(tag) << " block " << number;
    // Pauses let the socket fill, so that later blocks queue in the core.
    if (++messages % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (unsigned k = 0; k < SENDERS; ++k) {
    std::vector<ProbeCall> sent = WaitForCalls(install, "d" + std::to_string(k) + ".so", IsSentSummary, 1, LONG_MS);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Number("ok"), perSender) << "sender " << k;
  }
  EXPECT_FALSE(ReceiveMessage(run.Parent().Descriptor(), 200).has_value()) << "nothing beyond what was sent";
  ExpectCleanStop(run);
}

// Four plugins whose workers send 64 KiB blocks as fast as they can once
// the file "go" appears, a plugin that logs once "more" appears, and a
// listener for log records.
void AddStallSenders(CoreInstall& install) {
  for (unsigned i = 0; i < STALL_SENDERS; ++i) {
    install.AddProbe("s" + std::to_string(i) + ".so",
                     {{"id", std::to_string(0x00610000 + i * 0x10000)},
                      {"worker", "1"},
                      {"worker.run", "waitfile go; send " + std::to_string(IPC_MAX_PACKET) +
                                         " count=" + std::to_string(STALL_BLOCKS)}});
  }
  install.AddProbe("ticker.so",
                   {{"id", "0x00710000"}, {"worker", "1"}, {"worker.run", "waitfile more; log 50 1 still flowing"}});
  install.AddProbe("listener.so", ListenerConfig(0x00720000));
}

// Waits until every sender has finished; their summaries.
std::vector<ProbeCall> WaitForSenders(const CoreInstall& install) {
  std::vector<ProbeCall> summaries;
  for (unsigned i = 0; i < STALL_SENDERS; ++i) {
    std::vector<ProbeCall> found = WaitForCalls(install, "s" + std::to_string(i) + ".so", IsSentSummary, 1, 120000);
    if (found.size() == 1) summaries.push_back(found[0]);
  }
  return summaries;
}

TEST(ParentSends, StalledParentBoundsTheQueueAndGetsEveryAcceptedBlockInOrder) {
  CoreInstall install;
  AddStallSenders(install);
  CoreRun run(install);
  ASSERT_TRUE(run.Started());
  pid_t core = run.Parent().Pid();
  Residency before = ReadResidency(core);

  // The parent reads nothing while the plugins send 100 MiB.
  WriteFile(install.PluginDir() + "/go", "");
  std::vector<ProbeCall> summaries = WaitForSenders(install);
  ASSERT_EQ(summaries.size(), STALL_SENDERS);
  Residency during = ReadResidency(core);
  unsigned accepted = 0;
  unsigned refused = 0;
  std::map<long, unsigned> acceptedBy;
  for (const ProbeCall& summary : summaries) {
    EXPECT_EQ(summary.Number("ok") + summary.Number("nomemory"), STALL_BLOCKS) << "only the bound refuses";
    accepted += static_cast<unsigned>(summary.Number("ok"));
    refused += static_cast<unsigned>(summary.Number("nomemory"));
    acceptedBy[static_cast<long>(summary.Number("tid"))] = static_cast<unsigned>(summary.Number("ok"));
  }
  EXPECT_GT(refused, 0u);
  EXPECT_LE(static_cast<unsigned long long>(accepted) * IPC_MAX_PACKET,
            (16ull << 20) + 4 * static_cast<unsigned long long>(IPC_MAX_PACKET) * 8)
      << "beyond the bound: what the socket itself holds";
  RecordProperty("resident_before_kib", std::to_string(before.Resident));
  RecordProperty("peak_resident_kib", std::to_string(during.Peak));
  RecordProperty("blocks_accepted", std::to_string(accepted));
  RecordProperty("blocks_refused", std::to_string(refused));
  if (RESIDENCY_MEANINGFUL) {
    EXPECT_LE(during.Peak - before.Resident, PARENT_QUEUE_LIMIT_KIB + RESIDENT_SLACK_KIB)
        << "resident " << before.Resident << " KiB before, peak " << during.Peak << " KiB";
  }
  EXPECT_EQ(WaitForLines(run.Out(), "the parent is not reading", 1, LONG_MS), 1u);
  EXPECT_EQ(CountLines(run.Out().Lines(), "refusing blocks from plugin s"), 1u) << "one warning, naming a plugin";

  // Other events keep flowing meanwhile.
  WriteFile(install.PluginDir() + "/more", "");
  EXPECT_EQ(LoggedLevels(install, "listener.so", "still flowing", 1, LONG_MS), std::vector<long long>{50});

  // The parent reads again: every accepted block, each sender's in order.
  std::map<long, unsigned> next;
  for (unsigned n = 0; n < accepted; ++n) {
    std::optional<Bytes> message = ReceiveMessage(run.Parent().Descriptor(), LONG_MS);
    ASSERT_TRUE(message.has_value()) << "block " << n << " of " << accepted;
    ASSERT_EQ(message->size(), IPC_MAX_PACKET);
    std::string head(message->begin(), message->begin() + 40);
    long thread = std::stol(head);
    unsigned number = static_cast<unsigned>(std::stoul(head.substr(head.find(':') + 1)));
    ASSERT_EQ(acceptedBy.count(thread), 1u) << head;
    ASSERT_GE(number, next[thread]) << "thread " << thread << " out of order";
    next[thread] = number + 1;
    --acceptedBy[thread];
    ASSERT_EQ(*message, ExpectedBlock(thread, number, IPC_MAX_PACKET));
  }
  for (const auto& [thread, left] : acceptedBy) EXPECT_EQ(left, 0u) << "thread " << thread;
  EXPECT_FALSE(ReceiveMessage(run.Parent().Descriptor(), 200).has_value()) << "nothing refused was written";

  ASSERT_EQ(WaitForLines(run.Out(), "the parent is reading again", 1, LONG_MS), 1u);
  EXPECT_EQ(CountLines(run.Out().Lines(), "the parent is reading again: " + std::to_string(refused) + " blocks"), 1u);
  ExpectCleanStop(run);
}

TEST(ParentSends, StopCompletesWhileTheParentIsStalled) {
  CoreInstall install;
  AddStallSenders(install);
  CoreRun run(install);
  ASSERT_TRUE(run.Started());
  WriteFile(install.PluginDir() + "/go", "");
  ASSERT_EQ(WaitForSenders(install).size(), STALL_SENDERS);
  ASSERT_EQ(WaitForLines(run.Out(), "the parent is not reading", 1, LONG_MS), 1u);

  // Nothing has been read; the queued blocks are dropped, not leaked.
  ExpectCleanStop(run);
}

TEST(ParentSends, UnwritableBlockIsDroppedAloneAndNamesItsPlugin) {
  CoreInstall install;
  install.AddProbe("bad.so",
                   {{"id", "0x00610000"}, {"open.run", "send 10; send 100 null=1; send 20"}, {"ipc.run", "send 30"}});
  CoreRun run(install);
  ASSERT_TRUE(run.Started());

  std::vector<std::size_t> sizes;
  for (int i = 0; i < 2; ++i) {
    std::optional<Bytes> block = ReceiveMessage(run.Parent().Descriptor(), LONG_MS);
    ASSERT_TRUE(block.has_value()) << "block " << i;
    sizes.push_back(block->size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 20}));
  EXPECT_EQ(
      WaitForLines(run.Out(), "failed to write a block of 100 bytes from plugin bad.so to the parent", 1, LONG_MS), 1u);

  // Sending goes on afterwards.
  ASSERT_TRUE(run.Parent().SendPacket(0x06100000, 1, "again"));
  std::optional<Bytes> later = ReceiveMessage(run.Parent().Descriptor(), LONG_MS);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->size(), 30u);
  ExpectCleanStop(run);
}

}  // namespace
