// The controller against the staged server programs, in a fresh machine
// folder and a private copy of the installation: registration with the two
// scripts, start and stop in both modes, the automatic start of each, and
// the OPC DA status test against the server started by COM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <wx/frame.h>
#include <wx/toplevel.h>

#include <chrono>
#include <string>

#include "platform/socket.h"
#include "wizard/app.h"
#include "wizard/app_paths.h"
#include "wizard/devices_panel.h"
#include "wizard/opc_client.h"
#include "wizard/opc_da_status.h"
#include "wizard/opc_handler.h"
#include "wizard/registry_backup.h"
#include "wizard/registry_key.h"
#include "wizard/tests/gui_support.h"
#include "wizard/tests/staged_installation.h"
#include "wizard/tests/status_dialog_recorder.h"
#include "wizard/tests/wizard_test_support.h"

namespace {

using wiztest::kServerWaitMs;
using wiztest::PumpUntil;

// Each test gets a fresh staged installation and its own OPCHandler, whose child-end events are
// counted in ended.
class StagedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(staged.IsReady());
    page.Bind(wxEVT_OPCHANDLER, [this](OPCHandlerEvent&) { ++ended; });
    handler.SetNotifyWindow(&page, 1);
  }
  void TearDown() override {
    // Teardown waits for any child command, stops a server the test left running, and then waits
    // again for a child the stop may have started.
    PumpUntil([this] { return !handler.IsChildRunning(); }, kServerWaitMs);
    if (handler.GetRunState() == kServerRunning) {
      EXPECT_TRUE(handler.StopServer(kServerWaitMs)) << "left running";
    }
    PumpUntil([this] { return !handler.IsChildRunning(); }, kServerWaitMs);
  }

  // Runs a child command of the controller to its end.
  bool RunToEnd(void (OPCHandler::*command)()) {
    // The count is taken before the command, so only an end raised after it counts; false when
    // none comes within kServerWaitMs.
    const int before = ended;
    (handler.*command)();
    return PumpUntil([&] { return ended > before; }, kServerWaitMs);
  }

  wiztest::StagedInstallation staged;
  wxEvtHandler page;
  int ended = 0;
  OPCHandler handler;
};

TEST_F(StagedServerTest, TheProgramIsRegisteredStartedAndStopped) {
  EXPECT_EQ(handler.GetRegistrationMode(), kNotRegistered);
  ASSERT_TRUE(RunToEnd(&OPCHandler::RegisterAsOutproc));
  EXPECT_EQ(handler.GetRegistrationMode(), kRegisteredAsProgram);
  EXPECT_EQ(handler.GetRunState(), kServerStopped);

  EXPECT_TRUE(handler.StartServer(kServerWaitMs));
  EXPECT_EQ(handler.GetRunState(), kServerRunning);
  EXPECT_FALSE(handler.IsChildRunning()) << "started detached";
  EXPECT_TRUE(handler.SetAutoStart(true));
  EXPECT_TRUE(handler.IsAutoStart());
  EXPECT_TRUE(handler.SetAutoStart(false));
  EXPECT_FALSE(handler.IsAutoStart());

  EXPECT_TRUE(handler.StopServer(kServerWaitMs));
  EXPECT_EQ(handler.GetRunState(), kServerStopped);
}

TEST_F(StagedServerTest, TheServiceIsRegisteredStartedAndStoppedWithNet) {
  ASSERT_TRUE(RunToEnd(&OPCHandler::RegisterAsService));
  EXPECT_EQ(handler.GetRegistrationMode(), kRegisteredAsService);
  // A fresh service registration starts on demand, and SetAutoStart switches the start type to
  // automatic and back.
  EXPECT_EQ(handler.GetServiceStartType(), kStartOnDemand);
  EXPECT_FALSE(handler.IsAutoStart());
  EXPECT_TRUE(handler.SetAutoStart(true));
  EXPECT_EQ(handler.GetServiceStartType(), kStartAutomatic);
  EXPECT_TRUE(handler.SetAutoStart(false));
  EXPECT_FALSE(handler.IsAutoStart());

  EXPECT_TRUE(handler.StartServer(kServerWaitMs));
  EXPECT_EQ(handler.GetRunState(), kServerRunning);
  // `net start` ends once the service runs; a stop before then would be dropped.
  ASSERT_TRUE(PumpUntil([this] { return !handler.IsChildRunning(); }, kServerWaitMs));
  EXPECT_TRUE(handler.StopServer(kServerWaitMs));
  EXPECT_EQ(handler.GetRunState(), kServerStopped);

  // Registration also runs as a child command, so the stop's child has to end first.
  ASSERT_TRUE(PumpUntil([this] { return !handler.IsChildRunning(); }, kServerWaitMs));
  ASSERT_TRUE(RunToEnd(&OPCHandler::RegisterAsOutproc));
  EXPECT_EQ(handler.GetRegistrationMode(), kRegisteredAsProgram) << "the service is gone";
}

