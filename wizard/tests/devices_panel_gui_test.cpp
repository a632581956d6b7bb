// The devices page on a virtual display: the list filled from the device
// file, real clicks on a row's box and label, the buttons following the
// selection, Delete, New and Edit through a stand-in dialog and through the
// device dialog, and Connect with its address handed to the browser (through
// a stand-in and through the controller).
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/testing.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "wizard/app.h"
#include "wizard/device_dialog.h"
#include "wizard/device_types.h"
#include "wizard/devices_panel.h"
#include "wizard/tests/controller_fakes.h"
#include "wizard/tests/gui_support.h"
#include "wizard/tests/wizard_test_support.h"

namespace {

using wiztest::PumpEvents;
using wiztest::PumpUntil;

const std::string kDevices =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<configuration xmlns:cmn=\"http://www.kelvaring.com/Configuration/Common\"><common><cmn:trace>"
    "<cmn:tracefile traceFile1=\"a.trc\"/></cmn:trace></common><opcXmlConfig httpReceiver=\"/opc/\" ipPort=\"8087\"/><addressSpace>"
    "<device name=\"B1\" deviceType=\"qTAV\" port=\"COM1:\" modus=\"/b 9600\"/>"
    "<device name=\"B2\" deviceType=\"TLQ\" port=\"TCP IP\" modus=\"/ip 127.0.0.1 /pt 4001\" activate=\"FALSE\"/>"
    "<device name=\"B3\" deviceType=\"qTAV\" port=\"COM2\" modus=\"/b 19200 /a 3\" activate=\"no\"/>"
    "</addressSpace></configuration>\n";

std::string Read(const std::string& path) { return plat::read_file(path).value_or(""); }

class DevicesPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::make_dirs(wiztest::ConfigFolder()));
    ASSERT_TRUE(plat::write_file_atomic(path, kDevices));
    ASSERT_TRUE(wxGetApp().GetDeviceConfig().Load(path));
    original = Read(path);
    savedTypes = g_deviceTypes;
    g_deviceTypes = {{"qTAV", "Qtavlink.dll"}, {"TLQ", "Tlqlink.dll"}};
    frame = new wxFrame(nullptr, wxID_ANY, "Devices", wxDefaultPosition, wxSize(640, 300));
    panel = new DevicesPanel(frame);
    list = panel->GetList();
    frame->Show();
    ASSERT_TRUE(PumpUntil([] { return wiztest::StackPosition("Devices") >= 0; }));
    panel->SetColumnWidths();
    for (int i = 0; i < 10; ++i) PumpEvents();
  }
  void TearDown() override {
    SetDevicePageServices(previousServices);
    g_deviceTypes = savedTypes;
    EXPECT_EQ(log.Texts(wxLOG_Error), expectedErrors);
    EXPECT_EQ(log.Texts(wxLOG_Warning), std::vector<wxString>{});
    frame->Destroy();
    PumpEvents();
  }

  wxButton* Button(int id) const { return static_cast<wxButton*>(panel->FindWindow(id)); }
  wxString Cell(long row, int column) const { return list->GetItemText(row, column); }

  // Clicks with the X server's mouse on the box of `row` (column 0) or on
  // its name (column 1), and lets the click's events be handled.
  void ClickRow(long row, int column) {
    wxRect rect;
    ASSERT_TRUE(list->GetSubItemRect(row, column, rect));
    const int x = column == 0 ? 10 : rect.width / 2;
    const wxPoint target = list->ClientToScreen(rect.GetPosition() + wxPoint(x, rect.height / 2));
    wxUIActionSimulator mouse;
    mouse.MouseMove(target);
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
  for (int id : {ID_DEVICES_EDIT, ID_DEVICES_DELETE, ID_DEVICES_CONNECT}) EXPECT_FALSE(Button(id)->IsEnabled());
  EXPECT_TRUE(Button(ID_DEVICES_NEW)->IsEnabled());
  EXPECT_EQ(Button(ID_DEVICES_NEW)->GetToolTipText(), "Alt-N");
}

TEST_F(DevicesPanelTest, AClickOnTheBoxTogglesItWritesActivateAndSelects) {
  ClickRow(1, 0);
  EXPECT_TRUE(list->IsChecked(1));
  EXPECT_TRUE(list->IsSelected(1));
  EXPECT_NE(Read(path).find("name=\"B2\" deviceType=\"TLQ\" port=\"TCP IP\" modus=\"/ip 127.0.0.1 /pt 4001\" "
                            "activate=\"true\""),
            std::string::npos)
      << Read(path);
  EXPECT_TRUE(Button(ID_DEVICES_EDIT)->IsEnabled());

  ClickRow(0, 0);
  EXPECT_FALSE(list->IsChecked(0));
  EXPECT_TRUE(list->IsChecked(1));  // the other rows keep their boxes
  EXPECT_FALSE(list->IsChecked(0));
  EXPECT_NE(Read(path).find("name=\"B1\" deviceType=\"qTAV\" port=\"COM1:\" modus=\"/b 9600\" activate=\"false\""),
            std::string::npos)
      << Read(path);
}

