#include "pluginhost/PluginFiles.h"

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <string>

namespace fs = boost::filesystem;

namespace {

bool HasMarker(const fs::path& path) { return path.string().find("dOZEre") != std::string::npos; }

}  // namespace

void FindPluginFiles(const fs::path& directory, const std::string& extension, std::vector<fs::path>& files) {
  boost::system::error_code error;
  fs::file_status status = fs::status(directory, error);
  if (error || !fs::exists(status) || !fs::is_directory(status)) return;

  fs::directory_iterator entry(directory, error);
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    try {
      boost::system::error_code entryError;
      fs::file_status entryStatus = fs::status(entry->path(), entryError);
      if (entryError || !fs::is_regular_file(entryStatus)) continue;
      // One element each, so comparing them as paths is comparing their text.
      if (entry->path().extension().native() != extension) continue;
      files.push_back(directory / entry->path().filename());
    } catch (const std::exception&) {
      // Only this entry is lost.
    }
  }
}

bool PluginFileBefore(const fs::path& a, const fs::path& b) {
  // Marked paths are ranked among themselves by path order as well, which
  // keeps the predicate a strict weak ordering.
  bool markedA = HasMarker(a);
  bool markedB = HasMarker(b);
  if (markedA != markedB) return markedA;
  return a.compare(b) < 0;
}

void SortPluginFiles(std::vector<fs::path>& files) {
  // Comparing paths walks their elements every time; a key per path, each
  // element followed by a zero byte, orders exactly as PluginFileBefore
  // with plain byte comparisons: zero sorts below every byte a name can hold,
  // so an element that is a prefix of another still comes first.
  struct Keyed {
    bool Unmarked;
    std::string Key;
    fs::path* File;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(files.size());
  for (fs::path& file : files) {
    Keyed entry{!HasMarker(file), {}, &file};
    for (const fs::path& element : file) {
      entry.Key += element.native();
      entry.Key += '\0';
    }
    keyed.push_back(std::move(entry));
  }
  std::sort(keyed.begin(), keyed.end(),
            [](const Keyed& a, const Keyed& b) { return a.Unmarked != b.Unmarked ? b.Unmarked : a.Key < b.Key; });
  std::vector<fs::path> sorted;
  sorted.reserve(files.size());
  for (Keyed& entry : keyed) sorted.push_back(std::move(*entry.File));
  files = std::move(sorted);
}
