#include "wizard/opc_da_status.h"

#include <wx/button.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include <functional>
#include <memory>

#include "wizard/modal.h"
#include "wizard/opc_client.h"
#include "wizard/prompt.h"

namespace {

const wchar_t kServerProgId[] = L"Kelvaring.PeldaOPCDriver.DA.1";

// Runs `step`; when it throws, reports `message` in an error box, with the
// client's message as the reason, and returns false.
bool RunOrReport(const wxString& message, const std::function<void()>& step) {
  try {
    step();
    return true;
  } catch (const OPCException& failure) {
    ShowError(nullptr, message, failure.GetMessage());
  } catch (...) {
    ShowError(nullptr, message);
  }
  return false;
}

void ShowStatus(wxWindow* parent, COPCServer& server) {
  ServerStatus status;
  server.GetStatus(status);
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
  const wxString notConnected = _("Could not connect to OPC DA server.");
  if (!RunOrReport(notConnected, InitCOM)) return;
  {
    const std::unique_ptr<COPCHost> host = MakeHost(L"");
    std::unique_ptr<COPCServer> server;
    if (RunOrReport(notConnected, [&] { server = host->ConnectDAServer(kServerProgId); })) {
      RunOrReport(_("Could not obtain the OPC server status."), [&] { ShowStatus(parent, *server); });
    }
  }
  UninitCOM();
}

// ---- the dialog ----

wxIMPLEMENT_DYNAMIC_CLASS(OPCDAStatusDlg, wxDialog);

wxBEGIN_EVENT_TABLE(OPCDAStatusDlg, wxDialog)
wxEND_EVENT_TABLE()

OPCDAStatusDlg::OPCDAStatusDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                               const wxSize& size, long style) {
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
  SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
  wxDialog::Create(parent, id, caption, pos, size, style, "dialog");
  CreateControls();
  GetSizer()->SetSizeHints(this);
  Centre(wxBOTH);
  return true;
}

void OPCDAStatusDlg::CreateControls() {
  SetMinSize(wxSize(200, -1));
  auto* outer = new wxFlexGridSizer(2, 1, 0, 0);
  outer->AddGrowableRow(0);
  outer->AddGrowableCol(0);
  SetSizer(outer);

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
