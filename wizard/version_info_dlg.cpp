/*
 * Builds a dialog with a two-column report list above an OK button. AddRow appends a file and its
 * version as the last row, and Show splits the list's width evenly between the columns each time
 * the dialog is shown.
 */
#include "wizard/version_info_dlg.h"

#include <wx/button.h>
#include <wx/intl.h>
#include <wx/sizer.h>

wxIMPLEMENT_DYNAMIC_CLASS(VersionInfoDlg, wxDialog);

wxBEGIN_EVENT_TABLE(VersionInfoDlg, wxDialog)
wxEND_EVENT_TABLE()

VersionInfoDlg::VersionInfoDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                               const wxSize& size, long style) {
  Init();
  Create(parent, id, caption, pos, size, style);
}

void VersionInfoDlg::Init() { m_list = nullptr; }

bool VersionInfoDlg::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                            const wxSize& size, long style) {
  // This keeps command events from the dialog's controls from passing on to the parent window.
  SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
  if (!wxDialog::Create(parent, id, caption, pos, size, style, "dialog")) return false;
  CreateControls();
  Centre();
  return true;
}

void VersionInfoDlg::CreateControls() {
  auto* grid = new wxFlexGridSizer(2, 1, 0, 0);
  // Row 0 (the list) and the single column take all the extra space, so the list grows with the
  // dialog.
  grid->AddGrowableRow(0);
  grid->AddGrowableCol(0);
  SetSizer(grid);

  m_list = new wxListCtrl(this, ID_VERSIONINFODLG_LIST, wxDefaultPosition, wxSize(100, 100), wxLC_REPORT,
                          wxDefaultValidator, "listCtrl");
  grid->Add(m_list, 1, wxEXPAND | wxALL, 5);
  m_list->AppendColumn(_("File"));
  m_list->AppendColumn(_("Version"));

  auto* buttons = new wxStdDialogButtonSizer;
  buttons->AddButton(new wxButton(this, wxID_OK, _("&OK")));
  buttons->Realize();
  grid->Add(buttons, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
}

bool VersionInfoDlg::Show(bool show) {
  const bool changed = wxDialog::Show(show);
  if (show) {
    // The width is read after wxDialog::Show; for example, a client width of 401 gives 200 to each
    // column.
    const int half = m_list->GetClientSize().GetWidth() / 2;
    m_list->SetColumnWidth(0, half);
    m_list->SetColumnWidth(1, half);
  }
  return changed;
}

void VersionInfoDlg::AddRow(const wxString& file, const wxString& version) {
  // Inserting at GetItemCount() makes the row the last one, and SetItem then fills its column 1.
  const long row = m_list->InsertItem(m_list->GetItemCount(), file);
  m_list->SetItem(row, 1, version);
}
