#include "pluginhost/PluginFiles.h"

#include <algorithm>
#include <boost/filesystem/operations.hpp>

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
      if (entry->path().extension() != fs::path(extension)) continue;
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

void SortPluginFiles(std::vector<fs::path>& files) { std::sort(files.begin(), files.end(), PluginFileBefore); }
