// Plugin files that users other than root could have changed: a real core
// running as root refuses them, names them and lists them as failed; the
// same files are loaded by a core that runs as another user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "CoreInstall.h"
#include "NobodyParent.h"

using namespace testing_support;

namespace {

constexpr int START_TIMEOUT_MS = 60000;

// One way of making bad.so untrusted. good.so sits in the other plugin
// folder and is harmed only where the damage is above both.
struct TrustCase {
  const char* Name;
  const char* BadFolder;  // plugin folder of bad.so
  const char* Damaged;    // below the executable's folder: "" for the folder itself
  int Mode;               // the damaged path's new mode, or -1
  bool ToNobody;          // the damaged path is given to user nobody
  const char* Reason;     // after the damaged path's full name
  bool GoodLoads;
};

const TrustCase TRUST_CASES[] = {
    {"FileWritableByOthers", "plugins", "plugins/bad.so", 0757, false, " is writable by group or others", true},
    {"FileWritableByGroup", "plugins", "plugins/bad.so", 0775, false, " is writable by group or others", true},
    {"FileOwnedByNobody", "protected-plugins", "protected-plugins/bad.so", -1, true, " is owned by user ", true},
    {"FolderWritableByOthers", "plugins", "plugins", 0777, false, " is writable by group or others", true},
    {"ProtectedFolderOwnedByNobody", "protected-plugins", "protected-plugins", -1, true, " is owned by user ", true},
    {"ExecutableFolderWritableByGroup", "plugins", "", 0775, false, " is writable by group or others", false},
};

// The console line of `text` begins with the colour of level 100.
bool LoggedAsError(const std::string& console, const std::string& text) {
  std::size_t at = console.find(text);
  if (at == std::string::npos) return false;
  std::size_t start = console.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return console.compare(start, 5, "\033[31m") == 0;
}

class PluginTrustTest : public ::testing::TestWithParam<std::tuple<TrustCase, bool>> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only a core running as root checks its plugin files";
  }

  // Installs good.so and bad.so and damages the install as the case says;
  // returns the reason the core is expected to give.
  std::string Prepare(const TrustCase& param, const NobodyParent& nobody) {
    const char* goodFolder = std::string(param.BadFolder) == "plugins" ? "protected-plugins" : "plugins";
    install.AddProbe("bad.so", {{"id", "0x00110000"}}, param.BadFolder);
    install.AddProbe("good.so", {{"id", "0x00220000"}}, goodFolder);
    std::string damaged = install.BinDir() + (*param.Damaged ? std::string("/") + param.Damaged : "");
    if (param.Mode >= 0) {
      EXPECT_EQ(chmod(damaged.c_str(), param.Mode), 0);
    }
    if (param.ToNobody) {
      EXPECT_EQ(chown(damaged.c_str(), nobody.Uid, nobody.Gid), 0);
    }
    return damaged + param.Reason + (param.ToNobody ? std::to_string(nobody.Uid) : "");
  }

  CoreInstall install;
};

TEST_P(PluginTrustTest, RootRefusesWhatOthersCouldChange) {
  const TrustCase& param = std::get<0>(GetParam());
  bool asNobody = std::get<1>(GetParam());
  NobodyParent nobody;
  std::string reason = Prepare(param, nobody);

  CoreRun::Options options;
  if (asNobody) options.InChild = [&nobody] { nobody.PlayParent(); };
  CoreRun run(install, options);
  if (asNobody) {
    ASSERT_GT(nobody.WaitForCore(10000), 0) << "the parent reported no core";
  }
  ASSERT_TRUE(run.Started(START_TIMEOUT_MS)) << run.Out().Text() << run.Stderr();
  std::string console = run.Out().Text();
  std::string plugins = ReadFile(install.WorkDir() + "/plugins.xml");
  std::vector<ProbeCall> badLoads = install.CallsTo("bad.so", "Load", param.BadFolder);
  std::vector<ProbeCall> goodLoads =
      install.CallsTo("good.so", "Load", std::string(param.BadFolder) == "plugins" ? "protected-plugins" : "plugins");

  if (asNobody) {
    // Root's worry only: a core that runs as another user behaves as before.
    EXPECT_EQ(badLoads.size(), 1u);
    EXPECT_EQ(goodLoads.size(), 1u);
    EXPECT_EQ(console.find("Refused plugin"), std::string::npos) << console;
    EXPECT_EQ(plugins.find("OpenCode=\"79\""), std::string::npos) << plugins;
  } else {
    std::string line = "Core: Refused plugin 'bad.so': " + reason + "\n";
    EXPECT_TRUE(LoggedAsError(console, line)) << console;
    EXPECT_EQ(console.find(line), console.rfind(line)) << "logged more than once\n" << console;
    EXPECT_TRUE(badLoads.empty()) << "the refused plugin ran";
    EXPECT_EQ(goodLoads.size(), param.GoodLoads ? 1u : 0u);
    // Listed with the libraries that failed to load, the reason as their version.
    EXPECT_NE(plugins.find("<Plugin ID=\"1\" Filename=\"bad.so\" Opened=\"1\" OpenCode=\"79\" />"), std::string::npos)
        << plugins;
    EXPECT_NE(plugins.find("<Module ID=\"1\" Name=\"bad.so\" Version=\"" + reason + "\" />"), std::string::npos)
        << plugins;
    if (!param.GoodLoads) {
      EXPECT_NE(
          plugins.find("<Module ID=\"2\" Name=\"good.so\" Version=\"" + install.BinDir() + param.Reason + "\" />"),
          std::string::npos)
          << plugins;
    }
  }
  EXPECT_EQ(run.Stop(20000), 0) << run.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Damage, PluginTrustTest,
                         ::testing::Combine(::testing::ValuesIn(TRUST_CASES), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<TrustCase, bool>>& info) {
                           return std::string(std::get<0>(info.param).Name) +
                                  (std::get<1>(info.param) ? "AsNobody" : "AsRoot");
                         });

}  // namespace
