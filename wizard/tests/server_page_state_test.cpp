// The OPC server page's state without a window: what it shows for each run
// state and registration mode, the refresh against a pretend machine and the
// registry store, the program's Run entry when the registration leaves the
// program, and the registration switch that writes the kept DCOM values
// back once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "wizard/registry_backup.h"
#include "wizard/registry_key.h"
#include "wizard/server_page_state.h"
#include "wizard/tests/controller_fakes.h"

namespace {

// The registration keys the page state reads: class and AppID below HKEY_CLASSES_ROOT, and the
// service and Run keys below HKEY_LOCAL_MACHINE.
const char* const kClassKey = "CLSID\\{3F6A2C1E-9B47-4D85-A0C2-7E19D4B65F08}";
const char* const kAppIdKey = "AppID\\{3F6A2C1E-9B47-4D85-A0C2-7E19D4B65F08}";
const char* const kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\KelvaringPeldaOPCDriver";
const char* const kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// Records what the page would show.
class RecordedDisplay : public ServerPageDisplay {
 public:
  // Each Show call is recorded as a tagged string, so a test can check which parts were redrawn
  // and in what order.
  void ShowRunState(const RunStateLook& look) override { shown.push_back("state:" + look.text); }
  void ShowRegistrationMode(const RegistrationLook& look) override { shown.push_back("mode:" + look.modeText); }
  void ShowAutoStart(bool on) override { shown.push_back(on ? "auto:always" : "auto:request"); }

  std::vector<wxString> shown;
};

// Both modes get the class key and a service key with Start 3; only the Security subkey below the
// service differs between them here.
void RegisterAs(RegistrationMode mode) {
  ASSERT_TRUE(RegKey(plat::HKEY_CLASSES_ROOT, kClassKey).Create());
  RegKey service(plat::HKEY_LOCAL_MACHINE, kServiceKey);
  ASSERT_TRUE(service.Create());
  ASSERT_TRUE(service.SetNumber("Start", 3));
  const wxString security = wxString(kServiceKey) + "\\Security";
  if (mode == kRegisteredAsService) {
    ASSERT_TRUE(RegKey(plat::HKEY_LOCAL_MACHINE, security).Create());
  } else {
    // The result is not checked, so switching to the program works whether or not a Security key
    // exists.
    plat::RegDeleteTreeA(plat::HKEY_LOCAL_MACHINE, security.utf8_str());
  }
}

bool HasRunEntry() {
  RegKey run(plat::HKEY_LOCAL_MACHINE, kRunKey);
  // When the Run key cannot be opened, for example because it does not exist yet, this counts as
  // no entry.
  return run.Open(plat::KEY_QUERY_VALUE) && run.HasValue(kRunValueName);
}

std::optional<wxString> RunAs() {
  RegKey appId(plat::HKEY_CLASSES_ROOT, kAppIdKey);
  // An absent AppID key gives nullopt, which is kept apart from an empty RunAs.
  if (!appId.Open(plat::KEY_QUERY_VALUE)) return std::nullopt;
  return appId.QueryText("RunAs");
}

void SetRunAs(const wxString& value) {
  RegKey appId(plat::HKEY_CLASSES_ROOT, kAppIdKey);
  ASSERT_TRUE(appId.Create());
  ASSERT_TRUE(appId.SetText("RunAs", value));
}

// States other than running and stopped, here 0 and 3, fall back to the yellow unknown look, and
// the empty button label means unchanged.
TEST(ServerPageLooks, RunStatesAndRegistrationModes) {
  struct RunCase {
    int state;
    const char* text;
    wxColour colour;
    const char* button;  // "": unchanged
  } runCases[] = {
      {kServerRunning, " running ", wxColour(0, 255, 0), "Stop"},
      {kServerStopped, " stopped ", wxColour(255, 0, 0), "Start"},
      {0, " unknown ", wxColour(255, 255, 0), ""},
      {3, " unknown ", wxColour(255, 255, 0), ""},
  };
  for (const RunCase& c : runCases) {
    const RunStateLook look = LookOfRunState(c.state);
    EXPECT_EQ(look.text, c.text) << c.state;
    EXPECT_EQ(look.colour, c.colour) << c.state;
    EXPECT_EQ(look.buttonLabel, c.button) << c.state;
  }
  struct ModeCase {
    int mode;
    const char* text;
    const char* button;
  } modeCases[] = {
      {kNotRegistered, "Unknown", "Register as Outproc"},
      {kRegisteredAsProgram, "Outproc", "Register as Service"},
      {kRegisteredAsService, "Service", "Register as Outproc"},
      {7, "Unknown", "Register as Outproc"},
  };
  // Every mode other than the program's, including unknown values such as 7, offers registering as
  // Outproc; only the program's offers Service.
  for (const ModeCase& c : modeCases) {
    const RegistrationLook look = LookOfRegistrationMode(c.mode);
    EXPECT_EQ(look.modeText, c.text) << c.mode;
    EXPECT_EQ(look.buttonLabel, c.button) << c.mode;
  }
}

class ServerPageStateTest : public ::testing::Test {
 protected:
  // Each test works in its own temporary folder that holds empty scripts with mode 0755, because
  // the state starts them from the working folder.
  void SetUp() override {
    m_previousDir = plat::current_dir();
    folder = plat::make_private_temp_dir("server-page-");
    ASSERT_TRUE(plat::change_dir(folder));
    for (const char* script : {"ServiceReg.bat", "OutprocReg.bat"}) {
      ASSERT_TRUE(plat::write_file_atomic(plat::join_path(folder, script), "", 0755));
    }
    // The handler's child-end event is routed to OnChildEnded, as the page window would do, so
    // each EndChild reaches the state.
    page.Bind(wxEVT_OPCHANDLER, [this](OPCHandlerEvent&) { state.OnChildEnded(); });
    controller.handler.SetNotifyWindow(&page, 7);
  }
  void TearDown() override {
    // The previous working folder is restored before the temporary folder is removed.
    plat::change_dir(m_previousDir);
    plat::remove_tree(folder);
  }

