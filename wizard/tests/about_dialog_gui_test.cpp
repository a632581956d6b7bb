// The about box on a virtual display: its parts hidden until filled, the
// logo and the links opening their addresses through OpenUrl (a real click
// on the logo among them), the hand cursor over the logo, and the desktop
// opener started as a real program with the address as one argument.
#include <gtest/gtest.h>
#include <wx/dcmemory.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>

#include <cstdlib>

#include "platform/files.h"
#include "platform/machine.h"
#include "wizard/about_dialog.h"
#include "wizard/hyperlink_bitmap.h"
#include "wizard/open_url.h"
#include "wizard/tests/gui_support.h"
#include "wizard/tests/wizard_test_support.h"

namespace {

using wiztest::LaunchRecorder;
using wiztest::PumpEvents;
using wiztest::PumpUntil;

// A plain picture of `width` x `height` pixels.
wxBitmap Picture(int width, int height) {
  wxBitmap bitmap(width, height);
  wxMemoryDC dc(bitmap);
  dc.SetBackground(*wxBLUE_BRUSH);
  dc.Clear();
  return bitmap;
}

class AboutDialogTest : public ::testing::Test {
 protected:
  void SetUp() override { about = new AboutDialog(nullptr, wxID_ANY, "Info about Dorvane"); }
  void TearDown() override { about->Destroy(); }

  // Shows the dialog modelessly, filled as the main window fills it.
  void ShowFilled() {
    about->SetLogo(Picture(200, 50), "https://www.kelvaring.example");
    about->SetProgramName("Dorvane");
    about->SetVersion("1.2.3.666");
    about->AddAuthor("A. Author", "");
    about->SetWebsite("www.kelvaring.example");
    about->GetSizer()->SetSizeHints(about);
    about->Show();
    ASSERT_TRUE(PumpUntil([] { return wiztest::StackPosition("Info about Dorvane") >= 0; }));
    for (int i = 0; i < 10; ++i) PumpEvents();
  }

  AboutDialog* about = nullptr;
};

TEST_F(AboutDialogTest, LogoAndWebLinkAreHiddenUntilSet) {
  EXPECT_FALSE(about->GetLogo()->IsShown());
  EXPECT_FALSE(about->GetWebLink()->IsShown());
  EXPECT_FALSE(about->HasFlag(wxSYSTEM_MENU));
  EXPECT_FALSE(about->HasFlag(wxRESIZE_BORDER));
  EXPECT_NE(about->FindWindow(wxID_OK), nullptr);

  about->SetLogo(Picture(200, 50), "https://www.kelvaring.example");
  HyperLinkBitmap* logo = about->GetLogo();
  EXPECT_TRUE(logo->IsShown());
  EXPECT_EQ(logo->GetSize(), wxSize(200, 50));
  EXPECT_EQ(logo->GetMinSize(), wxSize(200, 50));
  EXPECT_EQ(logo->GetToolTipText(), "Click to visit https://www.kelvaring.example");

  about->SetWebsite("www.kelvaring.example");
  EXPECT_TRUE(about->GetWebLink()->IsShown());
  EXPECT_EQ(about->GetWebLink()->GetLabel(), "Visit www.kelvaring.example");
  EXPECT_EQ(about->GetWebLink()->GetURL(), "http://www.kelvaring.example");
  about->SetWebsite("https://www.kelvaring.example");
  EXPECT_EQ(about->GetWebLink()->GetURL(), "https://www.kelvaring.example");
}

TEST_F(AboutDialogTest, AuthorsArePlainOrMailLinks) {
  about->AddAuthor("A. Author", "");
  about->AddAuthor("B. Author", "b@kelvaring.example");
  about->AddAuthor("C. Author", "mailto:c@kelvaring.example");
  wxSizerItemList& authors = about->GetAuthors()->GetChildren();
  ASSERT_EQ(authors.size(), 3u);
  auto* plain = wxDynamicCast(authors[0]->GetWindow(), wxStaticText);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->GetLabel(), "A. Author");
  const char* const mails[] = {"mailto:b@kelvaring.example", "mailto:c@kelvaring.example"};
  for (std::size_t i = 1; i < 3; ++i) {
    auto* link = dynamic_cast<wxGenericHyperlinkCtrl*>(authors[i]->GetWindow());
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->GetURL(), mails[i - 1]);  // "mailto:" never doubled
  }

  LaunchRecorder launches;
  dynamic_cast<wxGenericHyperlinkCtrl*>(authors[2]->GetWindow())->SendEvent();
  about->GetWebLink()->SetURL("http://www.kelvaring.example");
  about->GetWebLink()->SendEvent();
  const std::vector<std::vector<wxString>> expected = {{"xdg-open", "mailto:c@kelvaring.example"},
                                                       {"xdg-open", "http://www.kelvaring.example"}};
  EXPECT_EQ(launches.starts, expected);
}

