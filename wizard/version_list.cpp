/*
 * Gathers the folder's .exe and then .dll paths, and turns them into rows of bare name and
 * FileVersion. Files without a version, and the program given as ownProgram, are left out.
 */
#include "wizard/version_list.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "wizard/file_listing.h"
#include "wizard/version_record.h"

namespace {

// `path` made absolute with its links and "." and ".." resolved, as far as it exists.
wxString NormalisedPath(const wxString& path) {
  std::error_code error;
  std::filesystem::path normal = std::filesystem::weakly_canonical(std::string(path.utf8_str()), error);
  // A path that cannot be resolved is compared as it was given.
  return error ? path : wxString::FromUTF8(normal.string());
}

}  // namespace

std::vector<wxString> ListInstalledFiles(const wxString& dir) {
  std::vector<wxString> files;
  for (const char* pattern : {"*.exe", "*.dll"}) {
    std::optional<std::vector<wxString>> group = ListMatchingFiles(dir, pattern);
    // A group that cannot be listed is skipped, and the other group is still added.
    if (group) files.insert(files.end(), group->begin(), group->end());
  }
  return files;
}

std::vector<VersionRow> VersionRows(const std::vector<wxString>& files, const wxString& ownProgram) {
  const wxString own = NormalisedPath(ownProgram);
  std::vector<VersionRow> rows;
  for (const wxString& file : files) {
    const wxString version = GetFileVersion(file, "FileVersion");
    // A different spelling of the path to the program itself still matches here.
    if (version.empty() || NormalisedPath(file).IsSameAs(own, false)) continue;
    rows.push_back({file.AfterLast('/'), version});
  }
  return rows;
}