  // The child command the controller holds has ended.
  void EndChild() {
    ASSERT_TRUE(controller.handler.IsChildRunning());
    // Reports the child's termination to the handler with pid and status 0, which raises the event
    // bound in SetUp.
    controller.handler.OnProcessTerminated(0, 0);
  }
  wxString LastChild() const {
    // The program of the last child the pretend server started, or empty if none was started.
    return controller.server.children.empty() ? wxString() : controller.server.children.back().at(0);
  }

  std::string folder;
  wiztest::PretendController controller;
  RecordedDisplay display;
  ServerPageState state{display};
  wxEvtHandler page;

 private:
  std::string m_previousDir;
};

TEST_F(ServerPageStateTest, RefreshShowsOnlyWhatChanged) {
  // Before the first Refresh the shown run state is 0, which matches no real state.
  EXPECT_EQ(state.GetShownRunState(), 0);
  state.Refresh();
  EXPECT_EQ(display.shown, (std::vector<wxString>{"state: stopped "})) << "unregistered: mode 0 and no automatic "
                                                                           "start are already shown";
  RegisterAs(kRegisteredAsProgram);
  ASSERT_TRUE(controller.handler.SetAutoStart(true));
  // The pretend server now reports running, so this Refresh changes all three parts.
  controller.server.running = true;
  display.shown.clear();
  state.Refresh();
  EXPECT_EQ(display.shown, (std::vector<wxString>{"state: running ", "mode:Outproc", "auto:always"}));
  EXPECT_EQ(state.GetShownRunState(), kServerRunning);
  EXPECT_EQ(state.GetShownRegistrationMode(), kRegisteredAsProgram);
  EXPECT_TRUE(state.GetShownAutoStart());
  display.shown.clear();
  // A Refresh with nothing changed redraws nothing.
  state.Refresh();
  EXPECT_TRUE(display.shown.empty());
}

TEST_F(ServerPageStateTest, TheRunEntryGoesWhenTheProgramBecomesTheService) {
  RegisterAs(kRegisteredAsProgram);
  ASSERT_TRUE(controller.handler.SetRunKeyAutoStart(true));
  state.Refresh();
  ASSERT_TRUE(HasRunEntry());
  // Once Refresh sees the service mode, it removes the program's Run entry and shows automatic
  // start as off.
  RegisterAs(kRegisteredAsService);
  state.Refresh();
  EXPECT_FALSE(HasRunEntry());
  EXPECT_EQ(state.GetShownRegistrationMode(), kRegisteredAsService);
  EXPECT_FALSE(state.GetShownAutoStart());

  // From the service back to the program a Run entry stays.
  ASSERT_TRUE(controller.handler.SetRunKeyAutoStart(true));
  // The Run entry is removed only on the change from program to service, not on the way back.
  RegisterAs(kRegisteredAsProgram);
  state.Refresh();
  EXPECT_TRUE(HasRunEntry());
}

TEST_F(ServerPageStateTest, TheRadiosShowTheOutcomeOfTheRequest) {
  state.RequestAutoStart(true);  // fails: not registered
  EXPECT_FALSE(state.GetShownAutoStart());
  RegisterAs(kRegisteredAsService);
  // Once registered as a service, the request reaches the handler and the radios show its success.
  state.RequestAutoStart(true);
  EXPECT_TRUE(state.GetShownAutoStart());
  EXPECT_TRUE(controller.handler.IsAutoStart());
  state.RequestAutoStart(false);
  EXPECT_FALSE(state.GetShownAutoStart());
  // Each request shows its outcome, also when it is what was shown.
  EXPECT_EQ(display.shown, (std::vector<wxString>{"auto:request", "auto:always", "auto:request"}));
}

TEST_F(ServerPageStateTest, ASwitchWritesTheKeptDcomValuesBackOnce) {
  // Whether the polling has shown the new mode before the script ended
  // makes no difference.
  for (const bool refreshedFirst : {false, true}) {
    SCOPED_TRACE(refreshedFirst ? "refreshed before the end" : "ended before a refresh");
    RegisterAs(kRegisteredAsProgram);
    // This is the value the switch must keep across the script's rewrite of the AppID.
    SetRunAs("Interactive User");
    state.Refresh();
    ASSERT_EQ(state.GetShownRegistrationMode(), kRegisteredAsProgram);

    // The switch keeps the DCOM values, starts the script for the other mode and marks itself
    // pending.
    state.SwitchRegistration();
    EXPECT_EQ(LastChild(), wxString::FromUTF8(plat::join_path(folder, "ServiceReg.bat")));
    EXPECT_TRUE(state.IsSwitchPending());
    // The script registers the service and rewrites the AppID.
    RegisterAs(kRegisteredAsService);
    SetRunAs("");
    if (refreshedFirst) {
      state.Refresh();
      ASSERT_EQ(state.GetShownRegistrationMode(), kRegisteredAsService);
    }
    // When the child ends, the pending switch is resolved and RunAs is written back, whether or
    // not Refresh has already shown the new mode.
    EndChild();
    EXPECT_FALSE(state.IsSwitchPending());
    EXPECT_EQ(RunAs(), wxString("Interactive User"));

    // A later child command finds nothing pending.
    SetRunAs("Someone");
    // NetStart starts another child, and its end must not write back the earlier value.
    controller.handler.NetStart();
    EndChild();
    EXPECT_EQ(RunAs(), wxString("Someone"));

    // Back to the program for the next round.
    state.Refresh();
    // Refresh first, so the switch starts from the shown service mode and picks the Outproc
    // script.
    state.SwitchRegistration();
    EXPECT_EQ(LastChild(), wxString::FromUTF8(plat::join_path(folder, "OutprocReg.bat")));
    RegisterAs(kRegisteredAsProgram);
    EndChild();
    EXPECT_FALSE(state.IsSwitchPending());
    // The value kept is the one current at the second switch, so Someone stays.
    EXPECT_EQ(RunAs(), wxString("Someone"));
  }
}

// While the mode is unchanged after the script, nothing is written back and the switch stays
// pending; a later child end that finds the new mode completes it.
TEST_F(ServerPageStateTest, ASwitchWhoseScriptChangedNothingStaysPending) {
  RegisterAs(kRegisteredAsProgram);
  SetRunAs("Interactive User");
  state.Refresh();
  state.SwitchRegistration();
  SetRunAs("");
  EndChild();  // the mode is still the program's
  EXPECT_TRUE(state.IsSwitchPending());
  EXPECT_EQ(RunAs(), wxString(""));
  RegisterAs(kRegisteredAsService);
  // NetStop only provides another child end; the pending switch, not the command, writes RunAs
  // back.
  controller.handler.NetStop();
  EndChild();
  EXPECT_FALSE(state.IsSwitchPending());
  EXPECT_EQ(RunAs(), wxString("Interactive User"));
}

}  // namespace
