#pragma once
// The wizard's list of device types (name and communication library) from
// "typecfg.xml", in file order.
#include <wx/string.h>

#include <vector>

struct DeviceTypeEntry {
  wxString name;
  wxString communicationLib;
};

using DeviceTypeArray = std::vector<DeviceTypeEntry>;

// The list of this run: empty until LoadDeviceTypes fills it at start-up.
extern DeviceTypeArray g_deviceTypes;

// Empties `types` and fills it from the file at `path`. False after a
// reported error; the list is then empty.
bool LoadDeviceTypes(const wxString& path, DeviceTypeArray& types = g_deviceTypes);
// The library of the first type named exactly `typeName`; empty when none is.
wxString GetCommunicationLib(const wxString& typeName, const DeviceTypeArray& types = g_deviceTypes);
