// The devices page on a virtual display: the list filled from the device
// file, real clicks on a row's box and label, the buttons following the
// selection, Delete, New and Edit through a stand-in dialog and through the
// device dialog, and Connect with its address handed to the browser (through
// a stand-in and through the controller).
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/stattext.h>
#include <wx/testing.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "sim/qtav_sim.h"
#include "wizard/app.h"
#include "wizard/app_paths.h"
#include "wizard/device_dialog.h"
#include "wizard/device_types.h"
#include "wizard/devices_panel.h"
#include "wizard/prompt.h"
#include "wizard/message_dialog.h"
#include "wizard/modal.h"
#include "wizard/registry_key.h"
#include "wizard/tests/controller_fakes.h"
#include "wizard/tests/gui_support.h"
#include "wizard/tests/wizard_test_support.h"
#include "wizard/wait_box.h"

namespace {

using wiztest::PumpEvents;
using wiztest::PumpUntil;

// Three devices whose activate attribute is missing, "FALSE" and "no". The test below expects B1
// and B3 checked, so only the false value unchecks a box. The modus "/b 19200 /a 3" shows in the
// list as just the baud rate.
const std::string kDevices =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<configuration xmlns:cmn=\"http://www.kelvaring.com/Configuration/Common\"><common><cmn:trace>"
    "<cmn:tracefile traceFile1=\"a.trc\"/></cmn:trace></common><opcXmlConfig httpReceiver=\"/opc/\" ipPort=\"8087\"/><addressSpace>"
    "<device name=\"B1\" deviceType=\"qTAV\" port=\"COM1:\" modus=\"/b 9600\"/>"
    "<device name=\"B2\" deviceType=\"TLQ\" port=\"TCP IP\" modus=\"/ip 127.0.0.1 /pt 4001\" activate=\"FALSE\"/>"
    "<device name=\"B3\" deviceType=\"qTAV\" port=\"COM2\" modus=\"/b 19200 /a 3\" activate=\"no\"/>"
    "</addressSpace></configuration>\n";

// An unreadable file reads as an empty string, so a comparison fails instead of throwing.
std::string Read(const std::string& path) { return plat::read_file(path).value_or(""); }

// The text the wait box shows.
wxString WaitBoxText() {
  // Returns the label of the first static text child. Callers check WaitBox::GetBox() first,
  // because it is dereferenced here.
  for (wxWindow* child : WaitBox::GetBox()->GetChildren()) {
    if (auto* text = dynamic_cast<wxStaticText*>(child)) return text->GetLabel();
  }
  return wxString();
}

class DevicesPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::make_dirs(wiztest::ConfigFolder()));
    // The file is written, loaded into the application's device model, and only then read back as
    // the original. Any rewriting done by Load is therefore part of the baseline that the tests
    // compare against.
    ASSERT_TRUE(plat::write_file_atomic(path, DeviceFile()));
    ASSERT_TRUE(wxGetApp().GetDeviceConfig().Load(path));
    original = Read(path);
    // The global type list is replaced by exactly two types for the panel and restored in
    // TearDown, so other tests see the list as it was.
    savedTypes = g_deviceTypes;
    g_deviceTypes = {{"qTAV", "Qtavlink.dll"}, {"TLQ", "Tlqlink.dll"}};
    frame = new wxFrame(nullptr, wxID_ANY, "Devices", wxDefaultPosition, wxSize(640, 300));
    panel = new DevicesPanel(frame);
    list = panel->GetList();
    frame->Show();
    // The column widths are set only after the frame is shown and found, since the name column is
    // a quarter of the list's client width. The ten pumps let the layout settle.
    ASSERT_TRUE(PumpUntil([] { return wiztest::StackPosition("Devices") >= 0; }));
    panel->SetColumnWidths();
    for (int i = 0; i < 10; ++i) PumpEvents();
  }
  void TearDown() override {
    SetDevicePageServices(previousServices);
    g_deviceTypes = savedTypes;
    // Tests that expect logged errors set expectedErrors before they end; warnings are never
    // allowed.
    EXPECT_EQ(log.Texts(wxLOG_Error), expectedErrors);
    EXPECT_EQ(log.Texts(wxLOG_Warning), std::vector<wxString>{});
    frame->Destroy();
    PumpEvents();
  }

  virtual std::string DeviceFile() const { return kDevices; }
  wxButton* Button(int id) const { return static_cast<wxButton*>(panel->FindWindow(id)); }
  wxString Cell(long row, int column) const { return list->GetItemText(row, column); }

  // Clicks with the X server's mouse on the box of `row` (column 0) or on
  // its name (column 1), and lets the click's events be handled.
  void ClickRow(long row, int column) {
    wxRect rect;
    ASSERT_TRUE(list->GetSubItemRect(row, column, rect));
    // Column 0 is clicked 10 px from its left edge, on the checkbox; column 1 in the middle of the
    // name. The point is turned into screen coordinates because the simulated mouse moves on the
    // screen.
    const int x = column == 0 ? 10 : rect.width / 2;
    const wxPoint target = list->ClientToScreen(rect.GetPosition() + wxPoint(x, rect.height / 2));
    wxUIActionSimulator mouse;
    mouse.MouseMove(target);
    // The click waits until the pointer has arrived, otherwise it could land where the pointer was
    // before.
    ASSERT_TRUE(PumpUntil([target] { return wxGetMousePosition() == target; }));
    mouse.MouseClick();
    for (int i = 0; i < 20; ++i) PumpEvents();
  }

  // Puts stand-ins for the device dialog and the controller in place.
  void UseServices(DevicePageServices services) { previousServices = SetDevicePageServices(std::move(services)); }

  wiztest::LogCapture log;
  std::vector<wxString> expectedErrors;
  std::string path = wiztest::ConfigFolder() + "/devcfg.xml";
  std::string original;  // the file as the model left it after loading
  DeviceTypeArray savedTypes;
  // Starts as the program's own services, so TearDown restores the right ones even when a test
  // never calls UseServices.
  DevicePageServices previousServices = ProgramDevicePageServices();
  wxFrame* frame = nullptr;
  DevicesPanel* panel = nullptr;
  wxCheckedListCtrl* list = nullptr;
};

