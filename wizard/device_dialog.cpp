/*
 * Builds and runs the dialog in which one device is entered or edited. Create builds the controls
 * at fixed positions, PlaceRows then shifts them to fit this platform's fonts, and the interface
 * list is filled from the serial ports plus the TCP entry. The setters fill the fields before the
 * dialog is shown, and Show then matches the visible fields and the baud list to the chosen
 * interface and type. OK and Test both run ValidateInput first. Test then loads the type's library
 * and hands the session to RunDeviceSession, stopping a running server for the test and restarting
 * it only if it auto-starts.
 */
#include "wizard/device_dialog.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "platform/dynlib.h"
#include "wizard/device_config.h"
#include "wizard/device_test.h"
#include "wizard/device_types.h"
#include "wizard/modus.h"
#include "wizard/opc_handler.h"
#include "wizard/prompt.h"
#include "wizard/safe_yield.h"
#include "wizard/serial_ports.h"
#include "wizard/text_checks.h"
#include "wizard/validators.h"
#include "wizard/wait_box.h"

wxIMPLEMENT_DYNAMIC_CLASS(DeviceDialog, wxDialog);

wxBEGIN_EVENT_TABLE(DeviceDialog, wxDialog)
  EVT_CHOICE(ID_DEVICEDIALOG_TYPE, DeviceDialog::OnDeviceTypeChoice)
  EVT_CHOICE(ID_DEVICEDIALOG_INTERFACE, DeviceDialog::OnInterfaceChoice)
  EVT_BUTTON(ID_DEVICEDIALOG_TEST, DeviceDialog::OnTest)
  EVT_BUTTON(wxID_OK, DeviceDialog::OnOK)
wxEND_EVENT_TABLE()

namespace {

// Set while a device test runs (in any device dialog).
bool g_deviceTestRuns = false;

const char* const kDefaultIp = "127.0.0.1";
const char* const kDefaultTcpPort = "21554";
constexpr int kFieldWidth = 130;

// The panel's rows as placed for the Windows fonts: labels at x 10, fields at
// x 75, a row every 35 px from y 10, in a panel of 305 x 220.
constexpr int kLabelX = 10;
constexpr int kFieldX = 75;
constexpr int kFirstRowY = 10;
constexpr int kRowPitch = 35;
const wxSize kPanelSize(305, 220);
// The least room between a label and its field, and between two rows.
constexpr int kLabelGap = 8;
constexpr int kRowGap = 6;

// One label and field pair. `row` is the row index, and two pairs may share an index when only one
// of them is ever shown.
struct PanelRow {
  wxStaticText* label;
  wxWindow* field;
  int row;
};

// Places the rows where the Windows positions hold the texts and the fields
// of this platform; otherwise the fields move right of the widest label and
// the rows apart by the tallest field (each label centred beside its field),
// and the panel grows to hold them.
void PlaceRows(wxWindow* panel, const std::vector<PanelRow>& rows) {
  // Worked example: a widest label of 70 px and fields 30 px tall give fieldX = max(75, 10+70+8) =
  // 88 and pitch = max(35, 30+6) = 36. With last row 5, the minimum size is max(305, 88+130+10) =
  // 305 by max(220, 10+5·36+30+10) = 230.
  int labelWidth = 0, fieldHeight = 0, lastRow = 0;
  for (const PanelRow& r : rows) {
    labelWidth = std::max(labelWidth, r.label->GetBestSize().x);
    fieldHeight = std::max(fieldHeight, r.field->GetSize().y);
    lastRow = std::max(lastRow, r.row);
  }
  const int fieldX = std::max(kFieldX, kLabelX + labelWidth + kLabelGap);
  const int pitch = std::max(kRowPitch, fieldHeight + kRowGap);
  for (const PanelRow& r : rows) {
    const int y = kFirstRowY + r.row * pitch;
    // Each control is centred on the tallest field's height. A 17 px label beside 30 px fields
    // sits (30−17)/2 = 6 px below the row's top.
    r.field->Move(fieldX, y + (fieldHeight - r.field->GetSize().y) / 2);
    r.label->Move(kLabelX, y + (fieldHeight - r.label->GetBestSize().y) / 2);
  }
  // The minimum size can only grow beyond kPanelSize, never shrink below it, so the Windows layout
  // keeps its size.
  panel->SetMinSize(wxSize(std::max(kPanelSize.x, fieldX + kFieldWidth + kLabelX),
                           std::max(kPanelSize.y, kFirstRowY + lastRow * pitch + fieldHeight + kFirstRowY)));
}

}  // namespace

