/*
 * Keeps the device configuration as an XML document plus pointers to its trace file, HTTP and
 * address space elements. Load builds a new document when the file is missing, or reads an
 * existing one and adds any missing section. Every setter that changes something marks the
 * document changed and saves it at once, and the destructor saves anything still pending. Devices
 * are "device" children of the address space whose six attributes map in a fixed order onto
 * DeviceInfo fields. Texts are checked for storability before they enter the document, so a
 * refused value leaves it untouched.
 */
#include "wizard/device_config.h"

#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include <array>
#include <initializer_list>
#include <string>

#include "platform/files.h"
#include "wizard/text_checks.h"
#include "wizard/xml_helpers.h"

namespace {

const char* const kRoot = "configuration";
const char* const kCommonPrefixDeclaration = "xmlns:cmn";
const char* const kCommonNamespace = "http://www.kelvaring.com/Configuration/Common";
// The order must match DeviceValues and FieldFor, since all three are indexed together.
const char* const kDeviceAttributes[] = {"name", "deviceType", "port", "modus", "annotation", "activate"};

wxXmlNode* AppendElement(wxXmlNode* parent, const wxString& name) {
  auto* element = new wxXmlNode(wxXML_ELEMENT_NODE, name);
  parent->AddChild(element);  // as the last child
  return element;
}

std::array<const wxString*, 6> DeviceValues(const DeviceInfo& info) {
  return {&info.name, &info.deviceType, &info.port, &info.modus, &info.annotation, &info.activate};
}

// Matches attribute names regardless of case; an unknown attribute gives nullptr.
wxString* FieldFor(DeviceInfo& info, const wxString& attribute) {
  wxString* fields[] = {&info.name, &info.deviceType, &info.port, &info.modus, &info.annotation, &info.activate};
  for (int i = 0; i < 6; ++i) {
    if (attribute.IsSameAs(kDeviceAttributes[i], false)) return fields[i];
  }
  return nullptr;
}

// True for an allowed name; a refused one is reported.
bool CheckDeviceName(const wxString& name) {
  if (IsDeviceNameAllowed(name)) return true;
  wxLogError(_("The device name \"%s\" must not contain a dot."), name);
  return false;
}

// True when every text can be written to the file and read again; the
// first that cannot is reported.
bool CheckStorable(std::initializer_list<const wxString*> texts) {
  for (const wxString* text : texts) {
    wxString message;
    if (!CheckXmlText(*text, message)) {
      // The message from CheckXmlText is used as a format string with the rejected text as its
      // argument.
      wxLogError("%s", wxString::Format(message, *text) + "\n" + _("Nothing was stored."));
      return false;
    }
  }
  return true;
}

bool IsDeviceStorable(const DeviceInfo& info) {
  return CheckDeviceName(info.name) &&
         CheckStorable({&info.name, &info.deviceType, &info.port, &info.modus, &info.annotation, &info.activate});
}

bool WriteDocument(const wxXmlDocument& doc, const wxString& path) {
  wxMemoryOutputStream out;
  // The document is serialised with an indent of 1 into memory, then the bytes are passed to
  // plat::write_file_atomic with mode 0644.
  if (!doc.IsOk() || !doc.Save(out, 1)) return false;
  std::string content(out.GetLength(), '\0');
  out.CopyTo(content.data(), content.size());
  return plat::write_file_atomic(std::string(path.utf8_str()), content, 0644);
}

}  // namespace

bool IsDeviceNameAllowed(const wxString& name) { return !name.Contains("."); }

// Writes changes not saved yet; a failure is only logged.
DeviceConfig::~DeviceConfig() { Save(false); }

bool DeviceConfig::Load(const wxString& path) {
  m_path = path;
  m_changed = false;  // changes count from the load on
  // Cleared so a failed read leaves no pointers into the previous document.
  m_traceFile = m_http = m_devices = nullptr;
  if (!wxFileName::FileExists(path)) {
    m_doc = wxXmlDocument();
    m_doc.SetVersion("1.0");
    m_doc.SetFileEncoding("UTF-8");
    auto* root = new wxXmlNode(wxXML_ELEMENT_NODE, kRoot);
    AddAttribute(root, "xmlns", "http://www.kelvaring.com/Configuration/PELDA");
    AddAttribute(root, kCommonPrefixDeclaration, kCommonNamespace);
    AddAttribute(root, "xmlns:xsi", "http://www.w3.org/2001/XMLSchema");
    AddAttribute(root, "xsi:schemaLocation", "http://www.kelvaring.com/Configuration/Common/Common.xsd");
    m_doc.SetRoot(root);
    CreateNode(root, "common");
    CreateNode(root, "opcXmlConfig");
    CreateNode(root, "addressSpace");
    // Forced, because a new document has no pending modification that would otherwise trigger the
    // save.
    return Save(true);
  }
  if (!LoadXmlFile(m_doc, path) || !ReadSections()) return false;
  // Whatever the file's own encoding, a save writes UTF-8 with a declaration
  // that says so: every XML reader takes that, and the toolkit's writer
  // cannot write UTF-16 and drops what another 8-bit encoding cannot hold.
  m_doc.SetFileEncoding("UTF-8");
  // Writes only when ReadSections had to add a missing section.
  return Save(false);
}

