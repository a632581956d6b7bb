// Dorvane.exe: the configuration wizard.
//
// With a display it is the toolkit's application CTUApp. Without one (no
// DISPLAY and no WAYLAND_DISPLAY) no window can open, but the command-line
// actions still run, from a script for instance: a console application runs
// them, and every message, a box's text too, goes to standard error.
#include <wx/app.h>
#include <wx/intl.h>
#include <wx/link.h>
#include <wx/log.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "wizard/app.h"
#include "wizard/app_paths.h"
#include "wizard/command_line.h"
#include "wizard/prompt.h"

// The server controller and the DCOM backup are toolkit modules, created with
// the toolkit: linked in whether or not other code refers to them.
wxFORCE_LINK_MODULE(opc_handler)
wxFORCE_LINK_MODULE(registry_backup)

wxIMPLEMENT_APP_NO_MAIN(CTUApp);

namespace {

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

int PromptOnStderr(wxWindow*, const wxString& message, const wxString& caption, long) {
  std::fprintf(stderr, "%s: %s\n", static_cast<const char*>(caption.utf8_str()),
               static_cast<const char*>(message.utf8_str()));
  return wxOK;
}

// The wizard without a display: only the command line.
class CommandLineApp : public wxAppConsole {
 public:
  CommandLineApp() { InitExePaths(); }

  bool OnInit() override {
    wxLog::DisableTimestamp();
    SetPromptFunction(PromptOnStderr);
    m_exitCode = RunCommandLine(argc, argv);
    if (!m_exitCode) {
      wxLogError(_("The wizard's window needs a display; without one only -s, -k, -c and --help work."));
      m_exitCode = 1;
    }
    return true;
  }
  int OnRun() override { return *m_exitCode; }

 private:
  std::optional<int> m_exitCode;
};

}  // namespace

int main(int argc, char** argv) {
  wxDISABLE_DEBUG_SUPPORT();
  if (!HasDisplay()) wxApp::SetInstance(new CommandLineApp);
  return wxEntry(argc, argv);
}
