// The documents as files of a real core's working directory, when the names
// are not what they should be: folders, FIFOs and devices where a document
// is read, links where one is written, and a file system that is full.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <set>
#include <string>
#include <vector>

#include "CoreInstall.h"
#include "DocumentTexts.h"
#include "ProbeCalls.h"
#include "ProcessState.h"
#include "Waits.h"

namespace {

using namespace testing_support;
using testing_support::CoreRun;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace fs = boost::filesystem;

const std::string VERSION = "19.03.6.152839";
const char PRODUCT_TEXT[] = "<Unit><Product Family=\"Acme\" Version=\"7.1\" /></Unit>\n";
const char CORE_TEXT[] = "<Unit><Memory Throttling=\"0\" /></Unit>\n";
constexpr int SETUP_FAILED = 125;  // exit status of a child that couldn't prepare its namespace

std::size_t Occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// A probe that records the configuration documents it receives.
void AddDocumentProbe(CoreInstall& install) { install.AddProbe("docs.so", {{"id", "0x00110000"}}); }

// The core configuration document as the probe received it.
std::string PublishedCore(const CoreInstall& install) {
  std::vector<ProbeCall> updates = WaitForCalls(install, "docs.so", ConfigUpdates(), 2);
  return updates.size() >= 2 ? DataText(updates[1]) : "";
}

bool IsLink(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// Names in `folder`, the given ones left out.
std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

// One of the two documents read at start replaced by something that is no
// regular file; the other holds settings of its own.
struct UnreadableCase {
  const char* Name;
  const char* Document;  // "product.xml" or "core.xml"
  const char* Kind;      // "folder", "fifo" or "device"
};

class UnreadableDocumentTest : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableDocumentTest, KeepsDefaultsWithoutWaiting) {
  const UnreadableCase& param = GetParam();
  CoreInstall install;
  AddDocumentProbe(install);
  std::string bad = install.WorkDir() + "/" + param.Document;
  bool productBad = std::string(param.Document) == "product.xml";
  WriteFile(install.WorkDir() + (productBad ? "/core.xml" : "/product.xml"), productBad ? CORE_TEXT : PRODUCT_TEXT);
  std::string kind = param.Kind;
  if (kind == "folder") {
    ASSERT_EQ(mkdir(bad.c_str(), 0755), 0);
    WriteFile(bad + "/inside", "x");
  } else if (kind == "fifo") {
    // No writer ever comes: a blocking open would wait forever.
    ASSERT_EQ(mkfifo(bad.c_str(), 0666), 0);
  } else {
    ASSERT_EQ(symlink("/dev/zero", bad.c_str()), 0);
  }

  CoreRun run(install);
  ASSERT_TRUE(StartedWithIdentity(run)) << run.Out().Text() << run.Stderr();
  if (productBad) {
    EXPECT_EQ(PublishedCore(install), PublishedCoreDocument(0, "morvuVision", VERSION));
  } else {
    EXPECT_EQ(PublishedCore(install), PublishedCoreDocument(1, "Acme", "7.1"));
  }
  std::string text = run.Out().Text();
  if (!productBad && kind == "folder") {
    // Nothing can be renamed over a folder: it stays, and saying so once is enough.
    EXPECT_EQ(Occurrences(text, "failed to save core.xml: Is a directory"), 1u) << text;
    EXPECT_TRUE(fs::is_directory(bad));
    EXPECT_EQ(ReadFile(bad + "/inside"), "x");
  } else if (!productBad) {
    EXPECT_EQ(Occurrences(text, "failed to save"), 0u) << text;
    EXPECT_EQ(ReadFile(bad), SavedCoreDocument(1));
  }
  EXPECT_EQ(run.Stop(), 0) << run.Stderr();
}

const UnreadableCase UNREADABLE_CASES[] = {
    {"ProductIsFolder", "product.xml", "folder"}, {"ProductIsFifo", "product.xml", "fifo"},
    {"ProductIsDevice", "product.xml", "device"}, {"CoreIsFolder", "core.xml", "folder"},
    {"CoreIsFifo", "core.xml", "fifo"},           {"CoreIsDevice", "core.xml", "device"},
};

INSTANTIATE_TEST_SUITE_P(Names, UnreadableDocumentTest, ::testing::ValuesIn(UNREADABLE_CASES),
                         [](const ::testing::TestParamInfo<UnreadableCase>& info) { return info.param.Name; });

// A link at each name the core writes: the link is replaced by the
// document, whatever it points to.
struct LinkCase {
  const char* Name;
  bool TargetExists;
};

class DocumentLinkTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(DocumentLinkTest, LinkIsReplacedAndItsTargetLeftAlone) {
  CoreInstall install;
  AddDocumentProbe(install);
  const std::vector<std::string> documents = {"core.xml", "plugins.xml"};
  for (const std::string& document : documents) {
    std::string target = install.Root() + "/target-" + document;
    if (GetParam().TargetExists) {
      WriteFile(target, "precious " + document + "\n");
      chmod(target.c_str(), 0644);
    }
    ASSERT_EQ(symlink(target.c_str(), (install.WorkDir() + "/" + document).c_str()), 0);
  }

