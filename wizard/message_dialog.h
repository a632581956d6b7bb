#pragma once
// MessageDialog: a small modeless dialog with a message, a gauge and a hidden
// Cancel button. It is the "Please wait ..." box of the wait box and the
// progress box of the log viewer.
#include <wx/dialog.h>

class wxButton;
class wxGauge;
class wxStaticText;

// Control ids of the message dialog.
enum {
  ID_WAITBOX = 10030,
  ID_MESSAGEDIALOG_GAUGE = 10045,
};

class MessageDialog : public wxDialog {
 public:
  MessageDialog() { Init(); }
  MessageDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = wxCAPTION | wxTAB_TRAVERSAL);

  // Without a parent the application's top window is the parent.
  bool Create(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, long style = wxCAPTION | wxTAB_TRAVERSAL);

  // Shows `text`, then fits and centres the dialog again.
  void SetMessage(const wxString& text);
  void ShowGauge(bool show);
  void SetRange(int range);
  // Moves the gauge and lets pending events run; false once the dialog was
  // cancelled (its Cancel button or the Escape key).
  bool SetProgress(int value);

 private:
  void Init();
  void CreateControls();
  void OnCancel(wxCommandEvent& event);
  // Escape cancels even while the Cancel button is hidden.
  void OnCharHook(wxKeyEvent& event);

  wxStaticText* m_message;
  wxGauge* m_gauge;
  wxButton* m_cancelButton;
  bool m_cancelled;

  wxDECLARE_DYNAMIC_CLASS(MessageDialog);
  wxDECLARE_EVENT_TABLE();
};
