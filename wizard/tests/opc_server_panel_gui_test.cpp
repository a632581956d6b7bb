// The OPC server page on a virtual display against the staged server
// programs in a private copy of the installation: the texts and colours of a
// stopped and a running server, Start and Stop, the registration switch
// through the real scripts, the automatic-start radios clicked, the refresh
// timer following the page in a notebook, the settings of "devcfg.xml", Test
// on an unregistered server, a page that goes while a script still runs, and
// the screenshots of both pages.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/clipbrd.h>
#include <wx/frame.h>
#include <wx/notebook.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/socket.h"
#include "testsupport/eventually.h"
#include "testsupport/reserved_port.h"
#include "wizard/app.h"
#include "wizard/app_paths.h"
#include "wizard/device_types.h"
#include "wizard/devices_panel.h"
#include "wizard/modal.h"
#include "wizard/opc_server_panel.h"
#include "wizard/registry_key.h"
#include "wizard/tests/gui_support.h"
#include "wizard/tests/staged_installation.h"
#include "wizard/tests/wizard_test_support.h"

namespace {

using wiztest::kServerWaitMs;
using wiztest::PumpEvents;
using wiztest::PumpUntil;

const wxColour kGreen(0, 255, 0);
const wxColour kRed(255, 0, 0);

class ServerPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(staged.IsReady());
    ASSERT_TRUE(wxGetApp().GetDeviceConfig().Load(GetDevCfgPath()));
    frame = new wxFrame(nullptr, wxID_ANY, "Dorvane", wxDefaultPosition, wxSize(560, 420));
    notebook = new wxNotebook(frame, wxID_ANY);
  }
  void TearDown() override {
    frame->Destroy();
    PumpEvents();
    PumpUntil([] { return !g_opcHandler->IsChildRunning(); }, kServerWaitMs);
    if (g_opcHandler->GetRunState() == kServerRunning) {
      EXPECT_TRUE(g_opcHandler->StopServer(kServerWaitMs)) << "left running";
    }
    PumpUntil([] { return !g_opcHandler->IsChildRunning(); }, kServerWaitMs);
  }

  // The server page as the notebook's first page, a devices page as its
  // second, `selected` the selected one; the page changes reach the server page as the main window
  // passes them on.
  void OpenNotebook(int selected = 0) {
    page = new OPCServerPanel(notebook);
    notebook->AddPage(page, "OPC Server");
    notebook->AddPage(new DevicesPanel(notebook), "Devices");
    notebook->ChangeSelection(selected);
    notebook->Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, [this](wxBookCtrlEvent& event) {
      if (event.GetSelection() == 0) {
        page->OnPageShown();
      } else {
        page->OnPageHidden();
      }
      event.Skip();
    });
    ShowFrame();
    if (selected == 0) page->OnPageShown();
  }
  void ShowFrame() {
    frame->Show();
    ASSERT_TRUE(PumpUntil([] { return wiztest::StackPosition("Dorvane") >= 0; }));
    for (int i = 0; i < 10; ++i) PumpEvents();
  }

  template <typename T>
  T* Control(int id) const { return dynamic_cast<T*>(page->FindWindow(id)); }
  wxString StateText() const { return page->GetRunStateText()->GetLabel(); }
  wxColour StateColour() const { return page->GetRunStateText()->GetForegroundColour(); }
  wxString ModeText() const { return page->GetModeText()->GetLabel(); }
  wxString Label(int id) const { return Control<wxButton>(id)->GetLabel(); }
  bool Selected(int id) const { return Control<wxRadioButton>(id)->GetValue(); }

  // Clicks with the X server's mouse in the middle of the control `id`.
  void Click(int id) {
    wxWindow* control = page->FindWindow(id);
    const wxPoint target = control->GetScreenRect().GetPosition() + wxPoint(10, control->GetSize().y / 2);
    wxUIActionSimulator mouse;
    mouse.MouseMove(target);
    ASSERT_TRUE(PumpUntil([target] { return wxGetMousePosition() == target; }));
    mouse.MouseClick();
    for (int i = 0; i < 20; ++i) PumpEvents();
  }
  // Clicks with the X server's mouse on the tab of the notebook's page `index`.
  void ClickTab(int index) {
    wxPoint onTab(wxDefaultPosition);
    for (int y = 2; y < 40 && onTab == wxDefaultPosition; y += 4) {
      for (int x = 2; x < notebook->GetSize().x && onTab == wxDefaultPosition; x += 4) {
        if (notebook->HitTest(wxPoint(x, y)) == index) onTab = wxPoint(x + 8, y);
      }
    }
    ASSERT_NE(onTab, wxDefaultPosition) << "no tab " << index;
    const wxPoint target = notebook->ClientToScreen(onTab);
    wxUIActionSimulator mouse;
    mouse.MouseMove(target);
    ASSERT_TRUE(PumpUntil([target] { return wxGetMousePosition() == target; }));
    mouse.MouseClick();
    for (int i = 0; i < 20; ++i) PumpEvents();
  }
  // Replaces the text of the field `id` by `keys` typed with the X server's keyboard.
  void Retype(int id, const wxString& keys) {
    auto* field = Control<wxTextCtrl>(id);
    field->SetFocus();
    ASSERT_TRUE(PumpUntil([field] { return wxWindow::FindFocus() == field; }, 3000));
    field->SelectAll();
    wxUIActionSimulator sim;
    sim.Char(WXK_DELETE);
    for (wxUniChar c : keys) {
      sim.Char(static_cast<int>(c));
      for (int i = 0; i < 5; ++i) PumpEvents();
    }
    for (int i = 0; i < 10; ++i) PumpEvents();
  }
  // Runs a child command of the controller to its end.
  static void RunToEnd(void (OPCHandler::*command)()) {
    (g_opcHandler->*command)();
    ASSERT_TRUE(PumpUntil([] { return !g_opcHandler->IsChildRunning(); }, kServerWaitMs));
  }
  bool ShowsWithin(const wxString& state) {
    return PumpUntil([&] { return StateText() == state; }, kServerWaitMs);
  }

  wiztest::StagedInstallation staged;
  wxFrame* frame = nullptr;
  wxNotebook* notebook = nullptr;
  OPCServerPanel* page = nullptr;
};