TEST_F(AboutDialogTest, AClickOnTheLogoOpensItsAddress) {
  ShowFilled();
  LaunchRecorder launches;
  HyperLinkBitmap* logo = about->GetLogo();
  wxUIActionSimulator mouse;
  mouse.MouseMove(logo->GetScreenRect().GetPosition() + wxPoint(100, 25));
  ASSERT_TRUE(PumpUntil([logo] { return logo->GetScreenRect().Contains(wxGetMousePosition()); }));
  mouse.MouseClick();
  ASSERT_TRUE(PumpUntil([&launches] { return !launches.starts.empty(); }));
  EXPECT_EQ(launches.starts[0], (std::vector<wxString>{"xdg-open", "https://www.kelvaring.example"}));
}

TEST_F(AboutDialogTest, TheHandCursorShowsOverTheLinkedLogoOnly) {
  ShowFilled();
  HyperLinkBitmap* logo = about->GetLogo();
  const wxCursor before(wxCURSOR_CROSS);
  logo->SetCursor(before);
  wxMouseEvent enter(wxEVT_ENTER_WINDOW);
  logo->GetEventHandler()->ProcessEvent(enter);
  EXPECT_NE(logo->GetCursor().GetRefData(), before.GetRefData());  // the hand
  wxMouseEvent leave(wxEVT_LEAVE_WINDOW);
  logo->GetEventHandler()->ProcessEvent(leave);
  EXPECT_EQ(logo->GetCursor().GetRefData(), before.GetRefData());

  // Without an address the cursor stays, and a click opens nothing.
  LaunchRecorder launches;
  logo->SetBitmapAndUrl(Picture(20, 20), "");
  logo->GetEventHandler()->ProcessEvent(enter);
  EXPECT_EQ(logo->GetCursor().GetRefData(), before.GetRefData());
  wxMouseEvent up(wxEVT_LEFT_UP);
  logo->GetEventHandler()->ProcessEvent(up);
  EXPECT_TRUE(launches.starts.empty());
}

// The links are the greys of the toolkit's colour database (wxGTK's
// wxColour("DARK GREY") is the light web grey 169, 169, 169).
TEST_F(AboutDialogTest, TheLinksAreTheDatabasesDarkGrey) {
  about->AddAuthor("B. Author", "b@kelvaring.example");
  about->SetWebsite("www.kelvaring.example");
  auto* author = dynamic_cast<wxGenericHyperlinkCtrl*>(about->GetAuthors()->GetChildren()[0]->GetWindow());
  for (wxGenericHyperlinkCtrl* link : {about->GetWebLink(), author}) {
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->GetNormalColour(), wxColour(47, 47, 47));
    EXPECT_EQ(link->GetVisitedColour(), wxColour(47, 47, 47));
    EXPECT_EQ(link->GetHoverColour(), wxColour(192, 192, 192));
  }
}

// The box opens with its OK button focused, so a real Return closes it.
TEST_F(AboutDialogTest, ReturnClosesTheBoxAsItOpens) {
  ShowFilled();
  ASSERT_TRUE(PumpUntil([this] { return wxWindow::FindFocus() == about->FindWindow(wxID_OK); }, 3000));
  wxUIActionSimulator keys;
  keys.Char(WXK_RETURN);
  EXPECT_TRUE(PumpUntil([this] { return !about->IsShown(); }, 3000)) << "Return did nothing";
}

// The real start: a desktop opener of the test's own, found in PATH, writes
// the arguments it got, one per line.
TEST(OpenUrlGuiTest, TheDesktopOpenerGetsTheAddressAsItsOnlyArgument) {
  const std::string bin = plat::join_path(plat::machine_dir(), "opener");
  const std::string out = plat::join_path(plat::machine_dir(), "opened");
  ASSERT_TRUE(plat::make_dirs(bin));
  ASSERT_TRUE(plat::write_file_atomic(bin + "/xdg-open",
                                      "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + out + ".tmp'\nmv '" + out +
                                          ".tmp' '" + out + "'\n",
                                      0755));
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin + ":" + path).c_str(), 1);
  const wxString address = "https://x.example/a b?q=1&r=$(touch pwned);`touch pwned2`";
  EXPECT_TRUE(OpenUrl(address));
  EXPECT_TRUE(PumpUntil([&out] { return plat::file_exists(out); }));
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(plat::read_file(out), "1\n" + std::string(address.utf8_str()) + "\n");
  EXPECT_FALSE(plat::file_exists("pwned"));
  EXPECT_FALSE(plat::file_exists("pwned2"));
}

}  // namespace
