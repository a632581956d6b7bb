#pragma once
// TextLogDlg: the viewer of the server's trace files. It loads a list of
// files one after the other into one read-only text (each decoded by its
// byte-order mark, as UTF-8 otherwise) while a box with a gauge shows the
// progress, and saves the whole text as UTF-8 with "Save As ...".
#include <wx/dialog.h>
#include <wx/stc/stc.h>

#include <vector>

// Control ids of the viewer.
enum {
  ID_TEXTLOGDLG_SAVE_AS = 10000,
  ID_TEXTLOGDLG_TEXT = 10048,
};

class TextLogDlg : public wxDialog {
 public:
  TextLogDlg() { Init(); }
  TextLogDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
             long style);

  bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
              long style);

  // Appends the files' texts in order; a file that cannot be read adds
  // nothing (the log says so). Afterwards the text is read-only and shown
  // from its start.
  void LoadFiles(const std::vector<wxString>& paths);
  // Writes the whole text to `path` as UTF-8 without byte-order mark,
  // replacing the file; a failure is shown in a box. False on failure.
  bool SaveText(const wxString& path);

  wxStyledTextCtrl* GetTextCtrl() const { return m_text; }

 private:
  void Init();
  void CreateControls();
  // Asks for a file (an existing one is replaced without a question) and saves to it.
  void OnSaveAs(wxCommandEvent& event);

  wxStyledTextCtrl* m_text;

  wxDECLARE_DYNAMIC_CLASS(TextLogDlg);
  wxDECLARE_EVENT_TABLE();
};