TEST_F(ServerPageTest, APageNeverShownShowsAStoppedUnregisteredServer) {
  RunToEnd(&OPCHandler::RegisterAsOutproc);
  ASSERT_TRUE(g_opcHandler->StartServer(kServerWaitMs));
  page = new OPCServerPanel(frame);
  ShowFrame();
  EXPECT_EQ(page->GetName(), "panel");
  EXPECT_EQ(StateText(), "stopped");
  EXPECT_EQ(StateColour(), kRed);
  EXPECT_EQ(Label(ID_OPCSERVERPANEL_STARTSTOP), "Start");
  EXPECT_EQ(ModeText(), "Unknown");
  EXPECT_EQ(Label(ID_OPCSERVERPANEL_REGISTER), "Register as Outproc");
  EXPECT_TRUE(Selected(ID_OPCSERVERPANEL_START_ON_REQUEST));
  EXPECT_FALSE(Selected(ID_OPCSERVERPANEL_START_ALWAYS));
  EXPECT_FALSE(page->IsRefreshing());

  page->OnPageShown();
  EXPECT_TRUE(page->IsRefreshing());
  EXPECT_EQ(StateText(), " running ");
  EXPECT_EQ(StateColour(), kGreen);
  EXPECT_EQ(Label(ID_OPCSERVERPANEL_STARTSTOP), "Stop");
  EXPECT_EQ(ModeText(), "Outproc");
  EXPECT_EQ(Label(ID_OPCSERVERPANEL_REGISTER), "Register as Service");

  // The timer sees the server stop.
  ASSERT_TRUE(g_opcHandler->StopServer(kServerWaitMs));
  ASSERT_TRUE(ShowsWithin(" stopped "));
  EXPECT_EQ(StateColour(), kRed);
  EXPECT_EQ(Label(ID_OPCSERVERPANEL_STARTSTOP), "Start");
}

TEST_F(ServerPageTest, StartAndStopFollowTheShownState) {
  RunToEnd(&OPCHandler::RegisterAsOutproc);
  OpenNotebook();
  ASSERT_EQ(StateText(), " stopped ");
  Click(ID_OPCSERVERPANEL_STARTSTOP);
  ASSERT_TRUE(ShowsWithin(" running "));
  EXPECT_EQ(Label(ID_OPCSERVERPANEL_STARTSTOP), "Stop");
  Click(ID_OPCSERVERPANEL_STARTSTOP);
  ASSERT_TRUE(ShowsWithin(" stopped "));
  EXPECT_EQ(Label(ID_OPCSERVERPANEL_STARTSTOP), "Start");
}

