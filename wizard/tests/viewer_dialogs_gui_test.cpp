// The log viewer and the version list on a virtual display: trace files of
// every encoding joined into one read-only text below its progress box,
// Ctrl+End following the load, Save As replacing a file with UTF-8, and the
// staged deliverables in two equal columns.
#include <gtest/gtest.h>
#include <wx/filedlg.h>
#include <wx/stdpaths.h>
#include <wx/testing.h>
#include <wx/uiaction.h>

#include "platform/files.h"
#include "platform/machine.h"
#include "wizard/file_listing.h"
#include "wizard/message_dialog.h"
#include "wizard/tests/gui_support.h"
#include "wizard/tests/wizard_test_support.h"
#include "wizard/text_log_dlg.h"
#include "wizard/version_info_dlg.h"
#include "wizard/version_list.h"

namespace {

using namespace std::literals;

constexpr long kViewerStyle =
    wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMAXIMIZE_BOX | wxRESIZE_BORDER | wxTAB_TRAVERSAL;

std::string Folder(const std::string& name) {
  const std::string dir = plat::join_path(plat::machine_dir(), name);
  EXPECT_TRUE(plat::make_dirs(dir));
  return dir;
}

// `text` (ASCII) as UTF-16 LE with its byte-order mark.
std::string Utf16Le(const std::string& text) {
  std::string bytes = "\xFF\xFE";
  for (char c : text) bytes += std::string{c, '\0'};
  return bytes;
}

// The viewer as the main window opens it.
TextLogDlg* NewViewer() {
  auto* viewer = new TextLogDlg(nullptr, 10046, "Log", wxDefaultPosition, wxSize(800, 600), kViewerStyle);
  viewer->SetTitle("Server Log");
  return viewer;
}

// Loads `paths` into `viewer` and lets the events run until the last piece is in.
void Load(TextLogDlg* viewer, const std::vector<wxString>& paths) {
  viewer->LoadFiles(paths);
  EXPECT_TRUE(wiztest::PumpUntil([viewer] { return !viewer->IsLoading(); }, 60000));
}

TEST(TextLogDlgTest, ShowsTheMatchingTraceFilesJoinedAndReadOnly) {
  const std::string dir = Folder("ProgramData/Kelvaring/PeldaOPC");
  ASSERT_TRUE(plat::write_file_atomic(dir + "/KvrOPC1.trc", "\xEF\xBB\xBF[1] W \xC3\xBC\r\n"));
  ASSERT_TRUE(plat::write_file_atomic(dir + "/KvrOPC2.trc", Utf16Le("[2] T\r\n")));
  ASSERT_TRUE(plat::write_file_atomic(dir + "/KvrOPC3.trc", "[3] \xFC broken\r\n"));  // Latin-1, not UTF-8
  ASSERT_TRUE(plat::write_file_atomic(dir + "/devcfg.xml", "<configuration/>"));

  std::optional<std::vector<wxString>> files = ListMatchingFiles(wxString::FromUTF8(dir), ExtensionPattern("KvrOPC1.trc"));
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 3u);
  files->insert(files->begin() + 1, wxString::FromUTF8(dir + "/gone.trc"));  // vanished since the listing

  wiztest::LogCapture log;
  TextLogDlg* viewer = NewViewer();
  Load(viewer, *files);
  wxStyledTextCtrl* text = viewer->GetTextCtrl();
  EXPECT_EQ(text->GetText(), wxString::FromUTF8("[1] W \xC3\xBC\r\n[2] T\r\n[3] \xEF\xBF\xBD broken\r\n"));
  EXPECT_TRUE(text->GetReadOnly());
  EXPECT_EQ(text->GetCurrentPos(), 0);
  EXPECT_EQ(text->GetId(), 10048);
  ASSERT_EQ(log.Texts(wxLOG_Error).size(), 1u);
  EXPECT_TRUE(log.Texts(wxLOG_Error)[0].Contains("gone.trc"));

  // Typing changes nothing.
  text->SetFocus();
  text->AddText("typed");
  EXPECT_FALSE(text->GetText().Contains("typed"));
  viewer->Destroy();
}

