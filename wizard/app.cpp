#include "wizard/app.h"

#include <wx/config.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>

#include <csignal>
#include <vector>

#include "wizard/app_paths.h"
#include "wizard/command_line.h"
#include "wizard/device_types.h"
#include "wizard/main_frame.h"
#include "wizard/prompt.h"
#include "wizard/safe_yield.h"

// The modal dialogs and message boxes that run, innermost last. Destroying
// the main window under one would free a dialog its caller still holds.
class CTUApp::RunningDialogs : public wxModalDialogHook {
 public:
  RunningDialogs() { Register(); }
  bool Any() const { return !m_dialogs.empty(); }
  // Ends each dialog as cancelled. A native message box cannot be ended from
  // here: it stays for its user to answer.
  void CancelAll() const {
    for (wxDialog* dialog : m_dialogs) {
      if (dialog->IsModal() && !dynamic_cast<wxMessageDialogBase*>(dialog)) dialog->EndModal(wxID_CANCEL);
    }
  }

 protected:
  int Enter(wxDialog* dialog) override {
    m_dialogs.push_back(dialog);
    return wxID_NONE;
  }
  void Exit(wxDialog* dialog) override { std::erase(m_dialogs, dialog); }

 private:
  std::vector<wxDialog*> m_dialogs;
};

namespace {

constexpr int kQuitRetryMs = 100;

}  // namespace

CTUApp::CTUApp() : m_instanceGuard(std::make_unique<LockFileInstanceGuard>()) {
  InitExePaths();
  m_quitTimer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
    if (m_pendingClose) CloseWhenNoHandlerWaits(*m_pendingClose);
  });
}

CTUApp::~CTUApp() = default;

// A command line that ran ends through OnRun with its exit code; a failed
// interactive start ends here.
bool CTUApp::OnInit() { return Start(argc, argv) || m_commandLineExitCode.has_value(); }

int CTUApp::OnRun() { return m_commandLineExitCode ? *m_commandLineExitCode : wxApp::OnRun(); }

int CTUApp::OnExit() {
  m_deviceConfig.Save(false);
  delete wxConfigBase::Set(nullptr);
  return 0;
}

bool CTUApp::Start(int argc, wxChar** argv) {
  m_commandLineExitCode = RunCommandLine(argc, argv);
  return !m_commandLineExitCode && StartInteractive();
}

bool CTUApp::StartInteractive() {
  InitTranslations();
  SetSignalHandler(kRaiseSignal, &CTUApp::OnRaiseSignal);
  SetSignalHandler(SIGTERM, &CTUApp::OnQuitSignal);
  if (!m_runningDialogs) m_runningDialogs = std::make_unique<RunningDialogs>();
  if (!m_instanceGuard->Claim()) return false;

  if (GetConfigDir().empty()) {
    ShowFatal(nullptr, _("Could not find path for configuration files."));
    return false;
  }
  wxString typeFile = SearchConfigFile("typecfg.xml", kInWorkingDir);
  if (typeFile.empty()) {
    ShowFatal(nullptr, wxString::Format(_("File \"%s\" doesn't exist!"), "typecfg.xml"));
    return false;
  }
  if (!LoadDeviceTypes(typeFile)) return false;
  wxString configFile = SearchConfigFile("devcfg.xml", kInConfigDir);
  if (configFile.empty()) {
    if (!EnsureConfigDir(false)) return false;
    configFile = GetDevCfgPath();
  }
  if (!m_deviceConfig.Load(configFile)) {
    ShowFatal(nullptr, _("Error during loading configuration file."));
    return false;
  }

  wxImage::AddHandler(new wxXPMHandler);
  wxImage::AddHandler(new wxPNGHandler);
  wxImage::AddHandler(new wxJPEGHandler);
  wxImage::AddHandler(new wxGIFHandler);

  auto* frame = new MainFrame(nullptr, ID_MAINFRAME, _("Dorvane"), wxDefaultPosition, wxDefaultSize,
                              wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMINIMIZE_BOX);
  frame->Show(true);
  return true;
}

// The catalogs "wxwin" and "dvnz" in the folder "local" beside the program's folder.
void CTUApp::InitTranslations() {
  m_locale.Init(wxLANGUAGE_DEFAULT, wxLOCALE_LOAD_DEFAULT);
  wxFileName local(GetExeDir(), "");
  local.RemoveLastDir();
  local.AppendDir("local");
  wxLocale::AddCatalogLookupPathPrefix(local.GetPath());
  m_locale.AddCatalog("wxwin");
  m_locale.AddCatalog("dvnz");
}

void CTUApp::OnRaiseSignal(int) {
  if (auto* frame = wxDynamicCast(wxGetApp().GetTopWindow(), wxTopLevelWindow)) {
    frame->Iconize(false);
    frame->Raise();
  }
}

void CTUApp::OnQuitSignal(int) {
  wxGetApp().ReportToStderr();
  wxGetApp().CloseWhenNoHandlerWaits(true);
}

void CTUApp::ReportToStderr() {
  if (!dynamic_cast<wxLogGui*>(wxLog::GetActiveTarget())) return;  // a log of the caller's own stays
  m_boxLog.reset(wxLog::SetActiveTarget(new wxLogStderr));
}

bool CTUApp::IsHandlerWaiting() const { return (m_runningDialogs && m_runningDialogs->Any()) || IsInsideYield(); }

// The window is never destroyed under a handler that waits: the handler
// would go on with freed windows.
void CTUApp::CloseWhenNoHandlerWaits(bool force) {
  m_pendingClose = m_pendingClose.value_or(false) || force;
  if (IsHandlerWaiting()) {
    if (m_runningDialogs) m_runningDialogs->CancelAll();
    m_quitTimer.StartOnce(kQuitRetryMs);
    return;
  }
  m_pendingClose.reset();
  wxWindow* frame = GetTopWindow();
  if (!frame) {
    ExitMainLoop();
  } else if (!wxPendingDelete.Member(frame)) {  // else it is closing already
    frame->Close(force);
    wxWakeUpIdle();  // the frame is destroyed when the loop next becomes idle
  }
}
