// The controller against the staged server programs, in a fresh machine
// folder and a private copy of the installation: registration with the two
// scripts, start and stop in both modes, the automatic start of each, and
// the OPC DA status test against the server started by COM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <wx/toplevel.h>

#include <chrono>
#include <string>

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

class StagedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(staged.IsReady());
    page.Bind(wxEVT_OPCHANDLER, [this](OPCHandlerEvent&) { ++ended; });
    handler.SetNotifyWindow(&page, 1);
  }
  void TearDown() override {
    PumpUntil([this] { return !handler.IsChildRunning(); }, kServerWaitMs);
    if (handler.GetRunState() == kServerRunning) {
      EXPECT_TRUE(handler.StopServer(kServerWaitMs)) << "left running";
    }
    PumpUntil([this] { return !handler.IsChildRunning(); }, kServerWaitMs);
  }

  // Runs a child command of the controller to its end.
  bool RunToEnd(void (OPCHandler::*command)()) {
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

  ASSERT_TRUE(PumpUntil([this] { return !handler.IsChildRunning(); }, kServerWaitMs));
  ASSERT_TRUE(RunToEnd(&OPCHandler::RegisterAsOutproc));
  EXPECT_EQ(handler.GetRegistrationMode(), kRegisteredAsProgram) << "the service is gone";
}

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
  backup.Restore(handler.GetRegistrationMode());
  ASSERT_TRUE(appId.Open(plat::KEY_QUERY_VALUE));
  EXPECT_EQ(appId.QueryText("RunAs"), "Interactive User");
  EXPECT_EQ(appId.QueryNumber("AuthenticationLevel"), 2u);
}

// The start times in local time of the minutes from `from` to `to`.
std::vector<wxString> MinutesBetween(std::chrono::system_clock::time_point from,
                                     std::chrono::system_clock::time_point to) {
  std::vector<wxString> texts;
  for (auto t = from; t < to + std::chrono::minutes(1); t += std::chrono::minutes(1)) {
    texts.push_back(FormatLocalTime(plat::filetime_from(t)));
  }
  return texts;
}

void ShowAndSaveScreenshot(wxTopLevelWindow& window, const std::string& name) {
  window.Show();
  ASSERT_TRUE(PumpUntil([&window] { return wiztest::StackPosition(window.GetTitle().ToStdString()) >= 0; }));
  EXPECT_TRUE(wiztest::SaveScreenshot(&window, SCREENSHOT_DIR, name));
}

TEST_F(StagedServerTest, TheStatusTestStartsTheProgramThroughComEachTimeAnew) {
  ASSERT_TRUE(RunToEnd(&OPCHandler::RegisterAsOutproc));
  ASSERT_EQ(handler.GetRunState(), kServerStopped);
  wiztest::PromptRecorder boxes;
  wiztest::StatusDialogRecorder dialogs;
  dialogs.whileShown = [](OPCDAStatusDlg& dialog) { ShowAndSaveScreenshot(dialog, "wizard-opc-da-status.png"); };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto before = std::chrono::system_clock::now();
    ShowOPCDAStatus(nullptr);
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(boxes.calls.empty()) << boxes.calls[0].message;
    ASSERT_EQ(dialogs.shown.size(), static_cast<std::size_t>(round + 1));
    const wiztest::ShownStatus& shown = dialogs.shown.back();
    EXPECT_EQ(shown.serverState, "RUNNING");
    EXPECT_EQ(shown.vendorInfo, "Kelvaring");
    EXPECT_EQ(shown.version, "1.5.1.485");
    EXPECT_THAT(MinutesBetween(before, after), ::testing::Contains(shown.startTime));
    EXPECT_EQ(shown.id, ID_OPCDASTATUSDLG);
    EXPECT_EQ(shown.name, "dialog");
    EXPECT_EQ(shown.caption, "OPC DA Status");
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

}  // namespace
