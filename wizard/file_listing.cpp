/*
 * Lists a folder's regular files whose extension matches a "*.<ext>" pattern, comparing extensions
 * without regard to case, and returns their full paths sorted without regard to case. ExtensionOf
 * supplies the extension that both ExtensionPattern and MatchesFilePattern use.
 */
#include "wizard/file_listing.h"

#include <wx/intl.h>
#include <wx/log.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

wxString ExtensionOf(const wxString& name) {
  const wxString fileName = name.AfterLast('/');
  // Only the last dot of the file name counts: "a/b.tar.gz" gives "gz", while "x." and "README"
  // both give an empty extension, so both match "*.".
  const int dot = fileName.Find('.', true);
  return dot == wxNOT_FOUND ? wxString() : fileName.Mid(dot + 1);
}

wxString ExtensionPattern(const wxString& fileName) { return "*." + ExtensionOf(fileName); }

bool MatchesFilePattern(const wxString& name, const wxString& pattern) {
  wxString extension;
  if (!pattern.StartsWith("*.", &extension)) return false;
  return ExtensionOf(name).IsSameAs(extension, false);
}

std::optional<std::vector<wxString>> ListMatchingFiles(const wxString& dir, const wxString& pattern) {
  std::error_code error;
  fs::directory_iterator entry(fs::path(std::string(dir.utf8_str())), error);
  if (error) {
    wxLogError(_("Cannot open folder \"%s\"."), dir);
    return std::nullopt;
  }
  std::vector<wxString> paths;
  // An error while stepping through the folder ends the loop and keeps the paths found so far.
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    const wxString name = wxString::FromUTF8(entry->path().filename().string());
    std::error_code typeError;
    // An entry whose type cannot be read counts as not a regular file and is skipped.
    if (MatchesFilePattern(name, pattern) && entry->is_regular_file(typeError)) {
      paths.push_back(wxString::FromUTF8(entry->path().string()));
    }
  }
  std::sort(paths.begin(), paths.end(),
            [](const wxString& a, const wxString& b) { return a.CmpNoCase(b) < 0; });
  return paths;
}
