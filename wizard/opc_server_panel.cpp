/*
 * Builds the wizard's OPC server page and ties it to the shared controller and to m_state, which
 * decides what the page shows. Button, radio and timer handlers forward to m_state, and
 * ShowRunState, ShowRegistrationMode and ShowAutoStart apply the resulting looks to the controls.
 * A repeating timer runs while the page is visible and refreshes that state. The controller's
 * child-end event reaches the page through the id registered in CreateControls. The XML-DA fields
 * and the tracing box are loaded from the device configuration once and written back on each edit,
 * and leaving the page is vetoed while the receiver or the port fails its check.
 */
#include "wizard/opc_server_panel.h"

#include <wx/bookctrl.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/intl.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "wizard/app.h"
#include "wizard/opc_da_status.h"
#include "wizard/prompt.h"
#include "wizard/validators.h"
#include "wizard/wait_box.h"

namespace {

// The id of the controller's events for this page, taken from the toolkit's
// id allocator before the event table below is built.
const wxWindowID kOPCHandlerEventId = wxNewId();

// All settings go through the application's single device configuration.
DeviceConfig& Model() { return wxGetApp().GetDeviceConfig(); }

}  // namespace

wxIMPLEMENT_DYNAMIC_CLASS(OPCServerPanel, wxPanel);

wxBEGIN_EVENT_TABLE(OPCServerPanel, wxPanel)
  EVT_BUTTON(ID_OPCSERVERPANEL_STARTSTOP, OPCServerPanel::OnStartStop)
  EVT_BUTTON(ID_OPCSERVERPANEL_REGISTER, OPCServerPanel::OnRegister)
  EVT_BUTTON(ID_OPCSERVERPANEL_TEST, OPCServerPanel::OnTest)
  EVT_RADIOBUTTON(ID_OPCSERVERPANEL_START_ON_REQUEST, OPCServerPanel::OnStartWithRequest)
  EVT_RADIOBUTTON(ID_OPCSERVERPANEL_START_ALWAYS, OPCServerPanel::OnStartAlways)
  EVT_TEXT(ID_OPCSERVERPANEL_RECEIVER, OPCServerPanel::OnFieldChanged)
  EVT_TEXT(ID_OPCSERVERPANEL_PORT, OPCServerPanel::OnFieldChanged)
  EVT_CHECKBOX(ID_OPCSERVERPANEL_TRACING, OPCServerPanel::OnFieldChanged)
  EVT_TIMER(ID_OPCSERVERPANEL_TIMER, OPCServerPanel::OnRefreshTimer)
  EVT_OPCHANDLER(kOPCHandlerEventId, OPCServerPanel::OnOPCHandlerEvent)
wxEND_EVENT_TABLE()

OPCServerPanel::OPCServerPanel(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                               long style) {
  Init();
  Create(parent, id, pos, size, style);
}

OPCServerPanel::~OPCServerPanel() {
  StopTimer();
  // Unhooks only itself, so a page that has taken over the notifications keeps them; g_opcHandler
  // may already be gone at toolkit exit.
  if (g_opcHandler && g_opcHandler->GetNotifyWindow() == this) g_opcHandler->SetNotifyWindow(nullptr, -1);
}

bool OPCServerPanel::Create(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style) {
  wxPanel::Create(parent, id, pos, size, style, "panel");
  CreateControls();
  Centre();
  // Runs after the controls exist; ChangeValue emits no text event, so loading does not write back
  // through OnFieldChanged.
  LoadSettings();
  // Bound on the parent because the page-change event comes from the book, not from the page.
  parent->Bind(wxEVT_NOTEBOOK_PAGE_CHANGING, &OPCServerPanel::OnPageChanging, this);
  return true;
}

void OPCServerPanel::Init() {
  m_runStateText = nullptr;
  m_startStopButton = nullptr;
  m_modeText = nullptr;
  m_registerButton = nullptr;
  m_receiverText = nullptr;
  m_portText = nullptr;
  m_startOnRequest = nullptr;
  m_startAlways = nullptr;
  m_tracing = nullptr;
}

