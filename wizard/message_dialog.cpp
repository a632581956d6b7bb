/*
 * Builds a dialog from a message, a gauge and a Cancel button; the gauge and the button start
 * hidden. SetMessage changes the label and then fits and centres the dialog again. SetProgress
 * moves the gauge and lets pending events run. A Cancel click or an unmodified Escape meanwhile
 * sets m_cancelled, which SetProgress returns to its caller as false. Nothing here clears
 * m_cancelled once it is set.
 */
#include "wizard/message_dialog.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/intl.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "wizard/safe_yield.h"

wxIMPLEMENT_DYNAMIC_CLASS(MessageDialog, wxDialog);

wxBEGIN_EVENT_TABLE(MessageDialog, wxDialog)
  EVT_BUTTON(wxID_CANCEL, MessageDialog::OnCancel)
  EVT_CHAR_HOOK(MessageDialog::OnCharHook)
wxEND_EVENT_TABLE()

MessageDialog::MessageDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                             const wxSize& size, long style) {
  Init();
  Create(parent, id, title, pos, size, style);
}

void MessageDialog::Init() {
  m_message = nullptr;
  m_gauge = nullptr;
  m_cancelButton = nullptr;
  m_cancelled = false;
}

bool MessageDialog::Create(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                           const wxSize& size, long style) {
  // A null parent falls back to the application's top window.
  if (!parent) parent = wxTheApp->GetTopWindow();
  // Set before wxDialog::Create; wxWS_EX_BLOCK_EVENTS stops the dialog's command events from
  // propagating on to the parent.
  SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
  if (!wxDialog::Create(parent, id, title, pos, size, style, "dialog")) return false;
  CreateControls();
  // None of its shown controls takes the keyboard, so the dialog takes it
  // itself: Escape must reach it.
  SetCanFocus(true);
  if (GetSizer()) GetSizer()->SetSizeHints(this);
  Centre(wxBOTH);
  return true;
}

void MessageDialog::CreateControls() {
  auto* grid = new wxFlexGridSizer(0, 1, 0, 0);  // one column, a row per item
  // Row 0 is the message, so any extra height goes to the message.
  grid->AddGrowableRow(0);
  grid->AddGrowableCol(0);
  SetSizer(grid);
  m_message = new wxStaticText(this, wxID_STATIC, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, "staticText");
  // The wizard disables every window while it yields under the box; the
  // message still reads as normal text, not in the disabled grey.
  m_message->SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT));
  grid->Add(m_message, 0, wxEXPAND | wxALL, 20);
  m_gauge = new wxGauge(this, ID_MESSAGEDIALOG_GAUGE, 100, wxDefaultPosition, wxSize(200, 10), wxGA_SMOOTH,
                        wxDefaultValidator, "gauge");
  // The gauge starts at 1 of a range of 100 until SetRange or SetProgress changes it.
  m_gauge->SetValue(1);
  grid->Add(m_gauge, 0, wxEXPAND | wxALIGN_CENTER_VERTICAL | wxALL, 5);
  m_cancelButton = new wxButton(this, wxID_CANCEL, _("Cancel"), wxDefaultPosition, wxDefaultSize, 0,
                                wxDefaultValidator, "button");
  grid->Add(m_cancelButton, 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL | wxALL, 5);
  // The gauge stays hidden until ShowGauge(true); nothing in this class shows the Cancel button.
  m_gauge->Hide();
  m_cancelButton->Hide();
}

void MessageDialog::SetMessage(const wxString& text) {
  m_message->SetLabel(text);
  // A new label can change the best size, so the size hints are applied again.
  if (GetSizer()) GetSizer()->SetSizeHints(this);
  Centre(wxBOTH);
}

void MessageDialog::ShowGauge(bool show) { m_gauge->Show(show); }

void MessageDialog::SetRange(int range) { m_gauge->SetRange(range); }

bool MessageDialog::SetProgress(int value) {
  m_gauge->SetValue(value);
  // Yields only when events are pending, so a Cancel click or an Escape press gets handled between
  // progress steps.
  if (wxTheApp->Pending()) YieldWithInputOpen();
  // Once cancelled, every later call returns false.
  return !m_cancelled;
}

void MessageDialog::OnCancel(wxCommandEvent&) { m_cancelled = true; }

void MessageDialog::OnCharHook(wxKeyEvent& event) {
  // Escape held with any modifier is not taken as a cancel and goes on through Skip.
  if (event.GetKeyCode() == WXK_ESCAPE && event.GetModifiers() == wxMOD_NONE) {
    m_cancelled = true;
    return;
  }
  event.Skip();
}
