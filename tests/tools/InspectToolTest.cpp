// dvrinspect on real plugin files: the samples, the probe in several
// configurations, a C++ plugin without C names, and files it must not load.
#include <elf.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cstring>
#include <map>
#include <optional>

#include "CoreInstall.h"
#include "ToolRun.h"

using namespace testing_support;

namespace {

// Each dvrinspect run gets up to 60 s to finish.
constexpr int LONG_MS = 60000;

struct Inspection {
  std::optional<int> Status;
  std::string Output;
  std::string Errors;
};

// Runs dvrinspect with `dir` as both its output and working directory; Status is optional, so a
// run without a status fails every status comparison below.
Inspection Inspect(const TempDir& dir, std::vector<std::string> arguments) {
  ToolRun::Options options;
  options.Arguments = std::move(arguments);
  options.OutputDir = dir.Path();
  options.WorkDir = dir.Path();
  ToolRun tool(InspectBinary(), options);
  Inspection result;
  result.Status = tool.Wait(LONG_MS);
  result.Output = tool.Output();
  result.Errors = tool.Errors();
  return result;
}

// Builds the sample's path in the plugins directory beside the core binary: with the core at
// /x/bin/dvrcore, "echo" gives /x/bin/plugins/echo.so.
std::string Sample(const std::string& name) {
  return CoreBinary().substr(0, CoreBinary().rfind('/')) + "/plugins/" + name + ".so";
}

// The report of one file: from its path line to its result line.
std::string ReportOf(const std::string& output, const std::string& path) {
  // Searching for the path followed by a newline finds the path line itself, not a mention of the
  // path inside another report.
  std::size_t start = output.find(path + "\n");
  if (start == std::string::npos) return "";
  std::size_t end = output.find("  result: ", start);
  // If no result line follows, both finds give npos and the report runs to the end of the output.
  end = output.find('\n', end);
  // The +1 keeps the result line's newline.
  return output.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
}

TEST(InspectTool, SamplePluginsAreCleanAndDescribed) {
  TempDir dir;
  std::vector<std::string> files;
  // All four samples go into one run, so each report must be cut out by ReportOf.
  for (const char* name : {"echo", "upper", "logwriter", "statuswatch"}) files.push_back(Sample(name));
  std::vector<std::string> arguments{"--check"};
  arguments.insert(arguments.end(), files.begin(), files.end());
  Inspection run = Inspect(dir, arguments);
  EXPECT_EQ(run.Status, std::optional<int>(0)) << run.Output << run.Errors;
  for (const std::string& file : files) {
    std::string report = ReportOf(run.Output, file);
    // Fragments are listed in the order a report prints them: file type, entry points, the
    // descriptor from a child process, then the result line.
    EXPECT_TRUE(InOrder(report, {"  file        ELF ", ": matches\n", "  entry points\n", "    Load      exported\n",
                                 "    Seek      not exported: the core skips the call\n",
                                 "  descriptor, from Load in a child process\n", "  Load returned 0, Error 0\n",
                                 "  ID          0x00", "  name        ", "  block       Size ", "  flags", "  masks",
                                 "    [8]       0x400  ", "  result: 0 errors, 0 warnings\n"}))
        << file;
  }
  // echo answers the demo's target and takes parent packets through IOCTL.
  EXPECT_TRUE(InOrder(ReportOf(run.Output, Sample("echo")),
                      {"    IOCTL     exported\n", "  ID          0x00100000, answers targets 0x01000000-0x010FFFFF\n",
                       "  name        echo\n"}));
}

// The descriptor as the probe returns it: masks with the type codes they
// let through, flags missing their entry points, a reserved ID, a record
// logged during Load, and the stand-in event entry found by name.
TEST(InspectTool, DescriptorMasksFlagsAndWarnings) {
  CoreInstall install;
  // The probe sets three flags without exporting the entry points they need and reports a reserved
  // ID; mask2 and mask6 reappear as the [2] and [6] lines expected below.
  std::string log = install.AddProbe("flags.so",
                                     {{"id", "0x00060000"},
                                      {"worker", "1"},
                                      {"reader", "1"},
                                      {"writes", "1"},
                                      {"mask6", "0x2000002"},
                                      {"mask2", "0x800010"},
                                      {"load.run", "log 25 1 hello from Load"}},
                                     "plugins", "probe_loadonly");
  std::string file = install.PluginDir() + "/flags.so";
  TempDir dir;
  Inspection run = Inspect(dir, {"--check", file});
  // Four warnings and no errors give status 1 with --check.
  EXPECT_EQ(run.Status, std::optional<int>(1)) << run.Output << run.Errors;
  EXPECT_TRUE(
      InOrder(run.Output,
              {"    Load      exported\n", "    Read      not exported: the core skips the call\n",
               "  logged during Load, level 25: hello from Load\n",
               "  ID          0x00060000, answers targets 0x00600000-0x006FFFFF\n", "  name        flags\n",
               "  block       Size ", ", Version 1\n", "  flags       WantWorkerThread WantAsyncReader AcceptsWrites\n",
               "    [0]       0x001  0x00000000  type codes 0 and 0x80000000 only  |  type code 0 only\n",
               "    [2]       0x004  0x00800010  type codes within 0x80800010  |  type codes within 0x01800010 "
               "(TYPE_XML_DOCUMENT)\n",
               "    [6]       0x040  0x02000002  type codes within 0x81000002 (TYPE_LOG_TEXT)  |  type codes "
               "within 0x04000002\n",
               "  warning: WantWorkerThread is set but IOCTL is not exported",
               "  warning: WantAsyncReader is set but Read is not exported",
               "  warning: AcceptsWrites is set but Write is not exported",
               "  warning: reserved ID 0x00060000: the core puts this plugin first in its table\n",
               "  result: 0 errors, 4 warnings\n"}));
  // The probe writes its own log, and this entry shows that its event entry point was exported.
  EXPECT_NE(ReadFile(log).find("eventproc_is_exported=1"), std::string::npos) << ReadFile(log);
  // Without --check the same findings leave the status at 0.
  EXPECT_EQ(Inspect(dir, {file}).Status, std::optional<int>(0));
}

// What the core would reject, and the --check status of each.
struct RejectCase {
  const char* Name;
  // Each probe is a file name with its configuration, added in this order.
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> Probes;  // file, configuration
  // Fragments that must appear in the output in this order.
  std::vector<std::string> Output;                                                 // in this order
  int CheckStatus;
};

// Makes gtest print the case's name instead of its bytes.
void PrintTo(const RejectCase& param, std::ostream* os) { *os << param.Name; }

class InspectRejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(InspectRejectTest, ReportedWithCheckStatus) {
  CoreInstall install;
  std::vector<std::string> arguments{"--check"};
  // Probes are added and passed in list order, so a.so comes before b.so in the output and in
  // table order.
  for (const auto& probe : GetParam().Probes) {
    install.AddProbe(probe.first, probe.second);
    arguments.push_back(install.PluginDir() + "/" + probe.first);
  }
  TempDir dir;
  Inspection run = Inspect(dir, arguments);
  EXPECT_EQ(run.Status, std::optional<int>(GetParam().CheckStatus)) << run.Output << run.Errors;
  EXPECT_TRUE(InOrder(run.Output, GetParam().Output));
}

// Status 0 when clean, 1 for warnings only, 2 for any error. 0x00210001 has bits below 16 set; in
// TargetsShared both IDs have 0x021 in bits 16-27 and so answer 0x02100000-0x021FFFFF. The name
// lambda turns each case into its test name.
INSTANTIATE_TEST_SUITE_P(
    InspectTool, InspectRejectTest,
    ::testing::Values(
        RejectCase{"CleanProbe", {{"a.so", {{"id", "0x00210000"}}}}, {"  result: 0 errors, 0 warnings\n"}, 0},
        RejectCase{"CoreOwnId",
                   {{"a.so", {{"id", "0x80000000"}}}},
                   {"  error: ID 0x80000000 is the core's own: the core rejects the plugin\n"},
                   2},
        RejectCase{"NeverUnmappedId",
                   {{"a.so", {{"id", "0x00470000"}}}},
                   {"  warning: reserved ID 0x00470000: the core never unmaps this library\n"},
                   1},
        RejectCase{"IdOutsideRoutingBits",
                   {{"a.so", {{"id", "0x00210001"}}}},
                   {"  warning: ID 0x00210001 is not of the form 0x0NNN0000: only bits 16-27 route packets\n"},
                   1},
        RejectCase{"LoadFails",
                   {{"a.so", {{"id", "0x00210000"}, {"load.return", "5"}}}},
                   {"  Load returned 5, Error 0\n", "  error: Load failed: the core unmaps the library again\n"},
                   2},
        RejectCase{"LoadSetsError",
                   {{"a.so", {{"id", "0x00210000"}, {"load.error", "7"}}}},
                   {"  Load returned 0, Error 7\n", "  error: Load failed"},
                   2},
        RejectCase{
            "IdsCollide",
            {{"a.so", {{"id", "0x00210000"}}}, {"b.so", {{"id", "0x00210000"}}}},
            {"/a.so\n", "  error: ID 0x00210000 is also reported by b.so: the core loads only the first of them\n",
             "/b.so\n", "  error: ID 0x00210000 is also reported by a.so"},
            2},
        RejectCase{"TargetsShared",
                   {{"a.so", {{"id", "0x00210000"}}}, {"b.so", {{"id", "0x00210001"}}}},
                   {"/a.so\n",
                    "  warning: targets 0x02100000-0x021FFFFF shared with b.so: packets go to the first in "
                    "table order\n"},
                   1}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(InspectTool, PluginWithoutLoadIsAnError) {
  CoreInstall install;
  // This probe build exports Open but no Load.
  install.AddProbe("noload.so", {{"id", "0x00210000"}}, "plugins", "probe_noload");
  TempDir dir;
  Inspection run = Inspect(dir, {"--check", install.PluginDir() + "/noload.so"});
  EXPECT_EQ(run.Status, std::optional<int>(2)) << run.Output << run.Errors;
  EXPECT_TRUE(InOrder(run.Output,
                      {"    Load      not exported: the core rejects the file\n", "    Open      exported\n",
                       "  error: no Load exported: the core rejects the file\n", "  result: 1 error, 0 warnings\n"}));
  // Without Load nothing is loaded, so no descriptor section appears.
  EXPECT_EQ(run.Output.find("descriptor"), std::string::npos) << "nothing to load";
}

TEST(InspectTool, CxxEntryPointsWithoutCLinkageFlagged) {
  TempDir dir;
  // A C++ plugin whose entry points keep their mangled names.
  Inspection run = Inspect(dir, {"--check", ToolPlugin("cxxplugin")});
  EXPECT_EQ(run.Status, std::optional<int>(2)) << run.Output << run.Errors;
  EXPECT_TRUE(InOrder(
      run.Output, {"    Load      not exported: the core rejects the file\n",
                   "              but found C++ symbol _Z4LoadPvS_ (Load(void*, void*)): declare it extern \"C\"\n",
                   "    Open      not exported: the core skips the call\n",
                   "              but found C++ symbol _ZN6camera4OpenEPvS0_ (camera::Open(void*, void*)): declare it "
                   "extern \"C\"\n",
                   "    Close     not exported", "but found C++ symbol _Z5ClosePvS_ (Close(void*, void*))",
                   "  error: no Load exported: the core rejects the file\n",
                   "  warning: Load not exported with C linkage; found C++ symbol _Z4LoadPvS_"}))
      << run.Output;
}

// True on every build that doesn't define __arm__, so ForeignElf writes an ARM header there.
bool NativeIsNotArm() {
#if defined(__arm__)
  return false;
#else
  return true;
#endif
}

// A minimal ELF header of a machine this build is not: 32-bit ARM for a
// host build, 64-bit x86-64 for the ARM build.
std::string ForeignElf(bool& arm) {
  // `arm` tells the caller which header was written, so it can pick the expected text.
  arm = NativeIsNotArm();
  std::string bytes;
  if (arm) {
    // Zero-initialised; only identification, type, machine, version and header size are set, so
    // the file is a 52-byte header with no program or section headers.
    Elf32_Ehdr header = {};
    memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS32;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = EM_ARM;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof header;
    bytes.assign(reinterpret_cast<const char*>(&header), sizeof header);
  } else {
    // The same header in its 64-bit form for x86-64, 64 bytes long.
    Elf64_Ehdr header = {};
    memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof header;
    bytes.assign(reinterpret_cast<const char*>(&header), sizeof header);
  }
  return bytes;
}

TEST(InspectTool, WrongArchitectureAndNonElfFiles) {
  TempDir dir;
  bool arm = false;
  std::string foreign = dir.Path() + "/foreign.so";
  WriteFile(foreign, ForeignElf(arm));
  std::string text = dir.Path() + "/text.so";
  // Text without the ELF magic.
  WriteFile(text, "not a library\n");

  Inspection run = Inspect(dir, {"--check", foreign});
  EXPECT_EQ(run.Status, std::optional<int>(2)) << run.Output << run.Errors;
  if (arm) {
    EXPECT_TRUE(InOrder(run.Output, {"  file        ELF 32-bit LSB shared object, ARM\n", ": does not match\n",
                                     "  error: built for 32-bit ARM, this core is ",
                                     ": it can't load the file; inspect it with the armhf build under qemu-arm"}))
        << run.Output;
  } else {
    EXPECT_TRUE(
        InOrder(run.Output, {"  file        ELF 64-bit LSB shared object, x86-64\n", ": does not match\n",
                             "  error: built for 64-bit x86-64, this core is 32-bit ARM: it can't load the file\n"}))
        << run.Output;
  }
  // A file for another machine is reported but never loaded.
  EXPECT_EQ(run.Output.find("descriptor"), std::string::npos) << "a foreign file is not loaded";

  // The run has no --check, yet status 2 is expected: errors set the status either way, unlike the
  // warnings in DescriptorMasksFlagsAndWarnings.
  Inspection plain = Inspect(dir, {text});
  EXPECT_EQ(plain.Status, std::optional<int>(2)) << plain.Output;
  EXPECT_NE(plain.Output.find("  error: not an ELF file\n"), std::string::npos) << plain.Output;
}

TEST(InspectTool, HelpAndUsage) {
  TempDir dir;
  Inspection help = Inspect(dir, {"--help"});
  EXPECT_EQ(help.Status, std::optional<int>(0));
  // Help goes to standard output and leaves standard error empty.
  EXPECT_TRUE(InOrder(help.Output, {"NAME\n", "SYNOPSIS\n", "dvrinspect [--check] FILE...", "EXIT STATUS\n"}));
  EXPECT_EQ(help.Errors, "");
  Inspection none = Inspect(dir, {});
  // No file at all is a usage error with status 2 and a message on standard error.
  EXPECT_EQ(none.Status, std::optional<int>(2));
  EXPECT_NE(none.Errors.find("dvrinspect: no file given\n"), std::string::npos);
}

}  // namespace