TEST_F(ServerPageTest, TheTimerRunsOnlyWhileThePageIsSelected) {
  RunToEnd(&OPCHandler::RegisterAsOutproc);
  OpenNotebook();
  ASSERT_TRUE(page->IsRefreshing());
  ASSERT_EQ(StateText(), " stopped ");

  notebook->SetSelection(1);
  PumpEvents();
  EXPECT_FALSE(page->IsRefreshing());
  ASSERT_TRUE(g_opcHandler->StartServer(kServerWaitMs));
  PumpUntil([] { return false; }, 3 * OPCServerPanel::kRefreshMs);
  EXPECT_EQ(StateText(), " stopped ") << "no refresh while hidden";

  notebook->SetSelection(0);
  EXPECT_TRUE(page->IsRefreshing());
  EXPECT_EQ(StateText(), " running ") << "refreshed at once";

  // The page's own Show does the same.
  page->Show(false);
  EXPECT_FALSE(page->IsRefreshing());
  page->Show(true);
  EXPECT_TRUE(page->IsRefreshing());
}

TEST_F(ServerPageTest, TheRadiosShowWhetherTheAutomaticStartWasSet) {
  OpenNotebook();
  Click(ID_OPCSERVERPANEL_START_ALWAYS);
  EXPECT_TRUE(Selected(ID_OPCSERVERPANEL_START_ON_REQUEST)) << "not registered: refused";
  EXPECT_FALSE(Selected(ID_OPCSERVERPANEL_START_ALWAYS));

  RunToEnd(&OPCHandler::RegisterAsOutproc);
  page->RefreshState();
  Click(ID_OPCSERVERPANEL_START_ALWAYS);
  EXPECT_TRUE(Selected(ID_OPCSERVERPANEL_START_ALWAYS));
  EXPECT_FALSE(Selected(ID_OPCSERVERPANEL_START_ON_REQUEST));
  EXPECT_TRUE(g_opcHandler->IsRunKeyAutoStart());
  Click(ID_OPCSERVERPANEL_START_ON_REQUEST);
  EXPECT_TRUE(Selected(ID_OPCSERVERPANEL_START_ON_REQUEST));
  EXPECT_FALSE(g_opcHandler->IsRunKeyAutoStart());
}

TEST_F(ServerPageTest, TheRegistrationButtonSwitchesAndKeepsTheDcomValues) {
  OpenNotebook();
  ASSERT_EQ(Label(ID_OPCSERVERPANEL_REGISTER), "Register as Outproc");
  Click(ID_OPCSERVERPANEL_REGISTER);
  ASSERT_TRUE(PumpUntil([this] { return ModeText() == "Outproc"; }, kServerWaitMs));
  EXPECT_EQ(Label(ID_OPCSERVERPANEL_REGISTER), "Register as Service");

  RegKey appId(plat::HKEY_CLASSES_ROOT, wxString("AppID\\") + kServerClsid);
  ASSERT_TRUE(appId.Create());
  ASSERT_TRUE(appId.SetText("RunAs", "Interactive User"));
  ASSERT_TRUE(appId.SetNumber("AuthenticationLevel", 2));
  ASSERT_TRUE(PumpUntil([] { return !g_opcHandler->IsChildRunning(); }, kServerWaitMs));
  Click(ID_OPCSERVERPANEL_REGISTER);
  ASSERT_TRUE(PumpUntil([this] { return ModeText() == "Service" && !page->GetState().IsSwitchPending(); },
                        kServerWaitMs));
  EXPECT_EQ(Label(ID_OPCSERVERPANEL_REGISTER), "Register as Outproc");
  ASSERT_TRUE(appId.Open(plat::KEY_QUERY_VALUE));
  EXPECT_EQ(appId.QueryText("RunAs"), wxString("Interactive User"));
  EXPECT_EQ(appId.QueryNumber("AuthenticationLevel"), 2u);
}

TEST_F(ServerPageTest, TheSettingsAreLoadedAtCreationAndStoredOnRequest) {
  DeviceConfig& model = wxGetApp().GetDeviceConfig();
  model.SetHttpReceiver("/Lab/OPC");
  model.SetTraceFileEnabled(true);
  OpenNotebook();
  auto* receiver = Control<wxTextCtrl>(ID_OPCSERVERPANEL_RECEIVER);
  auto* port = Control<wxTextCtrl>(ID_OPCSERVERPANEL_PORT);
  auto* tracing = Control<wxCheckBox>(ID_OPCSERVERPANEL_TRACING);
  EXPECT_EQ(receiver->GetValue(), "/Lab/OPC");
  EXPECT_EQ(port->GetValue(), wxString::Format("%u", staged.HttpPort()));
  EXPECT_TRUE(tracing->GetValue());
  EXPECT_NE(port->GetValidator(), nullptr);

  receiver->SetValue("/Other");
  port->SetValue("8099");
  tracing->SetValue(false);
  page->StoreSettings();
  DeviceConfig written;
  ASSERT_TRUE(written.Load(GetDevCfgPath()));
  EXPECT_EQ(written.GetHttpReceiver(), "/Other");
  EXPECT_EQ(written.GetIpPort(), "8099");
  EXPECT_FALSE(written.IsTraceFileEnabled());
}

