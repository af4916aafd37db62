// product.xml and core.xml as a real core reads them at start: what survives
// into the rewritten core.xml, the published core document and the start line.
#include <gtest/gtest.h>

#include <algorithm>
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

const std::string VERSION = "19.03.6.152839";

struct CoreXmlCase {
  const char* Name;
  const char* Text;  // core.xml before the start
  int Throttling;    // as rewritten
};

class CoreXmlTest : public ::testing::TestWithParam<CoreXmlCase> {};

// Each case writes its text as core.xml, starts a core and then compares the whole rewritten file
// with SavedCoreDocument. So whatever the input held, the rewrite keeps only the Throttling value,
// in the core's own layout. The run must still stop with status 0.
TEST_P(CoreXmlTest, ThrottlingSettingSurvivesTheRewrite) {
  CoreInstall install;
  WriteFile(install.WorkDir() + "/core.xml", GetParam().Text);
  CoreRun run(install);
  ASSERT_TRUE(StartedWithIdentity(run)) << run.Out().Text();
  EXPECT_EQ(ReadFile(install.WorkDir() + "/core.xml"), SavedCoreDocument(GetParam().Throttling));
  EXPECT_EQ(run.Stop(), 0) << run.Stderr();
}

// Throttling is read only from the first Memory element directly under the root, whatever the root
// is called. " 0x" counts as 0, as a scanf-style read that skips blanks and stops at the first
// non-digit would give. Memory as the root or nested deeper, a missing or non-numeric attribute, a
// malformed file or an empty one all leave the default of 1.
const CoreXmlCase CORE_XML_CASES[] = {
    {"OwnDocumentTurnsThrottlingOff",
     "<?xml ?>\n<mDVR Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"0\" />\n</mDVR>\n", 0},
    {"AnyRootNameTurnsThrottlingOff", "<Settings><Memory Throttling=\"0\"/></Settings>", 0},
    {"DeclarationAndCommentBeforeRoot",
     "<?xml version=\"1.0\"?>\n<!-- set by hand -->\n<cfg><Other/><Memory Throttling=\"0\"/></cfg>", 0},
    {"ReadLikeScanfBlankAndTrailingText", "<mDVR><Memory Throttling=\" 0x\"/></mDVR>", 0},
    {"NonzeroKeepsThrottlingOn", "<mDVR><Memory Throttling=\"2\"/></mDVR>", 1},
    {"MemoryAsRootIsNotRecognised", "<Memory Throttling=\"0\"/>", 1},
    {"MemoryDeeperIsNotRecognised", "<mDVR><Inner><Memory Throttling=\"0\"/></Inner></mDVR>", 1},
    {"FirstMemoryElementCounts", "<mDVR><Memory Throttling=\"1\"/><Memory Throttling=\"0\"/></mDVR>", 1},
    {"MissingAttributeKeepsDefault", "<mDVR><Memory ID=\"-2147483648\"/></mDVR>", 1},
    {"NonNumericKeepsDefault", "<mDVR><Memory Throttling=\"off\"/></mDVR>", 1},
    {"UnparsableKeepsDefault", "<mDVR><Memory Throttling=\"0\"></mDVR>", 1},
    {"EmptyFileKeepsDefault", "", 1},
};

INSTANTIATE_TEST_SUITE_P(Files, CoreXmlTest, ::testing::ValuesIn(CORE_XML_CASES),
                         [](const ::testing::TestParamInfo<CoreXmlCase>& info) { return info.param.Name; });

// A null Text means no product.xml is written at all. Family and Version are the values expected
// to be published, whether taken from the file or built in.
struct ProductXmlCase {
  const char* Name;
  const char* Text;  // product.xml, or null for none
  const char* Family;
  const char* Version;
};

class ProductXmlTest : public ::testing::TestWithParam<ProductXmlCase> {};

TEST_P(ProductXmlTest, ProductReachesPublishedDocumentsAndStartLineButNotCoreXml) {
  const ProductXmlCase& param = GetParam();
  CoreInstall install;
  // The probe exists only to record the configuration documents the core publishes to its plugins.
  install.AddProbe("watch.so", {{"id", "0x00110000"}});
  if (param.Text) WriteFile(install.WorkDir() + "/product.xml", param.Text);
  CoreRun run(install);
  ASSERT_TRUE(StartedWithIdentity(run)) << run.Out().Text();

  std::vector<std::string> lines = run.Out().Lines();
  // The start line must equal one whole output line, not merely appear inside one.
  std::string startLine = std::string("core   successfully started core version ") + param.Version;
  EXPECT_NE(std::find(lines.begin(), lines.end(), startLine), lines.end()) << run.Out().Text();
  EXPECT_EQ(ReadFile(install.WorkDir() + "/core.xml"), SavedCoreDocument(1));

  // Two updates are expected. The first is the plugins document, whose Core module carries the
  // Version. The second is the core document, checked in full against Family and Version.
  std::vector<ProbeCall> updates = WaitForCalls(install, "watch.so", ConfigUpdates(), 2);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_NE(DataText(updates[0])
                .find(std::string("<Module ID=\"-2147483648\" Name=\"Core\" Version=\"") + param.Version + "\">"),
            std::string::npos)
      << DataText(updates[0]);
  EXPECT_EQ(DataText(updates[1]), PublishedCoreDocument(1, param.Family, param.Version));
  EXPECT_EQ(run.Stop(), 0) << run.Stderr();
}

// Product counts only as a direct child of the root, and any sibling elements before it are fine.
// Each attribute replaces its own default independently, and a malformed file leaves both defaults
// in place.
const ProductXmlCase PRODUCT_XML_CASES[] = {
    {"MissingGivesBuiltInValues", nullptr, "morvuVision", "19.03.6.152839"},
    {"BothAttributesReplaceDefaults", "<Anything><Product Family=\"Acme\" Version=\"7.1\"/></Anything>", "Acme", "7.1"},
    {"FamilyOnly", "<p><Product Family=\"Acme\"/></p>", "Acme", "19.03.6.152839"},
    {"VersionOnly", "<p><Product Version=\"7.1\"/></p>", "morvuVision", "7.1"},
    {"ProductAfterOtherChildren", "<p><Model/><Product Family=\"Acme\" Version=\"7.1\"/></p>", "Acme", "7.1"},
    {"ProductDeeperIsIgnored", "<p><Inner><Product Family=\"Acme\" Version=\"7.1\"/></Inner></p>", "morvuVision",
     "19.03.6.152839"},
    {"UnparsableIsIgnored", "<p><Product Family=\"Acme\" Version=\"7.1\"/>", "morvuVision", "19.03.6.152839"},
};

// Each case's Name becomes the test-name suffix, so names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Files, ProductXmlTest, ::testing::ValuesIn(PRODUCT_XML_CASES),
                         [](const ::testing::TestParamInfo<ProductXmlCase>& info) { return info.param.Name; });

}  // namespace
