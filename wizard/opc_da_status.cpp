/*
 * Reads the OPC DA server's status and shows it in a small modal dialog. ShowOPCDAStatus puts up
 * the wait box and runs ReadServerStatus on a separate thread through std::async. It polls the
 * future every 50 ms and yields to the windows in between. It then either reports the recorded
 * failure in an error box or fills the dialog's four value texts. StatusRead carries the outcome
 * back from that thread, and RunOrRecord turns a thrown client error into a failure kind and a
 * message.
 */
#include "wizard/opc_da_status.h"

#include <wx/button.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "wizard/modal.h"
#include "wizard/opc_client.h"
#include "wizard/prompt.h"
#include "wizard/safe_yield.h"
#include "wizard/wait_box.h"

namespace {

const wchar_t kServerProgId[] = L"Kelvaring.PeldaOPCDriver.DA.1";
constexpr int kWaitPollMs = 50;

// What reading the server's status came to.
struct StatusRead {
  // kConnect covers both a failed COM setup and a failed connection; kStatus means the connection
  // worked but GetStatus threw.
  enum class Failure { kNone, kConnect, kStatus };
  Failure failure = Failure::kNone;
  std::wstring reason;  // the client's message on failure
  ServerStatus status;
};

// Runs `step`; when it throws, records `failure` with the client's message
// and returns false.
bool RunOrRecord(StatusRead& read, StatusRead::Failure failure, const std::function<void()>& step) {
  try {
    step();
    return true;
  } catch (const OPCException& error) {
    read.reason = error.GetMessage();
  } catch (...) {
  }
  // Reached only through a catch; reason stays empty when the thrown object was not an
  // OPCException.
  read.failure = failure;
  return false;
}

// Runs on a thread of its own: COM is set up and released on it.
StatusRead ReadServerStatus() {
  StatusRead read;
  // When COM setup fails, UninitCOM is skipped, since nothing was set up to release.
  if (!RunOrRecord(read, StatusRead::Failure::kConnect, InitCOM)) return read;
  {
    // The inner scope destroys server and then host before UninitCOM, so no COM object outlives
    // this thread's COM setup.
    const std::unique_ptr<COPCHost> host = MakeHost(L"");
    std::unique_ptr<COPCServer> server;
    if (RunOrRecord(read, StatusRead::Failure::kConnect, [&] { server = host->ConnectDAServer(kServerProgId); })) {
      // Runs only after a successful connection, so server is not null here.
      RunOrRecord(read, StatusRead::Failure::kStatus, [&] { server->GetStatus(read.status); });
    }
  }
  UninitCOM();
  return read;
}

// The read under the wait box: a server that answers late (COM may have to
// start it) leaves the windows painting meanwhile.
StatusRead ReadServerStatusWaiting(wxWindow* parent) {
  WaitBox::ShowWaitBox(_("Please wait ..."), parent);
  // std::launch::async forces a new thread, which is why ReadServerStatus sets up and releases COM
  // itself; this thread only waits.
  std::future<StatusRead> read = std::async(std::launch::async, ReadServerStatus);
  while (read.wait_for(std::chrono::milliseconds(kWaitPollMs)) != std::future_status::ready) YieldWithInputBlocked();
  // Closed only once the future is ready, so get() below returns without blocking.
  WaitBox::CloseWaitBox();
  return read.get();
}

void ShowStatus(wxWindow* parent, const ServerStatus& status) {
  OPCDAStatusDlg dialog(parent, ID_OPCDASTATUSDLG, _("OPC DA Status"), wxDefaultPosition, wxSize(200, -1),
                        wxCAPTION | wxRESIZE_BORDER | wxTAB_TRAVERSAL);
  // Shown as they are: an '&' in the vendor text is no mnemonic.
  dialog.GetServerState()->SetLabelText(GetServerStateName(status.serverState));
  dialog.GetVendorInfo()->SetLabelText(status.vendorInfo);
  dialog.GetStartTime()->SetLabelText(FormatLocalTime(status.startTime));
  dialog.GetVersion()->SetLabelText(FormatServerVersion(status));
  RunModal(dialog);
}

}  // namespace

