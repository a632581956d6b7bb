/*
 * Builds the wizard's main window and handles its menus and its closing. CreateControls lays out a
 * banner column beside a notebook holding the OPC server and devices pages, along with the menus
 * and a one-field status bar. Create then fits and centres the frame and sets the devices page's
 * column widths. Show and notebook page changes both go through UpdatePagePolling, so the OPC
 * server page polls only while it is selected in the shown frame. Closing is deferred while an
 * application handler waits and refused while the server page's fields are unusable. Otherwise it
 * stores that page's settings and carries out the ClosePlan that PlanClose draws from the server's
 * state and the user's answer.
 */
#include "wizard/main_frame.h"

#include <wx/filefn.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/intl.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statusbr.h>

#include <optional>
#include <vector>

#include "wizard/about_dialog.h"
#include "wizard/app.h"
#include "wizard/app_paths.h"
#include "wizard/close_decision.h"
#include "wizard/devices_panel.h"
#include "wizard/file_listing.h"
#include "wizard/opc_handler.h"
#include "wizard/opc_server_panel.h"
#include "wizard/prompt.h"
#include "wizard/text_log_dlg.h"
#include "wizard/version_info_dlg.h"
#include "wizard/version_list.h"
#include "wizard/wait_box.h"

namespace {

#include "wizard/res/dorvane.xpm"
#include "wizard/res/kelvaring_banner.xpm"
#include "wizard/res/kelvaring_logo.xpm"

const char* const kMakerWebsite = "http://www.kelvaring.com";
// The about box shows this fixed version, not the version record's.
const char* const kAboutVersion = "1.2.3.666";

// A resizable viewer with close and maximise boxes but no minimise box.
constexpr long kLogViewerStyle =
    wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMAXIMIZE_BOX | wxRESIZE_BORDER | wxTAB_TRAVERSAL;

}  // namespace

wxIMPLEMENT_CLASS(MainFrame, wxFrame);

wxBEGIN_EVENT_TABLE(MainFrame, wxFrame)
  EVT_CLOSE(MainFrame::OnCloseWindow)
  EVT_MENU(wxID_EXIT, MainFrame::OnQuit)
  EVT_MENU(ID_MAINFRAME_VERSION_INFO, MainFrame::OnVersionInfo)
  EVT_MENU(ID_MAINFRAME_SERVER_LOG, MainFrame::OnServerLog)
  EVT_MENU(ID_MAINFRAME_INFO, MainFrame::OnInfo)
  EVT_NOTEBOOK_PAGE_CHANGED(ID_NOTEBOOK, MainFrame::OnPageChanged)
wxEND_EVENT_TABLE()

MainFrame::MainFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos, const wxSize& size,
                     long style) {
  // Init nulls the page pointers before Create, so UpdatePagePolling, which returns early on a
  // null server page, does nothing if Create fails before the pages exist.
  Init();
  Create(parent, id, title, pos, size, style);
  SetIcon(wxIcon(dorvane_xpm));
}

void MainFrame::Init() {
  m_notebook = nullptr;
  m_opcServerPage = nullptr;
  m_devicesPage = nullptr;
}

bool MainFrame::Create(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                       const wxSize& size, long style) {
  if (!wxFrame::Create(parent, id, title, pos, size, style, "frame")) return false;
  SetBackgroundColour(wxColour(255, 255, 255));
  CreateControls();
  // Makes the sizer's minimum size the frame's minimum and fits the frame to it.
  if (GetSizer()) GetSizer()->SetSizeHints(this);
  Centre(wxBOTH);
  // Runs only after the sizer has fitted the frame, so the devices page already has its laid-out
  // size.
  m_devicesPage->SetColumnWidths();
  return true;
}

