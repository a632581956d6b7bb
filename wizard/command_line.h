#pragma once
// The wizard's command line: stop or start the server, or import a device
// configuration, without opening a window.
#include <wx/string.h>

struct CommandLine {
  enum class Action { Interactive, Help, SyntaxError, Stop, Start, Import };
  Action action = Action::Interactive;
  wxString importFile;  // absolute, resolved against the folder the wizard was started in
  bool force = false;
};

// Reads the switches (argv[0] is the program). Only one action is taken, in
// the order stop, start, import. Usage and syntax errors are shown by the
// toolkit.
CommandLine ParseCommandLine(int argc, wxChar** argv);

// Runs the action of a command line that is not interactive; false when the
// action failed or there was none to run (help, a syntax error).
bool RunCommandLineAction(const CommandLine& commandLine);

// The time the server is given to start or stop, in milliseconds.
constexpr unsigned kServerWaitMs = 10000;
