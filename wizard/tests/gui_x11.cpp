// The window stack of the virtual display, read from the X server itself.
#include "wizard/tests/gui_support.h"

#include <wx/image.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>

namespace wiztest {

std::vector<std::string> StackedWindowTitles() {
  std::vector<std::string> titles;
  // Each call opens its own connection and closes it at the end; without a display the list is
  // empty.
  Display* display = XOpenDisplay(nullptr);
  if (!display) return titles;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  // The root's direct children arrive in stacking order, bottom first.
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {  // bottom to top
      XWindowAttributes attributes;
      char* name = nullptr;
      // Only viewable windows that have a name are kept; XFetchName's copy is released with XFree.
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
  // Index 0 is the bottom window; when titles repeat, the lowest one wins.
  return it == titles.end() ? -1 : static_cast<int>(it - titles.begin());
}

wxImage CaptureScreen(const wxRect& rect) {
  wxImage image;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return image;
  // Reads the root window, so the result is whatever covers `rect` on screen, not just one window.
  XImage* shot = XGetImage(display, DefaultRootWindow(display), rect.GetX(), rect.GetY(),
                           static_cast<unsigned>(rect.GetWidth()), static_cast<unsigned>(rect.GetHeight()), AllPlanes,
                           ZPixmap);
  if (shot) {
    // When opening the display or XGetImage fails, the image stays not OK.
    image.Create(rect.GetWidth(), rect.GetHeight(), false);
    // Each channel as the top 8 bits of its mask.
    auto channel = [](unsigned long pixel, unsigned long mask) {
      int shift = 0;
      while (mask && !(mask & 1)) mask >>= 1, ++shift;
      const unsigned long value = (pixel >> shift) & mask;
      // A zero mask yields 0 rather than dividing by zero.
      return static_cast<unsigned char>(mask ? value * 255 / mask : 0);
    };
    for (int y = 0; y < rect.GetHeight(); ++y) {
      for (int x = 0; x < rect.GetWidth(); ++x) {
        const unsigned long pixel = XGetPixel(shot, x, y);
        image.SetRGB(x, y, channel(pixel, shot->red_mask), channel(pixel, shot->green_mask),
                     channel(pixel, shot->blue_mask));
      }
    }
    XDestroyImage(shot);
  }
  XCloseDisplay(display);
  return image;
}

}  // namespace wiztest
