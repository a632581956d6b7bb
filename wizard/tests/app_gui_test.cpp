// The wizard's start-up on a virtual display: the real program on a fresh
// machine, a second start that raises the first, the German catalog, the
// fatal boxes, the toolkit's own message box answered by the test, and the
// terminate signal under a question answered by real key events.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>

#include <clocale>
#include <cstdlib>

#include "platform/files.h"
#include "platform/machine.h"
#include "wizard/app.h"
#include "wizard/prompt.h"
#include "wizard/tests/gui_support.h"
#include "wizard/tests/wizard_test_support.h"

namespace {

using wiztest::PumpUntil;
using wiztest::StackPosition;

const std::string kDorvane = wiztest::StagedProgram("Dorvane.exe");

wxFrame* MainFrameOfApp() { return wxDynamicCast(wxGetApp().GetTopWindow(), wxFrame); }

// A German desktop for this process; false when the machine lacks the locale.
bool UseGermanDesktop() {
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) return false;
  std::setlocale(LC_ALL, "C");
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  unsetenv("LANGUAGE");
  setenv("LANG", "de_DE.UTF-8", 1);
  return true;
}

// An installation of its own: bin/ without "typecfg.xml", the staged catalogs in local/.
std::string InstallationWithoutTypes() {
  std::string root = plat::join_path(plat::machine_dir(), "install");
  EXPECT_TRUE(plat::make_dirs(root + "/bin"));
  EXPECT_TRUE(plat::make_dirs(root + "/local/de"));
  EXPECT_TRUE(plat::copy_file(std::string(PELDA_STAGE_DIR) + "/local/de/dvnz.mo", root + "/local/de/dvnz.mo"));
  return root + "/bin/Dorvane.exe";
}

TEST(AppGuiTest, StartsOnAFreshMachineAndEndsCleanlyOnSigterm) {
  const std::string devcfg = wiztest::ConfigFolder() + "/devcfg.xml";
  ASSERT_FALSE(plat::file_exists(devcfg));
  pid_t pid = wiztest::StartProgram({kDorvane});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(PumpUntil([] { return StackPosition("Dorvane") >= 0; }, 20000));
  EXPECT_TRUE(plat::file_exists(devcfg));
  EXPECT_NE(plat::read_file(devcfg).value_or("").find("<opcXmlConfig httpReceiver=\"/Kelvaring/PELDA\" ipPort=\"8087\"/>"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(wiztest::ConfigFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  ::kill(pid, SIGTERM);
  EXPECT_EQ(wiztest::WaitProgram(pid, 20000), 0);  // closed its window and saved: no leak, no signal
  EXPECT_EQ(StackPosition("Dorvane"), -1);
}

// Runs xdotool (real pointer and key events through the X server) with `args`.
std::string Xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/xdotool");
  return wiztest::RunProgram(args).output;
}

// Clicks at `x`, `y` within the visible window titled `title`.
void ClickIn(const std::string& title, int x, int y) {
  const std::string window = Xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
  ASSERT_FALSE(window.empty()) << title;
  Xdotool({"mousemove", "--window", window.substr(0, window.find('\n')), std::to_string(x), std::to_string(y),
           "click", "1"});
  wiztest::PumpUntil([] { return false; }, 300);
}

// The real program, real clicks and the real signal: Delete on a device,
// SIGTERM while the question is open, then Return (Yes). The deletion is
// carried out and written, then the wizard ends cleanly.
TEST(AppGuiTest, SigtermUnderTheDeleteQuestionThenYesWritesTheDeletion) {
  wiztest::WriteConfiguration({{"Lab 1", "qTAV", "COM1", "/b 9600", "", "true"},
                               {"Lab 2", "TLQ", "COM2", "/b 9600", "", "true"}});
  const std::string devcfg = wiztest::ConfigFolder() + "/devcfg.xml";
  pid_t pid = wiztest::StartProgram({kDorvane});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(PumpUntil([] { return StackPosition("Dorvane") >= 0; }, 20000));
  wiztest::PumpUntil([] { return false; }, 1000);
  ClickIn("Dorvane", 315, 43);   // the Devices tab
  ClickIn("Dorvane", 232, 121);  // the second row
  ClickIn("Dorvane", 727, 177);  // Delete
  ASSERT_TRUE(PumpUntil([] { return StackPosition("Confirm to delete devices") >= 0; }, 20000));

  ::kill(pid, SIGTERM);
  wiztest::PumpUntil([] { return false; }, 500);
  EXPECT_GE(StackPosition("Confirm to delete devices"), 0) << "the question stays for its user";
  const std::string box = Xdotool({"search", "--onlyvisible", "--name", "^Confirm to delete devices$"});
  Xdotool({"mousemove", "--window", box.substr(0, box.find('\n')), "20", "20"});
  Xdotool({"key", "Return"});

  EXPECT_EQ(wiztest::WaitProgram(pid, 20000), 0);
  const std::string file = plat::read_file(devcfg).value_or("");
  EXPECT_NE(file.find("Lab 1"), std::string::npos);
  EXPECT_EQ(file.find("Lab 2"), std::string::npos);
}

TEST(AppGuiTest, ASecondStartRaisesTheFirstAndEnds) {
  wiztest::PromptRecorder prompts;
  ASSERT_TRUE(wiztest::StartApp(kDorvane));
  auto* cover = new wxFrame(nullptr, wxID_ANY, "Cover", wxDefaultPosition, wxSize(400, 300));
  cover->Show();
  ASSERT_TRUE(PumpUntil([] { return StackPosition("Dorvane") >= 0 && StackPosition("Cover") > StackPosition("Dorvane"); }));

  pid_t second = wiztest::StartProgram({kDorvane});
  EXPECT_EQ(wiztest::WaitProgram(second, 20000, wiztest::PumpEvents), 255);  // its start-up returned false
  EXPECT_TRUE(PumpUntil([] { return StackPosition("Dorvane") > StackPosition("Cover"); }));
  EXPECT_EQ(wiztest::StackedWindowTitles().size(), 2u);  // the second start opened no window
  EXPECT_TRUE(prompts.calls.empty());
  cover->Destroy();
}

TEST(AppGuiTest, StartupWindowScreenshot) {
  wiztest::PromptRecorder prompts;
  ASSERT_TRUE(wiztest::StartApp(kDorvane));
  wxFrame* frame = MainFrameOfApp();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->GetTitle(), "Dorvane");
  EXPECT_EQ(frame->GetId(), 10000);
  EXPECT_FALSE(frame->HasFlag(wxRESIZE_BORDER));
  EXPECT_FALSE(frame->HasFlag(wxMAXIMIZE_BOX));
  ASSERT_TRUE(PumpUntil([] { return StackPosition("Dorvane") >= 0; }));
  ASSERT_TRUE(wiztest::SaveScreenshot(frame, SCREENSHOT_DIR, "wizard-startup.png"));
  const std::string path = std::string(SCREENSHOT_DIR) + "/wizard-startup.png";
  const wxRect rect = frame->GetScreenRect();
  wxImage image(path, wxBITMAP_TYPE_PNG);
  EXPECT_EQ(image.GetWidth(), rect.GetWidth());
}

TEST(AppGuiTest, AGermanDesktopShowsTheGermanCatalog) {
  if (!UseGermanDesktop()) GTEST_SKIP() << "no de_DE.UTF-8 locale on this machine";
  wiztest::PromptRecorder prompts;
  ASSERT_TRUE(wiztest::StartApp(kDorvane));
  wxFrame* frame = MainFrameOfApp();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->GetMenuBar()->GetMenuLabel(0), "&Datei");
  EXPECT_EQ(frame->GetMenuBar()->GetMenu(0)->GetLabel(wxID_EXIT), "&Beenden");
}

