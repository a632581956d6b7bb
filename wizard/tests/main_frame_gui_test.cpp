// The main window on a virtual display, started as the wizard starts it:
// its menus, pages and status bar, the viewers its menu opens, and what it
// does with the server when it closes (the staged server restarted after a
// change, a server started for a test stopped).
#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/log.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/menu.h>
#include <wx/statbmp.h>
#include <wx/statusbr.h>
#include <wx/testing.h>
#include <wx/timer.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "testsupport/reserved_port.h"
#include "wizard/about_dialog.h"
#include "wizard/app.h"
#include "wizard/app_paths.h"
#include "wizard/close_decision.h"
#include "wizard/devices_panel.h"
#include "wizard/hyperlink_bitmap.h"
#include "wizard/main_frame.h"
#include "wizard/opc_handler.h"
#include "wizard/opc_server_panel.h"
#include "wizard/prompt.h"
#include "wizard/safe_yield.h"
#include "wizard/text_log_dlg.h"
#include "wizard/version_info_dlg.h"
#include "wizard/tests/controller_fakes.h"
#include "wizard/tests/gui_support.h"
#include "wizard/tests/staged_installation.h"
#include "wizard/tests/wizard_test_support.h"

namespace {

using wiztest::kServerWaitMs;
using wiztest::PumpUntil;

const std::string kDorvane = wiztest::StagedProgram("Dorvane.exe");

// The newest main window.
MainFrame* NewestFrame() {
  for (auto node = wxTopLevelWindows.GetLast(); node; node = node->GetPrevious()) {
    if (auto* frame = dynamic_cast<MainFrame*>(node->GetData())) return frame;
  }
  return nullptr;
}

bool IsTopLevel(wxWindow* window) { return wxTopLevelWindows.Find(window) != nullptr; }

// The static texts below `window`, in tree order.
void CollectLabels(wxWindow* window, std::vector<wxString>& labels) {
  for (wxWindow* child : window->GetChildren()) {
    if (auto* text = dynamic_cast<wxStaticText*>(child)) labels.push_back(text->GetLabel());
    CollectLabels(child, labels);
  }
}

// Runs the menu command `id` of `frame`.
void RunMenuCommand(MainFrame* frame, int id) {
  wxCommandEvent command(wxEVT_MENU, id);
  command.SetEventObject(frame);
  frame->ProcessWindowEvent(command);
}

class MainFrameTest : public ::testing::Test {
 public:
  void SetUp() override { previousDir = plat::current_dir(); }
  void TearDown() override {
    if (frame && IsTopLevel(frame)) frame->Destroy();
    wiztest::PumpEvents();
    wxGetApp().m_serverStartedForTest = false;
    plat::change_dir(previousDir);
  }

  // The wizard started as installed at `program`; its main window.
  MainFrame* Start(const std::string& program = kDorvane) {
    EXPECT_TRUE(wiztest::StartApp(program));
    frame = NewestFrame();
    EXPECT_TRUE(frame && PumpUntil([this] { return frame->IsShownOnScreen(); }));
    return frame;
  }

