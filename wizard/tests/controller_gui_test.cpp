// The server controller for real, with the toolkit's event loop: child
// commands started without a shell, their output read as it comes and their
// end reported; and the message dialog and wait box.
#include <gtest/gtest.h>
#include <signal.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>

#include <string>

#include "platform/files.h"
#include "platform/process.h"
#include "wizard/message_dialog.h"
#include "wizard/opc_handler.h"
#include "wizard/registry_key.h"
#include "wizard/tests/controller_fakes.h"
#include "wizard/tests/gui_support.h"
#include "wizard/tests/wizard_test_support.h"
#include "wizard/wait_box.h"

namespace {

using wiztest::PumpEvents;
using wiztest::PumpUntil;

// A working folder of its own (with a blank and a quote in its name, as a
// shell would split it) holding the programs the controller runs.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string base = plat::make_private_temp_dir("controller-");
    folder = plat::join_path(base, "Pelda OPC's bin");
    ASSERT_TRUE(plat::make_dirs(folder));
    previousDir = plat::current_dir();
    ASSERT_TRUE(plat::change_dir(folder));
    page.Bind(wxEVT_OPCHANDLER, [this](OPCHandlerEvent& event) { endEvents.push_back(event.GetId()); });
    handler.SetNotifyWindow(&page, 77);
  }
  void TearDown() override {
    plat::change_dir(previousDir);
    plat::remove_tree(plat::dir_of(folder));
  }
  void Script(const std::string& name, const std::string& body) {
    ASSERT_TRUE(plat::write_file_atomic(plat::join_path(folder, name), "#!/bin/sh\n" + body, 0755));
  }
  std::string Read(const std::string& name) const { return plat::read_file(plat::join_path(folder, name)).value_or(""); }
  bool WaitForEnd() {
    return PumpUntil([this] { return !endEvents.empty(); }, 20000) && !handler.IsChildRunning();
  }

  std::string folder;
  std::string previousDir;
  wxEvtHandler page;
  std::vector<int> endEvents;
  OPCHandler handler;
};

TEST_F(ControllerTest, NetGetsItsArgumentsAsAList) {
  Script("net", "for a in \"$@\"; do echo \"[$a]\"; done > args\n");
  EXPECT_TRUE(handler.NetStart());
  ASSERT_TRUE(WaitForEnd());
  EXPECT_EQ(Read("args"), "[start]\n[KelvaringPeldaOPCDriver]\n");
  EXPECT_EQ(endEvents, std::vector<int>{77});
  EXPECT_TRUE(handler.NetStop());
  ASSERT_TRUE(PumpUntil([this] { return endEvents.size() == 2; }, 20000));
  EXPECT_EQ(Read("args"), "[stop]\n[KelvaringPeldaOPCDriver]\n");
}

TEST_F(ControllerTest, AChattyChildIsReadAsItWrites) {
  // Far more than a pipe holds, on both streams: it ends only when read.
  Script("OutprocReg.bat", "head -c 3000000 /dev/zero\nhead -c 3000000 /dev/zero >&2\necho done > marker\n");
  handler.RegisterAsOutproc();
  EXPECT_TRUE(handler.IsChildRunning());
  ASSERT_TRUE(WaitForEnd());
  EXPECT_EQ(Read("marker"), "done\n");
}

// A command while a child runs waits for that child's end (its end event
// comes first), then runs.
TEST_F(ControllerTest, ACommandWhileAChildRunsWaitsForIt) {
  Script("ServiceReg.bat", "sleep 1\necho service >> ran\n");
  Script("OutprocReg.bat", "echo program >> ran\n");
  handler.RegisterAsService();
  handler.RegisterAsOutproc();
  EXPECT_EQ(endEvents, std::vector<int>{77}) << "the first script has ended";
  ASSERT_TRUE(PumpUntil([this] { return endEvents.size() == 2; }, 20000));
  EXPECT_EQ(Read("ran"), "service\nprogram\n");
}

