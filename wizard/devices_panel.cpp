/*
 * Builds the "Devices" page: a checked list whose rows each carry a pointer to their device
 * element in the configuration model, plus buttons that act on the selection. Create makes the
 * controls and then fills the list from the model; handlers read a row's device back through that
 * pointer, change the model and the row together, and save. The device dialog and the server
 * control go through a swappable DevicePageServices set, reached only via Services(), and every
 * call tolerates an unset function. Connect checks the receiver path, readies the server, waits
 * for its HTTP port and then opens the test page.
 */
#include "wizard/devices_panel.h"

#include <wx/button.h>
#include <wx/cshelp.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/utils.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/socket.h"
#include "wizard/app.h"
#include "wizard/device_dialog.h"
#include "wizard/device_types.h"
#include "wizard/modal.h"
#include "wizard/modus.h"
#include "wizard/opc_handler.h"
#include "wizard/open_url.h"
#include "wizard/prompt.h"
#include "wizard/text_checks.h"
#include "wizard/wait_box.h"

wxIMPLEMENT_DYNAMIC_CLASS(DevicesPanel, wxPanel);

wxBEGIN_EVENT_TABLE(DevicesPanel, wxPanel)
  EVT_LIST_ITEM_SELECTED(ID_DEVICES_LIST, DevicesPanel::OnItemSelected)
  EVT_LIST_ITEM_DESELECTED(ID_DEVICES_LIST, DevicesPanel::OnItemDeselected)
  EVT_LIST_ITEM_ACTIVATED(ID_DEVICES_LIST, DevicesPanel::OnItemActivated)
  EVT_BUTTON(ID_DEVICES_NEW, DevicesPanel::OnNew)
  EVT_BUTTON(ID_DEVICES_EDIT, DevicesPanel::OnEdit)
  EVT_BUTTON(ID_DEVICES_DELETE, DevicesPanel::OnDelete)
  EVT_BUTTON(ID_DEVICES_CONNECT, DevicesPanel::OnConnect)
  EVT_CHECKEDLIST_ITEM_CHECKED(ID_DEVICES_LIST, DevicesPanel::OnItemChecked)
  EVT_CHECKEDLIST_ITEM_UNCHECKED(ID_DEVICES_LIST, DevicesPanel::OnItemUnchecked)
wxEND_EVENT_TABLE()