  std::string previousDir;
  MainFrame* frame = nullptr;
};

TEST_F(MainFrameTest, MenusPagesBannerAndStatusBar) {
  wiztest::PromptRecorder prompts;
  ASSERT_NE(Start(), nullptr);

  wxMenuBar* menus = frame->GetMenuBar();
  ASSERT_EQ(menus->GetMenuCount(), 3u);
  const std::vector<std::pair<wxString, std::vector<std::pair<int, wxString>>>> expected = {
      {"&File", {{wxID_EXIT, "&Quit"}}},
      {"&View", {{10001, "&Version Info"}, {10005, "&Server Log"}}},
      {"&Help", {{10013, "Info"}}},
  };
  for (std::size_t m = 0; m < expected.size(); ++m) {
    EXPECT_EQ(menus->GetMenuLabel(m), expected[m].first);
    wxMenu* menu = menus->GetMenu(m);
    ASSERT_EQ(menu->GetMenuItemCount(), expected[m].second.size());
    for (std::size_t i = 0; i < expected[m].second.size(); ++i) {
      wxMenuItem* item = menu->FindItemByPosition(i);
      EXPECT_EQ(item->GetId(), expected[m].second[i].first);
      EXPECT_EQ(item->GetItemLabel(), expected[m].second[i].second);
    }
  }
  EXPECT_EQ(wxID_EXIT, 5006);

  wxNotebook* notebook = dynamic_cast<wxNotebook*>(frame->FindWindow(10003));
  ASSERT_NE(notebook, nullptr);
  ASSERT_EQ(notebook->GetPageCount(), 2u);
  EXPECT_EQ(notebook->GetPage(0)->GetId(), 10004);
  EXPECT_EQ(notebook->GetPageText(0), "OPC Server");
  EXPECT_NE(dynamic_cast<OPCServerPanel*>(notebook->GetPage(0)), nullptr);
  EXPECT_EQ(notebook->GetPage(1)->GetId(), 10008);
  EXPECT_EQ(notebook->GetPageText(1), "Devices");
  EXPECT_NE(dynamic_cast<DevicesPanel*>(notebook->GetPage(1)), nullptr);
  EXPECT_EQ(notebook->GetSelection(), 0);

  auto* banner = dynamic_cast<wxStaticBitmap*>(frame->FindWindow("staticBitmap"));
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->GetBitmap().GetSize(), wxSize(164, 314));
  EXPECT_FALSE(MainFrame::GetBitmapResource("resource/other.xpm").IsOk());
  EXPECT_TRUE(frame->GetIcon().IsOk());

  wxStatusBar* status = frame->GetStatusBar();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->GetId(), 10002);
  EXPECT_EQ(status->GetFieldsCount(), 1);
  EXPECT_EQ(status->GetStatusText(), "");
  EXPECT_TRUE(prompts.calls.empty());
}

TEST_F(MainFrameTest, TheServerPagePollsOnlyWhileItIsTheSelectedPageOfTheShownWindow) {
  wiztest::PromptRecorder prompts;
  ASSERT_NE(Start(), nullptr);
  OPCServerPanel* page = frame->GetOPCServerPage();
  EXPECT_TRUE(page->IsRefreshing());
  frame->GetNotebook()->SetSelection(1);
  EXPECT_FALSE(page->IsRefreshing());
  frame->GetNotebook()->SetSelection(0);
  EXPECT_TRUE(page->IsRefreshing());
  frame->Show(false);
  EXPECT_FALSE(page->IsRefreshing());
  frame->Show(true);
  EXPECT_TRUE(page->IsRefreshing());
  frame->Close();
  EXPECT_FALSE(page->IsRefreshing()) << "closing stops it";
}

// What the log viewer held when it was shown.
struct LogViewerSeen {
  int id = 0;
  wxString title;
  wxSize size;
  wxString text;
  bool readOnly = false;
};

class ExpectLogViewer : public wxExpectModalBase<TextLogDlg> {
 public:
  explicit ExpectLogViewer(LogViewerSeen* seen) : m_seen(seen) {}

 protected:
  int OnInvoked(TextLogDlg* viewer) const override {
    EXPECT_TRUE(PumpUntil([viewer] { return !viewer->IsLoading(); }));
    *m_seen = {viewer->GetId(), viewer->GetTitle(), viewer->GetSize(), viewer->GetTextCtrl()->GetText(),
               viewer->GetTextCtrl()->GetReadOnly()};
    return wxID_OK;
  }

 private:
  LogViewerSeen* m_seen;
};