TEST_F(DevicesPanelTest, AClickOnTheLabelOnlySelects) {
  ClickRow(1, 1);
  EXPECT_TRUE(list->IsSelected(1));
  EXPECT_FALSE(list->IsChecked(1));
  EXPECT_EQ(Read(path), original);
}

TEST_F(DevicesPanelTest, TheButtonsFollowTheSelectionCount) {
  list->Select(0);
  list->Select(2);
  PumpEvents();
  EXPECT_FALSE(Button(ID_DEVICES_EDIT)->IsEnabled());
  EXPECT_FALSE(Button(ID_DEVICES_CONNECT)->IsEnabled());
  EXPECT_TRUE(Button(ID_DEVICES_DELETE)->IsEnabled());
  list->Select(2, false);  // back to one row
  PumpEvents();
  EXPECT_TRUE(Button(ID_DEVICES_EDIT)->IsEnabled());
  EXPECT_TRUE(Button(ID_DEVICES_CONNECT)->IsEnabled());
}

TEST_F(DevicesPanelTest, TheDeleteKeyWithNothingSelectedAsksAboutNoDevicesAndKeepsTheFile) {
  wiztest::PromptRecorder prompts(wxYES);
  const bool changedBefore = wxGetApp().GetDeviceConfig().IsChanged();
  list->SetFocus();
  ASSERT_TRUE(PumpUntil([this] { return wxWindow::FindFocus() && list->IsDescendant(wxWindow::FindFocus()); }));
  wxUIActionSimulator keys;
  keys.Char(WXK_DELETE);
  ASSERT_TRUE(PumpUntil([&prompts] { return !prompts.calls.empty(); }));
  EXPECT_EQ(prompts.calls[0].message, "Are you sure you wand to delete these 0 devices?");
  EXPECT_EQ(prompts.calls[0].caption, "Confirm to delete devices");
  EXPECT_EQ(list->GetItemCount(), 3);
  EXPECT_EQ(Read(path), original);
  EXPECT_EQ(wxGetApp().GetDeviceConfig().IsChanged(), changedBefore);
}

TEST_F(DevicesPanelTest, DeletingRowsRemovesTheirDevicesAndCountsAsAChange) {
  list->Select(1);
  {
    wiztest::PromptRecorder prompts(wxNO);
    wxCommandEvent press(wxEVT_BUTTON, ID_DEVICES_DELETE);
    panel->GetEventHandler()->ProcessEvent(press);
    ASSERT_EQ(prompts.calls.size(), 1u);
    EXPECT_EQ(prompts.calls[0].message, "Are you sure you wand to delete \"B2\"?");
    EXPECT_EQ(list->GetItemCount(), 3);
  }
  list->Select(0);
  wiztest::PromptRecorder prompts(wxYES);
  panel->DeleteSelectedDevices();
  ASSERT_EQ(list->GetItemCount(), 1);
  EXPECT_EQ(Cell(0, 1), "B3");
  EXPECT_TRUE(list->IsChecked(0));
  const std::string written = Read(path);
  EXPECT_EQ(written.find("B1"), std::string::npos);
  EXPECT_EQ(written.find("B2"), std::string::npos);
  EXPECT_NE(written.find("B3"), std::string::npos);
  EXPECT_TRUE(wxGetApp().GetDeviceConfig().IsChanged());
  PumpEvents();
  EXPECT_EQ(list->GetFirstSelected(), -1);
  for (int id : {ID_DEVICES_EDIT, ID_DEVICES_DELETE, ID_DEVICES_CONNECT}) EXPECT_FALSE(Button(id)->IsEnabled());
}

TEST_F(DevicesPanelTest, NewAppendsACheckedDeviceFromTheDialog) {
  wxString title, proposed;
  UseServices({[&](wxWindow*, const wxString& t, const wxString&, DeviceDialogFields& fields) {
    title = t;
    proposed = fields.name;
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
  panel->EditDevice(2);
  EXPECT_EQ(runs, 0);
  list->Select(0, false);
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
  UseServices({{}, [&] { return running; }, [&] { ++starts; return running = true; }, {}});
  wiztest::LaunchRecorder launches;
  wxGetApp().m_serverStartedForTest = false;
  list->Select(1);
  wxCommandEvent press(wxEVT_BUTTON, ID_DEVICES_CONNECT);
  panel->GetEventHandler()->ProcessEvent(press);
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(wxGetApp().m_serverStartedForTest);
  ASSERT_EQ(launches.starts.size(), 1u);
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
    ASSERT_TRUE(plat::write_file_atomic(plat::join_path(folder, "Ombrix.exe"), "", 0755));
    ASSERT_TRUE(plat::change_dir(folder));
  }
  void TearDown() override {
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
    Connect();
    EXPECT_EQ(prompts.calls.size(), 1u) << "the running server was seen";
    EXPECT_TRUE(controller.server.terminated.empty());
  }
  wiztest::PromptRecorder prompts(wxYES);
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
  expectedErrors = {"Could not start OPC server."};
}

}  // namespace