TEST(TextLogDlgTest, ALargeTraceComesInPiecesAndWhole) {
  // Characters of two to four bytes fall on every piece boundary.
  std::string line = "12:00:01.250 SND W \xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80 ";
  std::string bytes;
  while (bytes.size() < (5u << 20)) bytes += line + std::to_string(bytes.size()) + "\r\n";
  const std::string path = Folder("large") + "/KvrOPC1.trc";
  ASSERT_TRUE(plat::write_file_atomic(path, bytes));

  TextLogDlg* viewer = NewViewer();
  viewer->Show();
  viewer->LoadFiles({wxString::FromUTF8(path)});
  wxStyledTextCtrl* text = viewer->GetTextCtrl();
  EXPECT_TRUE(text->GetReadOnly()) << "read-only while it loads";
  EXPECT_GT(text->GetLength(), 0) << "the first pieces are in at once";
  EXPECT_EQ(text->GetCurrentPos(), 0);
  ASSERT_TRUE(wiztest::PumpUntil([viewer] { return !viewer->IsLoading(); }, 60000));
  EXPECT_EQ(text->GetLength(), static_cast<int>(bytes.size()));
  EXPECT_EQ(text->GetTextRaw().data(), bytes);
  EXPECT_TRUE(text->GetReadOnly());
  EXPECT_EQ(text->GetCurrentPos(), 0);
  wiztest::PumpEvents();
  EXPECT_EQ(wxWindow::FindWindowById(ID_WAITBOX), nullptr) << "the progress box is closed";

  // Saved piece by piece, the characters cut at the pieces' bounds whole.
  const std::string saved = Folder("large") + "/saved.txt";
  EXPECT_TRUE(viewer->SaveText(wxString::FromUTF8(saved)));
  EXPECT_TRUE(plat::read_file(saved) == bytes);
  viewer->Destroy();
}

// Shown after its progress box (as its modal run shows it), the viewer stays
// below the box; Ctrl+End while it loads keeps the caret at the growing end.
TEST(TextLogDlgTest, TheProgressBoxIsAboveTheViewerAndCtrlEndFollowsTheLoad) {
  std::string bytes;
  while (bytes.size() < (6u << 20)) bytes += "12:00:01.250 SND W " + std::to_string(bytes.size()) + "\r\n";
  const std::string path = Folder("follow") + "/KvrOPC1.trc";
  ASSERT_TRUE(plat::write_file_atomic(path, bytes));

  TextLogDlg* viewer = NewViewer();
  viewer->LoadFiles({wxString::FromUTF8(path)});
  ASSERT_TRUE(viewer->IsLoading());
  viewer->Show();
  wiztest::PumpEvents();
  EXPECT_GT(wiztest::StackPosition("..."), wiztest::StackPosition("Server Log"));
  wxStyledTextCtrl* text = viewer->GetTextCtrl();
  text->SetFocus();
  wxKeyEvent ctrlEnd(wxEVT_KEY_DOWN);
  ctrlEnd.m_keyCode = WXK_END;
  ctrlEnd.SetControlDown(true);
  text->GetEventHandler()->ProcessEvent(ctrlEnd);
  const int endThen = text->GetLength();
  EXPECT_EQ(text->GetCurrentPos(), endThen);
  ASSERT_TRUE(wiztest::PumpUntil([viewer] { return !viewer->IsLoading(); }, 60000));
  EXPECT_GT(text->GetLength(), endThen);
  EXPECT_EQ(text->GetCurrentPos(), text->GetLength());
  viewer->Destroy();
}

// Tab leaves the text for the buttons and Shift+Tab comes back, with the
// X server's keyboard; the text stays as it was.
TEST(TextLogDlgTest, TabMovesBetweenTheTextAndTheButtons) {
  const std::string dir = Folder("tab");
  ASSERT_TRUE(plat::write_file_atomic(dir + "/KvrOPC1.trc", "[1] line\r\n"));
  TextLogDlg* viewer = NewViewer();
  viewer->Show();
  Load(viewer, {wxString::FromUTF8(dir + "/KvrOPC1.trc")});
  ASSERT_TRUE(wiztest::PumpUntil([] { return wiztest::StackPosition("Server Log") >= 0; }));
  wxStyledTextCtrl* text = viewer->GetTextCtrl();
  text->SetFocus();
  ASSERT_TRUE(wiztest::PumpUntil([text] { return wxWindow::FindFocus() == text; }, 3000));
  wxUIActionSimulator keys;
  keys.Char(WXK_TAB);
  EXPECT_TRUE(wiztest::PumpUntil([viewer] { return wxWindow::FindFocus() == viewer->FindWindow(ID_TEXTLOGDLG_SAVE_AS); },
                                 3000));
  keys.Char(WXK_TAB, wxMOD_SHIFT);
  EXPECT_TRUE(wiztest::PumpUntil([text] { return wxWindow::FindFocus() == text; }, 3000));
  EXPECT_EQ(text->GetText(), "[1] line\r\n");
  viewer->Destroy();
}

TEST(TextLogDlgTest, NoFilesGiveAnEmptyReadOnlyText) {
  TextLogDlg* viewer = NewViewer();
  Load(viewer, {});
  EXPECT_EQ(viewer->GetTextCtrl()->GetText(), "");
  EXPECT_TRUE(viewer->GetTextCtrl()->GetReadOnly());
  viewer->Destroy();
}

// What "Save As ..." asked with: the file dialog seen, then cancelled.
struct SaveDialogSeen {
  wxString directory;
  wxString fileName;
  wxString wildcard;
  long style = 0;
};

class ExpectSaveDialog : public wxExpectModalBase<wxFileDialog> {
 public:
  explicit ExpectSaveDialog(SaveDialogSeen* seen) : m_seen(seen) {}