TEST_F(MainFrameTest, ServerLogShowsTheTraceFilesOfTheConfigurationFolderJoined) {
  ASSERT_NE(Start(), nullptr);
  const std::string dir = wiztest::ConfigFolder();
  ASSERT_TRUE(plat::write_file_atomic(dir + "/KvrOPC2.trc", "second\n"));
  ASSERT_TRUE(plat::write_file_atomic(dir + "/KvrOPC1.trc", "first\n"));
  ASSERT_TRUE(plat::write_file_atomic(dir + "/Old.TRC", "old\n"));
  ASSERT_TRUE(plat::write_file_atomic(dir + "/notes.txt", "not a trace\n"));
  ASSERT_TRUE(plat::make_dirs(dir + "/folder.trc"));

  LogViewerSeen seen;
  wxTEST_DIALOG(RunMenuCommand(frame, ID_MAINFRAME_SERVER_LOG), ExpectLogViewer(&seen));
  EXPECT_EQ(seen.id, 10046);
  EXPECT_EQ(seen.title, "Server Log");
  EXPECT_EQ(seen.size, wxSize(800, 600));
  EXPECT_EQ(seen.text, "first\nsecond\nold\n");
  EXPECT_TRUE(seen.readOnly);

  // A folder that is none shows no viewer (wxTEST_DIALOG fails on a box it
  // did not expect, and on one that does not come).
  wiztest::LogCapture log;
  frame->ShowLogFiles("Server Log", wxString::FromUTF8(dir + "/missing"), "*.trc");
  EXPECT_EQ(log.Texts(wxLOG_Error).size(), 1u);
}

class ExpectVersionList : public wxExpectModalBase<VersionInfoDlg> {
 public:
  ExpectVersionList(std::vector<std::pair<wxString, wxString>>* rows, wxString* title)
      : m_rows(rows), m_title(title) {}

 protected:
  int OnInvoked(VersionInfoDlg* dialog) const override {
    EXPECT_EQ(dialog->GetId(), 10040);
    *m_title = dialog->GetTitle();
    wxListCtrl* list = dialog->GetList();
    for (long i = 0; i < list->GetItemCount(); ++i) m_rows->emplace_back(list->GetItemText(i, 0), list->GetItemText(i, 1));
    return wxID_OK;
  }

 private:
  std::vector<std::pair<wxString, wxString>>* m_rows;
  wxString* m_title;
};

TEST_F(MainFrameTest, VersionInfoListsTheStagedDeliverablesButNotTheWizard) {
  ASSERT_NE(Start(), nullptr);
  std::vector<std::pair<wxString, wxString>> rows;
  wxString title;
  wxTEST_DIALOG(RunMenuCommand(frame, ID_MAINFRAME_VERSION_INFO), ExpectVersionList(&rows, &title));
  EXPECT_EQ(title, "Version Info");
  const std::vector<std::pair<wxString, wxString>> expected = {{"Ombrix.exe", "1.5.1.485"},
                                                               {"OmbrixService.exe", "1.5.1.485"},
                                                               {"Qtavlink.dll", "4.0.7.1"},
                                                               {"Tlqlink.dll", "3.6.2.4"}};
  EXPECT_EQ(rows, expected);
}

class ExpectAboutBox : public wxExpectModalBase<AboutDialog> {
 public:
  ExpectAboutBox(wxString* title, std::vector<wxString>* labels, wxString* logoTip, wxString* link)
      : m_title(title), m_labels(labels), m_logoTip(logoTip), m_link(link) {}

 protected:
  int OnInvoked(AboutDialog* about) const override {
    *m_title = about->GetTitle();
    CollectLabels(about, *m_labels);
    *m_logoTip = about->GetLogo()->IsShown() ? about->GetLogo()->GetToolTipText() : "";
    *m_link = about->GetWebLink()->IsShown() ? about->GetWebLink()->GetURL() : "";
    return wxID_OK;
  }

 private:
  wxString* m_title;
  std::vector<wxString>* m_labels;
  wxString* m_logoTip;
  wxString* m_link;
};

