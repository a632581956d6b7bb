// The "Test" of the OPC server page against registrations and scripted
// server objects: each failure in one error box with the client's message
// as the reason, and COM, the host and the server object released whatever
// happened; the dialog's texts, as they came, for a server in an unknown
// state; the wait box over a server slow to answer.
#include <gtest/gtest.h>
#include <wx/timer.h>

#include <optional>

#include "platform/com.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "testsupport/eventually.h"
#include "wizard/message_dialog.h"
#include "wizard/opc_da_status.h"
#include "wizard/tests/scripted_opc_server.h"
#include "wizard/tests/status_dialog_recorder.h"
#include "wizard/tests/wizard_test_support.h"
#include "wizard/wait_box.h"

namespace {

using namespace plat;
using wiztest::OpcServerScript;
using wiztest::ScriptedOpcServer;

// Class ID of this file's registrations, removed by SetUp and TearDown around each test.
const CLSID kServerClsid = {0x3F6A2C1E, 0x9B47, 0x4D85, {0xA0, 0xC2, 0x7E, 0x19, 0xD4, 0xB6, 0x5F, 0x08}};
const char kServerProgId[] = "Kelvaring.PeldaOPCDriver.DA.1";

class OPCDAStatusTest : public ::testing::Test {
 protected:
  void SetUp() override { wiztest::RemoveClassRegistration(kServerProgId, kServerClsid); }
  void TearDown() override { wiztest::RemoveClassRegistration(kServerProgId, kServerClsid); }

  // COM is back to uninitialised on this thread.
  static bool ComBalanced() {
    const HRESULT first = CoInitialize(nullptr);
    CoUninitialize();
    return first == S_OK;
  }
};

// Each case fails at a different step; whatever the step, the expected result is one error box, no
// status dialog, COM as before and the scripted server fully released.
TEST_F(OPCDAStatusTest, EachFailureIsOneErrorBoxAndEverythingIsReleased) {
  // Each box text is a fixed lead followed by the client's exception message in single quotes.
  const wxString notConnected = "Could not connect to OPC DA server.\n\nReason:\n";
  const wxString noStatus = "Could not obtain the OPC server status.\n\nReason:\n";
  OpcServerScript noBrowsing;
  noBrowsing.queryInterface[guid_to_string(IID_IOPCBrowseServerAddressSpace)] = E_NOINTERFACE;
  OpcServerScript statusFails;
  statusFails.getStatus = E_FAIL;
  struct Case {
    const char* name;
    bool progId;
    bool missingProgram;
    std::optional<OpcServerScript> server;
    wxString box;
  } const cases[] = {
      {"not registered", false, false, std::nullopt, notConnected + "'Failed to convert progID to class ID'"},
      {"program missing", true, true, std::nullopt, notConnected + "'Failed get Class factory'"},
      {"an interface missing", true, false, noBrowsing,
       notConnected + "'Failed to obtain IID_IOPCBrowseServerAddressSpace interface'"},
      {"GetStatus failing", true, false, statusFails, noStatus + "'Failed to get status'"},
  };
  // Registrations are cleared per case, so each case builds exactly the failure it names.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wiztest::RemoveClassRegistration(kServerProgId, kServerClsid);
    if (c.progId) wiztest::RegisterProgId(kServerProgId, kServerClsid);
    if (c.missingProgram) {
      // A registered program with no file behind it, so launching the class fails.
      wiztest::RegisterLocalServer(kServerClsid, join_path(machine_dir(), "nowhere/Ombrix.exe"));
    }
    std::optional<ScriptedOpcServer> server;
    if (c.server) {
      ASSERT_TRUE(server.emplace(kServerClsid, *c.server).registered());
    }
    wiztest::PromptRecorder boxes;
    wiztest::StatusDialogRecorder dialogs;

    ShowOPCDAStatus(nullptr);

    // Exactly one box with an OK button and an error icon, and dialogs.shown stays empty, so no
    // status dialog follows the error.
    ASSERT_EQ(boxes.calls.size(), 1u);
    EXPECT_EQ(boxes.calls[0].message, c.box);
    EXPECT_EQ(boxes.calls[0].caption, "Info");
    EXPECT_EQ(boxes.calls[0].style, wxOK | wxICON_ERROR);
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_TRUE(ComBalanced());
    if (server) {
      EXPECT_TRUE(testfix::eventually([&] { return server->connectionsOpen() == 0; })) << "all released";
    }
  }
}

TEST_F(OPCDAStatusTest, AServerInAnUnknownStateIsShownSoAndReleased) {
  wiztest::RegisterProgId(kServerProgId, kServerClsid);
  OpcServerScript script;
  script.status.serverState = 9;
  script.status.majorVersion = 2;
  script.status.minorVersion = 0x0A03;
  script.status.buildNumber = 7;
  // The ampersand and the non-ASCII letter must reach the dialog unchanged; the expected text is
  // built with FromUTF8 because the literal's bytes are UTF-8.
  script.status.vendorInfo = "Kelvaring & Söhne Wägetechnik";
  ScriptedOpcServer server(kServerClsid, script);
  ASSERT_TRUE(server.registered());
  wiztest::PromptRecorder boxes;
  wiztest::StatusDialogRecorder dialogs;

  ShowOPCDAStatus(nullptr);

  EXPECT_TRUE(boxes.calls.empty());
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].serverState, "UNKNOWN");
  EXPECT_EQ(dialogs.shown[0].vendorInfo, wxString::FromUTF8("Kelvaring & Söhne Wägetechnik"));
  EXPECT_EQ(dialogs.shown[0].version, "2.10.3.7");
  EXPECT_TRUE(ComBalanced());
  // The server object is released on success too.
  EXPECT_TRUE(testfix::eventually([&] { return server.connectionsOpen() == 0; })) << "all released";
}

// A server slow to answer: the wait box shows and the events run until the
// status comes.
TEST_F(OPCDAStatusTest, ASlowServerIsWaitedForUnderTheWaitBox) {
  wiztest::RegisterProgId(kServerProgId, kServerClsid);
  OpcServerScript script;
  // The status answer is delayed 1500 ms, well past the 300 ms timer below.
  script.getStatusDelayMs = 1500;
  script.status.vendorInfo = "slow";
  ScriptedOpcServer server(kServerClsid, script);
  ASSERT_TRUE(server.registered());
  wiztest::PromptRecorder boxes;
  wiztest::StatusDialogRecorder dialogs;
  bool waitBoxSeen = false;
  wxTimer during;
  // The timer can fire only if events are handled during the wait; it records whether the wait box
  // exists and is shown at that moment.
  during.Bind(wxEVT_TIMER, [&waitBoxSeen](wxTimerEvent&) {
    waitBoxSeen = WaitBox::GetBox() && WaitBox::GetBox()->IsShown();
  });
  during.StartOnce(300);

  ShowOPCDAStatus(nullptr);

  EXPECT_TRUE(waitBoxSeen) << "events ran while the status was awaited";
  // Once the call returns, the wait box no longer exists.
  EXPECT_EQ(WaitBox::GetBox(), nullptr);
  EXPECT_TRUE(boxes.calls.empty());
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].vendorInfo, "slow");
  // COM is left as it was, even after a wait that handled events.
  EXPECT_TRUE(ComBalanced());
}

}  // namespace
