#pragma once
// Every message box of the wizard goes through one replaceable function, so
// tests answer it instead of a user and no test waits on a modal box.
#include <wx/string.h>

#include <functional>

class wxWindow;

// Shows a message box (the toolkit's, at the default position) and returns
// the button pressed (wxOK, wxYES, wxNO, wxCANCEL).
using PromptFunction =
    std::function<int(wxWindow* parent, const wxString& message, const wxString& caption, long style)>;

// Sets the function every box goes through; an empty one restores the
// toolkit's message box. Returns the function set before.
PromptFunction SetPromptFunction(PromptFunction prompt);
int Prompt(wxWindow* parent, const wxString& message, const wxString& caption, long style);

// The text of a message box: the message, then, when a reason is given, an
// empty line, "Reason:" and the reason in single quotes on its own line.
wxString MessageText(const wxString& message, const wxString& reason);
// MessageText followed by two empty lines and "Application will now exit.".
wxString FatalText(const wxString& message, const wxString& reason);

// Boxes with the OK button, captioned "Info" (error icon for ShowError).
void ShowMessage(wxWindow* parent, long style, const wxString& message, const wxString& reason = wxString());
void ShowInfo(wxWindow* parent, const wxString& message, const wxString& reason = wxString());
void ShowError(wxWindow* parent, const wxString& message, const wxString& reason = wxString());
// The box before the program ends, captioned "Error"; the caller ends it.
void ShowFatal(wxWindow* parent, const wxString& message, const wxString& reason = wxString());
