#pragma once
// Opening web and mail addresses with the desktop's default browser or mail
// program. The address reaches the program as one argument of its own (no
// shell, no command text to fill in); every start goes through one
// replaceable launcher, so tests see what would be started.
#include <wx/string.h>

#include <functional>
#include <vector>

enum class UrlKind {
  kNone,  // nothing opens it
  kWeb,   // "http://", "https://" or "ftp://" at the start
  kMail,  // "mailto:" at the start, or an '@' anywhere
};

UrlKind ClassifyUrl(const wxString& address);
// "mailto:" followed by `address`, unless it already begins with "mailto:".
wxString MailtoAddress(const wxString& address);
// The target of a web link: "http://" put in front of an address that begins
// with neither "http://" nor "https://".
wxString WebsiteTarget(const wxString& address);
// The program and its arguments that open `address`; empty for kNone.
std::vector<wxString> OpenUrlCommand(const wxString& address);

// Starts a program (argv[0], looked up in PATH) with its arguments without
// waiting; false when it could not be started.
using ProgramLauncher = std::function<bool(const std::vector<wxString>& argv)>;
// Sets the launcher every start goes through; an empty one restores the
// toolkit's asynchronous start. Returns the launcher set before.
ProgramLauncher SetProgramLauncher(ProgramLauncher launcher);

// Starts the program that opens `address`; false when the address is of no
// known kind or the program could not be started.
bool OpenUrl(const wxString& address);