TEST_F(MainFrameTest, InfoShowsTheAboutBox) {
  ASSERT_NE(Start(), nullptr);
  wxString title, logoTip, link;
  std::vector<wxString> labels;
  wxTEST_DIALOG(RunMenuCommand(frame, ID_MAINFRAME_INFO), ExpectAboutBox(&title, &labels, &logoTip, &link));
  EXPECT_EQ(title, "Info about Dorvane");
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Dorvane"), labels.end());
  EXPECT_NE(std::find(labels.begin(), labels.end(), "1.2.3.666"), labels.end());
  EXPECT_EQ(logoTip, "Click to visit http://www.kelvaring.com");
  EXPECT_EQ(link, "http://www.kelvaring.com");
}

// Quits without a change while a pretend server runs (no automatic start):
// never a question; the server stays unless the wizard started it for the
// connection test.
void QuitWithoutAChange(MainFrameTest& test, bool startedForTest) {
  wiztest::WriteConfiguration();
  wiztest::PretendController controller;
  controller.server.running = true;
  wiztest::PromptRecorder prompts;
  ASSERT_NE(test.Start(), nullptr);
  wxGetApp().m_serverStartedForTest = startedForTest;
  RunMenuCommand(test.frame, wxID_EXIT);
  EXPECT_TRUE(PumpUntil([&test] { return !IsTopLevel(test.frame); }));
  EXPECT_TRUE(prompts.calls.empty());
  EXPECT_EQ(controller.server.running, !startedForTest);
  EXPECT_EQ(controller.server.terminated.size(), startedForTest ? 1u : 0u);
}

TEST_F(MainFrameTest, QuitWithoutAChangeNeverAsksAndLeavesTheServerRunning) { QuitWithoutAChange(*this, false); }

TEST_F(MainFrameTest, AServerStartedForTheConnectionTestIsStoppedAtClose) { QuitWithoutAChange(*this, true); }

// The terminate signal (as the system sends it at its end) while the Edit
// dialog is open: the dialog ends as cancelled, then the window closes; no
// window is destroyed under the running dialog, and the file keeps the device.
TEST_F(MainFrameTest, AQuitSignalUnderTheEditDialogCancelsItThenCloses) {
  wiztest::WriteConfiguration({{"Lab 1", "qTAV", "COM1", "/b 9600", "", "true"}});
  const std::optional<std::string> saved = plat::read_file(std::string(GetDevCfgPath().utf8_str()));
  wiztest::PromptRecorder prompts;
  ASSERT_NE(Start(), nullptr);
  frame->GetNotebook()->SetSelection(1);
  frame->GetDevicesPage()->GetList()->Select(0);

  wxString dialogTitle;
  wxTimer signalTimer;
  signalTimer.Bind(wxEVT_TIMER, [&dialogTitle](wxTimerEvent&) {
    for (wxWindow* window : wxTopLevelWindows) {
      if (auto* dialog = dynamic_cast<wxDialog*>(window); dialog && dialog->IsModal()) dialogTitle = dialog->GetTitle();
    }
    ::raise(SIGTERM);
  });
  signalTimer.StartOnce(500);
  wxCommandEvent edit(wxEVT_BUTTON, ID_DEVICES_EDIT);
  frame->GetDevicesPage()->GetEventHandler()->ProcessEvent(edit);  // returns once the dialog has ended

  EXPECT_EQ(dialogTitle, "Edit Device");
  EXPECT_TRUE(PumpUntil([this] { return !IsTopLevel(frame); }));
  EXPECT_TRUE(prompts.calls.empty());
  EXPECT_EQ(plat::read_file(std::string(GetDevCfgPath().utf8_str())), saved);
}

