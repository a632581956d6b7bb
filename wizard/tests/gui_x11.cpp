// The window stack of the virtual display, read from the X server itself.
#include "wizard/tests/gui_support.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>

namespace wiztest {

std::vector<std::string> StackedWindowTitles() {
  std::vector<std::string> titles;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return titles;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {  // bottom to top
      XWindowAttributes attributes;
      char* name = nullptr;
      if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
          XFetchName(display, children[i], &name) && name) {
        titles.emplace_back(name);
        XFree(name);
      }
    }
    XFree(children);
  }
  XCloseDisplay(display);
  return titles;
}

int StackPosition(const std::string& title) {
  std::vector<std::string> titles = StackedWindowTitles();
  auto it = std::find(titles.begin(), titles.end(), title);
  return it == titles.end() ? -1 : static_cast<int>(it - titles.begin());
}

}  // namespace wiztest