 protected:
  int OnInvoked(wxFileDialog* dialog) const override {
    *m_seen = {dialog->GetDirectory(), dialog->GetFilename(), dialog->GetWildcard(), dialog->GetWindowStyle()};
    return wxID_CANCEL;
  }

 private:
  SaveDialogSeen* m_seen;
};

TEST(TextLogDlgTest, SaveAsAsksForAFileAndReplacesItWithUtf8) {
  const std::string dir = Folder("saved");
  const std::string trace = dir + "/KvrOPC1.trc";
  ASSERT_TRUE(plat::write_file_atomic(trace, "\xFF\xFEG\0\xFC\0t\0e\0\n\0"s));  // "Güte" in UTF-16
  const std::string target = dir + "/server log.txt";
  ASSERT_TRUE(plat::write_file_atomic(target, std::string(10000, 'o')));

  wiztest::PromptRecorder prompts;
  TextLogDlg* viewer = NewViewer();
  Load(viewer, {wxString::FromUTF8(trace)});

  // The button asks for the file by the viewer's title, without a question
  // before an existing file is replaced; a cancelled dialog writes nothing.
  SaveDialogSeen seen;
  wxCommandEvent click(wxEVT_BUTTON, ID_TEXTLOGDLG_SAVE_AS);
  wxTEST_DIALOG(viewer->ProcessWindowEvent(click), ExpectSaveDialog(&seen));
  EXPECT_EQ(seen.directory, wxStandardPaths::Get().GetDocumentsDir());
  EXPECT_EQ(seen.fileName, "Server Log");
  EXPECT_EQ(seen.wildcard, "*.txt");
  EXPECT_TRUE(seen.style & wxFD_SAVE);
  EXPECT_FALSE(seen.style & wxFD_OVERWRITE_PROMPT);
  EXPECT_EQ(plat::read_file(target), std::string(10000, 'o'));

  EXPECT_TRUE(viewer->SaveText(wxString::FromUTF8(target)));
  EXPECT_EQ(plat::read_file(target), "G\xC3\xBCte\n");  // replaced, no byte-order mark
  EXPECT_TRUE(prompts.calls.empty());
  viewer->Destroy();
}

TEST(TextLogDlgTest, AFileThatCannotBeCreatedIsReported) {
  wiztest::PromptRecorder prompts;
  TextLogDlg* viewer = NewViewer();
  Load(viewer, {});
  const wxString path = wxString::FromUTF8(plat::machine_dir() + "/missing/log.txt");
  EXPECT_FALSE(viewer->SaveText(path));
  ASSERT_EQ(prompts.calls.size(), 1u);
  EXPECT_EQ(prompts.calls[0].message, "Could not open/create \"" + path + "\"");
  EXPECT_EQ(prompts.calls[0].style, wxOK | wxICON_ERROR);
  viewer->Destroy();
}

TEST(VersionInfoDlgTest, ListsTheStagedDeliverablesInTwoEqualColumns) {
  auto* dialog = new VersionInfoDlg(nullptr, 10040, "Version Info", wxDefaultPosition, wxSize(300, 200),
                                    wxDEFAULT_DIALOG_STYLE | wxTAB_TRAVERSAL);
  const wxString stage = wxString::FromUTF8(PELDA_STAGE_BIN);
  for (const VersionRow& row : VersionRows(ListInstalledFiles(stage), stage + "/Dorvane.exe")) {
    dialog->AddRow(row.file, row.version);
  }
  dialog->Show(true);
  ASSERT_TRUE(wiztest::PumpUntil([] { return wiztest::StackPosition("Version Info") >= 0; }));

  wxListCtrl* list = dialog->GetList();
  EXPECT_EQ(list->GetId(), 10041);
  std::vector<std::pair<wxString, wxString>> rows;
  for (long i = 0; i < list->GetItemCount(); ++i) rows.emplace_back(list->GetItemText(i, 0), list->GetItemText(i, 1));
  const std::vector<std::pair<wxString, wxString>> expected = {{"Ombrix.exe", "1.5.1.485"},
                                                               {"OmbrixService.exe", "1.5.1.485"},
                                                               {"Qtavlink.dll", "4.0.7.1"},
                                                               {"Tlqlink.dll", "3.6.2.4"}};
  EXPECT_EQ(rows, expected);  // neither the wizard itself nor the unversioned programs and Fendrel

  wxListItem heading;
  heading.SetMask(wxLIST_MASK_TEXT);
  ASSERT_TRUE(list->GetColumn(1, heading));
  EXPECT_EQ(heading.GetText(), "Version");
  const int half = list->GetClientSize().GetWidth() / 2;
  EXPECT_GT(half, 50);
  EXPECT_EQ(list->GetColumnWidth(0), half);
  EXPECT_EQ(list->GetColumnWidth(1), half);
  dialog->Destroy();
}

}  // namespace
