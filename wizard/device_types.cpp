/*
 * Reads the device type list (each type's name and communication library) from an XML
 * configuration file into an array. The dialog looks up a type's library by name through this
 * array.
 */
#include "wizard/device_types.h"

#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/xml/xml.h>

#include "wizard/xml_helpers.h"

DeviceTypeArray g_deviceTypes;

namespace {

// Attribute names match in any case. If an attribute appears twice, the later one wins, and a
// missing one stays empty.
DeviceTypeEntry ReadEntry(const wxXmlNode* element) {
  DeviceTypeEntry entry;
  for (const wxXmlAttribute* a = element->GetAttributes(); a; a = a->GetNext()) {
    if (a->GetName().IsSameAs("name", false)) entry.name = a->GetValue();
    if (a->GetName().IsSameAs("communicationLib", false)) entry.communicationLib = a->GetValue();
  }
  return entry;
}

}  // namespace

bool LoadDeviceTypes(const wxString& path, DeviceTypeArray& types) {
  // The list is cleared first, so any failure leaves it empty.
  types.clear();
  if (!wxFileName::FileExists(path)) {
    wxLogError(_("File \"%s\" doesn't exist!"), path);
    return false;
  }
  wxXmlDocument doc;
  if (!LoadXmlFile(doc, path)) return false;
  const wxXmlNode* root = GetConfigurationRoot(doc, path);
  if (!root) return false;
  const wxXmlNode* list = FindChildElement(root, "deviceTypes");
  if (!list) {
    wxLogError(_("No \"%s\" in \"%s\"!"), "deviceTypes", path);
    return false;
  }
  if (!list->GetChildren()) {
    wxLogError(_("No \"%s\" in \"%s\"!"), "deviceType", path);
    return false;
  }
  for (const wxXmlNode* child = list->GetChildren(); child; child = child->GetNext()) {
    // Children other than deviceType elements are skipped.
    if (IsElementNamed(child, "deviceType")) types.push_back(ReadEntry(child));
  }
  return true;
}

wxString GetCommunicationLib(const wxString& typeName, const DeviceTypeArray& types) {
  for (const DeviceTypeEntry& entry : types) {
    // Returns the first entry whose name matches exactly (case-sensitive). An empty string means
    // no match.
    if (entry.name == typeName) return entry.communicationLib;
  }
  return wxString();
}
