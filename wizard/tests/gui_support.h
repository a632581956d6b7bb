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

// What the display shows in `rect` (screen pixels); not OK without a display.
wxImage CaptureScreen(const wxRect& rect);
// Saves what the display shows of `window` as "<SCREENSHOT_DIR>/<name>"
// (PNG), after letting it draw; false when it cannot be written.
bool SaveScreenshot(wxWindow* window, const std::string& name);

// Runs the wizard's start-up in this process as if its program were
// `exeFullName`, with `args` after the program name; its result.
bool StartApp(const std::string& exeFullName, std::vector<wxString> args = {});

}  // namespace wiztest
