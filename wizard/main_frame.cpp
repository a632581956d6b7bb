#include "wizard/main_frame.h"

#include <wx/intl.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statusbr.h>

wxIMPLEMENT_CLASS(MainFrame, wxFrame);

wxBEGIN_EVENT_TABLE(MainFrame, wxFrame)
  EVT_MENU(wxID_EXIT, MainFrame::OnQuit)
wxEND_EVENT_TABLE()

MainFrame::MainFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos, const wxSize& size,
                     long style) {
  Init();
  Create(parent, id, title, pos, size, style);
}

void MainFrame::Init() { m_notebook = nullptr; }

bool MainFrame::Create(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                       const wxSize& size, long style) {
  if (!wxFrame::Create(parent, id, title, pos, size, style, "frame")) return false;
  SetBackgroundColour(wxColour(255, 255, 255));
  CreateControls();
  if (GetSizer()) GetSizer()->SetSizeHints(this);
  Centre(wxBOTH);
  return true;
}

void MainFrame::CreateControls() {
  auto* fileMenu = new wxMenu;
  fileMenu->Append(wxID_EXIT, _("&Quit"));
  auto* menuBar = new wxMenuBar;
  menuBar->Append(fileMenu, _("&File"));
  SetMenuBar(menuBar);

  auto* grid = new wxFlexGridSizer(1, 2, 0, 0);
  grid->AddGrowableRow(0);
  grid->AddGrowableCol(1);
  SetSizer(grid);
  auto* banner = new wxStaticBitmap(this, wxID_STATIC, wxNullBitmap, wxDefaultPosition, wxSize(164, 314), 0,
                                    "staticBitmap");
  grid->Add(banner, 0, wxALIGN_CENTER_VERTICAL, 0);
  m_notebook = new wxNotebook(this, ID_NOTEBOOK);
  m_notebook->SetBackgroundColour(wxColour(255, 255, 255));
  grid->Add(m_notebook, 1, wxEXPAND | wxALIGN_CENTER_HORIZONTAL, 0);

  auto* statusBar = new wxStatusBar(this, ID_STATUSBAR, wxST_SIZEGRIP | wxNO_BORDER);
  statusBar->SetFieldsCount(1);
  SetStatusBar(statusBar);
}

void MainFrame::OnQuit(wxCommandEvent&) { Close(true); }
