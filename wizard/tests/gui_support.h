#pragma once
// What the window tests share: the event loop run by hand, the window stack
// of the virtual display, and the application started in this process.
#include <wx/string.h>

class wxImage;
class wxRect;
class wxWindow;

#include <functional>
#include <string>
#include <vector>

namespace wiztest {

// Lets the event loop handle what is pending: events, signals, idle work.
void PumpEvents();
// Pumps until `done` holds; false when it does not within `timeoutMs`.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 10000);
// Titles of the viewable top-level windows of the display, bottom to top.
std::vector<std::string> StackedWindowTitles();
// The place of the window titled `title` in that stack, or -1.
int StackPosition(const std::string& title);

// What the X server shows in `rect` (screen pixels); not OK without a
// display. (The toolkit's screen device context keeps showing a window as it
// was first painted on the virtual display.)
wxImage CaptureScreen(const wxRect& rect);
// Lets `window` draw, then writes what the screen shows of it as a PNG file
// into the folder `folder` (created when missing); false when it cannot.
bool SaveScreenshot(wxWindow* window, const std::string& folder, const std::string& name);

// Runs the wizard's start-up in this process as if its program were
// `exeFullName`, with `args` after the program name; its result.
bool StartApp(const std::string& exeFullName, std::vector<wxString> args = {});

}  // namespace wiztest