  CoreRun run(install);
  ASSERT_TRUE(StartedWithIdentity(run)) << run.Out().Text() << run.Stderr();
  for (const std::string& document : documents) {
    SCOPED_TRACE(document);
    std::string path = install.WorkDir() + "/" + document;
    std::string target = install.Root() + "/target-" + document;
    EXPECT_FALSE(IsLink(path));
    EXPECT_EQ(FileMode(path), 0600u);
    if (GetParam().TargetExists) {
      EXPECT_EQ(ReadFile(target), "precious " + document + "\n");
      EXPECT_EQ(FileMode(target), 0644u);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    }
  }
  EXPECT_EQ(ReadFile(install.WorkDir() + "/core.xml"), SavedCoreDocument(1));
  std::vector<ProbeCall> updates = WaitForCalls(install, "docs.so", ConfigUpdates(), 1);
  ASSERT_GE(updates.size(), 1u);
  EXPECT_EQ(Compact(ReadFile(install.WorkDir() + "/plugins.xml")), DataText(updates[0]));
  // Nothing left behind but the documents.
  EXPECT_EQ(Names(install.WorkDir()), std::set<std::string>({"core.xml", "plugins.xml"}));
  EXPECT_EQ(run.Stop(), 0) << run.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Targets, DocumentLinkTest,
                         ::testing::Values(LinkCase{"ToFile", true}, LinkCase{"Dangling", false}),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return info.param.Name; });

TEST(DocumentReplaceTest, ExistingFileKeepsModeAndOwner) {
  CoreInstall install;
  std::string path = install.WorkDir() + "/core.xml";
  WriteFile(path, CORE_TEXT);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  // Another owner only where this test may give one.
  const passwd* nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr;
  if (nobody) {
    ASSERT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  CoreRun run(install);
  ASSERT_TRUE(StartedWithIdentity(run)) << run.Out().Text() << run.Stderr();
  EXPECT_EQ(ReadFile(path), SavedCoreDocument(0));
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "written in place";
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(FileMode(install.WorkDir() + "/plugins.xml"), 0600u);
  EXPECT_EQ(run.Stop(), 0) << run.Stderr();
}

// The working directory is a small tmpfs, mounted in a mount namespace of
// the core's own and filled up before the core starts, with the documents
// of an earlier run in it.
class FullFileSystem {
 public:
  FullFileSystem(const std::string& workDir, const std::string& oldCore, const std::string& oldPlugins)
      : WorkDir(workDir),
        CorePath(workDir + "/core.xml"),
        PluginsPath(workDir + "/plugins.xml"),
        FillerPath(workDir + "/filler"),
        OldCore(oldCore),
        OldPlugins(oldPlugins) {}

  // Whether this process may make a mount namespace of its own.
  static bool Permitted() {
    pid_t child = fork();
    if (child == 0) _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Runs in the core's process before exec; allocates nothing.
  void Enter() const {
    if (unshare(CLONE_NEWNS) != 0) _exit(SETUP_FAILED);
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(SETUP_FAILED);
    if (mount("tmpfs", WorkDir.c_str(), "tmpfs", 0, "size=64k,mode=0777") != 0) _exit(SETUP_FAILED);
    // The working directory was entered before the mount: enter the tmpfs.
    if (chdir(WorkDir.c_str()) != 0) _exit(SETUP_FAILED);
    Put(CorePath.c_str(), OldCore);
    Put(PluginsPath.c_str(), OldPlugins);
    int filler = open(FillerPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (filler < 0) _exit(SETUP_FAILED);
    static const char block[4096] = {};
    while (write(filler, block, sizeof block) > 0) {
    }
    while (write(filler, block, 1) > 0) {
    }
    close(filler);
  }

 private:
  static void Put(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(SETUP_FAILED);
    close(fd);
  }

  std::string WorkDir, CorePath, PluginsPath, FillerPath, OldCore, OldPlugins;
};

TEST(DocumentReplaceTest, FullFileSystemLeavesOldDocumentsWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  if (!FullFileSystem::Permitted()) GTEST_SKIP() << "no mount namespace may be made here";
  CoreInstall install;
  AddDocumentProbe(install);
  const std::string oldCore = SavedCoreDocument(0);
  const std::string oldPlugins = "<?xml ?>\n<mDVR Delta=\"0\">\n    <Modules />\n</mDVR>\n";
  FullFileSystem disk(install.WorkDir(), oldCore, oldPlugins);
  CoreRun::Options options;
  options.InChild = [&disk] { disk.Enter(); };
  CoreRun run(install, options);
  ASSERT_TRUE(StartedWithIdentity(run)) << run.Out().Text() << run.Stderr() << " status " << run.Wait(0).value_or(-1);

  // The core's view of its working directory.
  std::string seen = "/proc/" + std::to_string(run.Parent().Pid()) + "/root" + install.WorkDir();
  EXPECT_EQ(ReadFile(seen + "/core.xml"), oldCore);
  EXPECT_EQ(ReadFile(seen + "/plugins.xml"), oldPlugins);
  EXPECT_EQ(Names(seen), std::set<std::string>({"core.xml", "filler", "plugins.xml"}));
  std::string text = run.Out().Text();
  EXPECT_EQ(Occurrences(text, "failed to save plugins.xml: No space left on device"), 1u) << text;
  EXPECT_EQ(Occurrences(text, "failed to save core.xml: No space left on device"), 1u) << text;
  // The old core.xml was read, and the documents are published all the same.
  EXPECT_EQ(PublishedCore(install), PublishedCoreDocument(0, "morvuVision", VERSION));
  EXPECT_EQ(run.Stop(), 0) << run.Stderr();
}

}  // namespace
