/*
 * Routes every message box through one replaceable function and builds the box texts from a
 * message, an optional reason block and, for fatal boxes, the exit line.
 */
#include "wizard/prompt.h"

#include <wx/intl.h>
#include <wx/msgdlg.h>

namespace {

// A function-local static holding the override; while it is empty, Prompt falls back to
// wxMessageBox.
PromptFunction& CurrentPrompt() {
  static PromptFunction prompt;
  return prompt;
}

}  // namespace

PromptFunction SetPromptFunction(PromptFunction prompt) {
  PromptFunction old = std::move(CurrentPrompt());
  CurrentPrompt() = std::move(prompt);
  return old;
}

int Prompt(wxWindow* parent, const wxString& message, const wxString& caption, long style) {
  if (const PromptFunction& prompt = CurrentPrompt()) return prompt(parent, message, caption, style);
  return wxMessageBox(message, caption, style, parent);
}

// Example: message "Cannot start" with reason "x" gives "Cannot start", an empty line, "Reason:",
// then 'x' on its own line.
wxString MessageText(const wxString& message, const wxString& reason) {
  if (reason.empty()) return message;
  return message + "\n\n" + _("Reason:") + "\n'" + reason + "'";
}

wxString FatalText(const wxString& message, const wxString& reason) {
  return MessageText(message, reason) + "\n\n\n" + _("Application will now exit.");
}

void ShowMessage(wxWindow* parent, long style, const wxString& message, const wxString& reason) {
  Prompt(parent, MessageText(message, reason), _("Info"), style);
}

void ShowInfo(wxWindow* parent, const wxString& message, const wxString& reason) {
  ShowMessage(parent, wxOK | wxICON_INFORMATION, message, reason);
}

void ShowError(wxWindow* parent, const wxString& message, const wxString& reason) {
  ShowMessage(parent, wxOK | wxICON_ERROR, message, reason);
}

// Captioned "Error", while ShowError keeps "Info"; only the box is shown here, the program goes on
// running.
void ShowFatal(wxWindow* parent, const wxString& message, const wxString& reason) {
  Prompt(parent, FatalText(message, reason), _("Error"), wxOK | wxICON_ERROR);
}
