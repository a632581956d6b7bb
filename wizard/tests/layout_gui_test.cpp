// Every window and dialog of the wizard, started in English and in German
// (the staged catalog), as its user opens it: no text is wider than the
// control that shows it, nothing sticks out of its parent, no two controls
// overlap or touch; and a picture of each (wizard-<window>-<language>.png).
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dcclient.h>
#include <wx/display.h>
#include <wx/hyperlink.h>
#include <wx/image.h>
#include <wx/listctrl.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/testing.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/opc_da.h"
#include "sim/qtav_sim.h"
#include "wizard/about_dialog.h"
#include "wizard/app.h"
#include "wizard/app_paths.h"
#include "wizard/device_config.h"
#include "wizard/device_dialog.h"
#include "wizard/devices_panel.h"
#include "wizard/main_frame.h"
#include "wizard/message_dialog.h"
#include "wizard/opc_da_status.h"
#include "wizard/opc_handler.h"
#include "wizard/text_log_dlg.h"
#include "wizard/version_info_dlg.h"
#include "wizard/wait_box.h"
#include "wizard/tests/gui_support.h"
#include "wizard/tests/scripted_opc_server.h"
#include "wizard/tests/status_dialog_recorder.h"
#include "wizard/tests/wizard_test_support.h"

namespace {

using wiztest::PumpEvents;
using wiztest::PumpUntil;

// The widest text of the devices page's Interface column.
const char kWidestInterface[] = "TCP IP: [ 255.255.255.255:65535 ]";
// Controls closer than this touch (a frame drawn to its edge meets the next).
constexpr int kMinGap = 2;

bool IsContainer(const wxWindow* window) {
  return dynamic_cast<const wxPanel*>(window) || dynamic_cast<const wxNotebook*>(window) ||
         dynamic_cast<const wxTopLevelWindow*>(window);
}

// The size `text` takes in `window`'s font (several lines for line breaks).
wxSize TextSize(const wxWindow* window, const wxString& text) {
  wxCoord width = 0, height = 0;
  wxClientDC dc(const_cast<wxWindow*>(window));
  dc.SetFont(window->GetFont());
  dc.GetMultiLineTextExtent(text, &width, &height);
  return {width, height};
}

// The text a control shows, or nothing for one without text.
wxString ShownText(wxWindow* window) {
  if (auto* choice = dynamic_cast<wxChoice*>(window)) return choice->GetStringSelection();
  if (dynamic_cast<wxStaticText*>(window) || dynamic_cast<wxButton*>(window) || dynamic_cast<wxCheckBox*>(window) ||
      dynamic_cast<wxRadioButton*>(window) || dynamic_cast<wxGenericHyperlinkCtrl*>(window) ||
      dynamic_cast<wxStaticBox*>(window)) {
    return wxControl::RemoveMnemonics(window->GetLabel());
  }
  return wxString();
}

std::string Describe(wxWindow* window) {
  const wxString text = ShownText(window);
  return std::string(wxString(window->GetClassInfo()->GetClassName()).utf8_str()) + " \"" + std::string(text.utf8_str()) + "\"";
}

// The gap between two rectangles (negative when they overlap).
int Gap(const wxRect& a, const wxRect& b) {
  const int horizontal = std::max(b.GetLeft() - a.GetRight(), a.GetLeft() - b.GetRight()) - 1;
  const int vertical = std::max(b.GetTop() - a.GetBottom(), a.GetTop() - b.GetBottom()) - 1;
  return std::max(horizontal, vertical);
}

// Checks the shown windows below `parent` (and below the containers among
// them) as described at the top.
void CheckChildren(wxWindow* parent) {
  const wxRect inside(wxPoint(0, 0), parent->GetClientSize());
  std::vector<wxWindow*> placed;
  for (wxWindow* child : parent->GetChildren()) {
    if (!child->IsShown() || child->IsTopLevel() || dynamic_cast<wxStatusBar*>(child)) continue;
    const wxRect rect = child->GetRect();
    const wxString text = ShownText(child);
    if (!text.empty()) {
      const wxSize need = TextSize(child, text);
      const bool frame = !dynamic_cast<wxStaticText*>(child) && !dynamic_cast<wxGenericHyperlinkCtrl*>(child);
      EXPECT_TRUE(frame ? need.x < rect.width : need.x <= rect.width)
          << Describe(child) << " needs " << need.x << " px, has " << rect.width;
      EXPECT_LE(need.y, rect.height) << Describe(child);
    }
    if (!dynamic_cast<wxNotebook*>(parent)) {  // a page fills its notebook below the tabs
      EXPECT_TRUE(inside.Contains(rect)) << Describe(child) << " at " << rect.x << "," << rect.y << " "
                                         << rect.width << "x" << rect.height << " sticks out of its parent ("
                                         << inside.width << "x" << inside.height << ")";
    }
    if (!dynamic_cast<wxStaticBox*>(child)) placed.push_back(child);  // a box holds its controls
    if (IsContainer(child)) CheckChildren(child);
  }
  for (std::size_t i = 0; i < placed.size(); ++i) {
    for (std::size_t j = i + 1; j < placed.size(); ++j) {
      const bool controls = !IsContainer(placed[i]) && !IsContainer(placed[j]);
      EXPECT_GE(Gap(placed[i]->GetRect(), placed[j]->GetRect()), controls ? kMinGap : 0)
          << Describe(placed[i]) << " and " << Describe(placed[j]) << " touch or overlap";
    }
  }
}

// The German catalog through the wizard's own start-up: the language of
// the environment, as a German desktop has it.
class LayoutTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    setenv("LC_ALL", German() ? "de_DE.UTF-8" : "C.UTF-8", 1);
    setenv("LANGUAGE", German() ? "de" : "en", 1);
    previousDir = plat::current_dir();
  }
  void TearDown() override {
    if (frame) frame->Destroy();
    PumpEvents();
    plat::change_dir(previousDir);
  }

  bool German() const { return GetParam() == "de"; }
  // English or German text.
  wxString Text(const char* english, const char* german) const {
    return wxString::FromUTF8(German() ? german : english);
  }

  // The wizard started with `devices` in its configuration; its main window.
  void Start(const std::vector<DeviceInfo>& devices = {}) {
    wiztest::WriteConfiguration(devices);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wiztest::StartApp(wiztest::StagedProgram("Dorvane.exe")));
    frame = dynamic_cast<MainFrame*>(wxTheApp->GetTopWindow());
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(PumpUntil([this] { return frame->IsShownOnScreen(); }));
    ASSERT_EQ(frame->GetNotebook()->GetPageText(1), Text("Devices", "Geräte"));
  }

  // Checks `window` (shown) and saves its picture as wizard-<name>-<language>.png.
  void CheckAndShoot(wxTopLevelWindow* window, const std::string& name) {
    ASSERT_TRUE(PumpUntil([window] { return window->IsShownOnScreen(); }));
    for (int i = 0; i < 5; ++i) PumpEvents();
    SCOPED_TRACE(name + " (" + GetParam() + ")");
    CheckChildren(window);
    EXPECT_TRUE(wiztest::SaveScreenshot(window, SCREENSHOT_DIR, "wizard-" + name + "-" + GetParam() + ".png"));
  }

  // Runs menu command `id` of the main window; its modal dialog of class
  // `T` is shown modelessly to `look` at it instead of running modally.
  template <typename T>
  void OpenFromMenu(int id, std::function<void(T*)> look) {
    class Expect : public wxExpectModalBase<T> {
     public:
      explicit Expect(std::function<void(T*)> look) : m_look(std::move(look)) {}

     protected:
      int OnInvoked(T* dialog) const override {
        dialog->Show();
        m_look(dialog);
        dialog->Hide();
        return wxID_OK;
      }

     private:
      std::function<void(T*)> m_look;
    };
    wxCommandEvent command(wxEVT_MENU, id);
    command.SetEventObject(frame);
    wxTEST_DIALOG(frame->ProcessWindowEvent(command), Expect(std::move(look)));
  }

  std::string previousDir;
  MainFrame* frame = nullptr;
};

