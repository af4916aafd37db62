// Which files the core takes for plugins, and in which order, on real
// folders: FindPluginFiles over "plugins" then "protected-plugins", then
// SortPluginFiles, exactly as the loader runs them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "CoreInstall.h"
#include "pluginhost/PluginFiles.h"

namespace fs = boost::filesystem;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// The kinds of entry Create can make below the install folder; Link and Fifo cover what a scan
// meets that is neither a plain file nor a folder.
enum class Kind { File, Folder, Link, Fifo };

// One thing created below the install folder before the scan.
struct Entry {
  Kind What;
  std::string Path;    // relative to the install folder
  std::string Target;  // Link only: what the link points to, as written
};

// Shorthands that keep the case tables readable; every kind but Link leaves Target empty.
Entry File(const std::string& path) { return {Kind::File, path, ""}; }
Entry Folder(const std::string& path) { return {Kind::Folder, path, ""}; }
Entry Link(const std::string& path, const std::string& target) { return {Kind::Link, path, target}; }
Entry Fifo(const std::string& path) { return {Kind::Fifo, path, ""}; }

// One parameterised case: Name also becomes the test's name through the lambda that ends the
// instantiation, and Expected holds relative paths that the test joins to the install folder
// before comparing.
struct DiscoveryCase {
  const char* Name;
  std::vector<Entry> Entries;
  std::vector<std::string> Expected;  // relative to the install folder, in load order
};

// Builds one entry on disk and makes its parent folders first, so nested paths such as
// plugins/sub.so/inner.so work in any order within a case.
void Create(const fs::path& root, const Entry& entry) {
  fs::path path = root / entry.Path;
  fs::create_directories(path.parent_path());
  switch (entry.What) {
    case Kind::File:
      WriteFile(path.string(), "not really a library");
      break;
    case Kind::Folder:
      fs::create_directories(path);
      break;
    case Kind::Link:
      // The target is stored as written, so a relative target resolves from the link's own folder:
      // ../elsewhere/real.library beside plugins/y.so names root/elsewhere/real.library.
      fs::create_symlink(entry.Target, path);
      break;
    case Kind::Fifo:
      // Opening it to load it would block the core for ever.
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
      break;
  }
}

// The loader's own sequence over an install folder.
std::vector<fs::path> ScanAndSort(const fs::path& root) {
  // Both scans append to one list, and only then is it sorted, so the final order comes from
  // SortPluginFiles alone and not from which folder was scanned first.
  std::vector<fs::path> files;
  FindPluginFiles(root / "plugins", ".so", files);
  FindPluginFiles(root / "protected-plugins", ".so", files);
  SortPluginFiles(files);
  return files;
}

class DiscoveryTest : public ::testing::TestWithParam<DiscoveryCase> {};

TEST_P(DiscoveryTest, FindsAndOrdersPluginFiles) {
  TempDir dir;
  fs::path root = fs::path(dir.Path()) / "bin";
  fs::create_directories(root);
  for (const Entry& entry : GetParam().Entries) Create(root, entry);

  std::vector<std::string> expected;
  // The scan reports full paths, so expected names are joined to the same root and compared as
  // strings, order included.
  for (const std::string& relative : GetParam().Expected) expected.push_back((root / relative).string());
  std::vector<std::string> found;
  for (const fs::path& path : ScanAndSort(root)) found.push_back(path.string());
  EXPECT_EQ(found, expected);
}

INSTANTIATE_TEST_SUITE_P(
    PluginFiles, DiscoveryTest,
    ::testing::Values(
        DiscoveryCase{
            "MarkerFirstThenPluginsThenProtected",
            {File("plugins/b.so"), File("plugins/A.so"), File("protected-plugins/a.so"), File("plugins/dOZEreCore.so")},
            {"plugins/dOZEreCore.so", "plugins/A.so", "plugins/b.so", "protected-plugins/a.so"}},
        DiscoveryCase{"MarkerInOtherCaseHasNoPriority",
                      {File("plugins/dozere.so"), File("plugins/c.so"), File("plugins/e.so")},
                      {"plugins/c.so", "plugins/dozere.so", "plugins/e.so"}},
        DiscoveryCase{"MarkerInProtectedFolderStillFirst",
                      {File("plugins/a.so"), File("protected-plugins/xdOZEre.so")},
                      {"protected-plugins/xdOZEre.so", "plugins/a.so"}},
        DiscoveryCase{"NamesInByteOrder",
                      {File("plugins/ab.so"), File("plugins/a.so"), File("plugins/Z.so"), File("plugins/_.so"),
                       File("plugins/B.so")},
                      {"plugins/B.so", "plugins/Z.so", "plugins/_.so", "plugins/a.so", "plugins/ab.so"}},
        DiscoveryCase{"PluginsFolderBeforeProtected",
                      {File("protected-plugins/a.so"), File("plugins/z.so")},
                      {"plugins/z.so", "protected-plugins/a.so"}},
        DiscoveryCase{"SameNameInBothFolders",
                      {File("protected-plugins/x.so"), File("plugins/x.so")},
                      {"plugins/x.so", "protected-plugins/x.so"}},
        DiscoveryCase{"OnlyTheExactExtensionSo",
                      {File("plugins/x.so"), File("plugins/x.so.1"), File("plugins/x.SO"), File("plugins/x.so.bak"),
                       File("plugins/xso"), File("plugins/x.so.conf"), File("plugins/y.sox")},
                      {"plugins/x.so"}},
        DiscoveryCase{"FolderNamedSoSkippedAndNotEntered",
                      {Folder("plugins/sub.so"), File("plugins/sub.so/inner.so"), File("plugins/a.so")},
                      {"plugins/a.so"}},
        DiscoveryCase{"LinkToFileListedUnderItsOwnName",
                      {File("elsewhere/real.library"), Link("plugins/y.so", "../elsewhere/real.library")},
                      {"plugins/y.so"}},
        DiscoveryCase{
            "DanglingLinkAndLinkToFolderSkipped",
            {Link("plugins/dangling.so", "../missing.so"), Folder("elsewhere/dir.so"),
             File("elsewhere/dir.so/inner.so"), Link("plugins/dir.so", "../elsewhere/dir.so"), File("plugins/a.so")},
            {"plugins/a.so"}},
        DiscoveryCase{"NamedPipeSkipped", {Fifo("plugins/pipe.so"), File("plugins/a.so")}, {"plugins/a.so"}},
        DiscoveryCase{
            "PluginsIsARegularFile", {File("plugins"), File("protected-plugins/a.so")}, {"protected-plugins/a.so"}},
        DiscoveryCase{"PluginsIsALinkToAFolder",
                      {File("real/a.so"), Link("plugins", "real"), File("protected-plugins/b.so")},
                      {"plugins/a.so", "protected-plugins/b.so"}},
        DiscoveryCase{"NeitherFolderPresent", {File("other/a.so")}, {}},
        DiscoveryCase{"EmptyFolders", {Folder("plugins"), Folder("protected-plugins")}, {}},
        DiscoveryCase{"SeveralMarkedPathsInPathOrder",
                      {File("plugins/m.so"), File("protected-plugins/dOZEre.so"), File("plugins/zdOZEre.so"),
                       File("plugins/adOZEre.so"), File("plugins/A.so")},
                      {"plugins/adOZEre.so", "plugins/zdOZEre.so", "protected-plugins/dOZEre.so", "plugins/A.so",
                       "plugins/m.so"}}),
    [](const auto& info) { return std::string(info.param.Name); });

