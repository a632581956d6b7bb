#pragma once
// The wizard's command line: stop or start the server, or import a device
// configuration, without opening a window.
#include <wx/string.h>

#include <optional>

struct CommandLine {
  enum class Action { Interactive, Help, SyntaxError, Stop, Start, Import };
  Action action = Action::Interactive;
  wxString importFile;  // absolute, resolved against the folder the wizard was started in
  bool force = false;
};

// Reads the switches (argv[0] is the program). Only one action is taken, in
// the order stop, start, import. The usage asked for goes to standard output;
// a syntax error and the usage go to the toolkit's message output (standard
// error), never into a box.
CommandLine ParseCommandLine(int argc, wxChar** argv);

// Runs the action of a command line that is not interactive; false when the
// action failed or was a syntax error. Help has nothing left to do: true.
bool RunCommandLineAction(const CommandLine& commandLine);

// Parses the command line, makes the wizard's own folder the working folder
// (relative names on the command line belong to the folder it was started
// in) and, unless the start is interactive, runs the action: the process's
// exit code, 0 when it succeeded and 1 when it failed. Nothing for an
// interactive start.
std::optional<int> RunCommandLine(int argc, wxChar** argv);

// The time the server is given to start or stop, in milliseconds.
constexpr unsigned kServerWaitMs = 10000;
