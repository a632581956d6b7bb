// The controller against the staged server programs, in a fresh machine
// folder and a private copy of the installation: registration with the two
// scripts, start and stop in both modes, and the automatic start of each.
#include <gtest/gtest.h>

#include <string>

#include "wizard/opc_handler.h"
#include "wizard/registry_backup.h"
#include "wizard/registry_key.h"
#include "wizard/tests/gui_support.h"
#include "wizard/tests/staged_installation.h"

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

}  // namespace
