// The plugin table as the core publishes it in plugins.xml: which plugins
// loaded, the targets each answers, and which libraries failed.
#ifndef DVRCORE_TOOLS_PLUGINTABLE_H
#define DVRCORE_TOOLS_PLUGINTABLE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct LoadedPlugin {
  uint32_t ID = 0;
  std::string Filename;
  int OpenCode = 0;
};

struct FailedLibrary {
  std::string Filename;
  std::string Reason;  // the loader's error text
};

class PluginTable {
 public:
  // Reads the document the core saved; nothing when it is not one.
  static std::optional<PluginTable> Parse(const std::string& xml);

  const std::vector<LoadedPlugin>& Loaded() const { return Plugins; }
  const std::vector<FailedLibrary>& Failed() const { return Failures; }
  // The first loaded plugin, in table order, that the core hands a packet
  // for `target` to; nothing when no plugin owns it.
  const LoadedPlugin* Owner(uint32_t target) const;
  // Whether `filename` is in the table, loaded or failed.
  bool Lists(const std::string& filename) const;

  // The table as lines of text, without line ends: ID and target range in
  // hex, display name and file of each loaded plugin, then the failures.
  std::vector<std::string> Describe() const;

 private:
  std::vector<LoadedPlugin> Plugins;
  std::vector<FailedLibrary> Failures;
};

// The first and last target of the packets the core routes to a plugin
// with this ID: bits 20-31 of a target select ID bits 16-27.
uint32_t FirstTarget(uint32_t id);
uint32_t LastTarget(uint32_t id);
// The name the core logs a plugin under: the file name without its last
// extension, in lower case.
std::string DisplayName(const std::string& filename);

#endif  // DVRCORE_TOOLS_PLUGINTABLE_H