DeviceDialog::DeviceDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                           const wxSize& size, long style) {
  // Init runs before Create, so every control pointer is null until CreateControls assigns it. The
  // default constructor relies on this for two-step creation.
  Init();
  Create(parent, id, title, pos, size, style);
}

void DeviceDialog::Init() {
  m_nameField = nullptr;
  m_typeChoice = nullptr;
  m_interfaceChoice = nullptr;
  m_baudLabel = nullptr;
  m_baudChoice = nullptr;
  m_ipLabel = nullptr;
  m_ipField = nullptr;
  m_portLabel = nullptr;
  m_portField = nullptr;
  m_commentField = nullptr;
  m_existingNames.clear();
}

bool DeviceDialog::Create(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                          const wxSize& size, long style) {
  // VALIDATE_RECURSIVELY lets Validate and TransferDataFromWindow reach the validators of the IP
  // and port fields. Those fields are children of the panel, not of the dialog itself.
  // BLOCK_EVENTS keeps the dialog's command events from travelling up to the parent.
  SetExtraStyle(wxWS_EX_VALIDATE_RECURSIVELY | wxWS_EX_BLOCK_EVENTS);
  if (!wxDialog::Create(parent, id, title.empty() ? _("Device Dialog") : title, pos, size, style, "dialog"))
    return false;
  CreateControls();
  if (GetSizer()) GetSizer()->SetSizeHints(this);
  Centre();

  // The interface list is filled after the controls exist. Selection 0 is the first serial port,
  // or the TCP entry when no port was found.
  wxArrayString ports;
  ListSerialPorts(ports);
  m_interfaceChoice->Append(ports);
  m_interfaceChoice->Append(kTcpInterface);
  m_interfaceChoice->SetSelection(0);
  return true;
}

