#pragma once
// The files of a folder that the wizard's viewers list, picked by a pattern
// "*.<extension>" as the Windows listing picks them: extensions compare
// without regard to case, and "*." picks the files without an extension.
#include <wx/string.h>

#include <optional>
#include <vector>

// The extension of a file name (after its last '.'; empty without one). A
// folder part of `name` is ignored.
wxString ExtensionOf(const wxString& name);
// The pattern of the files with the extension of `fileName`: "*.trc" for
// "KvrOPC1.trc", "*." for a name without an extension.
wxString ExtensionPattern(const wxString& fileName);
// True when `name` has the extension of `pattern` ("*." followed by an
// extension, taken literally; "*." has none).
bool MatchesFilePattern(const wxString& name, const wxString& pattern);
// The full paths of the regular files (not folders, links to them count) in
// `dir` matching `pattern`, sorted by name without regard to case, as a
// Windows folder lists them; nothing (after a logged error) when `dir` cannot
// be opened as a folder.
std::optional<std::vector<wxString>> ListMatchingFiles(const wxString& dir, const wxString& pattern);
