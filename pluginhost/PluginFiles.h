// Which files are plugins, and in which order they are tried.
#ifndef DVRCORE_PLUGINHOST_PLUGINFILES_H
#define DVRCORE_PLUGINHOST_PLUGINFILES_H

#include <boost/filesystem/path.hpp>
#include <string>
#include <vector>

// Appends every regular file (symbolic links followed) directly in
// `directory` whose extension equals `extension`. A missing or unreadable
// directory adds nothing; an error on one entry skips only that entry.
void FindPluginFiles(const boost::filesystem::path& directory, const std::string& extension,
                     std::vector<boost::filesystem::path>& files);

// Orders `files` in place: paths containing "dOZEre" first, each group in
// path order.
void SortPluginFiles(std::vector<boost::filesystem::path>& files);

// True when `a` is tried before `b`.
bool PluginFileBefore(const boost::filesystem::path& a, const boost::filesystem::path& b);

#endif  // DVRCORE_PLUGINHOST_PLUGINFILES_H