namespace {

// The one configuration model of the application; every read and change on this page goes through
// it.
DeviceConfig& Model() { return wxGetApp().GetDeviceConfig(); }

// The device dialog on the stack, filled with `fields` (empty ones left as
// the dialog has them).
bool RunDeviceDialogWindow(wxWindow* parent, const wxString& title, const wxString& ownName,
                           DeviceDialogFields& fields) {
  // The dialog lives on the stack only for the modal run; the confirmed values are read out of it
  // before it is destroyed.
  DeviceDialog dialog(parent, ID_DEVICEDIALOG, title);
  // `ownName` is left out of the names the dialog treats as taken, so an edited device may keep
  // its own name; OnNew passes an empty one.
  dialog.SetExistingNames(Model(), ownName);
  dialog.SetDeviceName(fields.name);
  dialog.SetDeviceType(fields.deviceType);
  dialog.SetInterface(fields.port);
  dialog.SetBaudRate(fields.baud);
  dialog.SetIpAddress(fields.ipAddress);
  dialog.SetTcpPort(fields.tcpPort);
  dialog.SetComment(fields.comment);
  if (RunModal(dialog) != wxID_OK) return false;
  // The brace order follows the declaration of DeviceDialogFields: name, type, port, baud, IP
  // address, TCP port, comment.
  fields = {dialog.GetDeviceName(), dialog.GetDeviceType(), dialog.GetInterface(), dialog.GetBaudRate(),
            dialog.GetIpAddress(),  dialog.GetTcpPort(),    dialog.GetComment()};
  return true;
}

// The check-box column, and the least width of the Interface column.
constexpr int kCheckColumnWidth = 21;
// This is only a floor; InterfaceColumnWidth widens the column when the font needs more.
constexpr int kInterfaceColumnWidth = 150;
// A column draws its text 8 px narrower than itself.
constexpr int kColumnTextMargin = 8;

// The Interface column is wide enough for the widest address in `list`'s font.
int InterfaceColumnWidth(const wxWindow* list) {
  const wxString widest = DevicesPanel::GetInterfaceText("TCP IP", wxString(), "255.255.255.255", "65535");
  return std::max(kInterfaceColumnWidth, list->GetTextExtent(widest).x + kColumnTextMargin);
}

// Only kServerRunning counts; every other run state is taken as not running.
bool IsServerRunning() { return g_opcHandler->GetRunState() == kServerRunning; }

// The HTTP server listens a moment after the server's process exists.
constexpr unsigned kHttpWaitMs = 10000;

void WaitForHttp(const wxString& ipPort) {
  // The busy cursor stays for the whole wait, which runs on the calling thread up to the bound.
  wxBusyCursor busy;
  WaitUntilPortAnswers(ipPort, kHttpWaitMs);
}

DevicePageServices& Services() {
  // Made on first use from the program's services; SetDevicePageServices swaps this same object,
  // so a replacement reaches every later call.
  static DevicePageServices services = ProgramDevicePageServices();
  return services;
}

// The box when there are no device types: `message` and why.
void ShowNoDeviceTypes(wxWindow* parent, const wxString& message) {
  // The file name is passed as an argument, so the translated text does not carry it.
  ShowInfo(parent, message + " " + wxString::Format(_("File \"%s\" is empty or missing."), "typecfg.xml"));
}

// These are the characters left as they are in the address query: letters, digits and "-._~";
// every other byte is escaped.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Percent-encodes every byte of the UTF-8 form but the unreserved ones.
wxString PercentEncode(const wxString& text) {
  wxString encoded;
  // Encoding works on the UTF-8 bytes, so a character outside ASCII becomes several escapes, e.g.
  // "ä" gives "%C3%A4", and a blank gives "%20".
  const wxScopedCharBuffer utf8 = text.utf8_str();
  for (std::size_t i = 0; i < utf8.length(); ++i) {
    const auto c = static_cast<unsigned char>(utf8.data()[i]);
    encoded += IsUnreserved(c) ? wxString(static_cast<char>(c), 1) : wxString::Format("%%%02X", c);
  }
  return encoded;
}

// The device record of the dialog's values; the other switches of
// `previousModus` stay.
void TakeFields(const DeviceDialogFields& fields, const wxString& previousModus, DeviceInfo& info) {
  info.name = fields.name;
  info.deviceType = fields.deviceType;
  info.port = fields.port;
  // BuildModus merges the dialog's baud, IP address and TCP port into `previousModus`, so switches
  // the dialog does not show survive an edit; a new device starts from an empty one.
  info.modus = BuildModus(fields.port, fields.baud, fields.ipAddress, fields.tcpPort, previousModus);
  info.annotation = fields.comment;
}

bool RunDeviceDialog(wxWindow* parent, const wxString& title, const wxString& ownName, DeviceDialogFields& fields) {
  // An unset dialog service counts as a cancelled dialog, so nothing changes.
  const auto& run = Services().runDeviceDialog;
  return run && run(parent, title, ownName, fields);
}

// An unset service yields false instead of calling an empty std::function.
bool Call(const std::function<bool()>& service) { return service && service(); }

}  // namespace

DevicePageServices ProgramDevicePageServices() {
  // The order matches the members of DevicePageServices: dialog, run check, start, stop, HTTP
  // wait.
  return {RunDeviceDialogWindow, IsServerRunning, StartServerWithWaitBox, StopServerWithWaitBox, WaitForHttp};
}

DevicePageServices SetDevicePageServices(DevicePageServices services) {
  // The new set is moved in and the old one handed back, so a caller can restore it afterwards.
  return std::exchange(Services(), std::move(services));
}