void DeviceDialog::CreateControls() {
  auto* column = new wxBoxSizer(wxVERTICAL);
  SetSizer(column);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  column->Add(row, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT | wxBOTTOM, 5);
  // The panel holds the rows at absolute positions. Only the panel itself sits in the sizer.
  auto* panel = new wxPanel(this, ID_DEVICEDIALOG_PANEL, wxDefaultPosition, kPanelSize, wxTAB_TRAVERSAL);
  row->Add(panel, 0, wxALIGN_CENTER_VERTICAL, 0);

  // The positions below are the Windows layout and serve only as starting points. PlaceRows moves
  // every control afterwards.
  const wxSize field(kFieldWidth, -1);
  auto* nameLabel = new wxStaticText(panel, wxID_STATIC, _("Name"), wxPoint(10, 13));
  m_nameField = new wxTextCtrl(panel, ID_DEVICEDIALOG_NAME, _("New Device"), wxPoint(75, 10), field);
  auto* typeLabel = new wxStaticText(panel, wxID_STATIC, _("Device type"), wxPoint(10, 48));
  m_typeChoice = new wxChoice(panel, ID_DEVICEDIALOG_TYPE, wxPoint(75, 45), field);
  auto* interfaceLabel = new wxStaticText(panel, wxID_STATIC, _("Interface"), wxPoint(10, 83));
  m_interfaceChoice = new wxChoice(panel, ID_DEVICEDIALOG_INTERFACE, wxPoint(75, 80), field);
  m_baudLabel = new wxStaticText(panel, wxID_STATIC, _("Baudrate"), wxPoint(10, 118));
  const wxString bauds[] = {"9600", "19200", "38400"};
  m_baudChoice = new wxChoice(panel, ID_DEVICEDIALOG_BAUD, wxPoint(75, 115), field, WXSIZEOF(bauds), bauds);
  m_baudChoice->SetStringSelection("9600");
  m_ipLabel = new wxStaticText(panel, wxID_STATIC, _("IP Address"), wxPoint(10, 118));
  m_ipField = new wxTextCtrl(panel, ID_DEVICEDIALOG_IP, wxEmptyString, wxPoint(75, 115), field, 0, IpValidator());
  m_portLabel = new wxStaticText(panel, wxID_STATIC, _("TCP Port"), wxPoint(10, 153));
  m_portField = new wxTextCtrl(panel, ID_DEVICEDIALOG_PORT, wxEmptyString, wxPoint(75, 150), field, 0,
                               PortValidator());
  auto* commentLabel = new wxStaticText(panel, wxID_STATIC, _("Comment"), wxPoint(10, 188));
  m_commentField = new wxTextCtrl(panel, ID_DEVICEDIALOG_COMMENT, wxEmptyString, wxPoint(75, 185), field);
  // The baud row and the IP row share index 3. UpdateInterfaceControls shows exactly one of them,
  // depending on whether TCP is selected.
  PlaceRows(panel, {{nameLabel, m_nameField, 0},
                    {typeLabel, m_typeChoice, 1},
                    {interfaceLabel, m_interfaceChoice, 2},
                    {m_baudLabel, m_baudChoice, 3},
                    {m_ipLabel, m_ipField, 3},
                    {m_portLabel, m_portField, 4},
                    {commentLabel, m_commentField, 5}});
  // The TCP controls start hidden because Show sets the real visibility from the selected
  // interface each time the dialog appears.
  m_ipLabel->Hide();
  m_ipField->Hide();
  m_portLabel->Hide();
  m_portField->Hide();

  column->Add(5, 5, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  auto* test = new wxButton(this, ID_DEVICEDIALOG_TEST, _("&Test"));
  column->Add(test, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  column->Add(5, 5, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  auto* line = new wxStaticLine(this, wxID_STATIC, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL);
  column->Add(line, 0, wxEXPAND | wxALL, 5);
  auto* buttons = new wxStdDialogButtonSizer;
  buttons->AddButton(new wxButton(this, wxID_OK, _("&OK")));
  buttons->AddButton(new wxButton(this, wxID_CANCEL, _("&Cancel")));
  buttons->Realize();
  column->Add(buttons, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);

  // Types with an empty name are skipped. With no types at all, nothing is selected and OnTest
  // reports "No device selected!".
  for (const DeviceTypeEntry& type : g_deviceTypes) {
    if (!type.name.empty()) m_typeChoice->Append(type.name);
  }
  if (m_typeChoice->GetCount() > 0) m_typeChoice->SetSelection(0);
  // Filling the defaults at construction means a device that switches to TCP already shows an
  // address and port.
  SetTcpDefaults();
}

bool DeviceDialog::Show(bool show) {
  if (show) {
    // The setters may have changed the interface or the type before showing. SetInterface does not
    // update the visible fields itself, so this call brings them in line.
    UpdateInterfaceControls();
    UpdateBaudRates();
  }
  return wxDialog::Show(show);
}

// ---- fields ----

void DeviceDialog::SetDeviceName(const wxString& name) {
  if (!name.empty()) m_nameField->SetValue(name);
}

wxString DeviceDialog::GetDeviceName() const { return m_nameField->GetValue(); }

void DeviceDialog::SetDeviceType(const wxString& type) {
  if (type.empty()) return;
  m_typeChoice->SetStringSelection(type);
  UpdateBaudRates();
}

wxString DeviceDialog::GetDeviceType() const { return m_typeChoice->GetStringSelection(); }

void DeviceDialog::SetInterface(const wxString& port) {
  if (port.empty()) return;
  // Example: "COM3:9600" gives "COM3". The search starts at index 1, so a colon as the very first
  // character is not treated as a cut.
  const int colon = port.find(':', 1);
  const wxString name = colon == wxNOT_FOUND ? port : port.substr(0, colon);
  wxArrayString items = m_interfaceChoice->GetStrings();
  // The comparison is case-sensitive. An unknown port is added and the whole list re-sorted, so
  // the stored port can be shown even when it was not detected.
  if (items.Index(name, true) == wxNOT_FOUND) items.Add(name);
  SortPortNames(items);
  m_interfaceChoice->Set(items);
  m_interfaceChoice->SetStringSelection(name);
}

wxString DeviceDialog::GetInterface() const { return m_interfaceChoice->GetStringSelection(); }

void DeviceDialog::SetBaudRate(const wxString& baud) {
  if (!baud.empty()) m_baudChoice->SetStringSelection(baud);
}

wxString DeviceDialog::GetBaudRate() const { return m_baudChoice->GetStringSelection(); }

void DeviceDialog::SetIpAddress(const wxString& ip) {
  if (!ip.empty()) m_ipField->SetValue(ip);
}

wxString DeviceDialog::GetIpAddress() const { return m_ipField->GetValue(); }

void DeviceDialog::SetTcpPort(const wxString& port) {
  if (!port.empty()) m_portField->SetValue(port);
}

wxString DeviceDialog::GetTcpPort() const { return m_portField->GetValue(); }

void DeviceDialog::SetComment(const wxString& comment) {
  if (!comment.empty()) m_commentField->SetValue(comment);
}

wxString DeviceDialog::GetComment() const { return m_commentField->GetValue(); }

void DeviceDialog::SetExistingNames(const DeviceConfig& config, const wxString& currentName) {
  m_existingNames.clear();
  // Every copy of the current name is removed, not just the first, so an edited device never
  // clashes with itself. An empty name (a new device) removes nothing.
  config.GetDeviceNames(m_existingNames);
  if (currentName.empty()) return;
  while (m_existingNames.Index(currentName, true) != wxNOT_FOUND) m_existingNames.Remove(currentName);
}

bool DeviceDialog::IsNameUnique(const wxString& name) const { return m_existingNames.Index(name, true) == wxNOT_FOUND; }

// ---- interface and baud rates ----

void DeviceDialog::UpdateInterfaceControls() {
  // TCP mode is recognised only by an exact text match with kTcpInterface.
  const bool tcp = GetInterface() == kTcpInterface;
  m_ipLabel->Show(tcp);
  m_ipField->Show(tcp);
  m_portLabel->Show(tcp);
  m_portField->Show(tcp);
  // Hidden fields are disabled too, so their validators let them be.
  m_ipField->Enable(tcp);
  m_portField->Enable(tcp);
  m_baudLabel->Show(!tcp);
  m_baudChoice->Show(!tcp);
}

// The old selection is kept when the new list holds it. Otherwise the list's lowest rate is
// chosen: 1200 for TLQ types, 9600 for the rest. Example: 1200 chosen on a TLQ type becomes 9600
// after switching to a type without "TLQ" (case-sensitive match).
void DeviceDialog::UpdateBaudRates() {
  static const wxString kTlqBauds[] = {"1200", "2400", "4800", "9600", "19200", "38400", "57600"};
  static const wxString kQtavBauds[] = {"9600", "19200", "38400", "57600"};
  const wxString selected = m_baudChoice->GetStringSelection();
  const bool tlq = GetDeviceType().Contains("TLQ");
  if (tlq) {
    m_baudChoice->Set(WXSIZEOF(kTlqBauds), kTlqBauds);
  } else {
    m_baudChoice->Set(WXSIZEOF(kQtavBauds), kQtavBauds);
  }
  if (!m_baudChoice->SetStringSelection(selected)) m_baudChoice->SetStringSelection(tlq ? "1200" : "9600");
}

void DeviceDialog::SetTcpDefaults() {
  if (m_ipField->IsEmpty()) m_ipField->SetValue(kDefaultIp);
  if (m_portField->IsEmpty()) m_portField->SetValue(kDefaultTcpPort);
}

// ---- checks ----

bool DeviceDialog::ValidateInput() {
  // The checks run in a fixed order and only the first failure is reported. Its field receives the
  // focus before the message box appears.
  const wxString name = GetDeviceName();
  wxString message;
  wxWindow* focus = nullptr;
  if (name.empty()) {
    message = _("Please enter a name!") + "\n";
    focus = m_nameField;
  } else if (!IsNameUnique(name)) {
    message = wxString::Format(_("A device with name '%s' already exists."), name) + "\n" +
              _("Please enter an unique name.") + "\n";
    focus = m_nameField;
  } else if (!IsDeviceNameAllowed(name)) {
    message = wxString::Format(_("The device name \"%s\" must not contain a dot."), name) + "\n";
    focus = m_nameField;
  } else if (!CheckXmlText(name, message)) {
    // CheckXmlText leaves a format text in `message`, which is filled in with the offending text
    // here.
    message = wxString::Format(message, name) + "\n" + _("Please remove it from the name.") + "\n";
    focus = m_nameField;
  } else if (!CheckXmlText(GetComment(), message)) {
    message = wxString::Format(message, GetComment()) + "\n" + _("Please remove it from the comment.") + "\n";
    focus = m_commentField;
  } else if (GetInterface() == kTcpInterface && m_ipField->IsEmpty()) {
    message = _("Please enter the server IP address!") + "\n";
    focus = m_ipField;
  } else if (GetInterface() == kTcpInterface && m_portField->IsEmpty()) {
    message = _("Please enter the server TCP port!") + "\n";
    focus = m_portField;
  }
  if (message.empty()) return true;
  focus->SetFocus();
  Prompt(this, message, _("Error"), wxOK | wxICON_ERROR);
  return false;
}

// Cuts the selected entry before its first '(' and then before its first ':'. An entry with
// neither character, such as the TCP entry, is returned whole.
wxString DeviceDialog::SelectedPort() const { return GetInterface().BeforeFirst('(').BeforeFirst(':'); }

// ---- events ----

void DeviceDialog::OnDeviceTypeChoice(wxCommandEvent&) { UpdateBaudRates(); }

void DeviceDialog::OnInterfaceChoice(wxCommandEvent&) {
  UpdateInterfaceControls();
  // Returning to TCP after its fields were cleared fills them with the defaults again.
  SetTcpDefaults();
}

void DeviceDialog::OnOK(wxCommandEvent& event) {
  // Skipping passes the event to wxDialog's own OK handling, which closes the dialog. Without the
  // skip, failed input keeps the dialog open.
  if (ValidateInput()) event.Skip();
}

void DeviceDialog::OnTest(wxCommandEvent&) {
  // One test at a time: a second click that the test's yields let through
  // finds it running and does nothing.
  if (g_deviceTestRuns) return;
  // The field checks run first: only a checked IP address and port reach the
  // parameter string.
  if (!ValidateInput() || !Validate()) return;
  const wxString type = GetDeviceType();
  if (type.empty()) {
    wxLogError(_("No device selected!"));
    return;
  }
  const wxString library = GetCommunicationLib(type);
  if (library.empty()) {
    wxLogError(_("No communication lib!"));
    return;
  }
  g_deviceTestRuns = true;
  YieldWithInputBlocked();
  TestDevice(library);
  g_deviceTestRuns = false;
}

void DeviceDialog::TestDevice(const wxString& library) {
  // An empty path means the name is not a plain file name. Both this and a failed load are
  // reported as "Unable to load".
  const wxString path = DeviceLibraryPath(library);
  plat::DynLib scaleLibrary;
  if (path.empty() || !scaleLibrary.open(std::string(path.utf8_str()))) {
    wxLogError(_("Unable to load the communication library '%s'."), library);
    return;
  }
  const bool wasRunning = g_opcHandler->GetRunState() == kServerRunning;
  // If the user declines or the stop fails, the method returns before the wait box appears and no
  // test runs.
  if (wasRunning) {
    const wxString question = _("This test will stop the OPC Server.") + "\n\n" + _("Would you like to continue?");
    if (Prompt(nullptr, question, _("Stop OPC Server"), wxYES_NO | wxICON_QUESTION) != wxYES) return;
    if (!StopServerWithWaitBox()) return;
  }

  WaitBox::ShowWaitBox(_("Please wait ..."), this);
  DeviceTestResult result;
  // A std::exception from building the modus or from the session becomes a failure result, so the
  // wait box below is still closed.
  try {
    const wxString port = SelectedPort();
    const wxString modus = BuildModus(port, GetBaudRate(), GetIpAddress(), GetTcpPort());
    result = RunDeviceSession(scaleLibrary, library, port, modus);
  } catch (const std::exception&) {
    result = {false, _("An unexpected error occured.")};
  }
  WaitBox::CloseWaitBox();
  if (result.success) {
    wxLogMessage("%s", result.message);
  } else {
    wxLogError("%s", result.message);
  }
  // The library is closed only after the result is logged, because the message was built while it
  // was loaded.
  scaleLibrary.close();

  // The server is restarted only if it had been running and is set to auto-start. A server stopped
  // for the test otherwise stays stopped.
  if (wasRunning && g_opcHandler->IsAutoStart()) StartServerWithWaitBox();
}