TEST_P(LayoutTest, MainWindowOnTheServerPage) {
  Start();
  CheckAndShoot(frame, "main-opc-server");
  // The banner's column is filled down to the notebook's bottom: no white.
  auto* banner = dynamic_cast<wxStaticBitmap*>(frame->FindWindow("staticBitmap"));
  ASSERT_NE(banner, nullptr);
  const wxRect notebook = frame->GetNotebook()->GetRect();
  const wxPoint corner = frame->ClientToScreen(wxPoint(banner->GetRect().x, notebook.GetBottom() - 3));
  const wxImage shot = wiztest::CaptureScreen(wxRect(corner, wxSize(banner->GetSize().x, 4)));
  ASSERT_TRUE(shot.IsOk());
  int white = 0;
  for (int y = 0; y < shot.GetHeight(); ++y) {
    for (int x = 0; x < shot.GetWidth(); ++x) {
      white += shot.GetRed(x, y) == 255 && shot.GetGreen(x, y) == 255 && shot.GetBlue(x, y) == 255;
    }
  }
  EXPECT_EQ(white, 0) << "white pixels under the banner";
}

TEST_P(LayoutTest, MainWindowOnTheDevicesPage) {
  Start({{"Scale 1", "qTAV", "TCP IP", "/ip 255.255.255.255 /pt 65535", "bench 1", "true"},
         {"Scale 2", "TLQ", "COM3", "/b 9600", "bench 2", "false"}});
  frame->GetNotebook()->SetSelection(1);
  CheckAndShoot(frame, "main-devices");
  // Every cell's text fits its column (a column draws its text 8 px narrower).
  wxListCtrl* list = frame->GetDevicesPage()->GetList();
  ASSERT_EQ(list->GetItemText(0, 3), kWidestInterface);
  for (long row = 0; row < list->GetItemCount(); ++row) {
    for (int column = 1; column < list->GetColumnCount(); ++column) {
      EXPECT_LE(TextSize(list, list->GetItemText(row, column)).x + 8, list->GetColumnWidth(column))
          << std::string(list->GetItemText(row, column).utf8_str());
    }
  }
  int columns = 0;
  for (int column = 0; column < list->GetColumnCount(); ++column) columns += list->GetColumnWidth(column);
  EXPECT_LE(columns, list->GetClientSize().GetWidth()) << "the columns fit the list";
}