// Checks that FindPluginFiles appends to the list rather than replacing it, which ScanAndSort
// depends on to gather both folders into one vector.
TEST(PluginFiles, ScanKeepsWhatTheListAlreadyHolds) {
  TempDir dir;
  fs::path root(dir.Path());
  Create(root, File("plugins/a.so"));
  std::vector<fs::path> files{"/earlier/z.so"};
  FindPluginFiles(root / "plugins", ".so", files);
  // Nothing sorts here: the earlier entry keeps first place and the scanned file follows it.
  EXPECT_EQ(files, (std::vector<fs::path>{"/earlier/z.so", root / "plugins" / "a.so"}));
}

// std::sort is undefined for a predicate that is not a strict weak
// ordering, which the marker rule alone would not be.
TEST(PluginFiles, OrderIsAStrictWeakOrdering) {
  // The set mixes marked and unmarked names, case variants of the marker, the same file name in
  // both folders, a marker in a folder rather than a file name and a path nested under a .so name,
  // so every rule of the order meets every other.
  const std::vector<fs::path> paths = {
      "/d/plugins/dOZEreCore.so", "/d/plugins/adOZEre.so", "/d/protected-plugins/dOZEre.so", "/d/plugins/dozere.so",
      "/d/plugins/A.so", "/d/plugins/Z.so", "/d/plugins/a.so", "/d/plugins/ab.so", "/d/protected-plugins/a.so",
      "/d/protected-plugins/x.so", "/d/plugins/x.so", "/dOZEre/plugins/b.so", "/d/plugins/a.so/x.so",
      "/d/plugins/ZdOZEre.so", "/e/plugins/a.so",
      // A separator sorts below '-' and '.' element by element, above them
      // as text: the sorted list must follow the elements.
      "/d/plugins-old/a.so", "/d/plugins.so", "/d/plugins-old/dOZEre.so"};
  // Checks each law of a strict weak ordering over all pairs and triples: 18 paths give 324 pairs
  // and 5832 triples. Irreflexivity is checked here, then asymmetry, transitivity and transitivity
  // of ties.
  for (const fs::path& a : paths) {
    EXPECT_FALSE(PluginFileBefore(a, a)) << a;
    for (const fs::path& b : paths) {
      if (PluginFileBefore(a, b)) {
        EXPECT_FALSE(PluginFileBefore(b, a)) << a << " and " << b;
      }
      for (const fs::path& c : paths) {
        if (PluginFileBefore(a, b) && PluginFileBefore(b, c)) {
          EXPECT_TRUE(PluginFileBefore(a, c)) << a << " " << b << " " << c;
        }
        // Two paths tie when neither comes before the other; ties must chain, or std::sort could
        // place them inconsistently.
        bool abEqual = !PluginFileBefore(a, b) && !PluginFileBefore(b, a);
        bool bcEqual = !PluginFileBefore(b, c) && !PluginFileBefore(c, b);
        if (abEqual && bcEqual) {
          EXPECT_TRUE(!PluginFileBefore(a, c) && !PluginFileBefore(c, a)) << a << " " << b << " " << c;
        }
      }
    }
  }

  // Every marked path ahead of every unmarked one, whatever the input order.
  std::vector<fs::path> sorted(paths.rbegin(), paths.rend());
  SortPluginFiles(sorted);
  // The marker counts anywhere in the full path and only in its exact case, so
  // /dOZEre/plugins/b.so is marked and /d/plugins/dozere.so is not.
  auto marked = [](const fs::path& path) { return path.string().find("dOZEre") != std::string::npos; };
  EXPECT_TRUE(std::is_partitioned(sorted.begin(), sorted.end(), marked));
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), PluginFileBefore));
  // Sorting the original order must give the same list as sorting its reverse; because std::sort
  // fixes no order among ties, this holds only if no two of these distinct paths tie.
  std::vector<fs::path> again(paths);
  SortPluginFiles(again);
  EXPECT_EQ(again, sorted);
}

}  // namespace
