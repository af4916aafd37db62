// The documents of a real core run: core.xml and plugins.xml as saved in the
// working directory, and the documents as the plugins receive them.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "CoreInstall.h"
#include "DocumentTexts.h"
#include "ProbeCalls.h"
#include "ProcessState.h"
#include "Waits.h"
#include "dvrcore/plugin.h"

namespace {

using namespace testing_support;
using testing_support::CoreRun;
using testing_support::ReadFile;
using testing_support::WriteFile;

const std::string VERSION = "19.03.6.152839";

std::map<std::string, std::string> AllMasks(const std::string& value) {
  std::map<std::string, std::string> config;
  for (int i = 0; i < ACCEPT_MASK_COUNT; ++i) config["mask" + std::to_string(i)] = value;
  return config;
}

std::map<std::string, std::string> With(std::map<std::string, std::string> config,
                                        const std::map<std::string, std::string>& more) {
  for (const auto& entry : more) config[entry.first] = entry.second;
  return config;
}

// A saved document: each line followed by a newline; empty entries left out.
std::string SavedLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    if (!line.empty()) text += line + "\n";
  }
  return text;
}

TEST(CoreDocumentTest, DefaultsGiveFourLines) {
  CoreInstall install;
  CoreRun run(install);
  ASSERT_TRUE(StartedWithIdentity(run)) << run.Out().Text();
  // Saved before the start line is logged.
  EXPECT_EQ(ReadFile(install.WorkDir() + "/core.xml"),
            "<?xml ?>\n"
            "<mDVR Delta=\"0\">\n"
            "    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n"
            "</mDVR>\n");
  EXPECT_EQ(run.Stop(), 0) << run.Stderr();
}

TEST(CoreDocumentTest, CreatedFilesAreForTheOwnerOnly) {
  CoreInstall install;
  CoreRun run(install);
  ASSERT_TRUE(StartedWithIdentity(run)) << run.Out().Text();
  EXPECT_EQ(FileMode(install.WorkDir() + "/core.xml"), 0600u);
  EXPECT_EQ(FileMode(install.WorkDir() + "/plugins.xml"), 0600u);
  EXPECT_EQ(run.Stop(), 0) << run.Stderr();
}

// A mix of plugins: one whose Open fails, one in the protected folder, and
// two files that are no libraries, found in the opposite of name order.
struct PluginsDocumentCase {
  const char* Name;
  bool Linked;                // run with a parent link
  const char* ParentVersion;  // the identity's version, if one is sent
  bool Library;               // a Library row is expected
};

class PluginsDocumentTest : public ::testing::TestWithParam<PluginsDocumentCase> {};

TEST_P(PluginsDocumentTest, ListsCorePluginsParentAndFailedLibraries) {
  const PluginsDocumentCase& param = GetParam();
  CoreInstall install;
  install.AddProbe("cam.so", {{"id", "0x00110000"}, {"open.return", "-1"}});
  install.AddProbe("rec.so", {{"id", "0x00220000"}}, "protected-plugins");
  WriteFile(install.PluginDir("plugins") + "/b.so", "not a library\n");
  WriteFile(install.PluginDir("protected-plugins") + "/a.so", std::string(200, 'x'));

  CoreRun::Options options;
  options.Pipe = param.Linked;
  CoreRun run(install, options);
  if (param.Linked) {
    ASSERT_TRUE(StartedWithIdentity(run, "/usr/sbin/zidave", param.ParentVersion)) << run.Out().Text();
  } else {
    ASSERT_TRUE(run.Started(START_TIMEOUT_MS)) << run.Out().Text();
  }

  std::string library =
      std::string("<Library Name=\"zidave\" Filename=\"/usr/sbin/zidave\" Version=\"") + param.ParentVersion + "\" />";
  std::string expected = SavedLines({
      "<?xml ?>",
      "<mDVR Delta=\"0\">",
      "    <Modules>",
      "        <Module ID=\"-2147483648\" Name=\"Core\" Version=\"" + VERSION + "\">",
      "            <Plugin ID=\"-2147483648\" Filename=\"dvrcore\" Opened=\"1\" OpenCode=\"0\" />",
      "            <Plugin ID=\"1114112\" Filename=\"cam.so\" Opened=\"1\" OpenCode=\"-1\" />",
      "            <Plugin ID=\"2228224\" Filename=\"rec.so\" Opened=\"1\" OpenCode=\"0\" />",
      param.Library ? "            " + library : "",
      "            <Plugin ID=\"1\" Filename=\"a.so\" Opened=\"1\" OpenCode=\"79\" />",
      "            <Plugin ID=\"2\" Filename=\"b.so\" Opened=\"1\" OpenCode=\"79\" />",
      "        </Module>",
      "        <Module ID=\"1\" Name=\"a.so\" Version=\"" + install.PluginDir("protected-plugins") +
          "/a.so: invalid ELF header\" />",
      "        <Module ID=\"2\" Name=\"b.so\" Version=\"" + install.PluginDir("plugins") + "/b.so: file too short\" />",
      "    </Modules>",
      "</mDVR>",
  });
  EXPECT_EQ(ReadFile(install.WorkDir() + "/plugins.xml"), expected);

  // The same document, compact, is the first configuration a plugin gets.
  std::vector<ProbeCall> updates = WaitForCalls(install, "cam.so", ConfigUpdates(), 1);
  ASSERT_GE(updates.size(), 1u);
  EXPECT_EQ(DataText(updates[0]), Compact(expected));
  EXPECT_EQ(run.Stop(), 0) << run.Stderr();
}

