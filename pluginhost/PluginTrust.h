// Whether a core running as root may map a plugin file.
#ifndef DVRCORE_PLUGINHOST_PLUGINTRUST_H
#define DVRCORE_PLUGINHOST_PLUGINTRUST_H

#include <boost/filesystem/path.hpp>
#include <string>

// Why `file` must not be mapped by a root core: the first of `top` (the
// executable's folder), the folders below it on the way to `file`, and
// `file` itself (links followed) that a user other than root owns or that
// its group or others may write, as "<path> is owned by user <uid>" or
// "<path> is writable by group or others". Any of them could swap the code
// root runs. Empty when all of them pass.
std::string UntrustedPluginReason(const boost::filesystem::path& top, const boost::filesystem::path& file);

#endif  // DVRCORE_PLUGINHOST_PLUGINTRUST_H