// Answers every message box from a real modal box (the toolkit's generic
// message box, which nothing but its user ends): the terminate signal comes
// while it is open, then the answer. Records the captions asked.
class AnswerAfterTheQuitSignal {
 public:
  explicit AnswerAfterTheQuitSignal(int answer) {
    m_previous = SetPromptFunction([this, answer](wxWindow* parent, const wxString& message,
                                                  const wxString& caption, long style) {
      captions.push_back(caption);
      wxGenericMessageDialog box(parent, message, caption, style);
      wxTimer signal;
      signal.Bind(wxEVT_TIMER, [](wxTimerEvent&) { ::raise(SIGTERM); });
      signal.StartOnce(200);
      wxTimer user;
      user.Bind(wxEVT_TIMER, [&box, answer](wxTimerEvent&) { box.EndModal(answer == wxYES ? wxID_YES : wxID_NO); });
      user.StartOnce(700);
      return box.ShowModal() == wxID_YES ? wxYES : wxNO;
    });
  }
  ~AnswerAfterTheQuitSignal() { SetPromptFunction(std::move(m_previous)); }
  AnswerAfterTheQuitSignal(const AnswerAfterTheQuitSignal&) = delete;
  AnswerAfterTheQuitSignal& operator=(const AnswerAfterTheQuitSignal&) = delete;

  std::vector<wxString> captions;

 private:
  PromptFunction m_previous;
};

// The terminate signal while the Delete question is open, then Yes: the
// deletion (and the wait box after it) runs to its end, is written, and
// only then the window closes.
TEST_F(MainFrameTest, AQuitSignalUnderTheDeleteQuestionDeletesThenCloses) {
  wiztest::WriteConfiguration({{"Lab 1", "qTAV", "COM1", "/b 9600", "", "true"},
                               {"Lab 2", "qTAV", "COM2", "/b 9600", "", "true"}});
  AnswerAfterTheQuitSignal user(wxYES);
  ASSERT_NE(Start(), nullptr);
  frame->GetNotebook()->SetSelection(1);
  frame->GetDevicesPage()->GetList()->Select(1);
  wxCommandEvent remove(wxEVT_BUTTON, ID_DEVICES_DELETE);
  frame->GetDevicesPage()->GetEventHandler()->ProcessEvent(remove);

  EXPECT_TRUE(PumpUntil([this] { return !IsTopLevel(frame); }));
  EXPECT_EQ(user.captions, std::vector<wxString>{"Confirm to delete devices"});
  const std::string file = plat::read_file(std::string(GetDevCfgPath().utf8_str())).value_or("");
  EXPECT_NE(file.find("Lab 1"), std::string::npos);
  EXPECT_EQ(file.find("Lab 2"), std::string::npos) << "the confirmed deletion is written";
}

// The terminate signal while the close question is open, then Yes: the
// server is stopped once and the question asked once.
TEST_F(MainFrameTest, AQuitSignalUnderTheCloseQuestionAsksItOnce) {
  wiztest::WriteConfiguration({{"Lab 1", "qTAV", "COM1", "/b 9600", "", "true"}});
  wiztest::PretendController controller;
  controller.server.running = true;
  AnswerAfterTheQuitSignal user(wxYES);
  ASSERT_NE(Start(), nullptr);
  wxGetApp().GetDeviceConfig().SetModified();
  frame->Close();  // the close box

  EXPECT_TRUE(PumpUntil([this] { return !IsTopLevel(frame); }));
  EXPECT_EQ(user.captions, std::vector<wxString>{"Warning"});
  EXPECT_EQ(controller.server.terminated.size(), 1u);
}

// Records each modal dialog shown while it lives, and ends it at once.
class ModalRecorder : public wxModalDialogHook {
 public:
  ModalRecorder() { Register(); }
  ~ModalRecorder() override { Unregister(); }
  std::vector<wxString> titles;

 protected:
  int Enter(wxDialog* dialog) override {
    titles.push_back(dialog->GetTitle());
    return wxID_OK;
  }
  void Exit(wxDialog*) override {}
};

