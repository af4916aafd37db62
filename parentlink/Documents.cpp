// The XML documents: product.xml and core.xml read; core.xml, plugins.xml
// and the status document written and published to the plugins.
#include <tinyxml.h>

#include <boost/filesystem/path.hpp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "core/Core.h"
#include "core/Logging.h"
#include "parentlink/DocumentFiles.h"

namespace {

// Every number is written with "%d": IDs print as signed decimals.
int Signed(uint32_t value) { return static_cast<int>(static_cast<int32_t>(value)); }

// A new document with the empty declaration and `root`, which it then owns.
void StartDocument(TiXmlDocument& document, TiXmlElement* root) {
  document.LinkEndChild(new TiXmlDeclaration("", "", ""));
  document.LinkEndChild(root);
}

TiXmlElement* AddElement(TiXmlElement* parent, const char* name) {
  auto* element = new TiXmlElement(name);
  parent->LinkEndChild(element);
  return element;
}

TiXmlElement* AddPluginRow(TiXmlElement* parent, int id, const std::string& filename, int openCode) {
  TiXmlElement* row = AddElement(parent, "Plugin");
  row->SetAttribute("ID", id);
  row->SetAttribute("Filename", filename);
  row->SetAttribute("Opened", 1);
  row->SetAttribute("OpenCode", openCode);
  return row;
}

TiXmlElement* AddModuleRow(TiXmlElement* parent, int id, const std::string& name, const std::string& version) {
  TiXmlElement* row = AddElement(parent, "Module");
  row->SetAttribute("ID", id);
  row->SetAttribute("Name", name);
  row->SetAttribute("Version", version);
  return row;
}

// The first child element `name` of the document's first element, or null.
const TiXmlElement* Section(const TiXmlDocument& document, const char* name) {
  const TiXmlElement* root = document.FirstChildElement();
  return root ? root->FirstChildElement(name) : nullptr;
}

// Saves `document` as `name`; a failure is logged once and otherwise ignored.
void SaveDocument(const TiXmlDocument& document, const char* name) {
  int error = SaveDocumentFile(document, name);
  if (error != 0) {
    LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_WARNING, "failed to save %s: %s", name, strerror(error));
  }
}

}  // namespace

// Memory running out while a file is read counts as a file that can't be
// read: the defaults stay. Members change only once a value is complete.
void dvrcore::ReadConfiguration() {
  try {
    TiXmlDocument document;
    const TiXmlElement* product = LoadDocumentFile(document, "product.xml") ? Section(document, "Product") : nullptr;
    if (product) {
      const char* family = product->Attribute("Family");
      const char* version = product->Attribute("Version");
      std::string familyText = family ? family : "";
      std::string versionText = version ? version : "";
      if (family) ProductFamily.swap(familyText);
      if (version) ProductVersion.swap(versionText);
    }
  } catch (const std::exception&) {
  }
  try {
    TiXmlDocument document;
    const TiXmlElement* memory = LoadDocumentFile(document, "core.xml") ? Section(document, "Memory") : nullptr;
    int throttling;
    if (memory && memory->QueryIntAttribute("Throttling", &throttling) == TIXML_SUCCESS) {
      ThrottlingEnabled = throttling != 0;
    }
  } catch (const std::exception&) {
  }
}

void dvrcore::PublishCoreDocument() {
  TiXmlDocument document;
  auto* root = new TiXmlElement("mDVR");
  root->SetAttribute("Delta", 0);
  StartDocument(document, root);
  TiXmlElement* memory = AddElement(root, "Memory");
  memory->SetAttribute("ID", Signed(CORE_MODULE_ID));
  memory->SetAttribute("Throttling", ThrottlingEnabled ? 1 : 0);
  SaveDocument(document, "core.xml");  // published all the same if it can't be saved

  // The product is published, never saved.
  TiXmlElement* product = AddElement(root, "Product");
  product->SetAttribute("Family", ProductFamily);
  product->SetAttribute("Version", ProductVersion);
  Publish(document, EVENT_CONFIG);
}

bool dvrcore::PublishPluginsDocument() {
  OpenPlugins();

  TiXmlDocument document;
  auto* root = new TiXmlElement("mDVR");
  root->SetAttribute("Delta", 0);
  StartDocument(document, root);
  TiXmlElement* modules = AddElement(root, "Modules");
  TiXmlElement* core = AddModuleRow(modules, Signed(CORE_MODULE_ID), "Core", ProductVersion);
  AddPluginRow(core, Signed(CORE_MODULE_ID), boost::filesystem::path(ExecutablePath).filename().string(), 0);
  for (const PLUGININFO& plugin : MainThreadPlugins())
    AddPluginRow(core, Signed(plugin.Desc.ID), plugin.Filename, plugin.OpenCode);

  std::string parentFilename;
  std::string parentVersion;
  {
    locks::MutexLock lock(QueueMutex);
    parentFilename = ParentFilename;
    parentVersion = ParentVersion;
  }
  if (!parentVersion.empty()) {
    TiXmlElement* library = AddElement(core, "Library");
    library->SetAttribute("Name", "zidave");
    library->SetAttribute("Filename", parentFilename);
    library->SetAttribute("Version", parentVersion);
  }

  // Libraries that failed to load are numbered 1, 2, 3 in name order.
  constexpr int FAILED_OPEN_CODE = 79;
  int number = 0;
  for (const auto& failed : FailedPlugins) AddPluginRow(core, ++number, failed.first, FAILED_OPEN_CODE);
  number = 0;
  for (const auto& failed : FailedPlugins) AddModuleRow(modules, ++number, failed.first, failed.second);

  SaveDocument(document, "plugins.xml");
  Publish(document, EVENT_CONFIG);
  return true;
}

void dvrcore::PublishStatus() {
  TiXmlDocument document;
  auto* root = new TiXmlElement("mDVR");
  StartDocument(document, root);
  TiXmlElement* memory = AddElement(root, "Memory");
  memory->SetAttribute("ID", Signed(CORE_MODULE_ID));
  memory->SetAttribute("Throttling", Throttled ? 1 : 0);
  // All the seconds: past 2038 they no longer fit the "%d" of other numbers.
  memory->SetAttribute("Time", std::to_string(static_cast<long long>(time(nullptr))).c_str());
  Publish(document, EVENT_STATUS);
}

void dvrcore::Publish(const TiXmlDocument& document, uint32_t kind) {
  TiXmlPrinter printer;
  printer.SetStreamPrinting();
  document.Accept(&printer);

  _EventParmsIn event;
  std::memset(&event, 0, sizeof event);
  event.Size = sizeof event;
  event.Version = PARMS_VERSION;
  event.Length = static_cast<uint32_t>(printer.Size());
  event.Data = const_cast<char*>(printer.CStr());
  event.Source = CORE_MODULE_ID;
  event.Kind = kind;
  event.TypeCode = TYPE_XML_DOCUMENT;
  _EventParmsOut out = {sizeof out, PARMS_VERSION, RESULT_OK};
  PluginEvent(&event, &out);  // the bus copies the text; the result is not needed
}
