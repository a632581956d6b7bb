#pragma once
// Where the wizard finds itself and its configuration: its own file and
// folder, the configuration folder (the common application-data folder with
// "Kelvaring/PeldaOPC" below it, as the server uses), and the import of a
// device configuration.
#include <wx/string.h>

// Fills the cached own file name and folder from the running program, once.
void InitExePaths();
// Sets them to `fullName` and its folder instead (a test that runs the
// start-up as if it were installed there).
void InitExePaths(const wxString& fullName);
const wxString& GetExeFullName();
const wxString& GetExeDir();

// The common application-data folder; empty when there is none.
wxString GetCommonAppDataDir();
// The configuration folder (cached); empty without a common folder.
const wxString& GetConfigDir();
// The configuration folder's "devcfg.xml".
wxString GetDevCfgPath();

// Places SearchConfigFile looks in, as bits.
enum ConfigPlace { kInConfigDir = 1, kInWorkingDir = 2 };
// The first existing file `name` in the places given; empty when none.
wxString SearchConfigFile(const wxString& name, int places);

// True when the configuration folder exists or could be created (0755, one
// component after the other). Unless `quiet`, a failure shows a fatal box.
bool EnsureConfigDir(bool quiet);
// Copies `file` over the configuration folder's "devcfg.xml". An existing one
// is replaced only with `force`, after a copy to "devcfg.xml.bak". False
// (after a logged error) when nothing or not all was copied.
bool ImportConfig(const wxString& file, bool force);