TEST_F(ControllerTest, AChildStillRunningIsEndedWithTheController) {
  Script("ServiceReg.bat", "echo $$ > pid\nexec sleep 60\n");
  auto controller = std::make_unique<OPCHandler>();
  controller->RegisterAsService();
  ASSERT_TRUE(PumpUntil([this] { return !Read("pid").empty(); }));
  const std::uint32_t pid = std::stoul(Read("pid"));
  controller.reset();
  EXPECT_TRUE(PumpUntil([pid] { return !plat::process_running({pid, 0}) || ::kill(static_cast<pid_t>(pid), 0) != 0; }));
}

// ---- the message dialog and the wait box ----

TEST(MessageDialogTest, EscapeCancelsTheProgress) {
  auto* dialog = new MessageDialog(nullptr, wxID_ANY, "Progress");
  dialog->SetMessage("Reading the log ...");
  dialog->ShowGauge(true);
  dialog->SetRange(10);
  dialog->Show();
  ASSERT_TRUE(PumpUntil([] { return wiztest::StackPosition("Progress") >= 0; }));
  EXPECT_TRUE(dialog->SetProgress(1));
  dialog->Raise();
  dialog->SetFocus();
  PumpUntil([dialog] { return dialog->IsActive(); }, 3000);
  wxUIActionSimulator sim;
  sim.MouseMove(dialog->GetScreenRect().GetPosition() + wxPoint(10, 10));
  PumpEvents();
  sim.Char(WXK_ESCAPE);
  EXPECT_TRUE(PumpUntil([dialog] { return !dialog->SetProgress(2); }, 5000));
  EXPECT_TRUE(dialog->IsShown()) << "Escape cancels, the caller closes";
  dialog->Destroy();
  PumpEvents();
}

TEST(WaitBoxTest, TheBoxStandsWhileTheServerIsWaitedFor) {
  wiztest::PretendController controller;
  WaitBox::ShowWaitBox("Please wait ...", nullptr);
  ASSERT_NE(WaitBox::GetBox(), nullptr);
  EXPECT_TRUE(PumpUntil([] { return wiztest::StackPosition("...") >= 0; }));
  auto* text = dynamic_cast<wxStaticText*>(WaitBox::GetBox()->FindWindow(wxID_STATIC));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->GetLabel(), "Please wait ...");
  WaitBox::CloseWaitBox();
  EXPECT_EQ(WaitBox::GetBox(), nullptr);
  EXPECT_TRUE(PumpUntil([] { return wiztest::StackPosition("...") < 0; }));

  // No server program in the working folder: the start fails at once.
  wiztest::LogCapture log;
  EXPECT_FALSE(StartServerWithWaitBox());
  EXPECT_EQ(log.Texts(wxLOG_Error), std::vector<wxString>{"Could not start OPC server."});
  EXPECT_EQ(WaitBox::GetBox(), nullptr);
  EXPECT_TRUE(StopServerWithWaitBox()) << "nothing runs";
}

TEST(WaitBoxTest, AStopAndStartUnderAnOpenBoxKeepThatBox) {
  wiztest::PretendController controller;
  controller.server.running = true;
  WaitBox::ShowWaitBox("Please wait ...", nullptr);
  MessageDialog* outer = WaitBox::GetBox();
  ASSERT_NE(outer, nullptr);
  EXPECT_TRUE(StopServerWithWaitBox());
  EXPECT_EQ(WaitBox::GetBox(), outer);
  wiztest::LogCapture log;
  EXPECT_FALSE(StartServerWithWaitBox()) << "no server program in the working folder";
  EXPECT_EQ(WaitBox::GetBox(), outer);
  EXPECT_TRUE(outer->IsShown());
  WaitBox::CloseWaitBox();
  EXPECT_EQ(WaitBox::GetBox(), nullptr);
}

}  // namespace
