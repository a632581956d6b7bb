/*
 * Sorts an address into web, mail or nothing, builds the opener's argument vector from it, and
 * starts that vector through the replaceable launcher or, when none is set, through the toolkit's
 * asynchronous start.
 */
#include "wizard/open_url.h"

#include <wx/utils.h>

namespace {

// The desktop's opener: it hands a web address to the default browser and a
// "mailto:" address to the default mail program.
const char* const kDesktopOpener = "xdg-open";

// A function-local static, so the launcher exists on first use from any file; an empty
// std::function means none is set.
ProgramLauncher& CurrentLauncher() {
  static ProgramLauncher launcher;
  return launcher;
}

// wxExecute's argv form needs a null-terminated array of wide strings; the pointers stay valid
// while `argv` lives, which covers the call. A process id above zero counts as started.
bool StartDetached(const std::vector<wxString>& argv) {
  std::vector<const wchar_t*> args;
  for (const wxString& arg : argv) args.push_back(arg.wc_str());
  args.push_back(nullptr);
  return wxExecute(args.data(), wxEXEC_ASYNC) > 0;
}

}  // namespace

UrlKind ClassifyUrl(const wxString& address) {
  if (address.StartsWith("http://") || address.StartsWith("https://") || address.StartsWith("ftp://")) {
    return UrlKind::kWeb;
  }
  // An '@' anywhere is enough: "a@b" becomes kMail and is opened as "mailto:a@b".
  if (address.StartsWith("mailto:") || address.Contains("@")) return UrlKind::kMail;
  return UrlKind::kNone;
}

wxString MailtoAddress(const wxString& address) {
  return address.StartsWith("mailto:") ? address : "mailto:" + address;
}

wxString WebsiteTarget(const wxString& address) {
  return address.StartsWith("http://") || address.StartsWith("https://") ? address : "http://" + address;
}

std::vector<wxString> OpenUrlCommand(const wxString& address) {
  switch (ClassifyUrl(address)) {
    case UrlKind::kWeb:
      return {kDesktopOpener, address};
    case UrlKind::kMail:
      return {kDesktopOpener, MailtoAddress(address)};
    case UrlKind::kNone:
      break;
  }
  return {};
}

// The old launcher is moved out before the new one goes in, so a caller can put it back later.
ProgramLauncher SetProgramLauncher(ProgramLauncher launcher) {
  ProgramLauncher old = std::move(CurrentLauncher());
  CurrentLauncher() = std::move(launcher);
  return old;
}

bool OpenUrl(const wxString& address) {
  const std::vector<wxString> command = OpenUrlCommand(address);
  if (command.empty()) return false;
  if (const ProgramLauncher& launcher = CurrentLauncher()) return launcher(command);
  return StartDetached(command);
}