// A server start that never completes, and the terminate signal under its
// wait box: the wait runs to its end (its failure reported), then the
// window closes; nothing is destroyed under the wait box. With the
// toolkit's message-box log the failure, reported after the signal, goes to
// the standard error output: no box keeps the wizard from ending.
void QuitUnderTheWaitBox(MainFrameTest& test, bool boxLog) {
  class HangingStart : public wiztest::PretendMachine {
   public:
    using PretendMachine::PretendMachine;
    bool StartDetached(const wxString&) override { return true; }  // the server never shows
    void YieldEvents() override { YieldWithInputBlocked(); }
    void SleepMs(unsigned ms) override {
      plat::sleep_ms(ms);
      PretendMachine::SleepMs(ms);
    }
  };
  wiztest::WriteConfiguration();
  wiztest::PretendServer server;
  OPCHandler handler(std::make_unique<HangingStart>(server));
  OPCHandler* const previous = std::exchange(g_opcHandler, &handler);
  std::optional<wiztest::LogCapture> log;
  wxLog* const previousLog = boxLog ? wxLog::SetActiveTarget(new wxLogGui) : nullptr;
  if (!boxLog) log.emplace();
  wiztest::PromptRecorder prompts;
  ModalRecorder modals;
  ASSERT_NE(test.Start(), nullptr);
  wxTimer signal;
  signal.Bind(wxEVT_TIMER, [](wxTimerEvent&) { ::raise(SIGTERM); });
  signal.StartOnce(500);
  wxCommandEvent start(wxEVT_BUTTON, ID_OPCSERVERPANEL_STARTSTOP);
  test.frame->GetOPCServerPage()->GetEventHandler()->ProcessEvent(start);  // returns after the wait

  EXPECT_TRUE(PumpUntil([&test] { return !IsTopLevel(test.frame); }));
  wxLog::FlushActive();  // a box the log still held would be shown now
  if (log) {
    EXPECT_EQ(log->Texts(wxLOG_Error), std::vector<wxString>{"Could not start OPC server."});
  }
  EXPECT_TRUE(prompts.calls.empty());
  EXPECT_TRUE(modals.titles.empty()) << modals.titles.front();
  if (boxLog) delete wxLog::SetActiveTarget(previousLog);
  g_opcHandler = previous;
}

TEST_F(MainFrameTest, AQuitSignalUnderTheWaitBoxClosesAfterTheWait) { QuitUnderTheWaitBox(*this, false); }

TEST_F(MainFrameTest, AfterTheQuitSignalTheFailureOfTheWaitIsNoBox) { QuitUnderTheWaitBox(*this, true); }

// The terminate signal, or the close box, at once after View > Server Log,
// while the viewer loads its first pieces: the viewer ends as cancelled,
// then the window closes; nothing is destroyed under the loading viewer.
void QuitWhileTheViewerLoads(MainFrameTest& test, bool signal) {
  wiztest::WriteConfiguration();
  ASSERT_TRUE(plat::write_file_atomic(wiztest::ConfigFolder() + "/KvrOPC1.trc", std::string(8u << 20, 'x')));
  wiztest::PromptRecorder prompts;
  ASSERT_NE(test.Start(), nullptr);
  wxTimer quit;
  quit.Bind(wxEVT_TIMER, [&test, signal](wxTimerEvent&) {
    if (signal) {
      ::raise(SIGTERM);
    } else {
      test.frame->Close();
    }
  });
  quit.StartOnce(20);
  RunMenuCommand(test.frame, ID_MAINFRAME_SERVER_LOG);  // returns once the viewer has ended

  EXPECT_TRUE(PumpUntil([&test] { return !IsTopLevel(test.frame); }));
  EXPECT_TRUE(prompts.calls.empty());
}

TEST_F(MainFrameTest, AQuitSignalWhileTheViewerLoadsClosesAfterIt) { QuitWhileTheViewerLoads(*this, true); }

TEST_F(MainFrameTest, TheCloseBoxWhileTheViewerLoadsClosesAfterIt) { QuitWhileTheViewerLoads(*this, false); }

// The wizard against the staged server program, from a private copy of the
// installation.
class MainFrameStagedTest : public MainFrameTest {
 protected:
  void SetUp() override {
    MainFrameTest::SetUp();
    ASSERT_TRUE(installation.IsReady());
  }
  void TearDown() override {
    PumpUntil([] { return !g_opcHandler->IsChildRunning(); }, kServerWaitMs);
    if (g_opcHandler->GetRunState() == kServerRunning) {
      EXPECT_TRUE(g_opcHandler->StopServer(kServerWaitMs)) << "left running";
    }
    MainFrameTest::TearDown();
  }