TEST(AppGuiTest, MissingTypesEndTheStartWithAGermanFatalBox) {
  if (!UseGermanDesktop()) GTEST_SKIP() << "no de_DE.UTF-8 locale on this machine";
  wiztest::PromptRecorder prompts;
  EXPECT_FALSE(wiztest::StartApp(InstallationWithoutTypes()));
  ASSERT_EQ(prompts.calls.size(), 1u);
  EXPECT_EQ(prompts.calls[0].message,
            wxString::FromUTF8("Die Datei \"typecfg.xml\" existiert nicht!\n\n\nDie Anwendung wird jetzt beendet."));
  EXPECT_EQ(prompts.calls[0].caption, "Fehler");
}

TEST(AppGuiTest, TypesOnlyCountBesideTheProgram) {
  ASSERT_TRUE(plat::make_dirs(wiztest::ConfigFolder()));
  ASSERT_TRUE(plat::copy_file(wiztest::StagedProgram("typecfg.xml"), wiztest::ConfigFolder() + "/typecfg.xml"));
  wiztest::PromptRecorder prompts;
  EXPECT_FALSE(wiztest::StartApp(InstallationWithoutTypes()));
  ASSERT_EQ(prompts.calls.size(), 1u);
  EXPECT_EQ(prompts.calls[0].message, "File \"typecfg.xml\" doesn't exist!\n\n\nApplication will now exit.");
  EXPECT_EQ(prompts.calls[0].caption, "Error");
  EXPECT_EQ(wxTopLevelWindows.size(), 0u);
}

TEST(AppGuiTest, ABrokenDeviceFileEndsTheStartWithAFatalBox) {
  ASSERT_TRUE(plat::make_dirs(wiztest::ConfigFolder()));
  const std::string devcfg = wiztest::ConfigFolder() + "/devcfg.xml";
  ASSERT_TRUE(plat::write_file_atomic(devcfg, "<configuration><addressSpace>"));
  wiztest::PromptRecorder prompts;
  wiztest::LogCapture log;
  EXPECT_FALSE(wiztest::StartApp(kDorvane));
  EXPECT_EQ(log.Texts(wxLOG_Error),
            std::vector<wxString>{"Unable to load \"" + devcfg + "\"!\nXML error at line 1, column 30: no element found"});
  ASSERT_EQ(prompts.calls.size(), 1u);
  EXPECT_EQ(prompts.calls[0].message, "Error during loading configuration file.\n\n\nApplication will now exit.");
  EXPECT_EQ(plat::read_file(devcfg), "<configuration><addressSpace>");  // nothing lost
}

// The toolkit's message box itself, answered through the toolkit's test hook.
class ExpectBox : public wxExpectModal<wxMessageDialog> {
 public:
  ExpectBox(const wxString& message, const wxString& caption)
      : wxExpectModal<wxMessageDialog>(wxID_OK), m_message(message), m_caption(caption) {}

 protected:
  int OnInvoked(wxMessageDialog* dialog) const override {
    EXPECT_EQ(dialog->GetMessage(), m_message);
    EXPECT_EQ(dialog->GetTitle(), m_caption);
    return wxID_OK;
  }

 private:
  wxString m_message;
  wxString m_caption;
};

TEST(AppGuiTest, WithoutAHookBoxesAreTheToolkitsMessageBox) {
  wxTEST_DIALOG(ShowFatal(nullptr, "Broken.", "disk full"),
                ExpectBox("Broken.\n\nReason:\n'disk full'\n\n\nApplication will now exit.", "Error"));
  wxTEST_DIALOG(EXPECT_EQ(Prompt(nullptr, "Go on?", "Question", wxOK), wxOK), ExpectBox("Go on?", "Question"));
}

}  // namespace