// Only "false", in any case, unchecks; an empty or unknown value gives a checked box.
bool IsActivateChecked(const wxString& activate) { return !activate.IsSameAs("false", false); }

wxString PortText(const wxString& port) {
  const int colon = port.Find(':');
  // A colon at index 0, or no colon at all, leaves the port whole: "COM1:xyz" gives "COM1", while
  // ":x" stays ":x".
  return colon > 0 ? port.Left(static_cast<std::size_t>(colon)) : port;
}

wxString DeleteQuestion(int count, const wxString& name) {
  // `name` is used only for a single row; any other count takes the plural text with the number.
  if (count == 1) return wxString::Format(_("Are you sure you wand to delete \"%s\"?"), name);
  return wxString::Format(_("Are you sure you wand to delete these %d devices?"), count);
}

wxString ConnTestAddress(const wxString& ipPort, const wxString& receiverPath, const wxString& deviceName) {
  wxString path = receiverPath;
  if (!path.StartsWith("/")) path.Prepend("/");
  if (!path.EndsWith("/")) path += "/";
  return "http://127.0.0.1:" + ipPort + path + "ConnTest.html?" + PercentEncode(deviceName);
}

bool WaitUntilPortAnswers(const wxString& ipPort, unsigned timeoutMs) {
  unsigned long port = 0;
  // A port that is not a number, or is 0 or above 65535, fails at once without any attempt.
  if (!ipPort.ToULong(&port) || port == 0 || port > 65535) return false;
  std::uint32_t loopback = 0;
  plat::resolve_ipv4("127.0.0.1", loopback);
  const std::uint64_t start = plat::monotonic_ms();
  // Each pass tries one connection, then checks the elapsed time, then sleeps 100 ms; because the
  // check follows the attempt, the whole wait can run past `timeoutMs` by one attempt.
  for (;;) {
    // Each attempt uses a fresh client, so a failed connection is never reused.
    plat::TcpClient client;
    if (client.connect(loopback, static_cast<std::uint16_t>(port), 500)) return true;
    if (plat::monotonic_ms() - start >= timeoutMs) return false;
    plat::sleep_ms(100);
  }
}

DevicesPanel::DevicesPanel(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style) {
  // Init runs first so the control pointers are null before Create builds them.
  Init();
  Create(parent, id, pos, size, style);
}

bool DevicesPanel::Create(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style) {
  wxPanel::Create(parent, id, pos, size, style, "panel");
  // The controls must exist first, because FillList writes rows into m_list.
  CreateControls();
  Centre();
  FillList();
  return true;
}

// Nulls every control pointer for the default constructor, whose Create comes later.
void DevicesPanel::Init() {
  m_list = nullptr;
  m_new = nullptr;
  m_edit = nullptr;
  m_delete = nullptr;
  m_connect = nullptr;
}

