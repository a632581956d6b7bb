#pragma once
// DeviceConfig: the wizard's one model of "devcfg.xml" for its whole run. It
// holds the file as an XML document, creates the file or its missing sections
// with their defaults, and writes the file back at once after every change.
#include <wx/arrstr.h>
#include <wx/string.h>
#include <wx/xml/xml.h>

// The six texts of one device, as the attributes `name`, `deviceType`,
// `port`, `modus`, `annotation` and `activate` of its element.
struct DeviceInfo {
  wxString name;
  wxString deviceType;
  wxString port;
  wxString modus;
  wxString annotation;
  wxString activate;
};

// False for a name the server cannot use in its item ids (one with a '.').
bool IsDeviceNameAllowed(const wxString& name);

class DeviceConfig {
 public:
  DeviceConfig() = default;
  // Writes pending changes (Save without force).
  virtual ~DeviceConfig();
  DeviceConfig(const DeviceConfig&) = delete;
  DeviceConfig& operator=(const DeviceConfig&) = delete;

  // Reads the file at `path`, or creates it with the defaults when no file
  // is there; missing sections are created with theirs. False after a
  // reported error, also when a file it had to write could not be written.
  bool Load(const wxString& path);
  // Writes the document when it has unwritten changes or `force` is set.
  // False (after a reported error) when the write failed.
  bool Save(bool force);
  // Marks a change (modified and changed) and writes the file.
  void SetModified();
  // The document has changes not yet written to the file.
  bool IsModified() const { return m_modified; }
  // The configuration was changed since the wizard started.
  bool IsChanged() const { return m_changed; }
  const wxString& GetPath() const { return m_path; }

  bool IsTraceFileEnabled() const;
  void SetTraceFileEnabled(bool enabled);
  // The setters of texts refuse (false, after a reported error) a text with
  // a character XML cannot carry (see FindNonXmlChar): the file must stay
  // one that every reader takes back.
  wxString GetHttpReceiver() const;
  bool SetHttpReceiver(const wxString& path);
  wxString GetIpPort() const;
  bool SetIpPort(const wxString& port);
  wxString GetTraceFile1() const;

  // Appends a device element with the six attributes in their order; null
  // (after a reported error) when the name is not allowed or a text cannot
  // be stored.
  wxXmlNode* AddDevice(const DeviceInfo& info);
  // Sets the six attributes (existing ones keep their place). False (after a
  // reported error) when the name is not allowed or a text cannot be stored;
  // nothing changes then.
  bool UpdateDevice(wxXmlNode* element, const DeviceInfo& info);
  // Detaches and frees a device of the container; with `markModified` the
  // change is marked and written, else the caller saves.
  bool RemoveDevice(wxXmlNode* element, bool markModified);
  // Copies the matching attributes of a device element into `info`.
  bool ReadDevice(const wxXmlNode* element, DeviceInfo& info) const;
  // False only when `activate` is "false" in any case.
  bool IsDeviceActive(const wxXmlNode* element) const;
  void SetDeviceActive(wxXmlNode* element, bool active);
  wxXmlNode* GetFirstDevice() const;
  wxXmlNode* GetNextDevice(const wxXmlNode* element) const;
  // Appends the name of every device that has one, in document order.
  void GetDeviceNames(wxArrayString& names) const;

  // Creates the section `name` with its defaults inside `parent` and marks
  // the change; Load writes the file afterwards.
  void CreateNode(wxXmlNode* parent, const wxString& name);

 private:
  bool ReadSections();
  void DeclareCommonNamespace();
  void MarkChanged();

  wxXmlNode* m_traceFile = nullptr;
  wxXmlNode* m_http = nullptr;
  wxXmlNode* m_devices = nullptr;
  wxXmlDocument m_doc;
  wxString m_path;
  bool m_modified = false;
  bool m_changed = false;
};
