// Blocks the plugins send to the parent, as the parent receives them.
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "CoreInstall.h"
#include "LinkTestSupport.h"

using namespace testing_support;
using namespace linktest;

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

}  // namespace
