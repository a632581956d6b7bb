// The toolkit for the window tests: the wizard's own application object,
// initialised once per test program, with an event loop the tests run by hand.
#include <gtest/gtest.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/toplevel.h>

#include <cstdio>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/files.h"
#include "wizard/app.h"
#include "wizard/app_paths.h"
#include "wizard/tests/gui_support.h"

wxIMPLEMENT_APP_NO_MAIN(CTUApp);

namespace {

class GuiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static wxChar name[] = L"wizard_gui_tests";
    static wxChar* argv[] = {name, nullptr};
    // Without a display no test can run. A failed environment would make
    // every test count as skipped, so end the program as failed instead.
    if (!wxEntryStart(argc, argv)) {
      std::fprintf(stderr, "wizard_gui_tests: the toolkit cannot start (no display?)\n");
      std::exit(1);
    }
    m_loop = new wxGUIEventLoop;
    wxEventLoopBase::SetActive(m_loop);
  }
  void TearDown() override {
    std::vector<wxWindow*> windows(wxTopLevelWindows.begin(), wxTopLevelWindows.end());
    for (wxWindow* window : windows) window->Destroy();
    wxTheApp->ProcessIdle();
    wxEventLoopBase::SetActive(nullptr);
    delete m_loop;
    wxEntryCleanup();
  }

 private:
  wxEventLoopBase* m_loop = nullptr;
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

}  // namespace

namespace wiztest {

void PumpEvents() {
  if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) loop->YieldFor(wxEVT_CATEGORY_ALL);
  wxTheApp->ProcessIdle();
}

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  const std::uint64_t end = plat::monotonic_ms() + static_cast<std::uint64_t>(timeoutMs);
  while (!done()) {
    if (plat::monotonic_ms() > end) return false;
    PumpEvents();
    plat::sleep_ms(10);
  }
  return true;
}

bool SaveScreenshot(wxWindow* window, const std::string& folder, const std::string& name) {
  window->Refresh();
  window->Update();
  PumpUntil([] { return false; }, 500);  // let it draw
  const wxImage shot = CaptureScreen(window->GetScreenRect());
  if (!shot.IsOk()) return false;
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
  return plat::make_dirs(folder) && shot.SaveFile(plat::join_path(folder, name), wxBITMAP_TYPE_PNG);
}

bool StartApp(const std::string& exeFullName, std::vector<wxString> args) {
  InitExePaths(wxString::FromUTF8(exeFullName));
  args.insert(args.begin(), wxString::FromUTF8(exeFullName));
  std::vector<wxChar*> argv;
  for (wxString& a : args) argv.push_back(const_cast<wxChar*>(a.wc_str()));
  argv.push_back(nullptr);
  return wxGetApp().Start(static_cast<int>(args.size()), argv.data());
}

}  // namespace wiztest