// Typed with the X server's keyboard, the port and the receiver reach the
// file at once (a blank in the receiver is refused at its key), and Start
// runs the server on the port the page shows.
TEST_F(ServerPageTest, TypedPortAndReceiverReachTheFileAndStartUsesThem) {
  RunToEnd(&OPCHandler::RegisterAsOutproc);
  OpenNotebook();
  const wxString newPort = wxString::Format("%u", testfix::reserved_port());
  Retype(ID_OPCSERVERPANEL_PORT, newPort);
  Retype(ID_OPCSERVERPANEL_RECEIVER, "/my receiver");
  EXPECT_EQ(Control<wxTextCtrl>(ID_OPCSERVERPANEL_RECEIVER)->GetValue(), "/myreceiver");
  DeviceConfig written;
  ASSERT_TRUE(written.Load(GetDevCfgPath()));
  EXPECT_EQ(written.GetIpPort(), newPort);
  EXPECT_EQ(written.GetHttpReceiver(), "/myreceiver");

  Click(ID_OPCSERVERPANEL_STARTSTOP);
  ASSERT_TRUE(ShowsWithin(" running "));
  std::uint32_t loopback = 0;
  ASSERT_TRUE(plat::resolve_ipv4("127.0.0.1", loopback));
  // The page shows the program running before its HTTP port is bound.
  EXPECT_TRUE(testfix::eventually([&] {
    plat::TcpClient client;
    return client.connect(loopback, static_cast<std::uint16_t>(wxAtoi(newPort)), 2000);
  }, 10000));
}

// A receiver with a blank, pasted: it is not stored, the page is not left,
// and Start refuses; each time a box says why.
TEST_F(ServerPageTest, APastedReceiverWithABlankIsNeitherStoredNorLeftNorStarted) {
  RunToEnd(&OPCHandler::RegisterAsOutproc);
  OpenNotebook();
  const wxString stored = wxGetApp().GetDeviceConfig().GetHttpReceiver();
  auto* receiver = Control<wxTextCtrl>(ID_OPCSERVERPANEL_RECEIVER);
  ASSERT_TRUE(wxTheClipboard->Open());
  wxTheClipboard->SetData(new wxTextDataObject("/My Receiver"));
  wxTheClipboard->Close();
  receiver->SetFocus();
  ASSERT_TRUE(PumpUntil([receiver] { return wxWindow::FindFocus() == receiver; }, 3000));
  receiver->SelectAll();
  wxUIActionSimulator keys;
  keys.Char('v', wxMOD_CONTROL);
  ASSERT_TRUE(PumpUntil([receiver] { return receiver->GetValue() == "/My Receiver"; }, 3000));
  DeviceConfig written;
  ASSERT_TRUE(written.Load(GetDevCfgPath()));
  EXPECT_EQ(written.GetHttpReceiver(), stored);

  const wxString why = "'/My Receiver' cannot be used as receiver: blanks and characters that need encoding are not allowed.";
  wiztest::PromptRecorder prompts;
  ClickTab(1);
  ASSERT_TRUE(PumpUntil([&prompts] { return !prompts.calls.empty(); }, 3000));
  for (int i = 0; i < 20; ++i) PumpEvents();
  EXPECT_EQ(notebook->GetSelection(), 0);
  EXPECT_TRUE(page->IsShownOnScreen());
  EXPECT_EQ(prompts.calls[0].message, why);
  Click(ID_OPCSERVERPANEL_STARTSTOP);
  ASSERT_EQ(prompts.calls.size(), 2u);
  EXPECT_EQ(prompts.calls[1].message, why);
  EXPECT_FALSE(g_opcHandler->IsChildRunning());
  EXPECT_EQ(g_opcHandler->GetRunState(), kServerStopped);
}