  // Registers the program (or the service) with its script and starts it,
  // with automatic start or without.
  void StartServer(bool autoStart, RegistrationMode mode = kRegisteredAsProgram) {
    if (mode == kRegisteredAsService) {
      g_opcHandler->RegisterAsService();
    } else {
      g_opcHandler->RegisterAsOutproc();
    }
    ASSERT_TRUE(PumpUntil([] { return !g_opcHandler->IsChildRunning(); }, kServerWaitMs));
    ASSERT_EQ(g_opcHandler->GetRegistrationMode(), mode);
    ASSERT_TRUE(g_opcHandler->SetAutoStart(autoStart));
    ASSERT_TRUE(g_opcHandler->StartServer(kServerWaitMs));
    // `net start` has ended once the service runs.
    ASSERT_TRUE(PumpUntil([] { return !g_opcHandler->IsChildRunning(); }, kServerWaitMs));
  }

  wiztest::StagedInstallation installation;
};

TEST_F(MainFrameStagedTest, ClosingAfterAChangeAsksAndRestartsTheRunningServer) {
  wiztest::WriteConfiguration({{"Scale1", "qTAV", "TCP IP", "/ip 127.0.0.1 /pt 18090", "bench 1", "true"},
                               {"Scale2", "TLQ", "COM4", "/b 9600", "bench 2", "true"},
                               {"Spare", "qTAV", "COM9", "/b 9600", "not connected", "false"}});
  StartServer(true);
  const std::uint32_t before = g_opcHandler->FindServerProcess();
  ASSERT_NE(before, 0u);

  wiztest::LogCapture log;
  wiztest::PromptRecorder prompts(wxYES);
  ASSERT_NE(Start(installation.Bin() + "/Dorvane.exe"), nullptr);
  EXPECT_TRUE(wiztest::SaveScreenshot(frame, SCREENSHOT_DIR, "wizard-main-opc-server.png"));
  frame->GetNotebook()->SetSelection(1);
  EXPECT_TRUE(wiztest::SaveScreenshot(frame, SCREENSHOT_DIR, "wizard-main-devices.png"));

  // A new port typed into the page goes into the file when the window closes.
  const wxString port = wxString::Format("%u", testfix::reserved_port());
  auto* portText = dynamic_cast<wxTextCtrl*>(frame->FindWindow(ID_OPCSERVERPANEL_PORT));
  ASSERT_NE(portText, nullptr);
  portText->ChangeValue(port);
  EXPECT_FALSE(wxGetApp().GetDeviceConfig().IsChanged());
  frame->Close();
  ASSERT_EQ(prompts.calls.size(), 1u);
  EXPECT_EQ(prompts.calls[0].message, RestartQuestion());
  EXPECT_EQ(prompts.calls[0].caption, "Warning");
  EXPECT_EQ(prompts.calls[0].style, wxYES_NO | wxICON_QUESTION);
  EXPECT_TRUE(PumpUntil([this] { return !IsTopLevel(frame); }));
  // Restarted: another server process, reading the changed file.
  EXPECT_TRUE(PumpUntil([before] {
    const std::uint32_t now = g_opcHandler->FindServerProcess();
    return now != 0 && now != before;
  }, kServerWaitMs));
  EXPECT_NE(plat::read_file(std::string(GetDevCfgPath().utf8_str())).value_or("").find("ipPort=\"" + port + "\""),
            std::string::npos);
}