const PluginsDocumentCase PLUGINS_DOCUMENT_CASES[] = {
    {"ParentIdentityGivesLibrary", true, "4.2.1", true},
    {"EmptyParentVersionGivesNoLibrary", true, "", false},
    {"NoParentLinkGivesNoLibrary", false, "", false},
};

INSTANTIATE_TEST_SUITE_P(Parents, PluginsDocumentTest, ::testing::ValuesIn(PLUGINS_DOCUMENT_CASES),
                         [](const ::testing::TestParamInfo<PluginsDocumentCase>& info) { return info.param.Name; });

TEST(PublishedDocumentsTest, ConfigurationReachesEveryPluginWhateverItsMasks) {
  CoreInstall install;
  install.AddProbe("quiet.so", {{"id", "0x00110000"}});
  install.AddProbe("wide.so", With(AllMasks("0xFFFFFFFF"), {{"id", "0x00220000"}, {"writes", "1"}}));
  CoreRun run(install);
  ASSERT_TRUE(StartedWithIdentity(run)) << run.Out().Text();

  for (const std::string file : {"quiet.so", "wide.so"}) {
    SCOPED_TRACE(file);
    std::vector<ProbeCall> updates = WaitForCalls(install, file, ConfigUpdates(), 2);
    ASSERT_EQ(updates.size(), 2u);
    // plugins.xml is published before core.xml, both from the main thread.
    EXPECT_EQ(DataText(updates[0]), Compact(ReadFile(install.WorkDir() + "/plugins.xml")));
    EXPECT_EQ(DataText(updates[1]), PublishedCoreDocument(1, "morvuVision", VERSION));
    for (const ProbeCall& update : updates) {
      // The text alone, without a terminating NUL.
      EXPECT_EQ(update.Number("Length"), static_cast<long long>(DataText(update).size()));
      EXPECT_EQ(DataText(update).find('\0'), std::string::npos);
    }
  }
  EXPECT_EQ(run.Stop(), 0) << run.Stderr();
  // A plugin that takes every event through Write still gets configuration
  // only through IOCTL.
  for (const ProbeCall& write : install.CallsTo("wide.so", "Write")) {
    EXPECT_EQ(write.Number("Kind") & EVENT_CONFIG, 0) << write.Field("data");
  }
}

TEST(PublishedDocumentsTest, StatusReachesOnlyPluginsTakingRoutingFlagFourThroughWrite) {
  CoreInstall install;
  // 0x2000010 is the dispatch match word of the documents' type code.
  install.AddProbe("status.so", {{"id", "0x00330000"}, {"mask2", "0x2000010"}, {"writes", "1"}});
  install.AddProbe("typecode.so", {{"id", "0x00440000"}, {"mask2", "0x1000010"}, {"writes", "1"}});
  install.AddProbe("nowrites.so", {{"id", "0x00550000"}, {"mask2", "0x2000010"}});
  install.AddProbe("otherroutes.so",
                   With(AllMasks("0xFFFFFFFF"), {{"id", "0x00660000"}, {"mask2", "0"}, {"writes", "1"}}));
  time_t before = time(nullptr);
  CoreRun run(install);
  ASSERT_TRUE(StartedWithIdentity(run)) << run.Out().Text();

  std::vector<ProbeCall> statuses = WaitForCalls(install, "status.so", StatusWrites(), 1);
  time_t after = time(nullptr);
  ASSERT_EQ(statuses.size(), 1u);
  const ProbeCall& status = statuses[0];
  EXPECT_EQ(status.Number("Source"), CORE_MODULE_ID);
  EXPECT_EQ(status.Number("TypeCode"), TYPE_XML_DOCUMENT);
  EXPECT_EQ(status.Number("Length"), static_cast<long long>(DataText(status).size()));
  // The first status says the core is not throttled, and when it was sent.
  StatusText parsed = ParseStatusText(DataText(status));
  ASSERT_TRUE(parsed.Valid) << DataText(status);
  EXPECT_EQ(parsed.Throttling, 0);
  EXPECT_GE(parsed.Time, before);
  EXPECT_LE(parsed.Time, after);

  // The stop drains the queue, so every delivery has been made by then.
  EXPECT_EQ(run.Stop(), 0) << run.Stderr();
  EXPECT_EQ(CallsMatching(install, "status.so", StatusWrites()).size(), 1u);
  for (const std::string file : {"typecode.so", "nowrites.so", "otherroutes.so"}) {
    EXPECT_TRUE(CallsMatching(install, file, StatusWrites()).empty()) << file;
  }
  // The plugin taking other routes did get the core's log lines: it was listening.
  EXPECT_FALSE(install.CallsTo("otherroutes.so", "Write").empty());
}

}  // namespace
