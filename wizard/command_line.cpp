/*
 * Turns the process arguments into a CommandLine with wxCmdLineParser and, for a non-interactive
 * start, carries out its one action. Server start and stop go through the process-wide
 * ServerControl. An import first takes the wizard folder's lock and then writes through the
 * app_paths import. RunCommandLine resolves the import file before changing the working folder, so
 * relative names keep their meaning.
 */
#include "wizard/command_line.h"

#include <wx/cmdline.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgout.h>

#include <memory>

#include "platform/files.h"
#include "wizard/app_paths.h"
#include "wizard/instance_guard.h"
#include "wizard/server_control.h"

namespace {

// The -h entry carries wxCMD_LINE_OPTION_HELP, which makes Parse return -1; the last entry ends
// the table.
const wxCmdLineEntryDesc kDescription[] = {
    {wxCMD_LINE_SWITCH, "h", "help", "show this help message", wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
    {wxCMD_LINE_SWITCH, "k", "stop", "stop OPC server", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, "s", "start", "start OPC server", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, "c", "impcfg", "import device config file", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, "f", "force", "force operation", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0}};

// Resolves against the current working folder, which is still the starting folder because
// ParseCommandLine runs before RunCommandLine changes it.
wxString Absolute(const wxString& file) {
  wxFileName name(file);
  name.MakeAbsolute();
  return name.GetFullPath();
}

bool ControlServer(bool start) {
  ServerControl* control = GetServerControl();
  if (!control) {
    wxLogError(_("The OPC server cannot be started or stopped: the server controller is missing."));
    return false;
  }
  // Both calls wait up to kServerWaitMs for the server.
  const bool done = start ? control->StartServer(kServerWaitMs) : control->StopServer(kServerWaitMs);
  // `net` ends before the program does, so a script's next call finds no
  // start or stop still pending.
  control->WaitForChildEnd(kServerWaitMs);
  if (!done) wxLogError(start ? _("Could not start OPC server.") : _("Could not stop OPC server."));
  return done;
}

// Imports while it holds the wizard's lock of the machine folder, so no
// window opens meanwhile; an open window would write its own device list
// over the imported one, so the import is refused while one is open.
bool ImportWithoutOpenWindow(const wxString& file, bool force) {
  // The lock is held until the function returns, covering the whole import.
  const std::unique_ptr<plat::FileLock> lock = TryLockWizardFolder();
  if (lock->busy()) {
    wxLogError(_("The configuration wizard is open: \"%s\" was not imported. Close the wizard and import again."),
               file);
    return false;
  }
  return EnsureConfigDir(false) && ImportConfig(file, force);
}

}  // namespace

CommandLine ParseCommandLine(int argc, wxChar** argv) {
  using Action = CommandLine::Action;
  wxCmdLineParser parser(kDescription, argc, argv);
  CommandLine result;
  // Parse returns -1 for help, 0 for success and any other value for an error.
  switch (parser.Parse(false)) {  // prints only the error
    case -1:
      result.action = Action::Help;
      wxMessageOutputStderr(stdout).Output(parser.GetUsageString());
      return result;
    case 0:
      break;
    default:
      result.action = Action::SyntaxError;
      wxMessageOutput::Get()->Output(parser.GetUsageString());
      return result;
  }
  // Read whatever the action is; only the import uses it.
  result.force = parser.Found("f");
  wxString file;
  if (parser.Found("k")) {
    result.action = Action::Stop;
  } else if (parser.Found("s")) {
    result.action = Action::Start;
  } else if (parser.Found("c", &file)) {
    result.action = Action::Import;
    // An empty value stays empty instead of becoming the folder path.
    result.importFile = file.empty() ? file : Absolute(file);
  }
  return result;
}

bool RunCommandLineAction(const CommandLine& commandLine) {
  using Action = CommandLine::Action;
  switch (commandLine.action) {
    case Action::SyntaxError:
      wxMessageOutput::Get()->Output(_("Syntax error detected, aborting."));
      return false;
    case Action::Help:
      return true;
    case Action::Stop:
      return ControlServer(false);
    case Action::Start:
      return ControlServer(true);
    case Action::Import:
      return ImportWithoutOpenWindow(commandLine.importFile, commandLine.force);
    case Action::Interactive:
      break;
  }
  // Interactive lands here as false; RunCommandLine never passes it in.
  return false;
}

std::optional<int> RunCommandLine(int argc, wxChar** argv) {
  const CommandLine commandLine = ParseCommandLine(argc, argv);
  if (!GetExeDir().empty()) plat::change_dir(std::string(GetExeDir().utf8_str()));
  if (commandLine.action == CommandLine::Action::Interactive) return std::nullopt;
  return RunCommandLineAction(commandLine) ? 0 : 1;
}