class DeviceDialogLayoutTest : public LayoutTest {
 protected:
  void Open(const wxString& port) {
    ASSERT_TRUE(com3.start_pty("COM3"));
    Start();
    dialog = new DeviceDialog(frame);
    dialog->SetTitle(Text("Add new device", "Neues Gerät hinzufügen"));
    dialog->SetComment("Laboratory, bench 2");
    dialog->SetInterface(port);
    dialog->Show();
  }
  void TearDown() override {
    if (dialog) dialog->Destroy();
    LayoutTest::TearDown();
  }

  sim::QtavSim com3;
  DeviceDialog* dialog = nullptr;
};

TEST_P(DeviceDialogLayoutTest, OnASerialPort) {
  Open("COM3");
  CheckAndShoot(dialog, "device-dialog-serial");
}

TEST_P(DeviceDialogLayoutTest, OnTcp) {
  Open("TCP IP");
  CheckAndShoot(dialog, "device-dialog-tcp");
}

TEST_P(LayoutTest, AboutBoxCentredWhenFilled) {
  Start();
  OpenFromMenu<AboutDialog>(ID_MAINFRAME_INFO, [this](AboutDialog* about) {
    CheckAndShoot(about, "about");
    const wxPoint centre = wxDisplay(frame).GetGeometry().GetPosition() + wxDisplay(frame).GetGeometry().GetSize() / 2;
    const wxRect rect = about->GetScreenRect();
    // Within the few pixels of the window frame the toolkit guesses.
    EXPECT_NEAR(rect.x + rect.width / 2, centre.x, 8);
    EXPECT_NEAR(rect.y + rect.height / 2, centre.y, 8);
    EXPECT_EQ(about->GetWebLink()->GetNormalColour(), wxTheColourDatabase->Find("DARK GREY"));
  });
}

TEST_P(LayoutTest, LogViewerAndItsSmallestSize) {
  Start();
  ASSERT_TRUE(plat::write_file_atomic(wiztest::ConfigFolder() + "/KvrOPC1.trc", "[1] W\r\n[2] S S 12.5 g\r\n"));
  OpenFromMenu<TextLogDlg>(ID_MAINFRAME_SERVER_LOG, [this](TextLogDlg* viewer) {
    CheckAndShoot(viewer, "log-viewer");
    viewer->SetSize(220, 120);
    PumpUntil([] { return false; }, 300);
    EXPECT_GE(viewer->GetSize().x, viewer->GetMinSize().x);
    CheckAndShoot(viewer, "log-viewer-smallest");
  });
}

TEST_P(LayoutTest, VersionList) {
  Start();
  OpenFromMenu<VersionInfoDlg>(ID_MAINFRAME_VERSION_INFO,
                               [this](VersionInfoDlg* dialog) { CheckAndShoot(dialog, "version-info"); });
}

