// The staged Dorvane.exe run from a script: each switch as a separate process
// without a display (DISPLAY and WAYLAND_DISPLAY unset), against a private
// copy of the staged installation with its server programs, `net` and
// registration scripts. Messages come on standard error, the usage asked for
// on standard output, and the exit code says whether the action worked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/socket.h"
#include "testsupport/eventually.h"
#include "wizard/app_paths.h"
#include "wizard/instance_guard.h"
#include "wizard/opc_handler.h"
#include "wizard/tests/staged_installation.h"
#include "wizard/tests/wizard_test_support.h"

namespace {

using wiztest::kServerWaitMs;
using wiztest::ProgramResult;

class CommandLineProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(staged.IsReady()); }
  void TearDown() override {
    if (handler.GetRunState() == kServerRunning) {
      EXPECT_TRUE(handler.StopServer(kServerWaitMs)) << "left running";
    }
  }

  // The staged wizard with `args`, without a display, to its end.
  ProgramResult Dorvane(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", staged.Bin() + "/Dorvane.exe"};
    argv.insert(argv.end(), args.begin(), args.end());
    return wiztest::RunProgram(argv, 2 * static_cast<int>(kServerWaitMs));
  }
  // Runs a registration script of the copy.
  void Register(const std::string& script) {
    const ProgramResult r = wiztest::RunProgram({staged.Bin() + "/" + script}, static_cast<int>(kServerWaitMs));
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }

  bool HttpPortAnswers() const {
    std::uint32_t loopback = 0;
    plat::TcpClient client;
    return plat::resolve_ipv4("127.0.0.1", loopback) &&
           client.connect(loopback, static_cast<std::uint16_t>(staged.HttpPort()), 500);
  }

  wiztest::StagedInstallation staged;
  OPCHandler handler;  // the test's view of the machine
};

TEST_F(CommandLineProcessTest, HelpAndSyntaxErrorsNeverWait) {
  ProgramResult help = Dorvane({"--help"});
  EXPECT_EQ(help.exitCode, 0) << help.output;
  for (const char* text : {"-k, --stop", "stop OPC server", "-s, --start", "-c, --impcfg", "-f, --force"}) {
    EXPECT_NE(help.output.find(text), std::string::npos) << text << " in " << help.output;
  }
  const std::vector<std::string> wrong[] = {{"-x"}, {"-c"}, {"extra"}};
  for (const std::vector<std::string>& args : wrong) {
    SCOPED_TRACE(args[0]);
    ProgramResult r = Dorvane(args);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("Syntax error detected, aborting."), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("stop OPC server"), std::string::npos) << "the usage: " << r.output;
  }
  ProgramResult window = Dorvane({});
  EXPECT_EQ(window.exitCode, 1) << window.output;
  EXPECT_NE(window.output.find("needs a display"), std::string::npos) << window.output;
}

// Each registration started and stopped; a stopped server counts as stopped.
TEST_F(CommandLineProcessTest, StartAndStopInBothModes) {
  const std::pair<const char*, RegistrationMode> modes[] = {{"OutprocReg.bat", kRegisteredAsProgram},
                                                            {"ServiceReg.bat", kRegisteredAsService}};
  for (const auto& [script, mode] : modes) {
    SCOPED_TRACE(script);
    Register(script);
    ASSERT_EQ(handler.GetRegistrationMode(), mode);
    ProgramResult start = Dorvane({"-s"});
    EXPECT_EQ(start.exitCode, 0) << start.output;
    EXPECT_EQ(handler.GetRunState(), kServerRunning);
    ProgramResult stop = Dorvane({"--stop"});
    EXPECT_EQ(stop.exitCode, 0) << stop.output;
    EXPECT_EQ(handler.GetRunState(), kServerStopped);
    EXPECT_EQ(Dorvane({"-k"}).exitCode, 0);
  }
}

TEST_F(CommandLineProcessTest, AStartWithoutTheProgramFails) {
  Register("OutprocReg.bat");
  ASSERT_TRUE(plat::remove_file(staged.Bin() + "/Ombrix.exe"));
  ProgramResult missing = Dorvane({"--start"});
  EXPECT_EQ(missing.exitCode, 1) << missing.output;
  EXPECT_NE(missing.output.find("Could not start OPC server."), std::string::npos) << missing.output;
}