// Registers as the program, adds DCOM values, keeps them, switches to the service with the real
// script, and then restores them for the new mode.
TEST_F(StagedServerTest, TheDcomSettingsSurviveARegistrationSwitch) {
  ASSERT_TRUE(RunToEnd(&OPCHandler::RegisterAsOutproc));
  RegKey appId(plat::HKEY_CLASSES_ROOT, "AppID\\{3F6A2C1E-9B47-4D85-A0C2-7E19D4B65F08}");
  ASSERT_TRUE(appId.Create());
  ASSERT_TRUE(appId.SetText("RunAs", "Interactive User"));
  ASSERT_TRUE(appId.SetNumber("AuthenticationLevel", 2));
  RegistryBackup backup;
  backup.Backup();
  ASSERT_TRUE(RunToEnd(&OPCHandler::RegisterAsService));
  ASSERT_EQ(handler.GetRegistrationMode(), kRegisteredAsService);
  // Restore gets the mode read after the switch, and for the service that mode includes
  // AuthenticationLevel.
  backup.Restore(handler.GetRegistrationMode());
  ASSERT_TRUE(appId.Open(plat::KEY_QUERY_VALUE));
  EXPECT_EQ(appId.QueryText("RunAs"), "Interactive User");
  EXPECT_EQ(appId.QueryNumber("AuthenticationLevel"), 2u);
}

// The start times in local time of the minutes from `from` to `to`.
std::vector<wxString> MinutesBetween(std::chrono::system_clock::time_point from,
                                     std::chrono::system_clock::time_point to) {
  std::vector<wxString> texts;
  // The loop steps from from by whole minutes while below to plus one minute. With from at
  // 10:00:30 and to at 10:01:10 it yields 10:00:30 and 10:01:30, one time in each minute the call
  // spanned.
  for (auto t = from; t < to + std::chrono::minutes(1); t += std::chrono::minutes(1)) {
    texts.push_back(FormatLocalTime(plat::filetime_from(t)));
  }
  return texts;
}

void ShowAndSaveScreenshot(wxTopLevelWindow& window, const std::string& name) {
  window.Show();
  // The screenshot waits until StackPosition finds a window with the dialog's title.
  ASSERT_TRUE(PumpUntil([&window] { return wiztest::StackPosition(window.GetTitle().ToStdString()) >= 0; }));
  EXPECT_TRUE(wiztest::SaveScreenshot(&window, SCREENSHOT_DIR, name));
}

// In both rounds the status test starts the program through COM. Since the program stops after the
// dialog is closed, the second round must start it anew.
TEST_F(StagedServerTest, TheStatusTestStartsTheProgramThroughComEachTimeAnew) {
  ASSERT_TRUE(RunToEnd(&OPCHandler::RegisterAsOutproc));
  ASSERT_EQ(handler.GetRunState(), kServerStopped);
  wiztest::PromptRecorder boxes;
  wiztest::StatusDialogRecorder dialogs;
  // Only the first round's dialog is captured, because whileShown is cleared after it.
  dialogs.whileShown = [](OPCDAStatusDlg& dialog) { ShowAndSaveScreenshot(dialog, "wizard-opc-da-status.png"); };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto before = std::chrono::system_clock::now();
    ShowOPCDAStatus(nullptr);
    const auto after = std::chrono::system_clock::now();
    // A recorded box means the status test failed; its first message is printed only when this
    // assertion fails.
    ASSERT_TRUE(boxes.calls.empty()) << boxes.calls[0].message;
    ASSERT_EQ(dialogs.shown.size(), static_cast<std::size_t>(round + 1));
    const wiztest::ShownStatus& shown = dialogs.shown.back();
    EXPECT_EQ(shown.serverState, "RUNNING");
    EXPECT_EQ(shown.vendorInfo, "Kelvaring");
    EXPECT_EQ(shown.version, "1.5.1.485");
    // The start time is shown in local time, so it must match one of the minutes the call spanned.
    EXPECT_THAT(MinutesBetween(before, after), ::testing::Contains(shown.startTime));
    EXPECT_EQ(shown.id, ID_OPCDASTATUSDLG);
    EXPECT_EQ(shown.name, "dialog");
    EXPECT_EQ(shown.caption, "OPC DA Status");
    // The caption and resize border must be set, and the system menu and close box must not.
    EXPECT_EQ(shown.style & (wxCAPTION | wxRESIZE_BORDER | wxSYSTEM_MENU | wxCLOSE_BOX), wxCAPTION | wxRESIZE_BORDER);
    EXPECT_GE(shown.minWidth, 200);
    EXPECT_TRUE(shown.okButton);
    dialogs.whileShown = nullptr;
    // Started by COM, the program ends once the test has let it go.
    EXPECT_TRUE(PumpUntil([this] { return handler.GetRunState() == kServerStopped; }, kServerWaitMs));
  }
}

TEST_F(StagedServerTest, TheStatusTestStartsTheRegisteredService) {
  ASSERT_TRUE(RunToEnd(&OPCHandler::RegisterAsService));
  ASSERT_EQ(handler.GetRunState(), kServerStopped);
  wiztest::PromptRecorder boxes;
  wiztest::StatusDialogRecorder dialogs;
  ShowOPCDAStatus(nullptr);
  ASSERT_TRUE(boxes.calls.empty()) << boxes.calls[0].message;
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].serverState, "RUNNING");
  EXPECT_EQ(dialogs.shown[0].version, "1.5.1.485");
  EXPECT_EQ(handler.GetRunState(), kServerRunning) << "a service runs on after its clients";
}

