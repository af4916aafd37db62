/*
 * Reads the plugins.xml document the core saves into a list of loaded plugins and a list of failed
 * libraries, then answers which plugin owns a target, whether a file is listed, and how the table
 * reads as text. Parse walks mDVR/Modules: the first Module is the core, its Plugin children are
 * the candidates, and every later Module sibling is a failure. A candidate is dropped when it
 * carries the core's ID or matches a failure by both ID and name. Owner, FirstTarget and
 * LastTarget share one mapping: the ID shifted left four bits, keeping its top twelve bits.
 */
#include "PluginTable.h"

#include <tinyxml.h>

#include <cctype>
#include <cstdio>
#include <map>

#include "Numbers.h"
#include "dvrcore/plugin.h"

namespace {

// IDs are saved as signed decimals.
uint32_t IdAttribute(const TiXmlElement* element) {
  const char* text = element->Attribute("ID");
  // strtol reads a signed decimal and the cast wraps it, so "-1" becomes 0xFFFFFFFF; a missing
  // attribute gives 0.
  return text ? static_cast<uint32_t>(strtol(text, nullptr, 10)) : 0;
}

std::string Text(const TiXmlElement* element, const char* name) {
  const char* text = element->Attribute(name);
  return text ? text : "";
}

}  // namespace

// Example: ID 0x00123456 shifts to 0x01234560 and masks to 0x01200000, so LastTarget is
// 0x012FFFFF; ID bits 28-31 are shifted out and ignored.
uint32_t FirstTarget(uint32_t id) { return (id << 4) & 0xFFF00000u; }
uint32_t LastTarget(uint32_t id) { return FirstTarget(id) | 0x000FFFFFu; }

std::string DisplayName(const std::string& filename) {
  std::size_t dot = filename.rfind('.');
  // A dot at position 0 is not an extension, so ".profile" stays whole while "Video.SO" becomes
  // "video".
  std::string name = dot == std::string::npos || dot == 0 ? filename : filename.substr(0, dot);
  for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return name;
}

std::optional<PluginTable> PluginTable::Parse(const std::string& xml) {
  TiXmlDocument document;
  document.Parse(xml.c_str());
  if (document.Error()) return std::nullopt;
  TiXmlHandle root(&document);
  const TiXmlElement* modules = root.FirstChild("mDVR").FirstChild("Modules").ToElement();
  if (!modules) return std::nullopt;
  const TiXmlElement* core = modules->FirstChildElement("Module");
  if (!core) return std::nullopt;

  PluginTable table;
  // Failed libraries: the Modules after the core's, numbered from 1.
  std::map<uint32_t, std::string> failedById;
  for (const TiXmlElement* module = core->NextSiblingElement("Module"); module;
       module = module->NextSiblingElement("Module")) {
    // With duplicate IDs the later Module's name replaces the earlier one in the map, while
    // Failures keeps every entry.
    failedById[IdAttribute(module)] = Text(module, "Name");
    table.Failures.push_back({Text(module, "Name"), Text(module, "Version")});
  }
  for (const TiXmlElement* plugin = core->FirstChildElement("Plugin"); plugin;
       plugin = plugin->NextSiblingElement("Plugin")) {
    uint32_t id = IdAttribute(plugin);
    std::string filename = Text(plugin, "Filename");
    if (id == CORE_MODULE_ID) continue;
    auto failed = failedById.find(id);
    // Skipped only when ID and file name both match a failure; the same ID with another file name
    // stays loaded.
    if (failed != failedById.end() && failed->second == filename) continue;
    int openCode = 0;
    // The value is left at 0 when the attribute is missing or not an integer, so 0 means no error
    // to report.
    plugin->QueryIntAttribute("OpenCode", &openCode);
    table.Plugins.push_back({id, filename, openCode});
  }
  return table;
}

const LoadedPlugin* PluginTable::Owner(uint32_t target) const {
  for (const LoadedPlugin& plugin : Plugins) {
    // Same test as target lying in FirstTarget..LastTarget of this ID; when two plugins share
    // those twelve bits, the earlier one in the table wins.
    if ((((plugin.ID << 4) ^ target) & 0xFFF00000u) == 0) return &plugin;
  }
  return nullptr;
}

bool PluginTable::Lists(const std::string& filename) const {
  for (const LoadedPlugin& plugin : Plugins) {
    if (plugin.Filename == filename) return true;
  }
  for (const FailedLibrary& failed : Failures) {
    if (failed.Filename == filename) return true;
  }
  return false;
}

std::vector<std::string> PluginTable::Describe() const {
  std::vector<std::string> lines;
  char line[512];
  // Lines longer than 511 characters are cut by snprintf.
  snprintf(line, sizeof line, "plugin table: %zu loaded, %zu failed", Plugins.size(), Failures.size());
  lines.push_back(line);
  if (!Plugins.empty()) lines.push_back("  ID          targets                name            file");
  for (const LoadedPlugin& plugin : Plugins) {
    std::string targets = Hex32(FirstTarget(plugin.ID)) + "-" + Hex32(LastTarget(plugin.ID));
    snprintf(line, sizeof line, "  %s  %s  %-15s %s", Hex32(plugin.ID).c_str(), targets.c_str(),
             DisplayName(plugin.Filename).c_str(), plugin.Filename.c_str());
    std::string text = line;
    if (plugin.OpenCode != 0) text += " (Open returned " + std::to_string(plugin.OpenCode) + ")";
    lines.push_back(text);
  }
  for (const FailedLibrary& failed : Failures) lines.push_back("  failed: " + failed.Filename + ": " + failed.Reason);
  return lines;
}
