#include "wizard/command_line.h"

#include <wx/cmdline.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "wizard/app_paths.h"
#include "wizard/server_control.h"

namespace {

const wxCmdLineEntryDesc kDescription[] = {
    {wxCMD_LINE_SWITCH, "h", "help", "show this help message", wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
    {wxCMD_LINE_SWITCH, "k", "stop", "stop OPC server", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, "s", "start", "start OPC server", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, "c", "impcfg", "import device config file", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, "f", "force", "force operation", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0}};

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
  return start ? control->StartServer(kServerWaitMs) : control->StopServer(kServerWaitMs);
}

}  // namespace

CommandLine ParseCommandLine(int argc, wxChar** argv) {
  using Action = CommandLine::Action;
  wxCmdLineParser parser(kDescription, argc, argv);
  CommandLine result;
  switch (parser.Parse(true)) {
    case -1:
      result.action = Action::Help;
      return result;
    case 0:
      break;
    default:
      result.action = Action::SyntaxError;
      return result;
  }
  result.force = parser.Found("f");
  wxString file;
  if (parser.Found("k")) {
    result.action = Action::Stop;
  } else if (parser.Found("s")) {
    result.action = Action::Start;
  } else if (parser.Found("c", &file)) {
    result.action = Action::Import;
    result.importFile = file.empty() ? file : Absolute(file);
  }
  return result;
}

bool RunCommandLineAction(const CommandLine& commandLine) {
  using Action = CommandLine::Action;
  switch (commandLine.action) {
    case Action::SyntaxError:
      wxLogMessage(_("Syntax error detected, aborting."));
      return false;
    case Action::Stop:
      return ControlServer(false);
    case Action::Start:
      return ControlServer(true);
    case Action::Import:
      return EnsureConfigDir(false) && ImportConfig(commandLine.importFile, commandLine.force);
    case Action::Interactive:
    case Action::Help:
      break;
  }
  return false;
}
