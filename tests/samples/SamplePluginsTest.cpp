// The sample plugins at work in the real core, as a plugin author first
// meets them: echo and upper answering the parent, logwriter keeping and
// rotating its file, statuswatch reporting the first status document.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "CoreInstall.h"
#include "dvrcore/plugin.h"

using namespace testing_support;

namespace {

constexpr uint32_t ECHO_TARGET = 0x00100000u << 4;
constexpr int LONG_MS = 20000;

std::vector<uint8_t> Packet(uint32_t type, const std::string& payload) {
  std::vector<uint8_t> bytes(IPC_HEADER_SIZE + payload.size());
  IpcHeader header = {static_cast<uint32_t>(bytes.size()), ECHO_TARGET | 0x1234, type, 0x55AA55AA};
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + IPC_HEADER_SIZE, payload.data(), payload.size());
  return bytes;
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) lines.push_back(line);
  return lines;
}

// Waits until `path` holds at least `count` lines.
std::vector<std::string> AwaitLines(const std::string& path, std::size_t count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LONG_MS);
  for (;;) {
    std::vector<std::string> lines = LinesOf(ReadFile(path));
    if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// "2026-12-12 16:40:01 UTC  25 core   text": a time, a level, a module, a text.
bool ReadableLine(const std::string& line) {
  int year, month, day, hour, minute, second, used = 0;
  unsigned level;
  char module[64];
  if (sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d UTC %u %63s %n", &year, &month, &day, &hour, &minute, &second,
             &level, module, &used) != 8) {
    return false;
  }
  return used > 0 && static_cast<std::size_t>(used) < line.size() && month >= 1 && month <= 12 && hour < 24;
}

TEST(SamplePlugins, EchoAnswersByteForByteDirectlyAndThroughUpper) {
  CoreInstall install;
  install.AddSample("echo");
  install.AddSample("upper");
  CoreRun run(install);
  ASSERT_TRUE(run.Started());

  std::vector<uint8_t> plain = Packet(1, std::string("hello, echo\0 and bytes \xff", 24));
  ASSERT_TRUE(run.Parent().SendRaw(plain.data(), plain.size()));
  auto answer = run.Parent().Receive(LONG_MS);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, plain);

  // Through a request to upper and its reply: the same header, the payload in capitals.
  std::vector<uint8_t> shout = Packet(2, "hello, upper 42");
  ASSERT_TRUE(run.Parent().SendRaw(shout.data(), shout.size()));
  answer = run.Parent().Receive(LONG_MS);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, Packet(2, "HELLO, UPPER 42"));

  // Another type is not echo's business.
  std::vector<uint8_t> other = Packet(3, "nothing");
  ASSERT_TRUE(run.Parent().SendRaw(other.data(), other.size()));
  EXPECT_FALSE(run.Parent().Receive(500).has_value());
  EXPECT_EQ(run.Stop(), 0);
}

TEST(SamplePlugins, LogWriterKeepsReadableLinesAndRotatesAtItsLimit) {
  CoreInstall install;
  install.AddSample("logwriter");
  // 40 records of level 50 and one of level 0 from a probe named "talker".
  std::string script = "log 0 1 never kept;log 50 40 a record of level fifty from the talker plugin, padded";
  install.AddProbe("talker.so", {{"id", "0x00700000"}, {"open.run", script}});
  CoreRun::Options options;
  options.Environment = {"LOGWRITER_MAX_BYTES=2000"};
  CoreRun run(install, options);
  ASSERT_TRUE(run.Started());
  std::string log = install.WorkDir() + "/dvrcore.log";
  std::string old = log + ".1";
  // 40 lines of about 120 bytes do not fit in one file of 2000 bytes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LONG_MS);
  auto talkerLines = [&] {
    std::string both = ReadFile(old) + ReadFile(log);
    std::size_t count = 0;
    for (std::size_t at = both.find("from the talker"); at != std::string::npos;
         at = both.find("from the talker", at + 1))
      ++count;
    return count;
  };
  while (talkerLines() < 40 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(run.Stop(), 0);

  ASSERT_TRUE(FileExists(old)) << "no rotation";
  struct stat current, previous;
  ASSERT_EQ(stat(log.c_str(), &current), 0);
  ASSERT_EQ(stat(old.c_str(), &previous), 0);
  EXPECT_LE(current.st_size, 2000);
  EXPECT_LE(previous.st_size, 2000);
  EXPECT_GT(previous.st_size, 1000) << "rotated long before the limit";

  // Every line of the current file is readable: time, level, module, text.
  std::vector<std::string> lines = LinesOf(ReadFile(log));
  ASSERT_FALSE(lines.empty());
  for (const std::string& text : lines) EXPECT_TRUE(ReadableLine(text)) << text;
  std::string all = ReadFile(old) + ReadFile(log);
  EXPECT_EQ(all.find("never kept"), std::string::npos) << "a level-0 record reached the file";
  EXPECT_NE(all.find(" 50 "), std::string::npos);
}

TEST(SamplePlugins, LogWriterNamesModulesAndKeepsLevels) {
  CoreInstall install;
  install.AddSample("logwriter");
  install.AddProbe(
      "talker.so",
      {{"id", "0x00700000"}, {"worker", "1"}, {"worker.run", "sleep 300;log 25 1 info line;log 100 1 error line"}});
  CoreRun run(install);
  ASSERT_TRUE(run.Started());
  std::vector<std::string> lines = AwaitLines(install.WorkDir() + "/dvrcore.log", 3);
  EXPECT_EQ(run.Stop(), 0);
  // After the plugins document, the talker is named by its file name.
  std::string all;
  for (const std::string& text : lines) all += text + "\n";
  EXPECT_NE(all.find(" 25 core   successfully started core version 19.03.6.152839\n"), std::string::npos) << all;
  EXPECT_NE(all.find(" 25 talker info line\n"), std::string::npos) << all;
  EXPECT_NE(all.find("100 talker error line\n"), std::string::npos) << all;
}

TEST(SamplePlugins, StatusWatcherReportsTheFirstStatusDocument) {
  CoreInstall install;
  install.AddSample("statuswatch");
  CoreRun run(install);
  ASSERT_TRUE(run.Started());
  // Logged at level 25 under its own name, cut to six on the console.
  EXPECT_TRUE(run.Out().WaitFor("memory throttling is off", LONG_MS)) << run.Out().Text();
  EXPECT_EQ(run.Stop(), 0);
  bool found = false;
  for (const std::string& line : run.Out().Lines()) found |= line == "status memory throttling is off";
  EXPECT_TRUE(found) << run.Out().Text();
}

}  // namespace