// The stop's `net stop` is still held when the start follows at once: the
// start waits for it instead of being dropped.
TEST_F(MainFrameStagedTest, ClosingAfterAChangeRestartsTheRunningService) {
  StartServer(true, kRegisteredAsService);
  const std::uint32_t before = g_opcHandler->FindServerProcess();
  ASSERT_NE(before, 0u);
  wiztest::LogCapture log;
  wiztest::PromptRecorder prompts(wxYES);
  ASSERT_NE(Start(installation.Bin() + "/Dorvane.exe"), nullptr);
  auto* tracing = dynamic_cast<wxCheckBox*>(frame->FindWindow(ID_OPCSERVERPANEL_TRACING));
  ASSERT_NE(tracing, nullptr);
  tracing->SetValue(!tracing->GetValue());
  frame->Close();
  ASSERT_EQ(prompts.calls.size(), 1u);
  EXPECT_EQ(prompts.calls[0].message, RestartQuestion());
  EXPECT_TRUE(PumpUntil([this] { return !IsTopLevel(frame); }));
  EXPECT_TRUE(log.Texts(wxLOG_Error).empty()) << log.Texts(wxLOG_Error)[0];
  const std::uint32_t after = g_opcHandler->FindServerProcess();
  EXPECT_NE(after, 0u) << "the service runs again";
  EXPECT_NE(after, before);
}

// A port the server cannot use keeps the window open on the OPC server page,
// with the field's box; a forced close stores the other settings only.
TEST_F(MainFrameTest, AnEmptyOrOutOfRangePortKeepsTheWindowOpen) {
  wiztest::WriteConfiguration();
  wiztest::PretendController controller;
  wiztest::PromptRecorder prompts;
  ASSERT_NE(Start(), nullptr);
  auto* portText = dynamic_cast<wxTextCtrl*>(frame->FindWindow(ID_OPCSERVERPANEL_PORT));
  ASSERT_NE(portText, nullptr);
  for (const char* port : {"", "0"}) {
    SCOPED_TRACE(port);
    frame->GetNotebook()->SetSelection(1);
    portText->ChangeValue(port);
    frame->Close();
    ASSERT_EQ(prompts.calls.size(), 1u);
    EXPECT_EQ(prompts.calls[0].caption, "Validation conflict");
    EXPECT_EQ(prompts.calls[0].message,
              wxString::Format("'%s' is no TCP port: a number from 1 to 65535 is needed.", port));
    prompts.calls.clear();
    EXPECT_TRUE(PumpUntil([portText] { return wxWindow::FindFocus() == portText; }, 3000));
    EXPECT_TRUE(IsTopLevel(frame) && frame->IsShown());
    EXPECT_EQ(frame->GetNotebook()->GetCurrentPage(), frame->FindWindow(ID_MAINFRAME_OPCSERVER_PAGE));
    portText->ChangeValue("8087");  // usable again: the page may be left
  }
  portText->ChangeValue("0");
  auto* tracing = dynamic_cast<wxCheckBox*>(frame->FindWindow(ID_OPCSERVERPANEL_TRACING));
  tracing->SetValue(!tracing->GetValue());
  frame->Close(true);
  EXPECT_TRUE(prompts.calls.empty());
  const std::string file = plat::read_file(std::string(GetDevCfgPath().utf8_str())).value_or("");
  EXPECT_NE(file.find("ipPort=\"8087\""), std::string::npos) << file;
  EXPECT_NE(file.find(tracing->GetValue() ? "traceFileEnable=\"true\"" : "traceFileEnable=\"false\""),
            std::string::npos);
}

TEST_F(MainFrameStagedTest, AYesWithoutAutomaticStartOnlyStopsTheServer) {
  StartServer(false);
  wiztest::LogCapture log;
  wiztest::PromptRecorder prompts(wxYES);
  ASSERT_NE(Start(installation.Bin() + "/Dorvane.exe"), nullptr);
  wxGetApp().GetDeviceConfig().SetIpPort(wxString::Format("%u", testfix::reserved_port()));
  frame->Close();
  EXPECT_EQ(prompts.calls.size(), 1u);
  EXPECT_TRUE(PumpUntil([] { return g_opcHandler->GetRunState() == kServerStopped; }, kServerWaitMs));
  // Nothing starts it again (the next OPC request would).
  for (int i = 0; i < 20; ++i) wiztest::PumpEvents();
  EXPECT_EQ(g_opcHandler->GetRunState(), kServerStopped);
}

}  // namespace