// The status line of a GET of `url` ("http://127.0.0.1:<port><path>"), or
// "no answer".
std::string HttpStatusLine(const std::string& url) {
  // Only URLs of this loopback form are handled: the port is the digits up to the first slash
  // after the prefix, and the rest is the path.
  const std::string prefix = "http://127.0.0.1:";
  const std::size_t slash = url.find('/', prefix.size());
  const auto port = static_cast<std::uint16_t>(std::stoul(url.substr(prefix.size(), slash - prefix.size())));
  std::uint32_t loopback = 0;
  plat::resolve_ipv4("127.0.0.1", loopback);
  plat::TcpClient client;
  if (!client.connect(loopback, port, 2000)) return "no answer";
  const std::string request = "GET " + url.substr(slash) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (client.send(request.data(), request.size(), 5000) < 0) return "no answer";
  // At most 63 bytes are read, enough for a status line, and the zeroed buffer stays terminated.
  char buffer[64] = {};
  std::size_t received = 0;
  if (client.receive(buffer, sizeof buffer - 1, 10000000, received) != plat::TcpClient::Receive::Data) {
    return "no answer";
  }
  const std::string head(buffer, received);
  // For example "HTTP/1.1 200 OK\r\n…" gives "HTTP/1.1 200 OK"; with no CR the whole reply
  // received is returned.
  return head.substr(0, head.find('\r'));
}

// Connect starts the server and hands the page to the browser only once the
// server answers on its HTTP port; a receiver path that would need encoding
// gets an error box and no browser.
TEST(StagedConnectTest, TheBrowserOpensOnceTheServerAnswers) {
  // The test uses the application's own DeviceConfig and the global handler, so it sets the
  // launcher, the server and the test flag back at the end.
  wiztest::StagedInstallation staged;
  ASSERT_TRUE(staged.IsReady());
  DeviceConfig& model = wxGetApp().GetDeviceConfig();
  ASSERT_TRUE(model.Load(GetDevCfgPath()));
  // One device gives the list a row to select, so Connect has a target.
  ASSERT_NE(model.AddDevice({"Lab 1", "qTAV", "COM1", "/b 9600", "", "true"}), nullptr);
  g_opcHandler->RegisterAsOutproc();
  ASSERT_TRUE(PumpUntil([] { return !g_opcHandler->IsChildRunning(); }, kServerWaitMs));
  ASSERT_EQ(g_opcHandler->GetRunState(), kServerStopped);

  auto* frame = new wxFrame(nullptr, wxID_ANY, "Devices", wxDefaultPosition, wxSize(640, 300));
  auto* panel = new DevicesPanel(frame);
  frame->Show();
  panel->GetList()->Select(0);
  std::vector<std::string> seenByBrowser;
  // The replacement launcher sends a GET to the URL in argv.back() at the moment the browser would
  // open, and records the status line it gets.
  ProgramLauncher previous = SetProgramLauncher([&seenByBrowser](const std::vector<wxString>& argv) {
    seenByBrowser.push_back(HttpStatusLine(std::string(argv.back().utf8_str())));
    return true;
  });
  wiztest::PromptRecorder prompts;
  wxCommandEvent press(wxEVT_BUTTON, ID_DEVICES_CONNECT);
  panel->GetEventHandler()->ProcessEvent(press);
  EXPECT_TRUE(prompts.calls.empty());
  // Exactly one launch happened, and the server was already answering with 200 at that moment.
  EXPECT_EQ(seenByBrowser, std::vector<std::string>{"HTTP/1.1 200 OK"});

  // A blank, a non-ASCII letter, a question mark or a percent escape in the receiver path must
  // each give one error box.
  for (const char* receiver : {"/Kelvaring/PELDA lab", "/Kelvaring/Prüfung", "/a?b", "/a%20b"}) {
    SCOPED_TRACE(receiver);
    model.SetHttpReceiver(wxString::FromUTF8(receiver));
    prompts.calls.clear();
    panel->GetEventHandler()->ProcessEvent(press);
    ASSERT_EQ(prompts.calls.size(), 1u);
    EXPECT_EQ(prompts.calls[0].message, "The receiver path \"" + wxString::FromUTF8(receiver) +
                                            "\" cannot be used in an address.\n\nReason:\n'Blanks and characters "
                                            "that need encoding are not allowed.'");
    EXPECT_EQ(prompts.calls[0].style, wxOK | wxICON_ERROR);
  }
  // No refused receiver reached the launcher, so the count is still the first launch.
  EXPECT_EQ(seenByBrowser.size(), 1u);
  SetProgramLauncher(previous);
  frame->Destroy();
  wiztest::PumpEvents();
  // The flag is cleared before the server that Connect started is stopped.
  wxGetApp().m_serverStartedForTest = false;
  EXPECT_TRUE(g_opcHandler->StopServer(kServerWaitMs));
}

}  // namespace
