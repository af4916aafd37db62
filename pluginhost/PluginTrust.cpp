#include "pluginhost/PluginTrust.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

namespace fs = boost::filesystem;

namespace {

std::string Reason(const fs::path& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return path.string() + ": " + strerror(errno);
  if (status.st_uid != 0) return path.string() + " is owned by user " + std::to_string(status.st_uid);
  if (status.st_mode & (S_IWGRP | S_IWOTH)) return path.string() + " is writable by group or others";
  return "";
}

}  // namespace

std::string UntrustedPluginReason(const fs::path& top, const fs::path& file) {
  // From the file up to `top`; a file outside `top` has all its folders checked.
  // Compared as text, not element by element: were `top` spelt differently
  // inside `file`, the walk would go on to the root, checking more folders,
  // never fewer.
  std::vector<fs::path> chain;
  for (fs::path path = file; !path.empty() && path.native() != top.native(); path = path.parent_path()) {
    chain.push_back(path);
  }
  chain.push_back(top);
  for (auto path = chain.rbegin(); path != chain.rend(); ++path) {
    std::string reason = Reason(*path);
    if (!reason.empty()) return reason;
  }
  return "";
}