bool DeviceConfig::ReadSections() {
  wxXmlNode* root = GetConfigurationRoot(m_doc, m_path);
  if (!root) return false;
  // Returns nullptr when the element had to be created. CreateNode then sets m_traceFile, m_http
  // or m_devices itself, so the nested lookups below are skipped. For example, a missing "common"
  // is rebuilt complete with its trace and tracefile.
  auto findOrCreate = [this](wxXmlNode* parent, const wxString& name) {
    wxXmlNode* found = FindChildElement(parent, name);
    if (!found) {
      wxLogWarning(_("Unable to find xml node \"%s\" in \"%s\"."), name, m_path);
      CreateNode(parent, name);
    }
    return found;
  };
  if (wxXmlNode* common = findOrCreate(root, "common")) {
    if (wxXmlNode* trace = findOrCreate(common, "cmn:trace")) {
      if (wxXmlNode* traceFile = findOrCreate(trace, "cmn:tracefile")) m_traceFile = traceFile;
    }
  }
  if (wxXmlNode* http = findOrCreate(root, "opcXmlConfig")) m_http = http;
  if (wxXmlNode* devices = findOrCreate(root, "addressSpace")) m_devices = devices;
  return true;
}

bool DeviceConfig::Save(bool force) {
  // Returns true without writing when nothing is pending. m_modified stays set after a failed
  // write, so a later save retries.
  if (!m_modified && !force) return true;
  if (!WriteDocument(m_doc, m_path)) {
    wxLogError(_("Unable to save \"%s\"!"), m_path);
    return false;
  }
  m_modified = false;
  return true;
}

// m_modified is cleared by each save, while m_changed stays set until the next Load.
void DeviceConfig::MarkChanged() { m_modified = m_changed = true; }

void DeviceConfig::SetModified() {
  MarkChanged();
  Save(false);
}

// Each section creates its own children by recursion, so "common" builds the whole chain down to
// "cmn:tracefile" with default attributes.
void DeviceConfig::CreateNode(wxXmlNode* parent, const wxString& name) {
  if (name == "common") {
    CreateNode(AppendElement(parent, name), "cmn:trace");
  } else if (name == "cmn:trace") {
    DeclareCommonNamespace();
    wxXmlNode* trace = AppendElement(parent, name);
    AddAttribute(trace, "traceError", "0xffffffff");
    AddAttribute(trace, "traceWarning", "0xffffffff");
    AddAttribute(trace, "traceInfo", "0xf0000000");
    AddAttribute(trace, "traceDebug", "0xff000000");
    CreateNode(trace, "cmn:tracefile");
  } else if (name == "cmn:tracefile") {
    DeclareCommonNamespace();
    m_traceFile = AppendElement(parent, name);
    AddAttribute(m_traceFile, "traceFileEnable", "true");
    AddAttribute(m_traceFile, "traceFile1", "KvrOPC1.trc");
    AddAttribute(m_traceFile, "traceFile2", "KvrOPC2.trc");
    AddAttribute(m_traceFile, "traceFileMaxSize", "1000000");
  } else if (name == "opcXmlConfig") {
    m_http = AppendElement(parent, name);
    AddAttribute(m_http, "httpReceiver", "/Kelvaring/PELDA");
    AddAttribute(m_http, "ipPort", "8087");
  } else if (name == "addressSpace") {
    m_devices = AppendElement(parent, name);
  }
  // Marks the document changed even for a name none of the branches handles.
  MarkChanged();
}

// The server reads the file with a namespace-aware parser, which stops at an
// undeclared prefix: a "cmn:" element needs the prefix declared on the root
// unless an element around it declares it.
void DeviceConfig::DeclareCommonNamespace() {
  wxXmlNode* root = m_doc.GetRoot();
  if (root && !root->HasAttribute(kCommonPrefixDeclaration)) AddAttribute(root, kCommonPrefixDeclaration, kCommonNamespace);
}