TEST_F(DevicesPanelTest, ListsTheDevicesWithTheirBoxesAndInterfaces) {
  EXPECT_EQ(list->GetName(), "listCtrl");
  ASSERT_EQ(list->GetItemCount(), 3);
  EXPECT_EQ(list->GetColumnCount(), 4);
  EXPECT_EQ(list->GetColumnWidth(0), 21);
  // At least 150, and wide enough for every address (text 8 px narrower).
  EXPECT_EQ(list->GetColumnWidth(3),
            std::max(150, list->GetTextExtent("TCP IP: [ 255.255.255.255:65535 ]").x + 8));
  EXPECT_EQ(list->GetColumnWidth(1), list->GetClientSize().GetWidth() / 4);
  const bool checked[] = {true, false, true};
  const char* interfaces[] = {"COM1: [ 9600 ]", "TCP IP: [ 127.0.0.1:4001 ]", "COM2: [ 19200 ]"};
  for (long row = 0; row < 3; ++row) {
    EXPECT_EQ(list->IsChecked(row), checked[row]) << row;
    EXPECT_TRUE(list->IsEnabled(row)) << row;
    EXPECT_EQ(Cell(row, 1), wxString::Format("B%ld", row + 1));
    EXPECT_EQ(Cell(row, 3), interfaces[row]);
  }
  EXPECT_EQ(Cell(1, 2), "TLQ");
  // With no row selected only New is enabled.
  for (int id : {ID_DEVICES_EDIT, ID_DEVICES_DELETE, ID_DEVICES_CONNECT}) EXPECT_FALSE(Button(id)->IsEnabled());
  EXPECT_TRUE(Button(ID_DEVICES_NEW)->IsEnabled());
  EXPECT_EQ(Button(ID_DEVICES_NEW)->GetToolTipText(), "Alt-N");
}

TEST_F(DevicesPanelTest, AClickOnTheBoxTogglesItWritesActivateAndSelects) {
  ClickRow(1, 0);
  EXPECT_TRUE(list->IsChecked(1));
  EXPECT_TRUE(list->IsSelected(1));
  // The box click writes activate="true" in lower case, replacing B2's "FALSE", and selects the
  // row so Edit becomes enabled.
  EXPECT_NE(Read(path).find("name=\"B2\" deviceType=\"TLQ\" port=\"TCP IP\" modus=\"/ip 127.0.0.1 /pt 4001\" "
                            "activate=\"true\""),
            std::string::npos)
      << Read(path);
  EXPECT_TRUE(Button(ID_DEVICES_EDIT)->IsEnabled());

  ClickRow(0, 0);
  EXPECT_FALSE(list->IsChecked(0));
  EXPECT_TRUE(list->IsChecked(1));  // the other rows keep their boxes
  EXPECT_FALSE(list->IsChecked(0));
  // B1 had no activate attribute; unchecking it appends activate="false".
  EXPECT_NE(Read(path).find("name=\"B1\" deviceType=\"qTAV\" port=\"COM1:\" modus=\"/b 9600\" activate=\"false\""),
            std::string::npos)
      << Read(path);
}

TEST_F(DevicesPanelTest, AClickOnTheLabelOnlySelects) {
  ClickRow(1, 1);
  EXPECT_TRUE(list->IsSelected(1));
  EXPECT_FALSE(list->IsChecked(1));
  // A click on the name changes neither the box nor a single byte of the file.
  EXPECT_EQ(Read(path), original);
}