void MainFrame::CreateControls() {
  auto* fileMenu = new wxMenu;
  fileMenu->Append(wxID_EXIT, _("&Quit"));
  auto* viewMenu = new wxMenu;
  viewMenu->Append(ID_MAINFRAME_VERSION_INFO, _("&Version Info"));
  viewMenu->Append(ID_MAINFRAME_SERVER_LOG, _("&Server Log"));
  auto* helpMenu = new wxMenu;
  helpMenu->Append(ID_MAINFRAME_INFO, _("Info"));
  auto* menuBar = new wxMenuBar;
  menuBar->Append(fileMenu, _("&File"));
  menuBar->Append(viewMenu, _("&View"));
  menuBar->Append(helpMenu, _("&Help"));
  SetMenuBar(menuBar);

  // One row, two columns: row 0 and column 1 grow, so extra width goes to the notebook while the
  // banner column keeps its width of 164.
  auto* grid = new wxFlexGridSizer(1, 2, 0, 0);
  grid->AddGrowableRow(0);
  grid->AddGrowableCol(1);
  SetSizer(grid);
  const wxBitmap bannerPicture = GetBitmapResource(kBannerResource);
  auto* banner = new wxStaticBitmap(this, wxID_STATIC, bannerPicture, wxDefaultPosition, wxSize(164, 314), 0,
                                    "staticBitmap");
  // The notebook may be taller than the banner: below it, the column takes
  // the colour of the banner's bottom.
  auto* bannerColumn = new wxBoxSizer(wxVERTICAL);
  grid->Add(bannerColumn, 0, wxGROW, 0);
  bannerColumn->Add(banner, 0, 0, 0);
  auto* belowBanner = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxSize(164, 0));
  const wxImage bannerImage = bannerPicture.ConvertToImage();
  // The banner image's last row; for an image 314 pixels tall this is row 313, and the panel takes
  // the colour of pixel (0, 313).
  const int bottom = bannerImage.GetHeight() - 1;
  belowBanner->SetBackgroundColour(
      wxColour(bannerImage.GetRed(0, bottom), bannerImage.GetGreen(0, bottom), bannerImage.GetBlue(0, bottom)));
  // Proportion 1 lets this panel fill whatever height the column has beyond the banner.
  bannerColumn->Add(belowBanner, 1, wxGROW, 0);

  m_notebook = new wxNotebook(this, ID_NOTEBOOK);
  m_notebook->SetBackgroundColour(wxColour(255, 255, 255));
  m_opcServerPage = new OPCServerPanel(m_notebook, ID_MAINFRAME_OPCSERVER_PAGE, wxDefaultPosition, wxDefaultSize,
                                       wxTAB_TRAVERSAL);
  m_opcServerPage->SetBackgroundColour(wxColour(255, 255, 255));
  m_notebook->AddPage(m_opcServerPage, _("OPC Server"));
  m_devicesPage = new DevicesPanel(m_notebook, ID_MAINFRAME_DEVICES_PAGE, wxDefaultPosition, wxDefaultSize,
                                   wxTAB_TRAVERSAL);
  m_devicesPage->SetBackgroundColour(wxColour(255, 255, 255));
  m_notebook->AddPage(m_devicesPage, _("Devices"));
  grid->Add(m_notebook, 1, wxEXPAND | wxALIGN_CENTER_HORIZONTAL, 0);

  auto* statusBar = new wxStatusBar(this, ID_STATUSBAR, wxST_SIZEGRIP | wxNO_BORDER);
  statusBar->SetFieldsCount(1);
  SetStatusBar(statusBar);
}

wxBitmap MainFrame::GetBitmapResource(const wxString& name) {
  // Only the banner name is known; any other name falls through to the null bitmap.
  if (name == kBannerResource) return wxBitmap(kelvaring_banner_xpm);
  return wxNullBitmap;
}

bool MainFrame::Show(bool show) {
  // Polling is updated before the frame itself is shown or hidden.
  UpdatePagePolling(show);
  return wxFrame::Show(show);
}

void MainFrame::UpdatePagePolling(bool frameShown) {
  if (!m_opcServerPage) return;
  // Both conditions must hold; hiding the frame or selecting the devices page stops the polling.
  if (frameShown && m_notebook->GetCurrentPage() == m_opcServerPage) {
    m_opcServerPage->OnPageShown();
  } else {
    m_opcServerPage->OnPageHidden();
  }
}

void MainFrame::OnPageChanged(wxBookCtrlEvent& event) {
  // IsShown is passed because the selection can change while the frame is hidden, and then no
  // polling may start.
  UpdatePagePolling(IsShown());
  // Skip lets the notebook's own handling of the change go on.
  event.Skip();
}

void MainFrame::OnQuit(wxCommandEvent&) { Close(true); }

