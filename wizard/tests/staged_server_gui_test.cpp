// The controller against the staged server programs, in a fresh machine
// folder and a private copy of the installation: registration with the two
// scripts, start and stop in both modes, and the automatic start of each.
#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "platform/machine.h"
#include "sim/qtav_sim.h"
#include "wizard/app_paths.h"
#include "wizard/device_config.h"
#include "wizard/opc_handler.h"
#include "wizard/registry_backup.h"
#include "wizard/registry_key.h"
#include "wizard/tests/gui_support.h"
#include "wizard/tests/wizard_test_support.h"

namespace {

using wiztest::PumpUntil;

// A loaded machine may take long to start a sanitized server.
constexpr unsigned kWaitMs = 60000;

class StagedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server copies its libraries beside itself: a copy of its own.
    bin = plat::join_path(plat::machine_dir(), "install/bin");
    ASSERT_TRUE(wiztest::CopyStagedBin(bin));
    // No devices, and an HTTP port that was free a moment ago.
    ASSERT_TRUE(EnsureConfigDir(true));
    DeviceConfig config;
    ASSERT_TRUE(config.Load(GetDevCfgPath()));
    config.SetIpPort(wxString::Format("%u", FreePort()));
    ASSERT_TRUE(config.Save(true));
    previousDir = plat::current_dir();
    ASSERT_TRUE(plat::change_dir(bin));
    page.Bind(wxEVT_OPCHANDLER, [this](OPCHandlerEvent&) { ++ended; });
    handler.SetNotifyWindow(&page, 1);
  }
  void TearDown() override {
    PumpUntil([this] { return !handler.IsChildRunning(); }, kWaitMs);
    if (handler.GetRunState() == kServerRunning) {
      EXPECT_TRUE(handler.StopServer(kWaitMs)) << "left running";
    }
    PumpUntil([this] { return !handler.IsChildRunning(); }, kWaitMs);
    plat::change_dir(previousDir);
  }

  static unsigned FreePort() {
    sim::QtavSim listener;
    EXPECT_TRUE(listener.start_tcp());
    return listener.tcp_port();
  }
  // Runs a child command of the controller to its end.
  bool RunToEnd(void (OPCHandler::*command)()) {
    const int before = ended;
    (handler.*command)();
    return PumpUntil([&] { return ended > before; }, kWaitMs);
  }

  std::string bin;
  std::string previousDir;
  wxEvtHandler page;
  int ended = 0;
  OPCHandler handler;
};

TEST_F(StagedServerTest, TheProgramIsRegisteredStartedAndStopped) {
  EXPECT_EQ(handler.GetRegistrationMode(), kNotRegistered);
  ASSERT_TRUE(RunToEnd(&OPCHandler::RegisterAsOutproc));
  EXPECT_EQ(handler.GetRegistrationMode(), kRegisteredAsProgram);
  EXPECT_EQ(handler.GetRunState(), kServerStopped);

  EXPECT_TRUE(handler.StartServer(kWaitMs));
  EXPECT_EQ(handler.GetRunState(), kServerRunning);
  EXPECT_FALSE(handler.IsChildRunning()) << "started detached";
  EXPECT_TRUE(handler.SetAutoStart(true));
  EXPECT_TRUE(handler.IsAutoStart());
  EXPECT_TRUE(handler.SetAutoStart(false));
  EXPECT_FALSE(handler.IsAutoStart());

  EXPECT_TRUE(handler.StopServer(kWaitMs));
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

  EXPECT_TRUE(handler.StartServer(kWaitMs));
  EXPECT_EQ(handler.GetRunState(), kServerRunning);
  // `net start` ends once the service runs; a stop before then would be dropped.
  ASSERT_TRUE(PumpUntil([this] { return !handler.IsChildRunning(); }, kWaitMs));
  EXPECT_TRUE(handler.StopServer(kWaitMs));
  EXPECT_EQ(handler.GetRunState(), kServerStopped);

  ASSERT_TRUE(PumpUntil([this] { return !handler.IsChildRunning(); }, kWaitMs));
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
