#pragma once
// OPCServerPanel: the "OPC Server" page of the main window. It shows whether
// the server runs and how it is registered, starts and stops it, switches
// its registration, tests it over OPC DA, sets its automatic start, and edits
// the receiver path, the HTTP port and the tracing of "devcfg.xml". While the
// page is shown it asks the controller every 500 ms.
#include <wx/bookctrl.h>
#include <wx/panel.h>
#include <wx/timer.h>

#include <memory>

#include "wizard/opc_handler.h"
#include "wizard/server_page_state.h"

class wxButton;
class wxCheckBox;
class wxRadioButton;
class wxStaticText;
class wxTextCtrl;

// Control ids of the OPC server page.
enum {
  ID_OPCSERVERPANEL_RECEIVER = 10005,
  ID_OPCSERVERPANEL_PORT = 10006,
  ID_OPCSERVERPANEL_TRACING = 10007,
  ID_OPCSERVERPANEL_REGISTER = 10014,
  ID_OPCSERVERPANEL_STARTSTOP = 10024,
  ID_OPCSERVERPANEL_START_ALWAYS = 10026,
  ID_OPCSERVERPANEL_START_ON_REQUEST = 10028,
  ID_OPCSERVERPANEL_TEST = 10032,
  ID_OPCSERVERPANEL_TIMER = 10101,
};

class OPCServerPanel : public wxPanel, private ServerPageDisplay {
 public:
  static constexpr int kRefreshMs = 500;

  OPCServerPanel() { Init(); }
  OPCServerPanel(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                 const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL);
  // Stops the refresh timer and lets go of the controller, so a child
  // command that ends later finds no page.
  ~OPCServerPanel() override;

  bool Create(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL);
  // Showing starts the refresh, hiding stops it.
  bool Show(bool show = true) override;

  // The receiver, port and tracing fields from the device configuration.
  void LoadSettings();
  // The fields into the device configuration, at once whenever one changes
  // and when the main window closes. A receiver or a port the server cannot
  // use is not stored; the page is not left while one is shown.
  void StoreSettings();
  // The receiver and port fields hold what the server can use (their
  // validators' checks).
  bool AreFieldsUsable() const;

  // Starts the refresh timer and refreshes at once. Also called by the main
  // window when the notebook selects this page (wxGTK's notebook does not
  // show its pages through Show).
  void OnPageShown();
  // Stops the refresh timer.
  void OnPageHidden();
  bool IsRefreshing() const { return m_timer != nullptr; }

  void RefreshState();
  void SetRunStateText(int runState);
  void SetRegistrationModeText(int mode);
  void SetAutoStartRadios(bool on);

  const ServerPageState& GetState() const { return m_state; }
  wxStaticText* GetRunStateText() const { return m_runStateText; }
  wxStaticText* GetModeText() const { return m_modeText; }

 private:
  void Init();
  void CreateControls();
  void StopTimer();

  void ShowRunState(const RunStateLook& look) override;
  void ShowRegistrationMode(const RegistrationLook& look) override;
  void ShowAutoStart(bool on) override;

  void OnStartStop(wxCommandEvent& event);
  void OnRegister(wxCommandEvent& event);
  void OnTest(wxCommandEvent& event);
  void OnStartWithRequest(wxCommandEvent& event);
  void OnStartAlways(wxCommandEvent& event);
  void OnRefreshTimer(wxTimerEvent& event);
  void OnFieldChanged(wxCommandEvent& event);
  // Keeps this page while its receiver or port cannot be used, and says why.
  void OnPageChanging(wxBookCtrlEvent& event);
  void OnOPCHandlerEvent(OPCHandlerEvent& event);

  ServerPageState m_state{*this};
  std::unique_ptr<wxTimer> m_timer;
  wxStaticText* m_runStateText;
  wxButton* m_startStopButton;
  wxStaticText* m_modeText;
  wxButton* m_registerButton;
  wxTextCtrl* m_receiverText;
  wxTextCtrl* m_portText;
  wxRadioButton* m_startOnRequest;
  wxRadioButton* m_startAlways;
  wxCheckBox* m_tracing;

  wxDECLARE_DYNAMIC_CLASS(OPCServerPanel);
  wxDECLARE_EVENT_TABLE();
};