void OPCServerPanel::CreateControls() {
  auto* column = new wxBoxSizer(wxVERTICAL);
  SetSizer(column);
  column->Add(5, 5, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);

  auto* status = new wxFlexGridSizer(0, 3, 0, 0);
  status->AddGrowableCol(1);
  column->Add(status, 0, wxGROW | wxALL, 10);
  status->Add(new wxStaticText(this, wxID_STATIC, _("Status:")), 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  // Shows red "stopped" until the first refresh.
  m_runStateText = new wxStaticText(this, wxID_STATIC, _("stopped"));
  m_runStateText->SetForegroundColour(wxColour(255, 0, 0));
  m_runStateText->SetFont(wxFont(8, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD));
  status->Add(m_runStateText, 0, wxALIGN_CENTER | wxALL, 5);
  m_startStopButton = new wxButton(this, ID_OPCSERVERPANEL_STARTSTOP, _("Start"));
  status->Add(m_startStopButton, 0, wxALIGN_CENTER | wxALL, 5);

  auto* daBox = new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, _("OPC DA")), wxVERTICAL);
  column->Add(daBox, 0, wxGROW | wxALL, 5);
  auto* registration = new wxFlexGridSizer(0, 4, 0, 0);
  registration->AddGrowableCol(1);
  daBox->Add(registration, 0, wxGROW, 5);
  registration->Add(new wxStaticText(this, wxID_STATIC, _("Registered as:")), 0, wxALIGN_CENTER_VERTICAL | wxALL,
                    5);
  m_modeText = new wxStaticText(this, wxID_STATIC, wxString());
  registration->Add(m_modeText, 0, wxALIGN_CENTER | wxALL, 5);
  // Starts without a label; SetRegistrationModeText at the end of CreateControls gives it one.
  m_registerButton = new wxButton(this, ID_OPCSERVERPANEL_REGISTER, wxString());
  registration->Add(m_registerButton, 0, wxALIGN_CENTER | wxALL, 5);
  registration->Add(new wxButton(this, ID_OPCSERVERPANEL_TEST, _("Test")), 0, wxALIGN_CENTER | wxALL, 5);

  auto* sideBySide = new wxGridSizer(0, 2, 0, 0);
  column->Add(sideBySide, 0, wxGROW, 5);
  auto* xmlBox = new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, _("OPC XML-DA")), wxVERTICAL);
  sideBySide->Add(xmlBox, 0, wxGROW | wxALIGN_CENTER_VERTICAL | wxALL, 5);
  auto* fields = new wxFlexGridSizer(2, 2, 0, 0);
  fields->AddGrowableCol(1);
  xmlBox->Add(fields, 0, wxGROW | wxALL, 5);
  fields->Add(new wxStaticText(this, wxID_STATIC, _("Receiver")), 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  m_receiverText = new wxTextCtrl(this, ID_OPCSERVERPANEL_RECEIVER, wxString(), wxDefaultPosition, wxSize(130, -1), 0,
                                  ReceiverValidator());
  fields->Add(m_receiverText, 0, wxGROW | wxALIGN_CENTER_VERTICAL | wxALL, 5);
  fields->Add(new wxStaticText(this, wxID_STATIC, _("Port")), 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  m_portText = new wxTextCtrl(this, ID_OPCSERVERPANEL_PORT, wxString(), wxDefaultPosition, wxDefaultSize, 0,
                              PortValidator());
  fields->Add(m_portText, 0, wxGROW | wxALIGN_CENTER_VERTICAL | wxALL, 5);

  auto* startBox = new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, _("OPC Server Start")), wxVERTICAL);
  sideBySide->Add(startBox, 0, wxGROW | wxALIGN_CENTER_VERTICAL | wxALL, 5);
  m_startOnRequest = new wxRadioButton(this, ID_OPCSERVERPANEL_START_ON_REQUEST, _("Start with OPC DA request"),
                                       wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  m_startOnRequest->SetValue(true);
  m_startOnRequest->SetToolTip(_("Start automaticaly after OPC DA request"));
  startBox->Add(m_startOnRequest, 0, wxALIGN_LEFT | wxALL, 5);
  m_startAlways = new wxRadioButton(this, ID_OPCSERVERPANEL_START_ALWAYS, _("Start always"));
  m_startAlways->SetValue(false);
  m_startAlways->SetToolTip(_("Start automaticaly during system start"));
  startBox->Add(m_startAlways, 0, wxALIGN_LEFT | wxALL, 5);

  auto* globalBox = new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, _("Global settings")), wxVERTICAL);
  column->Add(globalBox, 0, wxGROW | wxALL, 5);
  m_tracing = new wxCheckBox(this, ID_OPCSERVERPANEL_TRACING, _("Tracing on"));
  m_tracing->SetValue(false);
  globalBox->Add(m_tracing, 0, wxALIGN_LEFT | wxALL, 5);

  // From here on, the controller's child-end events come to this page under kOPCHandlerEventId.
  g_opcHandler->SetNotifyWindow(this, kOPCHandlerEventId);
  // Gives the mode text and the register button their first labels before any registry read.
  SetRegistrationModeText(kNotRegistered);
}

bool OPCServerPanel::Show(bool show) {
  if (show) {
    // Runs before the base Show, whether the page is shown or hidden.
    OnPageShown();
  } else {
    OnPageHidden();
  }
  return wxPanel::Show(show);
}

void OPCServerPanel::LoadSettings() {
  m_receiverText->ChangeValue(Model().GetHttpReceiver());
  m_portText->ChangeValue(Model().GetIpPort());
  m_tracing->SetValue(Model().IsTraceFileEnabled());
}

