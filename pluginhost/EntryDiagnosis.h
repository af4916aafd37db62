// Why a library lacks an entry point, told to the plugin's author.
#ifndef DVRCORE_PLUGINHOST_ENTRYDIAGNOSIS_H
#define DVRCORE_PLUGINHOST_ENTRYDIAGNOSIS_H

#include <string>

// The first C++-mangled function that `path` exports under the plain name
// `entry` (a function "Load" in any namespace, of any parameters), as
// "mangled (demangled)"; empty when there is none or the file can't be
// read. Reads the library's dynamic symbol table from the file.
std::string MangledExport(const std::string& path, const char* entry);

// The text that says `entry` is missing from the plugin `filename`, and how
// to fix it when `mangled` (from MangledExport) names a C++ export of it.
std::string MissingEntryText(const char* entry, const std::string& mangled);

#endif  // DVRCORE_PLUGINHOST_ENTRYDIAGNOSIS_H