void MainFrame::OnCloseWindow(wxCloseEvent& event) {
  if (wxGetApp().IsHandlerWaiting()) {
    // Closed later, once the handler that waits has returned.
    wxGetApp().CloseWhenNoHandlerWaits(!event.CanVeto());
    // Only a vetoable close is vetoed; the later close is requested with !CanVeto() as its
    // argument, so it can tell whether this one could have been refused.
    if (event.CanVeto()) event.Veto();
    return;
  }
  // A close that cannot be vetoed skips this check and goes straight on to storing the settings.
  if (event.CanVeto() && !m_opcServerPage->AreFieldsUsable()) {
    // The window stays open on the OPC server page; the refusing field's check
    // says why in its box and gives the field the focus.
    m_notebook->SetSelection(static_cast<size_t>(m_notebook->FindPage(m_opcServerPage)));
    m_opcServerPage->Validate();
    event.Veto();
    return;
  }
  // Polling stops before the settings are stored and before the server may be stopped.
  m_opcServerPage->OnPageHidden();
  m_opcServerPage->StoreSettings();

  // PlanClose decides from these facts and the answer; when AsksRestart is false no question is
  // shown and the answer counts as wxNO.
  CloseFacts facts;
  facts.autoStart = g_opcHandler->IsAutoStart();
  facts.configChanged = wxGetApp().GetDeviceConfig().IsChanged();
  facts.serverRunning = g_opcHandler->GetRunState() == kServerRunning;
  facts.startedForTest = wxGetApp().m_serverStartedForTest;
  const int answer =
      AsksRestart(facts) ? Prompt(this, RestartQuestion(), _("Warning"), wxYES_NO | wxICON_QUESTION) : wxNO;
  const ClosePlan plan = PlanClose(facts, answer);
  if (plan.stop) {
    // One box over the stop and the start: both keep the box open.
    WaitBox::ShowWaitBox(_("Please wait ..."), nullptr);
    StopServerWithWaitBox();
    if (plan.startAgain) StartServerWithWaitBox();
    WaitBox::CloseWaitBox();
  }
  // The run state is read again here, because a stop above may already have stopped the server.
  if (plan.stopTestServer && g_opcHandler->GetRunState() == kServerRunning) StopServerWithWaitBox();
  // Skip lets the default close handling go on and destroy the frame.
  event.Skip();
}

void MainFrame::OnInfo(wxCommandEvent&) {
  // A modal box with no parent, built and shown afresh on each menu click.
  AboutDialog about(nullptr, wxID_ANY, _("Info") + " " + _("about") + " " + _("Dorvane"));
  about.SetLogo(wxBitmap(kelvaring_logo_xpm), kMakerWebsite);
  about.SetProgramName(_("Dorvane"));
  about.SetVersion(kAboutVersion);
  about.AddAuthor("Kelvaring Software", "");
  about.AddAuthor("Pelda OPC Team", "");
  about.SetNotice(_("Configures the Pelda OPC server and its balances."));
  about.SetWebsite(kMakerWebsite);
  about.Fit();
  about.GetSizer()->SetSizeHints(&about);
  about.Centre();  // again, now that it is filled
  about.ShowModal();
}

void MainFrame::OnVersionInfo(wxCommandEvent&) {
  // The start-up made the wizard's own folder the working folder.
  const std::vector<wxString> files = ListInstalledFiles(wxGetCwd());
  // With no installed files listed, no dialog opens at all.
  if (files.empty()) return;
  VersionInfoDlg dialog(this, ID_MAINFRAME_VERSION_DIALOG, _("Version Info"), wxDefaultPosition, wxSize(300, 200),
                        wxDEFAULT_DIALOG_STYLE | wxTAB_TRAVERSAL);
  for (const VersionRow& row : VersionRows(files, GetExeFullName())) dialog.AddRow(row.file, row.version);
  dialog.ShowModal();
}

void MainFrame::OnServerLog(wxCommandEvent&) {
  // The log files are those in the configuration folder that share the extension of the device
  // configuration's first trace file.
  ShowLogFiles(_("Server Log"), GetConfigDir(), ExtensionPattern(wxGetApp().GetDeviceConfig().GetTraceFile1()));
}

void MainFrame::ShowLogFiles(const wxString& title, const wxString& dir, const wxString& pattern) {
  const std::optional<std::vector<wxString>> files = ListMatchingFiles(dir, pattern);
  // Only a missing listing skips the viewer; an empty list still opens it with no files.
  if (!files) return;
  // The "Log" caption is replaced by `title` on the next line.
  TextLogDlg viewer(this, ID_MAINFRAME_LOG_DIALOG, _("Log"), wxDefaultPosition, wxSize(800, 600), kLogViewerStyle);
  viewer.SetTitle(title);
  viewer.LoadFiles(*files);
  viewer.ShowModal();
}
