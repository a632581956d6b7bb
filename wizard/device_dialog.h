#pragma once
// DeviceDialog: the modal dialog in which a device is entered or changed
// (name, device type, interface, baud rate or IP address and TCP port,
// comment). It checks the input before it closes with OK, and its Test button
// runs a device test through the type's scale library, stopping a running
// server around it.
#include <wx/arrstr.h>
#include <wx/dialog.h>

class DeviceConfig;
class wxChoice;
class wxStaticText;
class wxTextCtrl;

// Control ids of the device dialog.
enum {
  ID_DEVICEDIALOG = 10015,
  ID_DEVICEDIALOG_NAME = 10016,
  ID_DEVICEDIALOG_TYPE = 10017,
  ID_DEVICEDIALOG_INTERFACE = 10018,
  ID_DEVICEDIALOG_TEST = 10019,
  ID_DEVICEDIALOG_BAUD = 10020,
  ID_DEVICEDIALOG_IP = 10021,
  ID_DEVICEDIALOG_PORT = 10022,
  ID_DEVICEDIALOG_COMMENT = 10023,
  ID_DEVICEDIALOG_PANEL = 10027,
};

class DeviceDialog : public wxDialog {
 public:
  static constexpr long kStyle = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL;

  DeviceDialog() { Init(); }
  DeviceDialog(wxWindow* parent, wxWindowID id = ID_DEVICEDIALOG, const wxString& title = wxString(),
               const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize, long style = kStyle);

  // An empty title is "Device Dialog".
  bool Create(wxWindow* parent, wxWindowID id = ID_DEVICEDIALOG, const wxString& title = wxString(),
              const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize, long style = kStyle);
  // Showing first sets the interface fields and the baud rates.
  bool Show(bool show = true) override;

  // The setters do nothing for an empty text.
  void SetDeviceName(const wxString& name);
  wxString GetDeviceName() const;
  // Selects the type and offers its baud rates.
  void SetDeviceType(const wxString& type);
  wxString GetDeviceType() const;
  // Selects `port` (cut before a ':' after its first character); a port
  // missing from the list is added in its sorted place.
  void SetInterface(const wxString& port);
  wxString GetInterface() const;
  void SetBaudRate(const wxString& baud);
  wxString GetBaudRate() const;
  void SetIpAddress(const wxString& ip);
  wxString GetIpAddress() const;
  void SetTcpPort(const wxString& port);
  wxString GetTcpPort() const;
  void SetComment(const wxString& comment);
  wxString GetComment() const;

  // The names of the model's devices but `currentName` (the device being
  // edited), for the uniqueness check.
  void SetExistingNames(const DeviceConfig& config, const wxString& currentName);
  // False when another device has this name (case-sensitive).
  bool IsNameUnique(const wxString& name) const;
  // Checks name, comment and TCP fields; reports the first problem in a box.
  bool ValidateInput();
  // Tests the device with the type's library `library` (a file name in the
  // wizard's folder) and the entered settings; logs the outcome.
  void TestDevice(const wxString& library);

 private:
  void Init();
  void CreateControls();
  void UpdateInterfaceControls();
  void UpdateBaudRates();
  // Gives empty IP and port fields "127.0.0.1" and "21554".
  void SetTcpDefaults();
  // The serial port or "TCP IP" of the selected interface.
  wxString SelectedPort() const;

  void OnDeviceTypeChoice(wxCommandEvent& event);
  void OnInterfaceChoice(wxCommandEvent& event);
  void OnTest(wxCommandEvent& event);
  void OnOK(wxCommandEvent& event);

  wxTextCtrl* m_nameField;
  wxChoice* m_typeChoice;
  wxChoice* m_interfaceChoice;
  wxStaticText* m_baudLabel;
  wxChoice* m_baudChoice;
  wxStaticText* m_ipLabel;
  wxTextCtrl* m_ipField;
  wxStaticText* m_portLabel;
  wxTextCtrl* m_portField;
  wxTextCtrl* m_commentField;
  wxArrayString m_existingNames;

  wxDECLARE_DYNAMIC_CLASS(DeviceDialog);
  wxDECLARE_EVENT_TABLE();
};
