#pragma once
// The session part of the device test: with a loaded scale library, open a
// session with the entered settings, send the weighing command "W" and tell
// what came back, as the message the dialog logs.
#include <wx/string.h>

#include "platform/dynlib.h"

struct DeviceTestResult {
  bool success = false;  // logged as information, else as an error
  wxString message;
};

// The full path of the library file `name` in the wizard's own folder
// (".dll" added when the name holds none, the file found without regard to
// case); empty when `name` is not a plain file name.
wxString DeviceLibraryPath(const wxString& name);

// The text for a negative result of a scale library (of `_scale_open` or of
// `_scale_command`).
wxString ScaleResultText(int code);

// Runs the session on `library` (loaded from `libraryName`): binds
// `_scale_open`, `_scale_command` and `_scale_close`, checks a serial `port`
// (not "TCP IP") with CheckPort, opens with `port` and `modus`, sends "W" and
// closes. A negative result, an empty reply or a reply beginning with "E" is
// a failure.
DeviceTestResult RunDeviceSession(const plat::DynLib& library, const wxString& libraryName, const wxString& port,
                                  const wxString& modus);
