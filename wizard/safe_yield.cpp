/*
 * Runs the toolkit's yield, optionally under a scoped blocker that disables windows before it and
 * re-enables exactly those it disabled afterwards, and counts nested yields so handlers can ask
 * whether they run inside one.
 */
#include "wizard/safe_yield.h"

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/toplevel.h>
#include <wx/weakref.h>

#include <vector>

namespace {

int g_yieldDepth = 0;

class InputBlocker {
 public:
  InputBlocker() {
    for (wxWindow* window : wxTopLevelWindows) {
      if (!window->IsShown()) continue;
      auto* dialog = dynamic_cast<wxDialog*>(window);
      // The modal dialog itself stays enabled; only its direct children are disabled.
      if (dialog && dialog->IsModal()) {
        for (wxWindow* control : dialog->GetChildren()) Disable(control);
      } else {
        Disable(window);
      }
    }
  }
  ~InputBlocker() {
    for (wxWindow* window : m_disabled) {
      if (window) window->Enable();  // a window destroyed meanwhile is null
    }
  }
  InputBlocker(const InputBlocker&) = delete;
  InputBlocker& operator=(const InputBlocker&) = delete;

 private:
  void Disable(wxWindow* window) {
    // A window already disabled is not recorded, so the destructor never enables what was disabled
    // before.
    if (!window->IsEnabled()) return;
    window->Disable();
    m_disabled.emplace_back(window);
  }

  // Weak references turn null when a window is destroyed during the yield.
  std::vector<wxWeakRef<wxWindow>> m_disabled;
};

}  // namespace

void YieldWithInputBlocked() {
  InputBlocker blocker;
  YieldWithInputOpen();
}

void YieldWithInputOpen() {
  ++g_yieldDepth;
  // The depth is raised around the yield, so handlers run by it see IsInsideYield true, nested
  // yields included.
  wxTheApp->Yield(true);
  --g_yieldDepth;
}

bool IsInsideYield() { return g_yieldDepth > 0; }