TEST_F(DevicesPanelTest, TheButtonsFollowTheSelectionCount) {
  list->Select(0);
  list->Select(2);
  PumpEvents();
  // Edit and Connect need exactly one selected row; Delete works with any number.
  EXPECT_FALSE(Button(ID_DEVICES_EDIT)->IsEnabled());
  EXPECT_FALSE(Button(ID_DEVICES_CONNECT)->IsEnabled());
  EXPECT_TRUE(Button(ID_DEVICES_DELETE)->IsEnabled());
  list->Select(2, false);  // back to one row
  PumpEvents();
  EXPECT_TRUE(Button(ID_DEVICES_EDIT)->IsEnabled());
  EXPECT_TRUE(Button(ID_DEVICES_CONNECT)->IsEnabled());
}

// One press of the Delete key on the list asks once, whatever the answer.
TEST_F(DevicesPanelTest, OnePressOfTheDeleteKeyAsksOnce) {
  struct Case {
    std::vector<long> selected;
    int answer;
    const char* question;
    std::vector<wxString> namesLeft;
  };
  // With nothing selected the question is still asked (for 0 devices) and nothing is deleted. Two
  // rows answered No keep all three; a single row is named in the question.
  const Case cases[] = {
      {{}, wxYES, "Are you sure you wand to delete these 0 devices?", {"B1", "B2", "B3"}},
      {{0, 2}, wxNO, "Are you sure you wand to delete these 2 devices?", {"B1", "B2", "B3"}},
      {{1}, wxYES, "Are you sure you wand to delete \"B2\"?", {"B1", "B3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    for (long row : c.selected) list->Select(row);
    list->SetFocus();
    ASSERT_TRUE(PumpUntil([this] { return wxWindow::FindFocus() && list->IsDescendant(wxWindow::FindFocus()); }));
    wiztest::PromptRecorder prompts(c.answer);
    // The box stays a while, its own event loop running, as a real one does.
    PromptFunction recordAndAnswer = SetPromptFunction(nullptr);
    SetPromptFunction([&recordAndAnswer](wxWindow* parent, const wxString& message, const wxString& caption, long style) {
      PumpUntil([] { return false; }, 300);
      return recordAndAnswer(parent, message, caption, style);
    });
    wxUIActionSimulator keys;
    keys.Char(WXK_DELETE);
    ASSERT_TRUE(PumpUntil([&prompts] { return !prompts.calls.empty(); }));
    PumpUntil([] { return false; }, 500);  // time for a second question
    ASSERT_EQ(prompts.calls.size(), 1u) << prompts.calls.back().message;
    EXPECT_EQ(prompts.calls[0].message, c.question);
    EXPECT_EQ(prompts.calls[0].caption, "Confirm to delete devices");
    std::vector<wxString> names;
    for (long row = 0; row < list->GetItemCount(); ++row) names.push_back(Cell(row, 1));
    EXPECT_EQ(names, c.namesLeft);
    // Selections carry over between cases unless cleared here.
    for (long row = 0; row < list->GetItemCount(); ++row) list->Select(row, false);
  }
}

TEST_F(DevicesPanelTest, TheDeleteKeyWithNothingSelectedKeepsTheFile) {
  wiztest::PromptRecorder prompts(wxYES);
  const bool changedBefore = wxGetApp().GetDeviceConfig().IsChanged();
  list->SetFocus();
  ASSERT_TRUE(PumpUntil([this] { return wxWindow::FindFocus() && list->IsDescendant(wxWindow::FindFocus()); }));
  wxUIActionSimulator keys;
  keys.Char(WXK_DELETE);
  ASSERT_TRUE(PumpUntil([&prompts] { return !prompts.calls.empty(); }));
  EXPECT_EQ(list->GetItemCount(), 3);
  EXPECT_EQ(Read(path), original);
  // With nothing selected, the answer Yes to the question deletes nothing and leaves the model's
  // changed flag where it was.
  EXPECT_EQ(wxGetApp().GetDeviceConfig().IsChanged(), changedBefore);
}

TEST_F(DevicesPanelTest, DeletingRowsRemovesTheirDevicesAndCountsAsAChange) {
  list->Select(1);
  {
    wiztest::PromptRecorder prompts(wxNO);
    wxCommandEvent press(wxEVT_BUTTON, ID_DEVICES_DELETE);
    panel->GetEventHandler()->ProcessEvent(press);
    // Answering No to the Delete button leaves every row.
    ASSERT_EQ(prompts.calls.size(), 1u);
    EXPECT_EQ(prompts.calls[0].message, "Are you sure you wand to delete \"B2\"?");
    EXPECT_EQ(list->GetItemCount(), 3);
  }
  // Row 1 is still selected from the first press, so rows 0 and 1 go together.
  list->Select(0);
  wiztest::PromptRecorder prompts(wxYES);
  std::vector<wxString> waitBoxes;  // the wait box's text as each row goes
  list->Bind(wxEVT_LIST_DELETE_ITEM, [&waitBoxes](wxListEvent& event) {
    waitBoxes.push_back(WaitBox::GetBox() ? WaitBoxText() : "none");
    event.Skip();
  });
  panel->DeleteSelectedDevices();
  // The wait box is up while each of the two rows is deleted and gone once DeleteSelectedDevices
  // returns.
  EXPECT_EQ(waitBoxes, (std::vector<wxString>{"Please wait ...", "Please wait ..."}));
  EXPECT_EQ(WaitBox::GetBox(), nullptr);
  ASSERT_EQ(list->GetItemCount(), 1);
  EXPECT_EQ(Cell(0, 1), "B3");
  EXPECT_TRUE(list->IsChecked(0));
  const std::string written = Read(path);
  EXPECT_EQ(written.find("B1"), std::string::npos);
  EXPECT_EQ(written.find("B2"), std::string::npos);
  EXPECT_NE(written.find("B3"), std::string::npos);
  EXPECT_TRUE(wxGetApp().GetDeviceConfig().IsChanged());
  PumpEvents();
  // The selection is cleared only after the pending events are handled, and then all three
  // selection buttons are disabled again.
  EXPECT_EQ(list->GetFirstSelected(), -1);
  for (int id : {ID_DEVICES_EDIT, ID_DEVICES_DELETE, ID_DEVICES_CONNECT}) EXPECT_FALSE(Button(id)->IsEnabled());
}

TEST_F(DevicesPanelTest, WithoutDeviceTypesNewAndEditOnlySayWhy) {
  g_deviceTypes.clear();
  int runs = 0;
  // The dialog function counts its calls, so any run of the dialog would show in runs.
  UseServices({[&runs](wxWindow*, const wxString&, const wxString&, DeviceDialogFields&) { return ++runs > 0; }});
  list->Select(0);
  wiztest::PromptRecorder prompts;
  wxCommandEvent newPress(wxEVT_BUTTON, ID_DEVICES_NEW);
  panel->GetEventHandler()->ProcessEvent(newPress);
  wxCommandEvent editPress(wxEVT_BUTTON, ID_DEVICES_EDIT);
  panel->GetEventHandler()->ProcessEvent(editPress);
  ASSERT_EQ(prompts.calls.size(), 2u);
  EXPECT_EQ(prompts.calls[0].message, "Unable to create new device. File \"typecfg.xml\" is empty or missing.");
  EXPECT_EQ(prompts.calls[1].message, "Unable to edit the device. File \"typecfg.xml\" is empty or missing.");
  for (const wiztest::PromptCall& call : prompts.calls) {
    EXPECT_EQ(call.caption, "Info");
    EXPECT_EQ(call.style, wxOK | wxICON_INFORMATION);
  }
  // Without device types both buttons only inform the user; the dialog never runs and no row is
  // added.
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(list->GetItemCount(), 3);
}

TEST_F(DevicesPanelTest, NewAppendsACheckedDeviceFromTheDialog) {
  wxString title, proposed;
  UseServices({[&](wxWindow*, const wxString& t, const wxString&, DeviceDialogFields& fields) {
    title = t;
    proposed = fields.name;
    // The dialog proposes "Device4" with three devices present. The returned fields describe a TCP
    // device with annotation "lab", and the new element is written with activate="true" and its
    // row checked.
    fields = {fields.name, "TLQ", "TCP IP", "", "127.0.0.1", "21554", "lab"};
    return true;
  }});
  wxCommandEvent press(wxEVT_BUTTON, ID_DEVICES_NEW);
  panel->GetEventHandler()->ProcessEvent(press);
  EXPECT_EQ(title, "Add new device");
  EXPECT_EQ(proposed, "Device4");
  ASSERT_EQ(list->GetItemCount(), 4);
  EXPECT_TRUE(list->IsChecked(3));
  EXPECT_EQ(Cell(3, 1), "Device4");
  EXPECT_EQ(Cell(3, 3), "TCP IP: [ 127.0.0.1:21554 ]");
  EXPECT_NE(Read(path).find("<device name=\"Device4\" deviceType=\"TLQ\" port=\"TCP IP\" "
                            "modus=\"/ip 127.0.0.1 /pt 21554\" annotation=\"lab\" activate=\"true\"/>"),
            std::string::npos)
      << Read(path);
}

TEST_F(DevicesPanelTest, EditRewritesOneSelectedRowAndIgnoresTwo) {
  int runs = 0;
  UseServices({[&](wxWindow*, const wxString& title, const wxString& ownName, DeviceDialogFields& fields) {
    ++runs;
    EXPECT_EQ(title, "Edit Device");
    EXPECT_EQ(ownName, "B3");
    EXPECT_EQ(fields.baud, "19200");
    fields.name = "Scale";
    fields.baud = "4800";
    return true;
  }});
  list->Select(0);
  list->Select(2);
  // With two rows selected, EditDevice does nothing and the dialog does not run.
  panel->EditDevice(2);
  EXPECT_EQ(runs, 0);
  list->Select(0, false);
  // With one row selected, the dialog gets the row's own name for its uniqueness check and the
  // baud rate split out of the modus.
  panel->EditDevice(2);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Cell(2, 1), "Scale");
  EXPECT_EQ(Cell(2, 3), "COM2: [ 4800 ]");
  EXPECT_TRUE(list->IsChecked(2));
  // The other switches of the device stay.
  EXPECT_NE(Read(path).find("name=\"Scale\" deviceType=\"qTAV\" port=\"COM2\" modus=\"/b 4800 /a 3\" activate=\"no\""),
            std::string::npos)
      << Read(path);
}

TEST_F(DevicesPanelTest, ConnectStartsAStoppedServerAndOpensTheTestPage) {
  int starts = 0;
  bool running = false;
  // The services are the dialog runner (unused here), the running test, the start and the stop.
  UseServices({{}, [&] { return running; }, [&] { ++starts; return running = true; }, {}});
  wiztest::LaunchRecorder launches;
  // This flag lives on the application, so it is reset before and after so that no other test sees
  // it set.
  wxGetApp().m_serverStartedForTest = false;
  list->Select(1);
  wxCommandEvent press(wxEVT_BUTTON, ID_DEVICES_CONNECT);
  panel->GetEventHandler()->ProcessEvent(press);
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(wxGetApp().m_serverStartedForTest);
  ASSERT_EQ(launches.starts.size(), 1u);
  // The address is built from the file's ipPort 8087 and httpReceiver "/opc/", with the device
  // name as the query.
  EXPECT_EQ(launches.starts[0].back(), "http://127.0.0.1:8087/opc/ConnTest.html?B2");
  wxGetApp().m_serverStartedForTest = false;
}

TEST_F(DevicesPanelTest, ConnectToARunningServerAnsweredNoOpensNothing) {
  int stops = 0;
  UseServices({{}, [] { return true; }, [] { return true; }, [&] { ++stops; return true; }});
  wiztest::LaunchRecorder launches;
  wiztest::PromptRecorder prompts(wxNO);
  list->Select(0);
  wxCommandEvent press(wxEVT_BUTTON, ID_DEVICES_CONNECT);
  panel->GetEventHandler()->ProcessEvent(press);
  ASSERT_EQ(prompts.calls.size(), 1u);
  EXPECT_EQ(prompts.calls[0].caption, "Restart OPC Server");
  EXPECT_EQ(prompts.calls[0].message,
            "The OPC server is already running! This test restarts the OPC Server.\n"
            "Restarting the OPC server, all client connections will be lost.\n\nWould you like to continue?");
  // Answering No to the restart question neither stops the server nor opens a page.
  EXPECT_EQ(stops, 0);
  EXPECT_TRUE(launches.starts.empty());
}

// ---- the program's services: the device dialog and the controller ----

// What the device dialog was filled with.
struct DialogSeen {
  wxString title;
  wxString name;
  wxString port;
  wxString baud;
};

// Answers the device dialog: records what it was filled with, then lets
// `answer` change it and close it.
class ExpectDeviceDialog : public wxExpectModalBase<DeviceDialog> {
 public:
  using Answer = std::function<int(DeviceDialog&)>;
  ExpectDeviceDialog(DialogSeen* seen, Answer answer) : m_seen(seen), m_answer(std::move(answer)) {}

 protected:
  int OnInvoked(DeviceDialog* dialog) const override {
    *m_seen = {dialog->GetTitle(), dialog->GetDeviceName(), dialog->GetInterface(), dialog->GetBaudRate()};
    return m_answer(*dialog);
  }

 private:
  DialogSeen* m_seen;
  Answer m_answer;
};

TEST_F(DevicesPanelTest, NewAndEditRunTheDeviceDialog) {
  DialogSeen seen;
  wxCommandEvent press(wxEVT_BUTTON, ID_DEVICES_NEW);
  // wxTEST_DIALOG runs the press and expects exactly this modal dialog to be shown during it.
  wxTEST_DIALOG(panel->GetEventHandler()->ProcessEvent(press), ExpectDeviceDialog(&seen, [](DeviceDialog& dialog) {
                  EXPECT_FALSE(dialog.IsNameUnique("B1"));
                  dialog.SetDeviceName("Scale");
                  dialog.SetDeviceType("TLQ");
                  dialog.SetInterface("TCP IP");
                  dialog.SetIpAddress("127.0.0.1");
                  dialog.SetTcpPort("4002");
                  return wxID_OK;
                }));
  EXPECT_EQ(seen.title, "Add new device");
  EXPECT_EQ(seen.name, "Device4");
  ASSERT_EQ(list->GetItemCount(), 4);
  EXPECT_EQ(Cell(3, 3), "TCP IP: [ 127.0.0.1:4002 ]");
  EXPECT_NE(Read(path).find("<device name=\"Scale\" deviceType=\"TLQ\" port=\"TCP IP\" modus=\"/ip 127.0.0.1 /pt 4002\""),
            std::string::npos)
      << Read(path);

  const std::string before = Read(path);
  list->Select(2);
  PumpEvents();
  wxTEST_DIALOG(panel->EditDevice(2), ExpectDeviceDialog(&seen, [](DeviceDialog& dialog) {
                  // A device's own name counts as unique while editing it, but the device "Scale"
                  // added above is taken.
                  EXPECT_TRUE(dialog.IsNameUnique("B3")) << "its own name";
                  EXPECT_FALSE(dialog.IsNameUnique("Scale"));
                  EXPECT_EQ(dialog.GetDeviceType(), "qTAV");
                  dialog.SetDeviceName("Renamed");
                  return wxID_CANCEL;
                }));
  EXPECT_EQ(seen.title, "Edit Device");
  EXPECT_EQ(seen.name, "B3");
  EXPECT_EQ(seen.port, "COM2");
  EXPECT_EQ(seen.baud, "19200");
  EXPECT_EQ(Cell(2, 1), "B3") << "cancelled";
  // Cancel leaves the file byte for byte as it was, even after the name was changed in the dialog.
  EXPECT_EQ(Read(path), before);
}

// The controller of a pretend machine: the server program a file in the
// working folder, started and ended by the machine.
class DevicesPanelControllerTest : public DevicesPanelTest {
 protected:
  void SetUp() override {
    DevicesPanelTest::SetUp();
    previousDir = plat::current_dir();
    folder = plat::make_private_temp_dir("devices-page-");
    // An empty executable file in a new working folder. The controller starts the server program
    // from the current folder, as the started path checked below shows.
    ASSERT_TRUE(plat::write_file_atomic(plat::join_path(folder, "Ombrix.exe"), "", 0755));
    ASSERT_TRUE(plat::change_dir(folder));
  }
  void TearDown() override {
    // The folder is restored and removed before the base TearDown destroys the frame.
    plat::change_dir(previousDir);
    plat::remove_tree(folder);
    DevicesPanelTest::TearDown();
  }
  void Connect() {
    list->Select(1);
    wxCommandEvent press(wxEVT_BUTTON, ID_DEVICES_CONNECT);
    panel->GetEventHandler()->ProcessEvent(press);
  }

  std::string previousDir;
  std::string folder;
  wiztest::PretendController controller;
  wiztest::LaunchRecorder launches;
};

TEST_F(DevicesPanelControllerTest, ConnectRestartsARunningServerThroughTheController) {
  controller.server.running = true;
  {
    wiztest::PromptRecorder prompts(wxNO);
    // Answered No, the running server is seen and nothing is terminated.
    Connect();
    EXPECT_EQ(prompts.calls.size(), 1u) << "the running server was seen";
    EXPECT_TRUE(controller.server.terminated.empty());
  }
  wiztest::PromptRecorder prompts(wxYES);
  // Answered Yes, the server is terminated once, started once from the working folder, and the
  // test page opens.
  Connect();
  EXPECT_EQ(controller.server.terminated.size(), 1u);
  EXPECT_EQ(controller.server.started, std::vector<wxString>{wxString::FromUTF8(folder + "/Ombrix.exe")});
  EXPECT_TRUE(controller.server.running);
  ASSERT_EQ(launches.starts.size(), 1u);
  EXPECT_EQ(launches.starts[0].back(), "http://127.0.0.1:8087/opc/ConnTest.html?B2");
}

TEST_F(DevicesPanelControllerTest, AServerThatDoesNotStartOpensNoPage) {
  ASSERT_TRUE(plat::remove_file(plat::join_path(folder, "Ombrix.exe")));
  wiztest::PromptRecorder prompts;
  Connect();
  EXPECT_TRUE(controller.server.started.empty());
  EXPECT_TRUE(launches.starts.empty());
  EXPECT_FALSE(wxGetApp().m_serverStartedForTest);
  // TearDown checks that exactly this error was logged.
  expectedErrors = {"Could not start OPC server."};
}

}  // namespace