// The program variant left running by a switch to the service is stopped too.
TEST_F(CommandLineProcessTest, StopEndsTheProgramAfterASwitchToTheService) {
  Register("OutprocReg.bat");
  ASSERT_EQ(Dorvane({"-s"}).exitCode, 0);
  // A registration run while the program still starts would count as its
  // second instance and end it; once it serves, it is past that check.
  ASSERT_TRUE(testfix::eventually([&] { return HttpPortAnswers(); }, kServerWaitMs));
  Register("ServiceReg.bat");
  ASSERT_EQ(handler.GetRegistrationMode(), kRegisteredAsService);
  ASSERT_EQ(handler.GetRunState(), kServerRunning);
  ProgramResult stop = Dorvane({"-k"});
  EXPECT_EQ(stop.exitCode, 0) << stop.output;
  EXPECT_EQ(handler.GetRunState(), kServerStopped);
}

TEST_F(CommandLineProcessTest, ImportReportsWhatItDid) {
  const std::string file = plat::join_path(plat::machine_dir(), "lab.xml");
  ASSERT_TRUE(plat::write_file_atomic(file, "<configuration>lab</configuration>"));
  ProgramResult kept = Dorvane({"-c", file});
  EXPECT_EQ(kept.exitCode, 1) << kept.output;
  EXPECT_NE(kept.output.find("already exists and was not replaced"), std::string::npos) << kept.output;
  ProgramResult forced = Dorvane({"-c", file, "-f"});
  EXPECT_EQ(forced.exitCode, 0) << forced.output;
  EXPECT_EQ(plat::read_file(std::string(GetDevCfgPath().utf8_str())), "<configuration>lab</configuration>");
  ProgramResult missing = Dorvane({"--impcfg=" + file + ".missing"});
  EXPECT_EQ(missing.exitCode, 1) << missing.output;
  EXPECT_NE(missing.output.find("doesn't exist!"), std::string::npos) << missing.output;
}

// An open wizard window would write its own device list over an import, so
// the import is refused while a window holds the machine folder's lock
// (taken here as the window takes it), and done once it is released.
TEST_F(CommandLineProcessTest, ImportIsRefusedWhileAWindowIsOpen) {
  const std::string file = plat::join_path(plat::machine_dir(), "lab.xml");
  ASSERT_TRUE(plat::write_file_atomic(file, "<configuration>lab</configuration>"));
  const std::string target(GetDevCfgPath().utf8_str());
  ASSERT_TRUE(plat::write_file_atomic(target, "<configuration>window</configuration>"));
  {
    LockFileInstanceGuard window;
    ASSERT_TRUE(window.Claim());
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-c", file, "-f"}, {"-c", file}}) {
      ProgramResult refused = Dorvane(args);
      EXPECT_EQ(refused.exitCode, 1) << refused.output;
      EXPECT_NE(refused.output.find("The configuration wizard is open: \"" + file + "\" was not imported."),
                std::string::npos)
          << refused.output;
      EXPECT_EQ(plat::read_file(target), "<configuration>window</configuration>");
    }
  }
  ProgramResult done = Dorvane({"-c", file, "-f"});
  EXPECT_EQ(done.exitCode, 0) << done.output;
  EXPECT_EQ(plat::read_file(target), "<configuration>lab</configuration>");
}

TEST_F(CommandLineProcessTest, AConfigurationFolderOthersMayWriteIsRefused) {
  const std::string file = plat::join_path(plat::machine_dir(), "lab.xml");
  ASSERT_TRUE(plat::write_file_atomic(file, "<configuration>lab</configuration>"));
  const std::string config(GetConfigDir().utf8_str());
  ASSERT_TRUE(plat::make_dirs(config, 0755));
  const std::string target(GetDevCfgPath().utf8_str());
  const auto before = plat::read_file(target);
  ASSERT_EQ(::chmod(config.c_str(), 0777), 0);
  ProgramResult refused = Dorvane({"-c", file, "-f"});
  ASSERT_EQ(::chmod(config.c_str(), 0755), 0);
  EXPECT_EQ(refused.exitCode, plat::kUnusableMachineExit) << refused.output;
  EXPECT_NE(refused.output.find("The machine folder '" + config + "' cannot be used"), std::string::npos)
      << refused.output;
  EXPECT_EQ(plat::read_file(target), before) << "nothing imported into it";
}

}  // namespace