TEST_P(LayoutTest, OpcDaStatus) {
  const plat::CLSID clsid = {0x3F6A2C1E, 0x9B47, 0x4D85, {0xA0, 0xC2, 0x7E, 0x19, 0xD4, 0xB6, 0x5F, 0x08}};
  wiztest::RegisterProgId("Kelvaring.PeldaOPCDriver.DA.1", clsid);
  wiztest::OpcServerScript script;
  script.status.serverState = 1;
  script.status.majorVersion = 1;
  script.status.minorVersion = 0x0501;
  script.status.buildNumber = 485;
  script.status.vendorInfo = "Kelvaring Software";
  script.status.startTime = plat::FILETIME{1323152384, 31296421};  // 2026-12-14 08:30 UTC
  wiztest::ScriptedOpcServer server(clsid, script);
  ASSERT_TRUE(server.registered());
  Start();
  wiztest::StatusDialogRecorder dialogs;
  dialogs.whileShown = [this](OPCDAStatusDlg& dialog) {
    dialog.Show();
    CheckAndShoot(&dialog, "opc-da-status");
    dialog.Hide();
  };
  ShowOPCDAStatus(frame);
  EXPECT_EQ(dialogs.shown.size(), 1u);
}

// The darkest grey of `rect` on the screen (0 black, 255 white).
int Darkest(const wxRect& rect) {
  const wxImage shot = wiztest::CaptureScreen(rect);
  int darkest = 255;
  for (int y = 0; y < shot.GetHeight(); ++y) {
    for (int x = 0; x < shot.GetWidth(); ++x) {
      darkest = std::min(darkest, (shot.GetRed(x, y) + shot.GetGreen(x, y) + shot.GetBlue(x, y)) / 3);
    }
  }
  return darkest;
}

TEST_P(LayoutTest, WaitBoxReadsAsNormalTextWhileTheWizardWaits) {
  Start();
  WaitBox::ShowWaitBox(Text("Please wait ...", "Bitte warten ..."), frame);
  MessageDialog* box = WaitBox::GetBox();
  ASSERT_NE(box, nullptr);
  CheckAndShoot(box, "wait-box");
  // While the controller waits, it yields as here; the text is drawn then.
  auto* text = dynamic_cast<wxStaticText*>(box->FindWindow("staticText"));
  ASSERT_NE(text, nullptr);
  int darkest = 255;
  bool seen = false;
  wxTheApp->CallAfter([&] {
    wxMilliSleep(300);
    darkest = Darkest(text->GetScreenRect());
    seen = true;
  });
  ControllerMachine machine;
  for (int i = 0; i < 50 && !seen; ++i) {
    text->Refresh();
    machine.YieldEvents();
    wxMilliSleep(10);
  }
  ASSERT_TRUE(seen);
  EXPECT_LT(darkest, 90) << "the text is grey";
  WaitBox::CloseWaitBox();
}

TEST_P(LayoutTest, TheViewersProgressBoxShowsItsWholeMessage) {
  Start();
  ASSERT_TRUE(plat::write_file_atomic(wiztest::ConfigFolder() + "/KvrOPC1.trc", std::string(200000, 'x') + "\n"));
  ASSERT_TRUE(plat::write_file_atomic(wiztest::ConfigFolder() + "/KvrOPC2.trc", "[2]\n"));
  bool seen = false;
  wxTheApp->CallAfter([&] {
    for (wxWindow* window : wxTopLevelWindows) {
      if (window->GetId() == ID_WAITBOX && window->IsShown()) {
        CheckAndShoot(static_cast<wxTopLevelWindow*>(window), "log-progress");
        seen = true;
      }
    }
  });
  OpenFromMenu<TextLogDlg>(ID_MAINFRAME_SERVER_LOG, [](TextLogDlg*) {});
  EXPECT_TRUE(seen) << "the box was shown while the files loaded";
}

const auto kLanguages = ::testing::Values("en", "de");
std::string LanguageName(const ::testing::TestParamInfo<std::string>& info) {
  return info.param == "de" ? "German" : "English";
}
INSTANTIATE_TEST_SUITE_P(Languages, LayoutTest, kLanguages, LanguageName);
INSTANTIATE_TEST_SUITE_P(Languages, DeviceDialogLayoutTest, kLanguages, LanguageName);

}  // namespace
