#pragma once
// MainFrame: the wizard's only top-level window: the place of the banner
// picture beside a notebook for the working pages, the File menu and a status
// bar. The pages, the picture and the other menus are added to it.
#include <wx/frame.h>
#include <wx/notebook.h>

// Control ids of the main window.
enum {
  ID_MAINFRAME = 10000,
  ID_STATUSBAR = 10002,
  ID_NOTEBOOK = 10003,
};

class MainFrame : public wxFrame {
 public:
  MainFrame() { Init(); }
  MainFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos, const wxSize& size,
            long style);

  bool Create(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos, const wxSize& size,
              long style);

  // The notebook that holds the working pages.
  wxNotebook* GetNotebook() const { return m_notebook; }

 private:
  void Init();
  void CreateControls();
  // Closes the frame like a click on the close box.
  void OnQuit(wxCommandEvent& event);

  wxNotebook* m_notebook;

  wxDECLARE_CLASS(MainFrame);
  wxDECLARE_EVENT_TABLE();
};
