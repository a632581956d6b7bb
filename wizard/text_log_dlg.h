#pragma once
// TextLogDlg: the viewer of the server's trace files. It loads a list of
// files one after the other into one read-only text (each decoded by its
// byte-order mark, as UTF-8 otherwise) while a box with a gauge shows the
// progress, and saves the whole text as UTF-8 with "Save As ...".
#include <wx/dialog.h>
#include <wx/stc/stc.h>

#include <memory>
#include <vector>

class MessageDialog;
class TextFilesReader;

// Control ids of the viewer.
enum {
  ID_TEXTLOGDLG_SAVE_AS = 10000,
  ID_TEXTLOGDLG_TEXT = 10048,
};

class TextLogDlg : public wxDialog {
 public:
  TextLogDlg();
  ~TextLogDlg() override;
  TextLogDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
             long style);

  bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
              long style);

  // Appends the files' texts in order, piece by piece: the pieces of the
  // first moment at once (the viewer then shows the text from its start),
  // the others while the viewer's events run, so it paints and scrolls
  // between them; a caret put at the end meanwhile (Ctrl+End) follows the
  // end. A box above the viewer shows the progress until the last piece is
  // in. A file that cannot be read adds nothing (the log says so). The text
  // is read-only throughout.
  void LoadFiles(const std::vector<wxString>& paths);
  // True while pieces are still to come.
  bool IsLoading() const { return m_reader != nullptr; }
  // Writes the whole text to `path` as UTF-8 without byte-order mark,
  // replacing the file, while the viewer's events run; a failure is shown
  // in a box. False on failure.
  bool SaveText(const wxString& path);

  wxStyledTextCtrl* GetTextCtrl() const { return m_text; }

 private:
  void Init();
  void CreateControls();
  // Appends the next piece and shows the progress; false after the last.
  bool AppendPiece();
  void FinishLoading();
  void OnIdle(wxIdleEvent& event);
  void OnShow(wxShowEvent& event);
  // Asks for a file in the user's documents (an existing one is replaced
  // without a question) and saves to it; Save As is disabled meanwhile.
  void OnSaveAs(wxCommandEvent& event);

  wxStyledTextCtrl* m_text;
  std::unique_ptr<TextFilesReader> m_reader;  // while loading
  MessageDialog* m_progress;                  // while loading
  bool m_inStep;                              // in OnIdle's step

  wxDECLARE_DYNAMIC_CLASS(TextLogDlg);
  wxDECLARE_EVENT_TABLE();
};
