#include "wizard/text_log_dlg.h"

#include <wx/button.h>
#include <wx/file.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stdpaths.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "wizard/message_dialog.h"
#include "wizard/prompt.h"
#include "wizard/safe_yield.h"
#include "wizard/text_files_reader.h"

wxIMPLEMENT_DYNAMIC_CLASS(TextLogDlg, wxDialog);

namespace {

// The bytes of a file read and appended in one step, the time the first
// steps may take before the viewer shows, and the gauge's steps.
constexpr std::size_t kPieceBytes = 1 << 20;
constexpr int kFirstPiecesMs = 150;
constexpr int kProgressSteps = 1000;
// The bytes of the text written in one step of a save.
constexpr int kSavePieceBytes = 1 << 20;

}  // namespace

wxBEGIN_EVENT_TABLE(TextLogDlg, wxDialog)
  EVT_BUTTON(ID_TEXTLOGDLG_SAVE_AS, TextLogDlg::OnSaveAs)
  EVT_SHOW(TextLogDlg::OnShow)
wxEND_EVENT_TABLE()

TextLogDlg::TextLogDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                       const wxSize& size, long style) {
  Init();
  Create(parent, id, caption, pos, size, style);
}

TextLogDlg::TextLogDlg() { Init(); }

TextLogDlg::~TextLogDlg() = default;

void TextLogDlg::Init() {
  m_text = nullptr;
  m_progress = nullptr;
  m_inStep = false;
}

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
  // A viewer: nothing to undo, and no copy of every loaded piece for it; no
  // change events either (each would carry the piece as a wide string).
  m_text->SetUndoCollection(false);
  m_text->SetModEventMask(0);
  m_text->SetReadOnly(true);
  // Tab and Shift+Tab move on to the buttons as in any dialog: the read-only
  // text has no use for them.
  m_text->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& event) {
    if (event.GetKeyCode() != WXK_TAB || event.ControlDown() || event.AltDown()) {
      event.Skip();
      return;
    }
    m_text->Navigate(event.ShiftDown() ? wxNavigationKeyEvent::IsBackward : wxNavigationKeyEvent::IsForward);
  });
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
  std::vector<std::string> files;
  for (const wxString& path : paths) files.emplace_back(path.utf8_str());
  m_reader = std::make_unique<TextFilesReader>(std::move(files), kPieceBytes);
  // No Cancel button: the loading runs to its end.
  m_progress = new MessageDialog(this, ID_WAITBOX, _("..."), wxDefaultPosition, wxSize(399, 299), wxTAB_TRAVERSAL);
  m_progress->ShowGauge(true);
  m_progress->SetRange(kProgressSteps);
  m_progress->Show();
  // The text's room once, not grown piece by piece (a copy at each step).
  m_text->Allocate(static_cast<int>(std::min<std::uint64_t>(m_reader->TotalBytes(), INT_MAX - 1) + 1));
  m_text->DocumentEnd();
  const std::uint64_t end = plat::monotonic_ms() + kFirstPiecesMs;
  bool more = true;
  while (more && plat::monotonic_ms() < end) more = AppendPiece();
  m_text->DocumentStart();
  if (more) Bind(wxEVT_IDLE, &TextLogDlg::OnIdle, this);
  else FinishLoading();
}

bool TextLogDlg::AppendPiece() {
  const std::size_t fileBefore = m_reader->FileNumber();
  std::string text;
  const TextFilesReader::Piece piece = m_reader->ReadPiece(text);
  if (piece == TextFilesReader::Piece::Failed) {
    wxLogError(_("Could not read \"%s\"."), wxString::FromUTF8(m_reader->FailedPath()));
  }
  if (!text.empty()) {
    // A caret at the end of the text (Ctrl+End meanwhile) stays at the end.
    const bool atEnd = m_text->GetLength() > 0 && m_text->GetCurrentPos() == m_text->GetLength();
    m_text->SetReadOnly(false);
    m_text->AppendTextRaw(text.data(), static_cast<int>(text.size()));
    m_text->SetReadOnly(true);
    if (atEnd) m_text->DocumentEnd();
  }
  if (m_reader->FileNumber() != fileBefore) {
    m_progress->SetMessage(wxString::Format(_("Reading file %d/%d."), static_cast<int>(m_reader->FileNumber()),
                                            static_cast<int>(m_reader->FileCount())) +
                           " " + _("Please wait ..."));
  }
  // Without a window manager a click on the viewer puts it over the box.
  if (IsShown()) m_progress->Raise();
  const std::uint64_t total = std::max<std::uint64_t>(m_reader->TotalBytes(), 1);
  m_progress->SetProgress(static_cast<int>(std::min(m_reader->BytesRead(), total) * kProgressSteps / total));
  return piece != TextFilesReader::Piece::End;
}

void TextLogDlg::OnIdle(wxIdleEvent& event) {
  event.Skip();
  // The progress box yields; an idle event then waits for the next step.
  if (!m_reader || m_inStep) return;
  m_inStep = true;
  const bool more = AppendPiece();
  m_inStep = false;
  if (more) event.RequestMore();
  else FinishLoading();
}

// Shown after its progress box, the viewer would hide it.
void TextLogDlg::OnShow(wxShowEvent& event) {
  event.Skip();
  if (event.IsShown() && m_progress) m_progress->Raise();
}

void TextLogDlg::FinishLoading() {
  Unbind(wxEVT_IDLE, &TextLogDlg::OnIdle, this);
  m_reader.reset();
  m_progress->Destroy();
  m_progress = nullptr;
}

void TextLogDlg::OnSaveAs(wxCommandEvent&) {
  wxFileDialog dialog(this, wxEmptyString, wxStandardPaths::Get().GetDocumentsDir(), GetTitle(), "*.txt", wxFD_SAVE);
  if (dialog.ShowModal() != wxID_OK || dialog.GetPath().empty()) return;
  wxString path = dialog.GetPath();
  if (!wxFileName(path).HasExt()) path += ".txt";
  wxWindow* saveAs = FindWindow(ID_TEXTLOGDLG_SAVE_AS);
  saveAs->Disable();
  SaveText(path);
  saveAs->Enable();
}

// The text is written as the control holds it (UTF-8), piece by piece: no
// copy of the whole text, and the viewer paints between the pieces.
bool TextLogDlg::SaveText(const wxString& path) {
  wxLogNull quiet;  // the box below reports the failure
  wxFile file;
  if (!file.Create(path, true, wxS_DEFAULT)) {
    ShowError(nullptr, wxString::Format(_("Could not open/create \"%s\""), path));
    return false;
  }
  const int length = m_text->GetLength();
  bool written = true;
  for (int start = 0; written && start < length; start += kSavePieceBytes) {
    const int end = std::min(length, start + kSavePieceBytes);
    const wxCharBuffer piece = m_text->GetTextRangeRaw(start, end);
    const std::size_t size = static_cast<std::size_t>(end - start);
    written = file.Write(piece.data(), size) == size;
    YieldWithInputOpen();
  }
  if (!written || !file.Close()) {
    ShowError(nullptr, wxString::Format(_("Could not write to \"%s\""), path));
    return false;
  }
  return true;
}