void ShowOPCDAStatus(wxWindow* parent) {
  const StatusRead read = ReadServerStatusWaiting(parent);
  // Failures go to an error box with no parent; only a successful read opens the dialog over
  // parent.
  switch (read.failure) {
    case StatusRead::Failure::kConnect: ShowError(nullptr, _("Could not connect to OPC DA server."), read.reason); break;
    case StatusRead::Failure::kStatus: ShowError(nullptr, _("Could not obtain the OPC server status."), read.reason); break;
    case StatusRead::Failure::kNone: ShowStatus(parent, read.status); break;
  }
}

// ---- the dialog ----

wxIMPLEMENT_DYNAMIC_CLASS(OPCDAStatusDlg, wxDialog);

wxBEGIN_EVENT_TABLE(OPCDAStatusDlg, wxDialog)
wxEND_EVENT_TABLE()

OPCDAStatusDlg::OPCDAStatusDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                               const wxSize& size, long style) {
  // Init nulls the value pointers before Create builds the controls that set them.
  Init();
  Create(parent, id, caption, pos, size, style);
}

void OPCDAStatusDlg::Init() {
  m_serverState = nullptr;
  m_vendorInfo = nullptr;
  m_startTime = nullptr;
  m_version = nullptr;
}

bool OPCDAStatusDlg::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                            const wxSize& size, long style) {
  // Keeps command events from the dialog's controls from travelling on to the parent window.
  SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
  wxDialog::Create(parent, id, caption, pos, size, style, "dialog");
  CreateControls();
  // Sizes the dialog to the sizer's minimum and makes that the smallest size allowed.
  GetSizer()->SetSizeHints(this);
  Centre(wxBOTH);
  return true;
}

void OPCDAStatusDlg::CreateControls() {
  SetMinSize(wxSize(200, -1));
  // One column of two rows: the labelled values on top, which take extra height, and the separator
  // with the OK button below.
  auto* outer = new wxFlexGridSizer(2, 1, 0, 0);
  outer->AddGrowableRow(0);
  outer->AddGrowableCol(0);
  SetSizer(outer);

  // Five rows are declared but AddRow fills four; column 1 holds the values and takes the extra
  // width.
  auto* rows = new wxFlexGridSizer(5, 2, 0, 0);
  rows->AddGrowableCol(1);
  outer->Add(rows, 0, wxEXPAND | wxALL, 5);
  m_serverState = AddRow(rows, _("Server state:"));
  m_vendorInfo = AddRow(rows, _("Vendor info:"));
  m_startTime = AddRow(rows, _("Start time:"));
  m_version = AddRow(rows, _("Version:"));

  auto* bottom = new wxBoxSizer(wxVERTICAL);
  outer->Add(bottom, 0, wxEXPAND | wxALL, 5);
  bottom->Add(new wxStaticLine(this, wxID_STATIC, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL), 0,
              wxEXPAND | wxTOP | wxBOTTOM, 5);
  auto* buttons = new wxStdDialogButtonSizer;
  // wxID_OK lets the standard dialog handling end the modal run when it is pressed.
  buttons->AddButton(new wxButton(this, wxID_OK, _("&OK")));
  buttons->Realize();
  bottom->Add(buttons, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);

  outer->SetMinSize(wxSize(200, -1));
}

wxStaticText* OPCDAStatusDlg::AddRow(wxSizer* rows, const wxString& label) {
  rows->Add(new wxStaticText(this, wxID_STATIC, label), 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  auto* value = new wxStaticText(this, wxID_STATIC, wxEmptyString);
  rows->Add(value, 0, wxEXPAND | wxALIGN_CENTER_VERTICAL | wxALL, 5);
  return value;
}