namespace {

// ---- the device dialog in front of the page ----

// Steps run one after another from a timer, so they run in whatever event
// loop is running (the device dialog's own modal loop); a step returns true
// once it is done.
class Script : public wxTimer {
 public:
  using Step = std::function<bool()>;
  // The timer starts at construction with a 50 ms period. The Script therefore has to live as long
  // as the modal loop it drives.
  explicit Script(std::vector<Step> steps) : m_steps(std::move(steps)) { Start(50); }
  bool Done() const { return m_next == m_steps.size(); }
  void Notify() override {
    // Notify can be re-entered while a step pumps events; m_busy keeps a second tick from running
    // a step at the same time.
    if (m_busy || Done()) return;
    m_busy = true;  // a step that lets events run does not start the next one
    // A step that returns false is called again on the next tick.
    if (m_steps[m_next]()) ++m_next;
    m_busy = false;
  }

 private:
  std::vector<Step> m_steps;
  std::size_t m_next = 0;
  bool m_busy = false;
};

// The X server's mouse: to the middle of `window`, then a click.
std::vector<Script::Step> ClickOn(wxWindow* window) {
  // One simulator is shared by both steps, so copies of the step lambdas stay valid and use the
  // same mouse.
  auto mouse = std::make_shared<wxUIActionSimulator>();
  return {[mouse, window] {
            const wxPoint target = window->GetScreenRect().GetPosition() + window->GetSize() / 2;
            mouse->MouseMove(target);
            // Retried on each tick until the pointer is at the target.
            return wxGetMousePosition() == target;
          },
          [mouse] { return mouse->MouseClick(); }};
}

Script::Step Wait(int ms) {
  auto end = std::make_shared<std::uint64_t>(0);
  return [end, ms] {
    // Zero means not started yet: the deadline is set on the first call, so the wait begins when
    // the step is reached, not when it is built.
    if (*end == 0) *end = plat::monotonic_ms() + static_cast<std::uint64_t>(ms);
    return plat::monotonic_ms() >= *end;
  };
}

// Two devices whose names differ only in case, both on a simulated balance.
class DeviceDialogInFrontTest : public DevicesPanelControllerTest {
 protected:
  void SetUp() override {
    // The balance starts before the base SetUp, because that SetUp writes DeviceFile(), which
    // needs the balance's port.
    ASSERT_TRUE(balance.start_tcp());
    // The staged program's paths let the device test in the dialog load the staged Qtavlink
    // library.
    InitExePaths(wxString::FromUTF8(wiztest::StagedProgram("Dorvane.exe")));
    DevicesPanelControllerTest::SetUp();
  }
  void TearDown() override {
    // Restores the modal function before the base TearDown destroys the frame.
    SetModalFunction(std::move(previousModal));
    DevicesPanelControllerTest::TearDown();
  }
  // "Device1" and "device1" differ only in case and have distinct annotations, so the file shows
  // which of them received an edit.
  std::string DeviceFile() const override {
    const std::string device = "deviceType=\"qTAV\" port=\"TCP IP\" modus=\"/ip 127.0.0.1 /pt " +
                               std::to_string(balance.tcp_port()) + "\"";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<configuration xmlns:cmn=\"http://www.kelvaring.com/Configuration/Common\"><common><cmn:trace>"
           "<cmn:tracefile traceFile1=\"a.trc\"/></cmn:trace></common>"
           "<opcXmlConfig httpReceiver=\"/opc/\" ipPort=\"8087\"/><addressSpace>"
           "<device name=\"Device1\" " + device + " annotation=\"upper\"/>"
           "<device name=\"device1\" " + device + " annotation=\"lower\"/>"
           "<device name=\"Other\" " + device + " annotation=\"other\"/>"
           "</addressSpace></configuration>\n";
  }
  // Runs every device dialog through `run` instead of the toolkit.
  void RunDialogsWith(ModalFunction run) { previousModal = SetModalFunction(std::move(run)); }
  // The names and comments of the file's devices, in order.
  std::vector<std::string> FileDevices() {
    // Loads the file into a separate DeviceConfig, independent of the application's model, and
    // returns an empty list when the load fails.
    DeviceConfig written;
    std::vector<std::string> devices;
    if (!written.Load(path)) return devices;
    for (wxXmlNode* element = written.GetFirstDevice(); element; element = written.GetNextDevice(element)) {
      DeviceInfo info;
      written.ReadDevice(element, info);
      devices.push_back(std::string((info.name + "=" + info.annotation).utf8_str()));
    }
    return devices;
  }

