#include "wizard/text_log_dlg.h"

#include <wx/button.h>
#include <wx/file.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/progdlg.h>
#include <wx/sizer.h>
#include <wx/statline.h>

#include <optional>
#include <string>

#include "platform/files.h"
#include "wizard/prompt.h"
#include "wizard/text_decoding.h"

wxIMPLEMENT_DYNAMIC_CLASS(TextLogDlg, wxDialog);

wxBEGIN_EVENT_TABLE(TextLogDlg, wxDialog)
  EVT_BUTTON(ID_TEXTLOGDLG_SAVE_AS, TextLogDlg::OnSaveAs)
wxEND_EVENT_TABLE()

TextLogDlg::TextLogDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                       const wxSize& size, long style) {
  Init();
  Create(parent, id, caption, pos, size, style);
}

void TextLogDlg::Init() { m_text = nullptr; }

bool TextLogDlg::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                        const wxSize& size, long style) {
  SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
  if (!wxDialog::Create(parent, id, caption, pos, size, style, "dialog")) return false;
  CreateControls();
  // Never so small that the buttons go.
  SetMinClientSize(GetSizer()->GetMinSize());
  Centre();
  return true;
}

void TextLogDlg::CreateControls() {
  auto* grid = new wxFlexGridSizer(2, 1, 0, 0);
  grid->AddGrowableRow(0);
  grid->AddGrowableCol(0);
  SetSizer(grid);

  m_text = new wxStyledTextCtrl(this, ID_TEXTLOGDLG_TEXT, wxDefaultPosition, wxSize(100, 100), wxSIMPLE_BORDER,
                                "stcwindow");
  m_text->StyleSetFont(wxSTC_STYLE_DEFAULT,
                       wxFont(8, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, "Courier New"));
  m_text->StyleClearAll();
  grid->Add(m_text, 1, wxEXPAND | wxALL, 5);

  auto* bottom = new wxBoxSizer(wxVERTICAL);
  grid->Add(bottom, 0, wxEXPAND, 0);
  bottom->Add(new wxStaticLine(this, wxID_STATIC, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL), 0,
              wxEXPAND | wxLEFT | wxRIGHT, 5);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  bottom->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 5);
  buttons->Add(new wxButton(this, ID_TEXTLOGDLG_SAVE_AS, _("Save As ...")), 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  buttons->Add(new wxButton(this, wxID_OK, _("Close")), 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
}

void TextLogDlg::LoadFiles(const std::vector<wxString>& paths) {
  const int count = static_cast<int>(paths.size());
  // No Cancel button: the loading runs to its end.
  wxProgressDialog progress(_("..."), _("Please wait ..."), count > 0 ? count : 1, this, wxPD_AUTO_HIDE);
  m_text->SetReadOnly(false);
  m_text->DocumentEnd();
  for (int i = 1; i <= count; ++i) {
    progress.Update(i - 1, wxString::Format(_("Reading file %d/%d."), i, count) + " " + _("Please wait ..."));
    const wxString& path = paths[static_cast<std::size_t>(i - 1)];
    if (std::optional<std::string> bytes = plat::read_file(std::string(path.utf8_str()))) {
      const std::string text = DecodeText(*bytes);
      m_text->AppendText(wxString::FromUTF8(text.data(), text.size()));
    } else {
      wxLogError(_("Could not read \"%s\"."), path);
    }
  }
  progress.Update(count > 0 ? count : 1);
  m_text->DocumentStart();
  m_text->SetReadOnly(true);
}

void TextLogDlg::OnSaveAs(wxCommandEvent&) {
  wxFileDialog dialog(this, wxEmptyString, wxEmptyString, GetTitle(), "*.txt", wxFD_SAVE);
  if (dialog.ShowModal() != wxID_OK || dialog.GetPath().empty()) return;
  wxString path = dialog.GetPath();
  if (!wxFileName(path).HasExt()) path += ".txt";
  SaveText(path);
}

bool TextLogDlg::SaveText(const wxString& path) {
  const std::string text = m_text->GetText().utf8_string();
  wxLogNull quiet;  // the box below reports the failure
  wxFile file;
  if (!file.Create(path, true, wxS_DEFAULT)) {
    ShowError(nullptr, wxString::Format(_("Could not open/create \"%s\""), path));
    return false;
  }
  if (file.Write(text.data(), text.size()) != text.size() || !file.Close()) {
    ShowError(nullptr, wxString::Format(_("Could not write to \"%s\""), path));
    return false;
  }
  return true;
}