void DevicesPanel::CreateControls() {
  // One row and two columns: the list grows in both directions, while the button column keeps its
  // width.
  auto* grid = new wxFlexGridSizer(1, 2, 0, 0);
  grid->AddGrowableRow(0);
  grid->AddGrowableCol(0);
  SetSizer(grid);

  m_list = new wxCheckedListCtrl(this, ID_DEVICES_LIST, wxDefaultPosition, wxDefaultSize,
                                 wxLC_REPORT | wxLC_HRULES | wxLC_VRULES | wxLC_NO_SORT_HEADER, wxDefaultValidator,
                                 "listCtrl");
  grid->Add(m_list, 0, wxGROW, 5);

  auto* buttons = new wxBoxSizer(wxVERTICAL);
  grid->Add(buttons, 0, wxGROW | wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  // Each button gets the help text both as tool tip and as context help; an empty text leaves both
  // unset, as for Connect.
  const auto addButton = [&](wxWindowID id, const wxString& label, const wxString& help) {
    auto* button = new wxButton(this, id, label);
    if (!help.empty()) {
      button->SetToolTip(help);
      button->SetHelpText(help);
    }
    buttons->Add(button, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    return button;
  };
  m_new = addButton(ID_DEVICES_NEW, _("&New"), _("Alt-N"));
  m_edit = addButton(ID_DEVICES_EDIT, _("&Edit"), _("Alt-E"));
  m_delete = addButton(ID_DEVICES_DELETE, _("&Delete"), _("Alt-D"));
  // A 5 by 5 spacer sets Connect apart from the editing buttons.
  buttons->Add(5, 5, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  m_connect = addButton(ID_DEVICES_CONNECT, _("&Connect"), wxString());
  // Nothing is selected yet, so Edit, Connect and Delete start disabled.
  UpdateButtons();

  m_list->InsertColumn(0, wxString());
  m_list->InsertColumn(1, _("Name"));
  m_list->InsertColumn(2, _("Device type"));
  m_list->InsertColumn(3, _("Interface"));
  m_list->SetColumnWidth(0, kCheckColumnWidth);
  // Two quarter columns beside the check boxes and the Interface column fit,
  // with a vertical scroll bar too.
  const int frame = m_list->GetSize().x - m_list->GetClientSize().x + wxSystemSettings::GetMetric(wxSYS_VSCROLL_X);
  // With the 21 px check column and a 150 px Interface column, the least width is 2 × 171 px plus
  // the frame.
  m_list->SetMinSize(wxSize(2 * (kCheckColumnWidth + InterfaceColumnWidth(m_list)) + frame, -1));

  // Key-up is bound here rather than in the event table, on the list's own id.
  m_list->Bind(wxEVT_KEY_UP, &DevicesPanel::OnListKeyUp, this, ID_DEVICES_LIST);
}

void DevicesPanel::FillList() {
  long row = 0;
  // Rows follow the model's device order, because `row` counts up from 0.
  for (wxXmlNode* element = Model().GetFirstDevice(); element; element = Model().GetNextDevice(element)) {
    DeviceInfo info;
    Model().ReadDevice(element, info);
    SetRow(element, info, row++);
  }
}

void DevicesPanel::SetRow(wxXmlNode* element, const DeviceInfo& info, long row) {
  if (row < 0) row = m_list->GetItemCount();
  // InsertItem returns the index the row really got, and the rest of the method uses that index.
  row = m_list->InsertItem(row, wxString());
  wxString baud, ipAddress, tcpPort;
  ParseModus(info.modus, &baud, &ipAddress, &tcpPort);
  m_list->Check(row, IsActivateChecked(info.activate));
  m_list->SetItem(row, 1, info.name);
  m_list->SetItem(row, 2, info.deviceType);
  m_list->SetItem(row, 3, GetInterfaceText(PortText(info.port), baud, ipAddress, tcpPort));
  // The row keeps its model element as item data; RowElement and FindItem find the device by it
  // later.
  m_list->SetItemPtrData(row, reinterpret_cast<wxUIntPtr>(element));
}

wxString DevicesPanel::GetInterfaceText(const wxString& port, const wxString& baud, const wxString& ipAddress,
                                        const wxString& tcpPort) {
  if (port != "TCP IP") return port + ": [ " + baud + " ]";
  return port + ": [ " + ipAddress + ":" + tcpPort + " ]";
}

void DevicesPanel::SetColumnWidths() {
  // Columns 1 and 2 each take a quarter of the client width, the Interface column gets its
  // font-based width, and column 0 keeps its 21 px.
  const int quarter = m_list->GetClientSize().GetWidth() / 4;
  m_list->SetColumnWidth(1, quarter);
  m_list->SetColumnWidth(2, quarter);
  m_list->SetColumnWidth(3, InterfaceColumnWidth(m_list));
}

int DevicesPanel::SelectedCount() const {
  int count = 0;
  for (long row = m_list->GetFirstSelected(); row >= 0; row = m_list->GetNextSelected(row)) ++count;
  return count;
}

void DevicesPanel::UpdateButtons() {
  const int selected = SelectedCount();
  // This also runs at the end of each deletion, so the buttons follow the rows that remain.
  m_edit->Enable(selected == 1);
  m_connect->Enable(selected == 1);
  m_delete->Enable(selected > 0);
}

wxXmlNode* DevicesPanel::RowElement(long row) const {
  // Returns the pointer stored by SetRow; the list does not own it.
  return reinterpret_cast<wxXmlNode*>(m_list->GetItemData(row));
}

bool DevicesPanel::ReadRowDevice(long row, DeviceInfo& info) const {
  // Reading fails when the model no longer yields the element; the error is logged with the
  // pointer value.
  if (Model().ReadDevice(RowElement(row), info)) return true;
  wxLogError(_("Unable to get device with id '%p'"), static_cast<void*>(RowElement(row)));
  return false;
}

void DevicesPanel::EditDevice(long row) {
  // Activating a row while several rows are selected does nothing.
  if (SelectedCount() != 1) return;
  if (g_deviceTypes.empty()) {
    ShowNoDeviceTypes(this, _("Unable to edit the device."));
    return;
  }
  DeviceInfo info;
  // A negative row is the "no selection" result of GetFirstSelected.
  if (row < 0 || !ReadRowDevice(row, info)) return;
  DeviceDialogFields fields{info.name, info.deviceType, info.port, {}, {}, {}, info.annotation};
  ParseModus(info.modus, &fields.baud, &fields.ipAddress, &fields.tcpPort);
  // The element is kept before the modal dialog runs, since rows may be inserted or deleted while
  // it is open.
  wxXmlNode* const element = RowElement(row);
  if (!RunDeviceDialog(this, _("Edit Device"), info.name, fields)) return;
  // The edit goes to its device, wherever its row is now; a device that is
  // gone takes no edit.
  row = m_list->FindItem(-1, reinterpret_cast<wxUIntPtr>(element));
  if (row < 0) return;
  TakeFields(fields, info.modus, info);
  m_list->SetItem(row, 1, info.name);
  m_list->SetItem(row, 2, info.deviceType);
  m_list->SetItem(row, 3, GetInterfaceText(fields.port, fields.baud, fields.ipAddress, fields.tcpPort));
  Model().UpdateDevice(element, info);
  // Each edit is saved right away.
  Model().Save(false);
}

void DevicesPanel::DeleteSelectedDevices() {
  const long first = m_list->GetFirstSelected();
  const int count = SelectedCount();
  // The name is shown only when exactly one row is selected.
  const wxString name = count == 1 ? m_list->GetItemText(first, 1) : wxString();
  if (Prompt(nullptr, DeleteQuestion(count, name), _("Confirm to delete devices"), wxYES_NO | wxICON_QUESTION) !=
      wxYES) {
    return;
  }
  // The wait box stays up while the model and the list shrink, and is closed afterwards.
  WaitBox::ShowWaitBox(_("Please wait ..."), nullptr);
  std::vector<long> rows;
  // Indexes are collected first and removed from the last back, so deleting a row never shifts one
  // still to go: with rows 1 and 3 selected, row 3 goes before row 1.
  for (long row = first; row >= 0; row = m_list->GetNextSelected(row)) rows.push_back(row);
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
    // The model element is removed before its row, while RowElement can still read it from that
    // row.
    Model().RemoveDevice(RowElement(*row), false);
    m_list->DeleteItem(*row);
  }
  // A deletion is a change the running server has yet to learn of.
  if (!rows.empty()) Model().SetModified();
  WaitBox::CloseWaitBox();
  UpdateButtons();
}

bool DevicesPanel::PrepareServerForTest() {
  DevicePageServices& services = Services();
  bool restarted = false;
  // A running server is stopped only after the user agrees; No leaves it running and cancels the
  // test.
  if (Call(services.isServerRunning)) {
    const wxString question = _("The OPC server is already running!") + " " +
                              _("This test restarts the OPC Server.") + "\n" +
                              _("Restarting the OPC server, all client connections will be lost.") + "\n\n" +
                              _("Would you like to continue?");
    if (Prompt(nullptr, question, _("Restart OPC Server"), wxYES_NO | wxICON_QUESTION) != wxYES) return false;
    if (!Call(services.stopServer)) return false;
    restarted = true;
  }
  // The run state is asked again, so a start follows both a stop and a server that was never
  // running; if the server still reports running after a stop, no start is tried.
  if (!Call(services.isServerRunning)) {
    if (!Call(services.startServer)) return false;
    // The flag is set only when this test started a server that was off before; a restart leaves
    // the flag as it was.
    if (!restarted) wxGetApp().m_serverStartedForTest = true;
  }
  return true;
}

void DevicesPanel::OnItemSelected(wxListEvent& event) {
  UpdateButtons();
  // Skip lets the list's own handling of the selection go on.
  event.Skip();
}

void DevicesPanel::OnItemDeselected(wxListEvent& event) {
  UpdateButtons();
  event.Skip();
}

// Double-click or Enter on a row edits that row.
void DevicesPanel::OnItemActivated(wxListEvent& event) { EditDevice(event.GetIndex()); }

void DevicesPanel::OnNew(wxCommandEvent&) {
  if (g_deviceTypes.empty()) {
    ShowNoDeviceTypes(this, _("Unable to create new device."));
    return;
  }
  DeviceDialogFields fields;
  // The proposed name comes from the row count plus one, e.g. three rows give "Device4"; the
  // dialog gets no own name, so every existing name counts as taken.
  fields.name = wxString::Format("Device%d", m_list->GetItemCount() + 1);
  if (!RunDeviceDialog(this, _("Add new device"), wxString(), fields)) return;
  DeviceInfo info;
  // A new device starts active.
  info.activate = "true";
  TakeFields(fields, wxString(), info);
  // A row is added only when the model created the element; the save runs either way.
  if (wxXmlNode* element = Model().AddDevice(info)) SetRow(element, info, -1);
  Model().Save(false);
}

// Edit is enabled only when exactly one row is selected, so the first selected row is that row.
void DevicesPanel::OnEdit(wxCommandEvent&) { EditDevice(m_list->GetFirstSelected()); }

void DevicesPanel::OnDelete(wxCommandEvent&) { DeleteSelectedDevices(); }

void DevicesPanel::OnConnect(wxCommandEvent&) {
  const long row = m_list->GetFirstSelected();
  DeviceInfo info;
  if (row < 0 || !ReadRowDevice(row, info)) return;
  const wxString receiver = Model().GetHttpReceiver();
  // The path is checked before the server is touched, so a bad path never causes a restart.
  if (!IsReceiverPathPlain(receiver)) {
    ShowError(this, wxString::Format(_("The receiver path \"%s\" cannot be used in an address."), receiver),
              _("Blanks and characters that need encoding are not allowed."));
    return;
  }
  const wxString address = ConnTestAddress(Model().GetIpPort(), receiver, info.name);
  if (!PrepareServerForTest()) return;
  // Without a wait service, the page opens at once.
  if (const auto& wait = Services().waitForHttp) wait(Model().GetIpPort());
  OpenUrl(address);
}

// The box writes straight to the model element of that row.
void DevicesPanel::OnItemChecked(wxListEvent& event) { Model().SetDeviceActive(RowElement(event.GetIndex()), true); }

void DevicesPanel::OnItemUnchecked(wxListEvent& event) {
  Model().SetDeviceActive(RowElement(event.GetIndex()), false);
}

// The release of Delete is consumed: on wxGTK a skipped key-up of the list
// comes back to this handler a second time, which would ask twice.
void DevicesPanel::OnListKeyUp(wxKeyEvent& event) {
  // Other keys go on to the list unchanged.
  if (event.GetKeyCode() != WXK_DELETE) {
    event.Skip();
    return;
  }
  DeleteSelectedDevices();
}
