#pragma once
// DevicesPanel: the "Devices" page of the main window. It lists the devices
// of the configuration model with a box that switches a device's `activate`,
// and offers New, Edit, Delete and Connect; every change goes at once into
// the model, which writes the file.
#include <wx/panel.h>

#include <functional>

#include "wizard/checked_list_ctrl.h"
#include "wizard/device_config.h"

class wxButton;

// Control ids of the devices page.
enum {
  ID_DEVICES_LIST = 10001,
  ID_DEVICES_NEW = 10010,
  ID_DEVICES_EDIT = 10011,
  ID_DEVICES_DELETE = 10012,
  ID_DEVICES_CONNECT = 10031,
};

// What the device dialog shows and returns.
struct DeviceDialogFields {
  wxString name;
  wxString deviceType;
  wxString port;
  wxString baud;
  wxString ipAddress;
  wxString tcpPort;
  wxString comment;
};

// What the page asks of the device dialog and the server controller. The
// program's are the device dialog and `g_opcHandler` with the wait box; tests
// put in their own. Unset functions count as a cancelled dialog, a stopped
// server and a failed start or stop.
struct DevicePageServices {
  // Runs the device dialog titled `title` on `fields`, the names of the other
  // devices being taken as used except `ownName`; true when it was confirmed,
  // `fields` then holding the dialog's values.
  std::function<bool(wxWindow* parent, const wxString& title, const wxString& ownName, DeviceDialogFields& fields)>
      runDeviceDialog;
  std::function<bool()> isServerRunning;
  // Start and stop with the wait box; true when the server did.
  std::function<bool()> startServer;
  std::function<bool()> stopServer;
  // Waits, bounded, until the server answers on the HTTP port `ipPort`.
  std::function<void(const wxString& ipPort)> waitForHttp;
};

// The device dialog, the controller's run state, StartServerWithWaitBox and
// StopServerWithWaitBox: what every devices page uses unless replaced.
DevicePageServices ProgramDevicePageServices();
// Sets the services of every devices page; returns those set before.
DevicePageServices SetDevicePageServices(DevicePageServices services);

// The box of a device: checked unless `activate` is "false" in any case.
bool IsActivateChecked(const wxString& activate);
// The port as the list shows it: cut before a ':' after its first character.
wxString PortText(const wxString& port);
// The question before deleting `count` rows (`name`: the one row's name).
wxString DeleteQuestion(int count, const wxString& name);
// The server's connection-test page for `deviceName` (percent-encoded).
wxString ConnTestAddress(const wxString& ipPort, const wxString& receiverPath, const wxString& deviceName);
// Waits until a TCP connection to the port `ipPort` of the loopback is
// accepted, at most `timeoutMs`; false when none was.
bool WaitUntilPortAnswers(const wxString& ipPort, unsigned timeoutMs);

class DevicesPanel : public wxPanel {
 public:
  DevicesPanel() { Init(); }
  DevicesPanel(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
               const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL);

  bool Create(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL);

  void FillList();
  // Inserts a row for the device at `row` (below 0: appended).
  void SetRow(wxXmlNode* element, const DeviceInfo& info, long row);
  static wxString GetInterfaceText(const wxString& port, const wxString& baud, const wxString& ipAddress,
                                   const wxString& tcpPort);
  // Called by the main window once its sizer has fitted it.
  void SetColumnWidths();
  void EditDevice(long row);
  void DeleteSelectedDevices();

  wxCheckedListCtrl* GetList() const { return m_list; }

 private:
  void Init();
  void CreateControls();
  // Counted row by row: the toolkit's own count misses deleted rows.
  int SelectedCount() const;
  // Edit and Connect for exactly one selected row, Delete for any.
  void UpdateButtons();
  wxXmlNode* RowElement(long row) const;
  // Reads the row's device; false after the reported error.
  bool ReadRowDevice(long row, DeviceInfo& info) const;
  // Starts (or restarts, after asking) the server for a connection test;
  // false when it is not running afterwards.
  bool PrepareServerForTest();

  void OnItemSelected(wxListEvent& event);
  void OnItemDeselected(wxListEvent& event);
  void OnItemActivated(wxListEvent& event);
  void OnNew(wxCommandEvent& event);
  void OnEdit(wxCommandEvent& event);
  void OnDelete(wxCommandEvent& event);
  void OnConnect(wxCommandEvent& event);
  void OnItemChecked(wxListEvent& event);
  void OnItemUnchecked(wxListEvent& event);
  void OnListKeyUp(wxKeyEvent& event);

  wxCheckedListCtrl* m_list;
  wxButton* m_new;
  wxButton* m_edit;
  wxButton* m_delete;
  wxButton* m_connect;

  wxDECLARE_DYNAMIC_CLASS(DevicesPanel);
  wxDECLARE_EVENT_TABLE();
};
