/*
 * Keeps the program's path in function-local statics. InitExePaths fills them once from the
 * executable's name and plat::program_dir, the overload sets them directly, and the getters fill
 * them on first use. GetConfigDir derives the configuration folder from the common data folder and
 * caches it. SearchConfigFile, EnsureConfigDir and ImportConfig build on that folder; ImportConfig
 * replaces devcfg.xml after backing up an existing one.
 */
#include "wizard/app_paths.h"

#include <wx/dir.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/stdpaths.h>
#include <wx/tokenzr.h>

#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/machine.h"
#include "wizard/prompt.h"

namespace {

wxString& ExeFullName() {
  static wxString name;
  return name;
}

wxString& ExeDir() {
  static wxString dir;
  return dir;
}

std::string Utf8(const wxString& text) { return std::string(text.utf8_str()); }

wxString JoinPath(const wxString& dir, const wxString& name) { return wxString::FromUTF8(plat::join_path(Utf8(dir), Utf8(name))); }

// Copies `from` to `to`, replacing `to` as a whole (a reader sees the old or the new file).
bool CopyFileAtomically(const wxString& from, const wxString& to) {
  std::optional<std::string> content = plat::read_file(Utf8(from));
  return content && plat::write_file_atomic(Utf8(to), *content, 0644);
}

}  // namespace

void InitExePaths() {
  // Only the first call computes the path; a name already set, by either overload, stays.
  if (!ExeFullName().empty()) return;
  wxString name = wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetFullName();
  // Only the file name comes from the toolkit's executable path; the folder comes from
  // plat::program_dir.
  InitExePaths(JoinPath(wxString::FromUTF8(plat::program_dir()), name));
}

void InitExePaths(const wxString& fullName) {
  ExeFullName() = fullName;
  ExeDir() = wxPathOnly(fullName);
}

const wxString& GetExeFullName() {
  InitExePaths();
  return ExeFullName();
}

const wxString& GetExeDir() {
  InitExePaths();
  return ExeDir();
}

wxString GetCommonAppDataDir() {
  wxString dir = wxString::FromUTF8(plat::program_data_dir());
  // Empty when the folder does not exist, which leaves GetConfigDir empty too.
  return wxDirExists(dir) ? dir : wxString();
}

const wxString& GetConfigDir() {
  static wxString dir;
  // Cached only once it is non-empty, so while the common folder is missing each call tries again.
  if (dir.empty()) {
    wxString common = GetCommonAppDataDir();
    // The folder the server reads its devices from: refused, as by the
    // server, when another user could have prepared it.
    if (!common.empty()) {
      dir = JoinPath(JoinPath(common, "Kelvaring"), "PeldaOPC");
      plat::checked_machine_folder(std::string(dir.utf8_str()));
    }
  }
  return dir;
}

wxString GetDevCfgPath() { return JoinPath(GetConfigDir(), "devcfg.xml"); }

wxString SearchConfigFile(const wxString& name, int places) {
  // The configuration folder is searched before the working folder, and the first hit wins.
  if ((places & kInConfigDir) && !GetConfigDir().empty()) {
    wxString path = JoinPath(GetConfigDir(), name);
    if (wxFileName::FileExists(path)) return path;
  }
  if (places & kInWorkingDir) {
    // A relative path, resolved against the working folder at the time of the call.
    wxString path = JoinPath(".", name);
    if (wxFileName::FileExists(path)) return path;
  }
  return wxString();
}

bool EnsureConfigDir(bool quiet) {
  const wxString& dir = GetConfigDir();
  if (dir.empty()) {
    if (!quiet) ShowFatal(nullptr, _("Could not find path for configuration files."));
    return false;
  }
  if (wxDirExists(dir)) return true;
  wxString path;
  // Creates the path one component at a time from the root, so it assumes an absolute path.
  // wxTOKEN_STRTOK skips empty pieces: "/var/x/y" with only /var present creates /var/x, then
  // /var/x/y.
  for (const wxString& component : wxStringTokenize(dir, "/", wxTOKEN_STRTOK)) {
    path += "/" + component;
    if (!wxDirExists(path) && !plat::make_dirs(Utf8(path), 0755)) {
      if (!quiet) ShowFatal(nullptr, wxString::Format(_("Could not create \"%s\"."), path));
      return false;
    }
  }
  return true;
}

bool ImportConfig(const wxString& file, bool force) {
  if (file.empty() || !wxFileName::FileExists(file)) {
    wxLogError(_("File \"%s\" doesn't exist!"), file);
    return false;
  }
  const wxString target = GetDevCfgPath();
  if (wxFileName::FileExists(target)) {
    if (!force) {
      wxLogError(_("\"%s\" already exists and was not replaced; use the force switch to replace it."), target);
      return false;
    }
    // Overwrites an earlier .bak, so only the latest backup is kept.
    if (!wxCopyFile(target, target + ".bak", true)) {
      wxLogError(_("Unable to save \"%s\"!"), target + ".bak");
      return false;
    }
  }
  // If this copy fails, the .bak taken above remains.
  if (!CopyFileAtomically(file, target)) {
    wxLogError(_("Unable to save \"%s\"!"), target);
    return false;
  }
  return true;
}