TEST_F(ServerPageTest, TestOnAnUnregisteredServerOnlyInforms) {
  OpenNotebook();
  int modalRuns = 0;
  const ModalFunction previous = SetModalFunction([&](wxDialog&) { return ++modalRuns, wxID_OK; });
  wiztest::PromptRecorder prompts;
  wxCommandEvent press(wxEVT_BUTTON, ID_OPCSERVERPANEL_TEST);
  page->GetEventHandler()->ProcessEvent(press);
  SetModalFunction(previous);
  ASSERT_EQ(prompts.calls.size(), 1u);
  EXPECT_EQ(prompts.calls[0].message, "Please register the OPC server as Outproc or as Service.");
  EXPECT_EQ(prompts.calls[0].caption, "Info");
  EXPECT_TRUE(prompts.calls[0].style & wxICON_INFORMATION);
  EXPECT_EQ(modalRuns, 0) << "no status dialog";
}

// A registration script of the private installation held until Release(),
// however fast the real one would be on this machine; the real one is put
// back when it goes.
class HeldScript {
 public:
  HeldScript(const std::string& bin, const char* name)
      : m_script(plat::join_path(bin, name)), m_held(m_script + ".held"), m_go(m_script + ".go") {
    m_ready = ::rename(m_script.c_str(), m_held.c_str()) == 0 &&
              plat::write_file_atomic(m_script,
                                      "#!/bin/sh\nwhile [ ! -e '" + m_go + "' ]; do sleep 0.05; done\nexec '" +
                                          m_held + "' \"$@\"\n",
                                      0755);
  }
  ~HeldScript() {
    ::unlink(m_go.c_str());
    ::rename(m_held.c_str(), m_script.c_str());
  }
  HeldScript(const HeldScript&) = delete;
  HeldScript& operator=(const HeldScript&) = delete;
  bool IsReady() const { return m_ready; }
  void Release() { plat::write_file_atomic(m_go, ""); }

 private:
  std::string m_script, m_held, m_go;
  bool m_ready = false;
};

TEST_F(ServerPageTest, APageThatGoesWhileAScriptRunsIsNotNotified) {
  HeldScript script(staged.Bin(), "OutprocReg.bat");
  ASSERT_TRUE(script.IsReady());
  OpenNotebook();
  EXPECT_EQ(g_opcHandler->GetNotifyWindow(), page);
  Click(ID_OPCSERVERPANEL_REGISTER);
  EXPECT_TRUE(g_opcHandler->IsChildRunning());
  frame->Destroy();
  PumpEvents();
  frame = new wxFrame(nullptr, wxID_ANY, "Dorvane");  // for TearDown
  EXPECT_EQ(g_opcHandler->GetNotifyWindow(), nullptr);
  script.Release();
  // The script's end finds no page (a freed one would be used here).
  EXPECT_TRUE(PumpUntil([] { return !g_opcHandler->IsChildRunning(); }, kServerWaitMs));
  EXPECT_EQ(g_opcHandler->GetRegistrationMode(), kRegisteredAsProgram);
}

// The two pages in the notebook with two devices and a running server; each
// screenshot in a program of its own, as the virtual display shows only the
// first drawing of a program's windows in time for the screen's copy.
class ServerPageScreenshotTest : public ServerPageTest {
 protected:
  void SetUp() override {
    ServerPageTest::SetUp();
    savedTypes = g_deviceTypes;
    g_deviceTypes = {{"qTAV", "Qtavlink.dll"}, {"TLQ", "Tlqlink.dll"}};
    DeviceConfig& model = wxGetApp().GetDeviceConfig();
    model.AddDevice({"Balance1", "qTAV", "TCP IP", "/ip 127.0.0.1 /pt 4001", "Laboratory", "true"});
    model.AddDevice({"Balance2", "TLQ", "COM3", "/b 9600", "", "false"});
    model.Save(false);
    RunToEnd(&OPCHandler::RegisterAsOutproc);
    ASSERT_TRUE(g_opcHandler->StartServer(kServerWaitMs));
  }
  void TearDown() override {
    g_deviceTypes = savedTypes;
    ServerPageTest::TearDown();
  }
  void Shoot(int selected, const std::string& name) {
    OpenNotebook(selected);
    static_cast<DevicesPanel*>(notebook->GetPage(1))->SetColumnWidths();
    EXPECT_TRUE(wiztest::SaveScreenshot(frame, SCREENSHOT_DIR, name));
  }

  DeviceTypeArray savedTypes;
};

TEST_F(ServerPageScreenshotTest, TheServerPage) {
  Shoot(0, "wizard-opc-server-page.png");
  EXPECT_EQ(StateText(), " running ");
}

TEST_F(ServerPageScreenshotTest, TheDevicesPage) {
  Shoot(1, "wizard-devices-page.png");
  EXPECT_EQ(notebook->GetSelection(), 1);
}

}  // namespace
