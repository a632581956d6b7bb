#pragma once
// The rows of the list of installed files and their versions: the programs
// ("*.exe") and then the libraries ("*.dll") of the wizard's folder that carry
// a version record, without the wizard's own program.
#include <wx/string.h>

#include <vector>

struct VersionRow {
  wxString file;     // the name without folder
  wxString version;  // its "FileVersion", commas shown as dots

  bool operator==(const VersionRow&) const = default;
};

// The full paths of the "*.exe" files, then of the "*.dll" files, of `dir`
// (regular files, each group sorted by name); empty when there are none or
// the folder cannot be read.
std::vector<wxString> ListInstalledFiles(const wxString& dir);
// A row for each of `files` that has a file version, except `ownProgram`
// (compared as normalised full paths, without regard to case).
std::vector<VersionRow> VersionRows(const std::vector<wxString>& files, const wxString& ownProgram);