  sim::QtavSim balance;
  ModalFunction previousModal;
};

// After each kind of device test the dialog is still modal: a click on the
// page's Delete reaches nothing, and OK writes the edit to its device.
TEST_F(DeviceDialogInFrontTest, TheDialogStaysModalThroughEveryDeviceTest) {
  struct Case {
    const char* name;
    std::optional<sim::Fault> fault;
    wxLogLevel outcome;
    bool serverRunning;  // stopped for the test (after a question) and started again
  };
  const Case cases[] = {
      {"success", std::nullopt, wxLOG_Message, false},
      {"failure", sim::Fault{sim::Fault::Kind::Close, sim::Fault::kForever}, wxLOG_Error, false},
      {"time-out", sim::Fault{sim::Fault::Kind::Silence, sim::Fault::kForever}, wxLOG_Error, false},
      {"restart", std::nullopt, wxLOG_Message, true},
  };
  // The server is the program and starts automatically.
  ASSERT_TRUE(RegKey(plat::HKEY_CLASSES_ROOT, "CLSID\\{3F6A2C1E-9B47-4D85-A0C2-7E19D4B65F08}").Create());
  // Marks the server for automatic start, the state the restart case needs.
  ASSERT_TRUE(g_opcHandler->SetRunKeyAutoStart(true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    balance.clear_faults();
    if (c.fault) balance.inject(*c.fault);
    controller.server.running = c.serverRunning;
    controller.server.started.clear();
    wiztest::LogCapture log;
    wiztest::PromptRecorder prompts(wxYES);
    bool shown = false;
    // Inside the modal loop the script clicks Test and waits until a message or error is logged.
    // It then clicks the page's Delete behind the dialog, waits 500 ms, sets the comment and
    // clicks OK. The Script is local, so it lives only as long as ShowModal runs.
    RunDialogsWith([&](wxDialog& dialog) {
      auto& device = dynamic_cast<DeviceDialog&>(dialog);
      std::vector<Script::Step> steps = ClickOn(device.FindWindow(ID_DEVICEDIALOG_TEST));
      steps.push_back([&log] { return log.Texts(wxLOG_Message).size() + log.Texts(wxLOG_Error).size() > 0; });
      for (const Script::Step& step : ClickOn(Button(ID_DEVICES_DELETE))) steps.push_back(step);
      steps.push_back(Wait(500));
      steps.push_back([&device, &c] {
        device.SetComment(wxString("tested ") + c.name);
        return true;
      });
      for (const Script::Step& step : ClickOn(device.FindWindow(wxID_OK))) steps.push_back(step);
      Script script(std::move(steps));
      shown = true;
      return dialog.ShowModal();
    });
    list->Select(0);
    PumpEvents();
    wxUIActionSimulator mouse;
    const wxPoint edit = Button(ID_DEVICES_EDIT)->GetScreenRect().GetPosition() + Button(ID_DEVICES_EDIT)->GetSize() / 2;
    mouse.MouseMove(edit);
    ASSERT_TRUE(PumpUntil([edit] { return wxGetMousePosition() == edit; }));
    mouse.MouseClick();
    // The limit is wide because the time-out case waits out a silent balance.
    ASSERT_TRUE(PumpUntil([&] { return shown && !wxWindow::FindWindowById(ID_DEVICEDIALOG); }, 60000));
    EXPECT_EQ(log.Texts(c.outcome).size(), 1u);
    std::vector<wxString> captions;
    for (const wiztest::PromptCall& call : prompts.calls) captions.push_back(call.caption);
    // Only the case with a running server asks a question, the one to stop it; the click on Delete
    // behind the dialog asked nothing.
    EXPECT_EQ(captions, c.serverRunning ? std::vector<wxString>{"Stop OPC Server"} : std::vector<wxString>{})
        << "Delete behind the dialog asked";
    EXPECT_EQ(controller.server.started.size(), c.serverRunning ? 1u : 0u);
    // The edit reaches "Device1" only, even though "device1" differs just in case.
    EXPECT_EQ(FileDevices(),
              (std::vector<std::string>{std::string("Device1=tested ") + c.name, "device1=lower", "Other=other"}));
    EXPECT_EQ(WaitBox::GetBox(), nullptr);
  }
}

// Rows that go while the dialog is open (nothing a user can do behind the
// modal dialog, but the page does not count on it): the edit is written to
// the device it was opened for, or nowhere when that device is gone.
TEST_F(DeviceDialogInFrontTest, AnEditGoesToItsDeviceWhereverItsRowIsNow) {
  struct Case {
    long deletedRow;
    std::vector<std::string> devices;
    std::vector<wxString> rows;
  };
  const Case cases[] = {
      {0, {"device1=edited", "Other=other"}, {"device1", "Other"}},
      {1, {"Device1=upper", "Other=other"}, {"Device1", "Other"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deletedRow);
    // Each case starts from a fresh file and a list refilled from it.
    ASSERT_TRUE(plat::write_file_atomic(path, DeviceFile()));
    ASSERT_TRUE(wxGetApp().GetDeviceConfig().Load(path));
    list->DeleteAllItems();
    panel->FillList();
    wiztest::PromptRecorder prompts(wxYES);
    RunDialogsWith([&](wxDialog& dialog) {
      // Row 1 is deselected so that only the case's row is deleted while the dialog is open.
      list->Select(1, false);
      list->Select(c.deletedRow);
      panel->DeleteSelectedDevices();
      dynamic_cast<DeviceDialog&>(dialog).SetComment("edited");
      return wxID_OK;
    });
    list->Select(1);
    // Deleting row 0 moves "device1" up a row, but the edit still reaches it. Deleting row 1
    // removes "device1" itself, so the edit is written nowhere and "Device1" keeps "upper".
    panel->EditDevice(1);  // "device1"
    EXPECT_EQ(FileDevices(), c.devices);
    std::vector<wxString> rows;
    for (long row = 0; row < list->GetItemCount(); ++row) rows.push_back(Cell(row, 1));
    EXPECT_EQ(rows, c.rows);
  }
}

}  // namespace