bool DeviceConfig::IsTraceFileEnabled() const {
  // Compared without regard to case, so "TRUE" counts as enabled, and a missing attribute as
  // disabled.
  return GetAttributeValue(m_traceFile, "traceFileEnable").IsSameAs("true", false);
}

void DeviceConfig::SetTraceFileEnabled(bool enabled) {
  if (IsTraceFileEnabled() == enabled) return;
  SetAttribute(m_traceFile, "traceFileEnable", enabled ? "true" : "false", true);
  SetModified();
}

wxString DeviceConfig::GetHttpReceiver() const { return GetAttributeValue(m_http, "httpReceiver"); }

bool DeviceConfig::SetHttpReceiver(const wxString& path) {
  // An unchanged value returns true without a check or a save.
  if (GetHttpReceiver() == path) return true;
  if (!CheckStorable({&path})) return false;
  SetAttribute(m_http, "httpReceiver", path, true);
  SetModified();
  return true;
}

wxString DeviceConfig::GetIpPort() const { return GetAttributeValue(m_http, "ipPort"); }

bool DeviceConfig::SetIpPort(const wxString& port) {
  if (GetIpPort() == port) return true;
  if (!CheckStorable({&port})) return false;
  SetAttribute(m_http, "ipPort", port, true);
  SetModified();
  return true;
}

wxString DeviceConfig::GetTraceFile1() const { return GetAttributeValue(m_traceFile, "traceFile1"); }

wxXmlNode* DeviceConfig::AddDevice(const DeviceInfo& info) {
  // Returns nullptr without a change when there is no address space or a value is refused.
  // Otherwise the device is appended after the existing ones.
  if (!m_devices || !IsDeviceStorable(info)) return nullptr;
  wxXmlNode* device = AppendElement(m_devices, "device");
  const auto values = DeviceValues(info);
  for (int i = 0; i < 6; ++i) AddAttribute(device, kDeviceAttributes[i], *values[i]);
  SetModified();
  return device;
}

bool DeviceConfig::UpdateDevice(wxXmlNode* element, const DeviceInfo& info) {
  if (!element || !IsDeviceStorable(info)) return false;
  const auto values = DeviceValues(info);
  for (int i = 0; i < 6; ++i) SetAttribute(element, kDeviceAttributes[i], *values[i], true);
  SetModified();
  return true;
}

bool DeviceConfig::RemoveDevice(wxXmlNode* element, bool markModified) {
  // Only direct children of the address space are removed. With markModified false the removal is
  // not saved at once and waits for the next save.
  if (!m_devices || !element || element->GetParent() != m_devices) return false;
  m_devices->RemoveChild(element);
  if (markModified) SetModified();
  delete element;
  return true;
}

// Fields whose attribute is absent keep what info already held.
bool DeviceConfig::ReadDevice(const wxXmlNode* element, DeviceInfo& info) const {
  if (!IsElementNamed(element, "device")) return false;
  for (const wxXmlAttribute* a = element->GetAttributes(); a; a = a->GetNext()) {
    if (wxString* field = FieldFor(info, a->GetName())) *field = a->GetValue();
  }
  return true;
}

bool DeviceConfig::IsDeviceActive(const wxXmlNode* element) const {
  // Only "false" (in any case) is inactive, so a device without the attribute counts as active.
  return !GetAttributeValue(element, "activate").IsSameAs("false", false);
}

void DeviceConfig::SetDeviceActive(wxXmlNode* element, bool active) {
  if (IsDeviceActive(element) == active) return;
  SetAttribute(element, "activate", active ? "true" : "false", true);
  SetModified();
}

wxXmlNode* DeviceConfig::GetFirstDevice() const {
  wxXmlNode* first = m_devices ? m_devices->GetChildren() : nullptr;
  // With no children, GetNextDevice(nullptr) returns nullptr.
  return IsElementNamed(first, "device") ? first : GetNextDevice(first);
}

wxXmlNode* DeviceConfig::GetNextDevice(const wxXmlNode* element) const {
  for (wxXmlNode* next = element ? element->GetNext() : nullptr; next; next = next->GetNext()) {
    if (IsElementNamed(next, "device")) return next;
  }
  return nullptr;
}

// Appends to names without clearing it, and skips devices that have no "name" attribute.
void DeviceConfig::GetDeviceNames(wxArrayString& names) const {
  for (wxXmlNode* device = GetFirstDevice(); device; device = GetNextDevice(device)) {
    if (const wxXmlAttribute* name = FindAttribute(device, "name")) names.Add(name->GetValue());
  }
}
