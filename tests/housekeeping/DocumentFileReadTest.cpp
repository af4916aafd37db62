// Which files the core reads as documents: regular files up to the bound,
// well-formed; anything else is unreadable, without waiting.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <string>

#include "CoreInstall.h"
#include "parentlink/DocumentFiles.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

const std::string DOCUMENT = "<Unit><Memory Throttling=\"0\" /></Unit>";

// A well-formed document of exactly `size` bytes: blanks after the element.
std::string DocumentOfSize(std::size_t size) { return DOCUMENT + std::string(size - DOCUMENT.size(), ' '); }

struct ReadCase {
  const char* Name;
  const char* Kind;  // "file", "folder", "fifo" or "missing"
  std::string Text;  // the file's bytes
  bool Loads;
};

class DocumentFileReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(DocumentFileReadTest, LoadsOnlyWellFormedRegularFilesWithinTheBound) {
  const ReadCase& param = GetParam();
  TempDir dir;
  std::string path = dir.Path() + "/core.xml";
  std::string kind = param.Kind;
  if (kind == "file") WriteFile(path, param.Text);
  if (kind == "folder") {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  }
  if (kind == "fifo") {
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);  // no writer: a blocking open never returns
  }

  TiXmlDocument document;
  ASSERT_EQ(LoadDocumentFile(document, path), param.Loads);
  if (param.Loads) {
    const TiXmlElement* root = document.FirstChildElement();
    ASSERT_NE(root, nullptr);
    EXPECT_NE(root->FirstChildElement("Memory"), nullptr);
  }
}

const ReadCase READ_CASES[] = {
    {"WellFormedFile", "file", DOCUMENT, true},
    {"FileAtTheBound", "file", DocumentOfSize(MAX_DOCUMENT_BYTES), true},
    {"FileOverTheBound", "file", DocumentOfSize(MAX_DOCUMENT_BYTES + 1), false},
    {"NotWellFormed", "file", "<Unit><Memory></Unit>", false},
    {"EmptyFile", "file", "", false},
    {"Missing", "missing", "", false},
    {"Folder", "folder", "", false},
    {"FifoWithoutWriter", "fifo", "", false},
};

INSTANTIATE_TEST_SUITE_P(Files, DocumentFileReadTest, ::testing::ValuesIn(READ_CASES),
                         [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.Name; });

}  // namespace