void OPCServerPanel::StoreSettings() {
  // Tracing is always stored. The receiver and port are stored only when their check passes, so
  // the model keeps its last valid value while the user is still typing.
  Model().SetTraceFileEnabled(m_tracing->GetValue());
  wxString message;
  if (CheckReceiverPath(m_receiverText->GetValue(), message)) Model().SetHttpReceiver(m_receiverText->GetValue());
  if (CheckPortValue(m_portText->GetValue(), message)) Model().SetIpPort(m_portText->GetValue());
}

bool OPCServerPanel::AreFieldsUsable() const {
  wxString message;
  return CheckReceiverPath(m_receiverText->GetValue(), message) && CheckPortValue(m_portText->GetValue(), message);
}

void OPCServerPanel::OnPageShown() {
  // A timer that already exists is kept, so showing the page again does not start a second one.
  if (!m_timer) {
    m_timer = std::make_unique<wxTimer>(this, ID_OPCSERVERPANEL_TIMER);
    m_timer->Start(kRefreshMs, wxTIMER_CONTINUOUS);
  }
  // Refreshes at once rather than waiting a full timer period.
  RefreshState();
}

void OPCServerPanel::OnPageHidden() { StopTimer(); }

void OPCServerPanel::StopTimer() {
  if (!m_timer) return;
  if (m_timer->IsRunning()) m_timer->Stop();
  m_timer.reset();
}

void OPCServerPanel::RefreshState() { m_state.Refresh(); }

void OPCServerPanel::SetRunStateText(int runState) { m_state.SetRunState(runState); }

void OPCServerPanel::SetRegistrationModeText(int mode) { m_state.SetRegistrationMode(mode); }

void OPCServerPanel::SetAutoStartRadios(bool on) { m_state.SetAutoStart(on); }

void OPCServerPanel::ShowRunState(const RunStateLook& look) {
  m_runStateText->SetForegroundColour(look.colour);
  // An empty button label leaves the button's text unchanged.
  if (!look.buttonLabel.empty()) m_startStopButton->SetLabel(look.buttonLabel);
  m_runStateText->SetLabel(look.text);
  // The new label can change the text's width, so the sizers are laid out again.
  Layout();
}

void OPCServerPanel::ShowRegistrationMode(const RegistrationLook& look) {
  m_modeText->SetLabel(look.modeText);
  m_registerButton->SetLabel(look.buttonLabel);
  Layout();
}

void OPCServerPanel::ShowAutoStart(bool on) {
  // Both radios are set explicitly so they reflect the setting without passing through the radio
  // handlers.
  m_startOnRequest->SetValue(!on);
  m_startAlways->SetValue(on);
}

void OPCServerPanel::OnStartStop(wxCommandEvent&) {
  // Acts on the state last shown, not on a fresh read; any other value does nothing.
  switch (m_state.GetShownRunState()) {
    case kServerRunning: StopServerWithWaitBox(); break;
    case kServerStopped:
      if (!Validate()) return;  // the server starts only with the port and receiver the page shows
      // The configuration is saved before the start, so the server starts with what the page
      // shows.
      Model().Save(false);
      StartServerWithWaitBox();
      break;
    default: break;
  }
}

void OPCServerPanel::OnRegister(wxCommandEvent&) { m_state.SwitchRegistration(); }

void OPCServerPanel::OnTest(wxCommandEvent&) {
  // Uses the mode last shown, without a fresh registry read.
  if (m_state.GetShownRegistrationMode() == kNotRegistered) {
    ShowInfo(nullptr, _("Please register the OPC server as Outproc or as Service."));
  } else {
    ShowOPCDAStatus(this);
  }
}

void OPCServerPanel::OnStartWithRequest(wxCommandEvent&) { m_state.RequestAutoStart(false); }

void OPCServerPanel::OnStartAlways(wxCommandEvent&) { m_state.RequestAutoStart(true); }

// Runs on each keystroke in either field and on each click of the tracing box.
void OPCServerPanel::OnFieldChanged(wxCommandEvent&) { StoreSettings(); }

void OPCServerPanel::OnPageChanging(wxBookCtrlEvent& event) {
  auto* book = wxDynamicCast(event.GetEventObject(), wxBookCtrlBase);
  const int left = event.GetOldSelection();
  // Only a change away from this page is checked. For example, leaving with an invalid port is
  // vetoed, while a switch between two other pages, or a change during deletion, passes.
  const bool leavesThisPage = book && left != wxNOT_FOUND && book->GetPage(static_cast<size_t>(left)) == this;
  if (!leavesThisPage || IsBeingDeleted() || AreFieldsUsable()) {
    event.Skip();
    return;
  }
  event.Veto();  // a veto counts only when the event is not skipped
  CallAfter([this] { Validate(); });  // the box says why, once the page has stayed
}

void OPCServerPanel::OnRefreshTimer(wxTimerEvent&) { RefreshState(); }

// The controller's child has ended; m_state decides what to refresh.
void OPCServerPanel::OnOPCHandlerEvent(OPCHandlerEvent&) { m_state.OnChildEnded(); }
